#!/usr/bin/env python3
"""A class of VMs booting together against a rate-limited platform, simulated.

    python3 bench/fleet_model.py [--today | --compare] [--seeds 20] [--markdown] [--faults]
                                 [--limiters bucket,window,sliding,reservation]
    python3 bench/fleet_model.py --fleet [--vms 40] [--rate 2] [--burst B] [--retry-after S|none]
                                 [--status 429|503] [--scale 0.1] [--retry-seconds S]
                                 [--limiter L] [--faults] [--set UNIT-KEY=VALUE]...

A discrete-event model around the run's own retry policy: each VM boots
within the class's first minute, its timer starts the boot unit (OnBootSec
plus a RandomizedDelaySec draw, moved by AccuracySec as systemd's event loop
moves it), and each run makes the three platform requests (class, token,
trainings; the metadata service is the VM's own). Every wait after a refusal
comes from src/platform/retry_policy.cpp itself, driven through
build/retry_waits (bench/retry_waits.cpp, built by the bench preset) with the
model's draws; a run that may not retry ends failed, a Retry-After past its
deadline is kept and waited for by the next run, the back-off's level is kept
for the next run to start at, so is the class's name once given (a restart
asks for the token and the trainings only), and systemd starts it again
after RestartSec while StartLimitBurst allows. A run past TimeoutStartSec is
killed, which counts as a failure too.

The platform's limiter is one of four (--limiters): a token bucket of R
requests per second (three seconds' worth of burst) whose refusals cost
nothing, with a Retry-After of 1 s; a fixed quota of 60 R per minute whose
Retry-After is the minute's end; a sliding minute of 60 R requests that
counts refused ones too, with a Retry-After of 1 s; and a reservation: the
bucket's schedule, where a refusal books the next free slot and says when it
is. --faults adds gateways that fail (502/504), slow replies and Retry-After
values that cannot be read. The units come from packaging/, the requests'
time limits through the tool from src/. `--today` models the units and the
run as they were before in-run retries: any 429 ends the run. A few minutes
for the whole table.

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
import collections
import dataclasses
import heapq
import math
import pathlib
import random
import re
import statistics
import subprocess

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
MARKS = (5, 10, 15, 20, 30, 35, 60)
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

TOOL = ROOT / "build" / "retry_waits"


class PolicyTool:
    """The run's own RetryPolicy (src/platform/retry_policy.cpp), one process for a whole model:
    bench/retry_waits.cpp over its interface, so that every wait the model's runs make is one the
    policy itself gives. Built by the bench preset (scripts/bench)."""

    def __init__(self):
        if not TOOL.exists():
            raise SystemExit(f"fleet_model: {TOOL} is missing: cmake --preset bench && "
                             "cmake --build --preset bench --target retry_waits")
        self.process = subprocess.Popen([str(TOOL)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.runs = 0
        attempt, metadata, budget = self.ask("limits")[1:]
        # The class, token and trainings requests' own time limit, the metadata request's, and
        # the retry_seconds default, in seconds.
        self.attempt_limit, self.metadata_limit = int(attempt) / 1000, int(metadata) / 1000
        self.default_budget = int(budget)

    def tell(self, line):
        self.process.stdin.write(line + "\n")

    def ask(self, line):
        self.tell(line)
        return self.process.stdout.readline().split()

    def policy(self, budget, start, rng, level=0):
        self.runs += 1
        return RetryPolicy(self, self.runs, budget, start, rng, level)

    def describe(self):
        return (f"the policy of build/retry_waits; attempt limit {self.attempt_limit:g} s, "
                f"retry_seconds {self.default_budget}")


def ms(seconds):
    return round(seconds * 1000)


class RetryPolicy:
    """One run's policy in the tool; the model's clock in seconds."""

    def __init__(self, tool, run, budget, start, rng, level):
        self.tool, self.run, self.rng = tool, run, rng
        self.held = None  # when a refusal asked for a time past the deadline: its end
        tool.tell(f"new {run} {int(budget)} {ms(start)} {level}")

    def backoff_level(self):
        return int(self.tool.ask(f"level {self.run}")[1])

    def next_request(self):
        self.tool.tell(f"next {self.run}")

    def end(self):
        self.tool.tell(f"end {self.run}")

    def wait_before_retry(self, status, retry_after, now):
        asked = "-" if retry_after is None else str(int(retry_after))
        answer = self.tool.ask(f"wait {self.run} {status} {asked} {ms(self.tool.attempt_limit)} "
                               f"{ms(now)} {self.rng.random()!r}")
        if answer[0] == "held":
            self.held = int(answer[1]) / 1000
        return int(answer[1]) / 1000 if answer[0] == "wait" else None

    def wait_for_hold(self, until, now):
        """(how long to wait, whether to ask then)."""
        answer = self.tool.ask(f"hold {self.run} {ms(until)} {ms(self.tool.metadata_limit)} {ms(now)}")
        return int(answer[1]) / 1000, answer[0] == "wait"


# --- the simulation --------------------------------------------------------

# The limiters a platform may put in front of the class's client.
LIMITERS = ("bucket", "window", "sliding", "reservation")
# How long the fixed quota's windows and the sliding window are.
WINDOW_SECONDS = 60.0
# --faults: the share of requests a gateway fails (502 or 504, before the limiter), of replies
# that come slowly (and how slowly), and of refusals whose Retry-After cannot be read.
GATEWAY_SHARE, SLOW_SHARE, SLOW_SECONDS, BAD_AFTER_SHARE = 0.02, 0.02, 20.0, 0.05


@dataclasses.dataclass
class Scenario:
    """A class against a platform: `limiter` one of LIMITERS, `burst` requests the bucket holds
    (None: BURST_SECONDS' worth), `retry_after` in seconds or None (what the bucket and the
    sliding window say; the window and the reservation say their own), `budget` the
    retry_seconds setting (None: its default), `boot_spread` the seconds over which the VMs power
    on, `faults` whether gateways fail, replies come slowly and Retry-After is sometimes bad."""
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
    limiter: str = "bucket"
    faults: bool = False


class Platform:
    """The limiter of `scenario` in front of the platform; a rate of 0 is no limit. answer()
    gives (status, Retry-After or None) for a request of `vm` at `now`.

    bucket: a token bucket of `rate` per second holding `burst`, full at the start; a refused
    request costs nothing. window: `rate` x WINDOW_SECONDS requests per fixed window, Retry-After
    the window's end. sliding: at most `rate` x WINDOW_SECONDS requests in any WINDOW_SECONDS,
    refused ones counted too. reservation: the bucket's rate and burst as a schedule (GCRA); a
    refused request is given the next free slot, its Retry-After, and is accepted from then on."""

    def __init__(self, scenario):
        self.s = scenario
        self.rate, self.capacity = scenario.rate, (
            scenario.burst if scenario.burst is not None else BURST_SECONDS * scenario.rate)
        self.tokens, self.at = self.capacity, 0.0
        self.window_at, self.in_window = None, 0
        self.recent = collections.deque()
        self.tat, self.slots = 0.0, {}
        self.requests = self.refused = 0
        self.per_second = {}

    def answer(self, now, vm, rng):
        self.requests += 1
        second = int(now)
        self.per_second[second] = self.per_second.get(second, 0) + 1
        if self.s.faults and rng.random() < GATEWAY_SHARE:
            return rng.choice((502, 504)), None
        if self.rate <= 0:
            return 200, None
        accepted, after = getattr(self, self.s.limiter)(now, vm)
        if accepted:
            return 200, None
        self.refused += 1
        if self.s.faults and rng.random() < BAD_AFTER_SHARE:
            after = None  # "soon", a negative number: read as none
        return self.s.status, after

    def bucket(self, now, vm):
        self.tokens = min(self.capacity, self.tokens + (now - self.at) * self.rate)
        self.at = now
        if self.tokens >= 1:
            self.tokens -= 1
            return True, None
        return False, self.s.retry_after

    def window(self, now, vm):
        window = math.floor(now / WINDOW_SECONDS)
        if window != self.window_at:
            self.window_at, self.in_window = window, 0
        if self.in_window < self.rate * WINDOW_SECONDS:
            self.in_window += 1
            return True, None
        return False, math.ceil((window + 1) * WINDOW_SECONDS - now)

    def sliding(self, now, vm):
        while self.recent and self.recent[0] <= now - WINDOW_SECONDS:
            self.recent.popleft()
        accepted = len(self.recent) < self.rate * WINDOW_SECONDS
        self.recent.append(now)
        return accepted, None if accepted else self.s.retry_after

    def reservation(self, now, vm):
        interval, tolerance = 1 / self.rate, self.capacity / self.rate
        slot = self.slots.get(vm)
        if slot is not None:
            if now >= slot:
                del self.slots[vm]
                return True, None
            return False, math.ceil(slot - now)
        if self.tat - now <= tolerance - interval:
            self.tat = max(self.tat, now) + interval
            return True, None
        slot = self.slots[vm] = max(self.tat - tolerance + interval, now)
        self.tat = max(self.tat, now) + interval
        return False, math.ceil(slot - now)


@dataclasses.dataclass
class Outcome:
    keyed_at: list  # per VM: when its key was installed, or None
    gave_up: int
    requests: int
    refused: int
    peak: int  # the most requests in one second
    runs: int = 0  # the runs started, all VMs together


def simulate(scenario, seed, tool):
    rng = random.Random(seed)
    units = scenario.units
    budget = scenario.budget if scenario.budget is not None else tool.default_budget
    platform = Platform(scenario)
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
    holds = [None] * vms  # a time the platform asked for past a run's deadline, kept for the next
    levels = [0] * vms  # the back-off's level a run left, kept for the next
    named = [False] * vms  # the class's name, once given, is kept for the next runs

    for vm in range(vms):
        at(first_start(units, scenario.boot_spread, rng), "start", vm)

    def fail(vm, now):
        levels[vm] = runs[vm][2].backoff_level()
        runs[vm][2].end()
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
            policy = tool.policy(budget, now, rng, levels[vm])
            runs[vm] = [run_ids[vm], 1 if named[vm] and scenario.in_run_retries else 0, policy]
            at(now + units["TimeoutStartSec"], "timeout", vm, run_ids[vm])
            first = now + scenario.run_start_seconds
            if holds[vm] is not None and scenario.in_run_retries:
                wait, then_ask = policy.wait_for_hold(holds[vm], now)
                if not then_ask:
                    fail(vm, now + wait)
                    continue
                first += wait
            at(first, "request", vm, run_ids[vm])
        elif runs[vm] is None or runs[vm][0] != run:
            continue  # an event of a run that already ended
        elif what == "timeout":
            fail(vm, now)
        elif what == "request":
            status, retry_after = platform.answer(now, vm, rng)
            slow = scenario.faults and rng.random() < SLOW_SHARE
            done = now + (SLOW_SECONDS if slow else scenario.request_seconds)
            current = runs[vm]
            if status == 200:
                current[1] += 1
                named[vm] = True
                current[2].next_request()
                if current[1] == 3:
                    keyed_at[vm] = done
                    current[2].end()
                    runs[vm] = None
                else:
                    at(done, "request", vm, run)
                continue
            wait = (current[2].wait_before_retry(status, retry_after, done)
                    if scenario.in_run_retries else None)
            if current[2].held is not None:
                holds[vm] = current[2].held
            if wait is None:
                fail(vm, done)
            else:
                at(done + wait, "request", vm, run)

    for current in runs:
        if current is not None:
            current[2].end()
    return Outcome(keyed_at, sum(gave_up), platform.requests, platform.refused,
                   max(platform.per_second.values(), default=0), sum(run_ids))


def all_keyed(outcome):
    """When the last VM was keyed, in seconds; infinite when one never was."""
    if any(t is None for t in outcome.keyed_at):
        return math.inf
    return max(outcome.keyed_at)


def keyed_share(outcome, by):
    """The % of the class keyed `by` seconds."""
    return 100.0 * sum(t is not None and t <= by for t in outcome.keyed_at) / len(outcome.keyed_at)


def scenario(rate, vms, seeds, units, tool, in_run_retries, limiter="bucket", faults=False):
    keyed = {mark: [] for mark in MARKS}
    gave_up, requests, peaks, last = [], [], [], []
    setting = Scenario(vms, rate, units, in_run_retries=in_run_retries, limiter=limiter,
                       faults=faults)
    for seed in range(seeds):
        outcome = simulate(setting, seed, tool)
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


def bands(setting, seeds, tool, marks):
    """The model's band for each figure bench/fleet.py reports: keyed % at each of `marks`
    (seconds), when all were keyed, requests, refused requests, the peak second, VMs that
    gave up."""
    outcomes = [simulate(setting, seed, tool) for seed in range(seeds)]
    figures = {f"keyed {mark:g} s": band([keyed_share(o, mark) for o in outcomes]) for mark in marks}
    figures["all keyed (s)"] = band([all_keyed(o) for o in outcomes])
    figures["requests"] = band([o.requests for o in outcomes])
    figures["refused"] = band([o.refused for o in outcomes])
    figures["requests/run"] = band([o.requests / max(o.runs, 1) for o in outcomes])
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
    parser.add_argument("--limiter", choices=LIMITERS, default="bucket",
                        help="the platform's limiter (default bucket; the stand-in has only that)")
    parser.add_argument("--faults", action="store_true",
                        help="gateways fail, replies come slowly, Retry-After is sometimes bad")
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
                    budget=options.retry_seconds, boot_spread=0.0, limiter=options.limiter,
                    faults=options.faults,
                    request_seconds=LOOPBACK_REQUEST_SECONDS if loopback else REQUEST_SECONDS,
                    run_start_seconds=LOOPBACK_RUN_START_SECONDS if loopback else RUN_START_SECONDS)


def describe(setting):
    if setting.rate <= 0:
        return f"{setting.vms} VMs, no rate limit"
    after = "none" if setting.retry_after is None else f"{setting.retry_after:g} s"
    if setting.limiter in ("window", "reservation"):
        after = "its own"
    return (f"{setting.vms} VMs, {setting.rate:g} req/s ({setting.limiter}, burst {setting.burst:g}), "
            f"refused with {setting.status} and Retry-After {after}"
            + (", with faults" if setting.faults else ""))


def bench_marks(setting):
    """The time points at which bench/fleet.py reports the keyed share: half, one, one and a half
    and two times the longer of the timer's spread and the floor (3 requests per VM at the rate)."""
    floor = 3 * setting.vms / setting.rate if setting.rate > 0 else 0
    span = max(setting.units["RandomizedDelaySec"], floor)
    return [round(span * factor) for factor in (0.5, 1, 1.5, 2)]


def goals(limiter, rate, vms, result):
    """The goals of a scenario (over every seed) and whether each was met."""
    met = []
    worst = {mark: result["keyed"][mark][1] for mark in MARKS}
    if limiter == "sliding":
        # Refusals count: what matters is that the class is not locked out.
        if (rate, vms) == (1, 500):
            met.append((">= 95 % keyed by 60 min", worst[60] >= 95))
        if (rate, vms) == (1, 100):
            met.append(("all keyed by 20 min", result["all_keyed"] <= 20))
        met.append(("no VM ends at the start limit", result["gave_up"][1] == 0))
        return met
    if (rate, vms) == (5, 500):
        met.append(("all keyed by 15 min", result["all_keyed"] <= 15))
    if (rate, vms) == (1, 500):
        met.append((">= 99 % keyed by 35 min", worst[35] >= 99))
    if (rate, vms) == (1, 100):
        met.append(("all keyed by 10 min", result["all_keyed"] <= 10))
    met.append(("no VM gives up", result["gave_up"][1] == 0))
    bound = 6 if limiter == "bucket" else 4
    met.append((f"requests <= {bound} x floor", result["over_floor"] <= bound))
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
    parser.add_argument("--limiters", default=",".join(LIMITERS),
                        help="the limiters of the table, comma-separated (default: all)")
    fleet = parser.add_argument_group("--fleet")
    add_fleet_options(fleet)
    fleet.add_argument("--loopback", action="store_true",
                       help="the stand-in on loopback, as bench/fleet.py runs it: "
                            f"{LOOPBACK_REQUEST_SECONDS:g} s a request, not {REQUEST_SECONDS:g} s")
    options = parser.parse_args()

    tool = PolicyTool()
    if options.fleet:
        return print_fleet(fleet_scenario(options, options.loopback), options.seeds, tool)
    shipped = shipped_units()
    modes = ([("today", TODAY_UNITS, False), ("now", shipped, True)] if options.compare
             else [("today", TODAY_UNITS, False)] if options.today else [("now", shipped, True)])
    for name, units, _ in modes:
        print(f"{name}: " + ", ".join(f"{k} {v:g}" for k, v in units.items()))
    print("policy: " + tool.describe() + ("; with faults" if options.faults else ""))
    print(f"{options.seeds} seeds; keyed: % of the class, mean over the seeds (worst seed);"
          " minutes from the class's power-on\n")

    header = ["limiter", "scenario", "mode"] + [f"keyed {m} min" for m in MARKS] + [
        "all keyed (min)", "gave up (worst)", "requests (x floor)", "peak req/s"]
    rows, verdicts = [], []
    for limiter in options.limiters.split(","):
        for rate, vms in SCENARIOS:
            label = f"{limiter}, {rate} req/s, {vms} VMs"
            for name, units, in_run in modes:
                result = scenario(rate, vms, options.seeds, units, tool, in_run, limiter,
                                  options.faults)
                rows.append([limiter, f"{rate} req/s, {vms} VMs", name]
                            + [keyed_cell(result, m) for m in MARKS] + [
                    f"{result['all_keyed']:.1f}" if result["all_keyed"] != math.inf else "never",
                    gave_up_cell(result["gave_up"]),
                    f"{result['requests']:.0f} ({result['over_floor']:.2f})",
                    str(result["peak"])])
                if in_run:
                    verdicts += [(label, goal, ok) for goal, ok in goals(limiter, rate, vms, result)]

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


def print_fleet(setting, seeds, tool):
    print(describe(setting))
    print("units, scaled: " + ", ".join(f"{k} {v:g}" for k, v in setting.units.items()))
    print(f"{seeds} seeds; {BAND[0]:.0%}-{BAND[1]:.0%} band; seconds from OnBootSec\n")
    for figure, (low, high) in bands(setting, seeds, tool, bench_marks(setting)).items():
        print(f"{figure:<16} {low:8.1f} - {high:.1f}")


if __name__ == "__main__":
    main()
