#!/usr/bin/env python3
"""A class of VMs booting together against a rate-limited platform, simulated.

    python3 bench/fleet_model.py [--today | --compare] [--seeds 20] [--markdown]

A discrete-event model, not a run of the binary: each VM boots within the
class's first minute, its timer starts the boot unit (OnBootSec plus a
RandomizedDelaySec draw, moved by AccuracySec as systemd's event loop moves
it), and each run makes the three platform requests (class, token, trainings;
the metadata service is the VM's own). The platform is a token bucket of R
requests per second (three seconds' worth of burst); a request over it gets 429,
with a Retry-After of 1 s or none. A refused request is retried as the run's
RetryPolicy says; a run that may not retry ends failed, and systemd starts it
again after RestartSec while StartLimitBurst allows. A run past
TimeoutStartSec is killed, which counts as a failure too.

The numbers come from where they live: the timer and the boot unit from
packaging/, the policy's constants from src/platform/retry_policy.h, the
requests' time limit from src/platform/cloudshare_client.h. `--today` models
the units and the run as they were before in-run retries: any 429 ends the
run. Only the standard library; a few seconds in all.
"""

import argparse
import heapq
import math
import pathlib
import random
import re
import statistics

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The units as shipped before in-run retries, for --today.
TODAY_UNITS = {
    "OnBootSec": 60.0, "RandomizedDelaySec": 120.0, "AccuracySec": 60.0,
    "RestartSec": 120.0, "StartLimitIntervalSec": 1800.0, "StartLimitBurst": 4,
    "TimeoutStartSec": 300.0,
}

# (requests per second the platform accepts, VMs in the class)
SCENARIOS = [(5, 500), (1, 500), (1, 100)]
# Minutes after the class powers on at which the keyed share is reported.
MARKS = (5, 15, 30, 35)
# What one request costs in time (TLS on loopback is less, a real platform
# more), and a run's own start: process, settings, metadata.
REQUEST_SECONDS = 0.1
RUN_START_SECONDS = 0.05
# The class's VMs power on within a minute of each other.
BOOT_SPREAD = 60.0
HORIZON = 4 * 3600.0
# The platform's burst: at 1 request/s, one run's three requests in a row.
BURST_SECONDS = 3

# --- systemd ---------------------------------------------------------------

_SPAN_UNITS = {
    "us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3,
    "s": 1, "sec": 1, "second": 1, "seconds": 1,
    "m": 60, "min": 60, "minute": 60, "minutes": 60,
    "h": 3600, "hr": 3600, "hour": 3600, "hours": 3600,
    "d": 86400, "day": 86400, "days": 86400, "w": 604800, "week": 604800, "weeks": 604800,
}


def time_span(text):
    """Seconds in a systemd time span ("5min", "1min 30s", "1us", "90"); a bare number is seconds."""
    text = text.strip()
    if text == "infinity":
        return math.inf
    part = r"\s*([0-9]+(?:\.[0-9]+)?)\s*([a-z]*)"
    if not re.fullmatch(f"(?:{part})+\\s*", text):
        raise ValueError(f"not a systemd time span: {text!r}")
    return sum(float(number) * _SPAN_UNITS[unit or "s"] for number, unit in re.findall(part, text))


def unit_settings(path):
    """Key = value lines of a unit file, sections merged (the keys we read are unique)."""
    settings = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and line[0] not in "#;[" and "=" in line:
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def shipped_units():
    timer = unit_settings(ROOT / "packaging" / "quorvane.timer")
    boot = unit_settings(ROOT / "packaging" / "quorvane-boot.service")
    units = {key: time_span(timer.get(key, default))
             for key, default in (("OnBootSec", "0"), ("RandomizedDelaySec", "0"),
                                  ("AccuracySec", "1min"))}  # systemd's default accuracy
    for key in ("RestartSec", "StartLimitIntervalSec", "TimeoutStartSec"):
        units[key] = time_span(boot[key])
    units["StartLimitBurst"] = int(boot["StartLimitBurst"])
    return units


def elapse(earliest, accuracy, perturb):
    """When sd-event wakes for a timer due at `earliest` with `accuracy`: the latest point in
    [earliest, earliest + accuracy] on the host's own grid of a minute, else of 10 s, 1 s,
    250 ms (offset by `perturb`, drawn from the boot id), else the window's end."""
    latest = earliest + accuracy
    if accuracy <= 1e-6:
        return earliest
    for step in (60.0, 10.0, 1.0, 0.25):
        point = math.floor(latest / step) * step + perturb % step
        if point >= latest:
            point -= step
        if point >= earliest:
            return point
    return latest


class StartLimit:
    """systemd's start rate limit: at most `burst` starts in a window of `interval` that opens
    with the first start after the previous window closed."""

    def __init__(self, interval, burst):
        self.interval, self.burst = interval, burst
        self.begin, self.count = None, 0

    def allow(self, now):
        if self.interval <= 0 or self.burst <= 0:
            return True
        if self.begin is None or now - self.begin > self.interval:
            self.begin, self.count = now, 0
        if self.count < self.burst:
            self.count += 1
            return True
        return False


# --- the run's retry policy ------------------------------------------------

def policy_constants():
    header = (ROOT / "src" / "platform" / "retry_policy.h").read_text()
    found = {name: int(seconds or count) for name, seconds, count in re.findall(
        r"static constexpr (?:auto|int) (\w+) = (?:std::chrono::seconds\((\d+)\)|(\d+));", header)}
    client = (ROOT / "src" / "platform" / "cloudshare_client.h").read_text()
    limits = re.search(r"default_api_limits\{std::chrono::seconds\((\d+)\),\s*"
                       r"std::chrono::seconds\((\d+)\)\}", client)
    if not limits:
        raise SystemExit("fleet_model: default_api_limits not found in cloudshare_client.h")
    found["attempt_limit"] = int(limits[2])
    needed = {"busy_backoff_base", "busy_backoff_cap", "retry_after_cap", "gateway_backoff_base",
              "gateway_backoff_cap", "gateway_retries", "default_budget"}
    if needed - found.keys():
        raise SystemExit(f"fleet_model: not found in retry_policy.h: {sorted(needed - found.keys())}")
    return found


class RetryPolicy:
    """The run's policy, as src/platform/retry_policy.cpp has it: one per run, its counts per
    request."""

    def __init__(self, constants, start, rng):
        self.c, self.rng = constants, rng
        self.deadline = start + constants["default_budget"] if constants["default_budget"] > 0 else None
        self.busy_retries = self.gateway_retries = 0

    def next_request(self):
        self.busy_retries = self.gateway_retries = 0

    def _jitter(self, base, cap, exponent):
        return self.rng.random() * min(cap, base * 2 ** exponent)

    def wait_before_retry(self, status, retry_after, now):
        if self.deadline is None:
            return None
        c = self.c
        if status in (429, 503):
            wait = min(max(retry_after or 0, 0), c["retry_after_cap"]) + self._jitter(
                c["busy_backoff_base"], c["busy_backoff_cap"], self.busy_retries)
        elif status in (502, 504) and self.gateway_retries < c["gateway_retries"]:
            wait = self._jitter(c["gateway_backoff_base"], c["gateway_backoff_cap"], self.gateway_retries)
        else:
            return None
        if now + wait + c["attempt_limit"] > self.deadline:
            return None
        if status in (429, 503):
            self.busy_retries += 1
        else:
            self.gateway_retries += 1
        return wait


# --- the simulation --------------------------------------------------------

class Platform:
    """A token bucket of `rate` per second holding BURST_SECONDS' worth."""

    def __init__(self, rate):
        self.rate, self.capacity = rate, BURST_SECONDS * rate
        self.tokens, self.at = self.capacity, 0.0
        self.requests = 0
        self.per_second = {}

    def accepts(self, now):
        self.requests += 1
        second = int(now)
        self.per_second[second] = self.per_second.get(second, 0) + 1
        self.tokens = min(self.capacity, self.tokens + (now - self.at) * self.rate)
        self.at = now
        if self.tokens >= 1:
            self.tokens -= 1
            return True
        return False


def simulate(rate, vms, seed, units, constants, retry_after, in_run_retries):
    rng = random.Random(seed)
    platform = Platform(rate)
    events = []  # (time, order, what, vm, run)
    order = 0

    def at(time, what, vm, run=None):
        nonlocal order
        order += 1
        heapq.heappush(events, (time, order, what, vm, run))

    limits = [StartLimit(units["StartLimitIntervalSec"], units["StartLimitBurst"]) for _ in range(vms)]
    keyed_at = [None] * vms
    gave_up = [False] * vms
    runs = [None] * vms  # the run in progress: [id, step, policy]
    run_ids = [0] * vms

    for vm in range(vms):
        boot = rng.uniform(0, BOOT_SPREAD)
        due = units["OnBootSec"] + rng.uniform(0, units["RandomizedDelaySec"])
        at(boot + elapse(due, units["AccuracySec"], rng.uniform(0, 60)), "start", vm)

    def fail(vm, now):
        runs[vm] = None
        at(now + units["RestartSec"], "start", vm)

    while events:
        now, _, what, vm, run = heapq.heappop(events)
        if now > HORIZON:
            break
        if what == "start":
            if not limits[vm].allow(now):
                gave_up[vm] = True
                continue
            run_ids[vm] += 1
            runs[vm] = [run_ids[vm], 0, RetryPolicy(constants, now, rng)]
            at(now + units["TimeoutStartSec"], "timeout", vm, run_ids[vm])
            at(now + RUN_START_SECONDS, "request", vm, run_ids[vm])
        elif runs[vm] is None or runs[vm][0] != run:
            continue  # an event of a run that already ended
        elif what == "timeout":
            fail(vm, now)
        elif what == "request":
            accepted = platform.accepts(now)
            done = now + REQUEST_SECONDS
            current = runs[vm]
            if accepted:
                current[1] += 1
                current[2].next_request()
                if current[1] == 3:
                    keyed_at[vm] = done
                    runs[vm] = None
                else:
                    at(done, "request", vm, run)
                continue
            wait = current[2].wait_before_retry(429, retry_after, done) if in_run_retries else None
            if wait is None:
                fail(vm, done)
            else:
                at(done + wait, "request", vm, run)

    busiest = max(platform.per_second.values(), default=0)
    return keyed_at, sum(gave_up), platform.requests, busiest


def scenario(rate, vms, seeds, units, constants, retry_after, in_run_retries):
    keyed = {mark: [] for mark in MARKS}
    gave_up, requests, peaks, last = [], [], [], []
    for seed in range(seeds):
        keyed_at, given_up, total, busiest = simulate(rate, vms, seed, units, constants,
                                                      retry_after, in_run_retries)
        for mark in MARKS:
            keyed[mark].append(100.0 * sum(t is not None and t <= mark * 60 for t in keyed_at) / vms)
        gave_up.append(given_up)
        requests.append(total)
        peaks.append(busiest)
        last.append(max(t for t in keyed_at) / 60 if all(t is not None for t in keyed_at) else math.inf)
    return {
        "keyed": {mark: (statistics.mean(v), min(v)) for mark, v in keyed.items()},
        "gave_up": (statistics.mean(gave_up), max(gave_up)),
        "requests": statistics.mean(requests),
        "over_floor": statistics.mean(requests) / (3 * vms),
        "peak": max(peaks),
        "all_keyed": max(last),
    }


def goals(rate, vms, result):
    """The goals of a scenario (over every seed) and whether each was met."""
    met = []
    worst = {mark: result["keyed"][mark][1] for mark in MARKS}
    if (rate, vms) == (5, 500):
        met.append(("all keyed by 15 min", result["all_keyed"] <= 15))
    if (rate, vms) == (1, 500):
        met.append((">= 99 % keyed by 35 min", worst[35] >= 99))
    if (rate, vms) == (1, 100):
        met.append(("all keyed by 10 min", result["all_keyed"] <= 10))
    met.append(("no VM gives up", result["gave_up"][1] == 0))
    met.append(("requests <= 4 x floor", result["over_floor"] <= 4))
    return met


def keyed_cell(result, mark):
    mean, worst = result["keyed"][mark]
    return f"{mean:.1f}" if mean == worst else f"{mean:.1f} ({worst:.1f})"


def gave_up_cell(gave_up):
    mean, worst = gave_up
    return "0" if worst == 0 else f"{mean:.1f} ({worst})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--today", action="store_true", help="no in-run retries, the units as before")
    mode.add_argument("--compare", action="store_true", help="one table: today and now side by side")
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    options = parser.parse_args()

    constants = policy_constants()
    shipped = shipped_units()
    modes = ([("today", TODAY_UNITS, False), ("now", shipped, True)] if options.compare
             else [("today", TODAY_UNITS, False)] if options.today else [("now", shipped, True)])
    for name, units, _ in modes:
        print(f"{name}: " + ", ".join(f"{k} {v:g}" for k, v in units.items()))
    print("policy: " + ", ".join(f"{k} {v}" for k, v in constants.items()))
    print(f"{options.seeds} seeds; keyed: % of the class, mean over the seeds (worst seed);"
          " minutes from the class's power-on\n")

    header = ["scenario", "mode", "Retry-After"] + [f"keyed {m} min" for m in MARKS] + [
        "all keyed (min)", "gave up (worst)", "requests (x floor)", "peak req/s"]
    rows, verdicts = [], []
    for rate, vms in SCENARIOS:
        label = f"{rate} req/s, {vms} VMs"
        for name, units, in_run in modes:
            # Today's run ends at the first 429, whatever it says.
            for retry_after in (1, None) if in_run else (1,):
                result = scenario(rate, vms, options.seeds, units, constants, retry_after, in_run)
                shown_after = ("1 s" if retry_after else "none") if in_run else "ignored"
                rows.append([label, name, shown_after] + [keyed_cell(result, m) for m in MARKS] + [
                    f"{result['all_keyed']:.1f}" if result["all_keyed"] != math.inf else "never",
                    gave_up_cell(result["gave_up"]),
                    f"{result['requests']:.0f} ({result['over_floor']:.2f})",
                    str(result["peak"])])
                if in_run:
                    verdicts += [(f"{label}, Retry-After {shown_after}", goal, ok)
                                 for goal, ok in goals(rate, vms, result)]

    if options.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for row in rows:
            print("| " + " | ".join(row) + " |")
    else:
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        for row in [header] + rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)))
    if verdicts:
        print()
        for label, goal, ok in verdicts:
            print(f"{'met   ' if ok else 'MISSED'} {label}: {goal}")


if __name__ == "__main__":
    main()
