#!/usr/bin/env python3
"""A class of VMs booting together against a rate-limited platform, simulated.

    python3 bench/fleet_model.py [--today | --compare] [--seeds 20] [--markdown]
    python3 bench/fleet_model.py --fleet [--vms 40] [--rate 2] [--burst B] [--retry-after S|none]
                                 [--status 429|503] [--scale 0.1] [--retry-seconds S]
                                 [--set UNIT-KEY=VALUE]...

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

--fleet models one class as bench/fleet.py runs it against the stand-in
platform, with the same options, and prints the 10-90 % band over the seeds:
every VM boots at once, time counts from OnBootSec, and the units' times
between runs (RandomizedDelaySec, RestartSec, StartLimitIntervalSec) are
multiplied by --scale. The run's own waits are not scaled, and neither is
TimeoutStartSec, which covers them. --loopback takes the stand-in's request
times, as bench/fleet.py does; without it, a real platform's. --set changes a
unit setting as a drop-in would; with --scale 1 that sizes the units for a
real class.
"""

import argparse
import dataclasses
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
# What one request costs in time on a real platform, and a run's own start:
# process, settings, metadata.
REQUEST_SECONDS = 0.1
RUN_START_SECONDS = 0.05
# The same against the stand-in on loopback, as bench/fleet.py's runs showed them
# (from the stand-in's log: 1-2 ms from one request to the next, 50-70 ms from the
# start of a run to its class request on a busy 2-core VM). They matter where
# runs do not wait (retry_seconds = 0): restarted in step, RestartSec after their
# failures, the runs then meet the bucket in the order these times give them.
LOOPBACK_REQUEST_SECONDS = 0.002
LOOPBACK_RUN_START_SECONDS = 0.06
# The band bench/fleet.py shows beside its real run: these quantiles over the seeds.
BAND = (0.1, 0.9)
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


def restart_prevented():
    """The exit statuses after which the boot unit is not started again."""
    boot = unit_settings(ROOT / "packaging" / "quorvane-boot.service")
    return {int(status) for status in boot.get("RestartPreventExitStatus", "").split()}


def scaled_units(units, scale):
    """The units as bench/fleet.py plays them: every VM boots at once and time counts from
    OnBootSec; the times between runs are multiplied by `scale`, while TimeoutStartSec, which
    covers the run's own (unscaled) waits, is kept."""
    scaled = dict(units, OnBootSec=0.0)
    for key in ("RandomizedDelaySec", "RestartSec", "StartLimitIntervalSec"):
        scaled[key] = units[key] * scale
    return scaled


def first_start(units, boot_spread, rng):
    """When a VM's timer first starts the boot unit: its boot within the spread, OnBootSec, a
    RandomizedDelaySec draw, moved as AccuracySec allows."""
    boot = rng.uniform(0, boot_spread)
    due = units["OnBootSec"] + rng.uniform(0, units["RandomizedDelaySec"])
    return boot + elapse(due, units["AccuracySec"], rng.uniform(0, 60))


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

    def __init__(self, constants, budget, start, rng):
        self.c, self.rng = constants, rng
        self.deadline = start + budget if budget > 0 else None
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

@dataclasses.dataclass
class Scenario:
    """A class against a platform: `burst` requests the bucket holds (None: BURST_SECONDS'
    worth), `retry_after` in seconds or None, `budget` the retry_seconds setting (None: its
    default), `boot_spread` the seconds over which the VMs power on."""
    vms: int
    rate: float
    units: dict
    retry_after: float = 1
    status: int = 429
    burst: float = None
    budget: float = None
    boot_spread: float = BOOT_SPREAD
    in_run_retries: bool = True
    request_seconds: float = REQUEST_SECONDS
    run_start_seconds: float = RUN_START_SECONDS


class Platform:
    """A token bucket of `rate` per second holding `burst` requests, full at the start; a rate
    of 0 is no limit."""

    def __init__(self, rate, burst):
        self.rate, self.capacity = rate, burst
        self.tokens, self.at = self.capacity, 0.0
        self.requests = self.refused = 0
        self.per_second = {}

    def accepts(self, now):
        self.requests += 1
        second = int(now)
        self.per_second[second] = self.per_second.get(second, 0) + 1
        if self.rate <= 0:
            return True
        self.tokens = min(self.capacity, self.tokens + (now - self.at) * self.rate)
        self.at = now
        if self.tokens >= 1:
            self.tokens -= 1
            return True
        self.refused += 1
        return False


@dataclasses.dataclass
class Outcome:
    keyed_at: list  # per VM: when its key was installed, or None
    gave_up: int
    requests: int
    refused: int
    peak: int  # the most requests in one second


def simulate(scenario, seed, constants):
    rng = random.Random(seed)
    units = scenario.units
    burst = scenario.burst if scenario.burst is not None else BURST_SECONDS * scenario.rate
    budget = scenario.budget if scenario.budget is not None else constants["default_budget"]
    platform = Platform(scenario.rate, burst)
    vms = scenario.vms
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
        at(first_start(units, scenario.boot_spread, rng), "start", vm)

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
            runs[vm] = [run_ids[vm], 0, RetryPolicy(constants, budget, now, rng)]
            at(now + units["TimeoutStartSec"], "timeout", vm, run_ids[vm])
            at(now + scenario.run_start_seconds, "request", vm, run_ids[vm])
        elif runs[vm] is None or runs[vm][0] != run:
            continue  # an event of a run that already ended
        elif what == "timeout":
            fail(vm, now)
        elif what == "request":
            accepted = platform.accepts(now)
            done = now + scenario.request_seconds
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
            wait = (current[2].wait_before_retry(scenario.status, scenario.retry_after, done)
                    if scenario.in_run_retries else None)
            if wait is None:
                fail(vm, done)
            else:
                at(done + wait, "request", vm, run)

    return Outcome(keyed_at, sum(gave_up), platform.requests, platform.refused,
                   max(platform.per_second.values(), default=0))


def all_keyed(outcome):
    """When the last VM was keyed, in seconds; infinite when one never was."""
    if any(t is None for t in outcome.keyed_at):
        return math.inf
    return max(outcome.keyed_at)


def keyed_share(outcome, by):
    """The % of the class keyed `by` seconds."""
    return 100.0 * sum(t is not None and t <= by for t in outcome.keyed_at) / len(outcome.keyed_at)


def scenario(rate, vms, seeds, units, constants, retry_after, in_run_retries):
    keyed = {mark: [] for mark in MARKS}
    gave_up, requests, peaks, last = [], [], [], []
    setting = Scenario(vms, rate, units, retry_after=retry_after, in_run_retries=in_run_retries)
    for seed in range(seeds):
        outcome = simulate(setting, seed, constants)
        for mark in MARKS:
            keyed[mark].append(keyed_share(outcome, mark * 60))
        gave_up.append(outcome.gave_up)
        requests.append(outcome.requests)
        peaks.append(outcome.peak)
        last.append(all_keyed(outcome) / 60)
    return {
        "keyed": {mark: (statistics.mean(v), min(v)) for mark, v in keyed.items()},
        "gave_up": (statistics.mean(gave_up), max(gave_up)),
        "requests": statistics.mean(requests),
        "over_floor": statistics.mean(requests) / (3 * vms),
        "peak": max(peaks),
        "all_keyed": max(last),
    }


def band(values):
    """The BAND quantiles of `values` (one per seed), linear between order statistics."""
    ordered = sorted(values)

    def at(q):
        position = q * (len(ordered) - 1)
        low = math.floor(position)
        high = min(low + 1, len(ordered) - 1)
        if math.isinf(ordered[high]) or math.isinf(ordered[low]):
            return ordered[high] if position > low else ordered[low]
        return ordered[low] + (ordered[high] - ordered[low]) * (position - low)

    return tuple(at(q) for q in BAND)


def bands(setting, seeds, constants, marks):
    """The model's band for each figure bench/fleet.py reports: keyed % at each of `marks`
    (seconds), when all were keyed, requests, refused requests, the peak second, VMs that
    gave up."""
    outcomes = [simulate(setting, seed, constants) for seed in range(seeds)]
    figures = {f"keyed {mark:g} s": band([keyed_share(o, mark) for o in outcomes]) for mark in marks}
    figures["all keyed (s)"] = band([all_keyed(o) for o in outcomes])
    figures["requests"] = band([o.requests for o in outcomes])
    figures["refused"] = band([o.refused for o in outcomes])
    figures["peak req/s"] = band([o.peak for o in outcomes])
    figures["gave up"] = band([o.gave_up for o in outcomes])
    return figures


def add_fleet_options(parser):
    """The options that describe the class bench/fleet.py runs, shared by it and by --fleet."""
    parser.add_argument("--vms", type=int, default=40)
    parser.add_argument("--rate", type=float, default=2,
                        help="requests per second the platform accepts (0: no limit)")
    parser.add_argument("--burst", type=float,
                        help=f"requests the platform's bucket holds (default: {BURST_SECONDS} s' worth)")
    parser.add_argument("--retry-after", type=lambda text: None if text == "none" else int(text), default=1,
                        metavar="SECONDS|none", help="the Retry-After of a refusal (default 1)")
    parser.add_argument("--status", type=int, choices=(429, 503), default=429, help="the refusal's status")
    parser.add_argument("--scale", type=float, default=0.1,
                        help="multiplies the units' times between runs (default 0.1)")
    parser.add_argument("--retry-seconds", type=int,
                        help="the retry_seconds setting of every run (default: not set, its default)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a unit setting as a drop-in would change it, before scaling "
                             "(TimeoutStartSec=35min); may be repeated")


def fleet_scenario(options, loopback):
    """The Scenario of `options` (add_fleet_options): the shipped units with the --set changes,
    scaled, every VM booting at once; with `loopback`, against the stand-in as bench/fleet.py
    runs it, else a real platform."""
    units = shipped_units()
    for change in options.set:
        key, _, value = change.partition("=")
        if key not in units:
            raise SystemExit(f"fleet_model: --set {change}: not one of {', '.join(units)}")
        units[key] = int(value) if key == "StartLimitBurst" else time_span(value)
    return Scenario(options.vms, options.rate, scaled_units(units, options.scale),
                    retry_after=options.retry_after, status=options.status,
                    burst=options.burst if options.burst is not None else BURST_SECONDS * options.rate,
                    budget=options.retry_seconds, boot_spread=0.0,
                    request_seconds=LOOPBACK_REQUEST_SECONDS if loopback else REQUEST_SECONDS,
                    run_start_seconds=LOOPBACK_RUN_START_SECONDS if loopback else RUN_START_SECONDS)


def describe(setting):
    if setting.rate <= 0:
        return f"{setting.vms} VMs, no rate limit"
    after = "none" if setting.retry_after is None else f"{setting.retry_after:g} s"
    return (f"{setting.vms} VMs, {setting.rate:g} req/s (burst {setting.burst:g}), "
            f"refused with {setting.status} and Retry-After {after}")


def bench_marks(setting):
    """The time points at which bench/fleet.py reports the keyed share: half, one, one and a half
    and two times the longer of the timer's spread and the floor (3 requests per VM at the rate)."""
    floor = 3 * setting.vms / setting.rate if setting.rate > 0 else 0
    span = max(setting.units["RandomizedDelaySec"], floor)
    return [round(span * factor) for factor in (0.5, 1, 1.5, 2)]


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
    mode.add_argument("--fleet", action="store_true",
                      help="one class as bench/fleet.py runs it, described by the options below")
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    fleet = parser.add_argument_group("--fleet")
    add_fleet_options(fleet)
    fleet.add_argument("--loopback", action="store_true",
                       help="the stand-in on loopback, as bench/fleet.py runs it: "
                            f"{LOOPBACK_REQUEST_SECONDS:g} s a request, not {REQUEST_SECONDS:g} s")
    options = parser.parse_args()

    constants = policy_constants()
    if options.fleet:
        return print_fleet(fleet_scenario(options, options.loopback), options.seeds, constants)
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


def print_fleet(setting, seeds, constants):
    print(describe(setting))
    print("units, scaled: " + ", ".join(f"{k} {v:g}" for k, v in setting.units.items()))
    print(f"{seeds} seeds; {BAND[0]:.0%}-{BAND[1]:.0%} band; seconds from OnBootSec\n")
    for figure, (low, high) in bands(setting, seeds, constants, bench_marks(setting)).items():
        print(f"{figure:<16} {low:8.1f} - {high:.1f}")


if __name__ == "__main__":
    main()
