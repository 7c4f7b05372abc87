#!/usr/bin/env python3
"""A class of VMs booting together against a rate-limited platform: real runs, beside the model.

    python3 bench/fleet.py [--vms 40] [--rate 2] [--burst B] [--retry-after SECONDS|none]
                           [--status 429|503] [--scale 0.1] [--retry-seconds S]
                           [--set UNIT-KEY=VALUE]... [--seeds 20]

Runs `quorvane -s` for every VM of a class against the stand-in platform,
which accepts --rate requests per second over its class, token and trainings
endpoints (a token bucket of --burst, by default three seconds' worth) and
refuses the rest with --status, with or without a Retry-After. This script
plays systemd's part with the units' times between runs multiplied by
--scale: each VM's first start is a draw over the timer's RandomizedDelaySec
(all VMs boot at once; time counts from OnBootSec), and a failed run is
started again after RestartSec within the start limit (StartLimitBurst per
StartLimitIntervalSec), as packaging/ has them (or --set, as a drop-in
would), each VM's runs with a state directory of their own, as the unit's. The runs' own waits are the binary's and are not scaled; nor is
TimeoutStartSec, which covers them. --retry-seconds goes into every run's
settings.

It reports the share of the class keyed over time, the requests the platform
saw at its three endpoints (from the stand-in's log of them), refused and per
VM, and the busiest second, each beside the band bench/fleet_model.py gives for the same class
over --seeds seeds. Each VM has its own working directory; all runs see an
empty private /home. Needs root; loopback only.
"""

import argparse
import collections
import concurrent.futures
import math
import os
import pathlib
import random
import statistics
import subprocess
import time

import fleet_model
from support import BINARY, reexec_in_private_home, stand_in_platform

# What systemd allows a unit's stop after its start timed out (its default TimeoutStopSec).
STOP_SECONDS = 90
# The endpoints the platform limits; the metadata service is the VM's own.
LIMITED = ("class", "token", "trainings")
# The run's console line for each wait (src/platform/cloudshare_client.cpp).
WAIT_LINE = "; trying it again in "


class Vm:
    """One VM: its runs as systemd would start them."""

    def __init__(self, workdir, first_start, units, restart_prevented):
        self.workdir, self.first_start = workdir, first_start
        # The unit's state directory, where a run keeps for the next what the platform told it.
        self.state = workdir / "state"
        self.state.mkdir()
        self.units, self.restart_prevented = units, restart_prevented
        self.limit = fleet_model.StartLimit(units["StartLimitIntervalSec"], units["StartLimitBurst"])
        self.runs = []  # (started, ended, status, waits), seconds from the class's start
        self.keyed_at = None
        self.gave_up = False

    def boot(self, binary, env, origin):
        due = self.first_start
        while True:
            time.sleep(max(0.0, origin + due - time.monotonic()))
            started = time.monotonic() - origin
            if not self.limit.allow(started):
                self.gave_up = True
                return
            status, waits = self.run_once(binary, env)
            ended = time.monotonic() - origin
            self.runs.append((started, ended, status, waits))
            if status == 0:
                self.keyed_at = ended
                return
            if status in self.restart_prevented:
                return
            due = ended + self.units["RestartSec"]

    def run_once(self, binary, env):
        """The run's exit status (negative: the signal that ended it) and how many waits it logged."""
        env = {**env, "STATE_DIRECTORY": str(self.state)}
        with subprocess.Popen([binary, "-s"], cwd=self.workdir, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True) as run:
            try:
                out, _ = run.communicate(timeout=self.units["TimeoutStartSec"])
            except subprocess.TimeoutExpired:
                run.terminate()
                try:
                    out, _ = run.communicate(timeout=STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    run.kill()
                    out, _ = run.communicate()
            return run.returncode, out.count(WAIT_LINE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    fleet_model.add_fleet_options(parser)
    parser.add_argument("--seeds", type=int, default=20, help="the model's seeds (default 20)")
    parser.add_argument("--binary", default=BINARY)
    options = parser.parse_args()
    home = reexec_in_private_home()

    setting = fleet_model.fleet_scenario(options, loopback=True)
    if setting.limiter != "bucket" or setting.faults:
        parser.error("the stand-in limits with a token bucket only, and sends no faults")
    tool = fleet_model.PolicyTool()
    restart_prevented = fleet_model.restart_prevented()
    overrides = {} if options.retry_seconds is None else {"retry_seconds": options.retry_seconds}
    rng = random.Random()
    try:
        with stand_in_platform(**overrides) as (standin, tmp, env):
            if setting.rate > 0:
                limit = {"per_second": setting.rate, "burst": setting.burst, "status": setting.status}
                if setting.retry_after is not None:
                    limit["retry_after"] = str(setting.retry_after)
                standin.script({"rate_limit": limit})
            vms = []
            for i in range(setting.vms):
                workdir = pathlib.Path(tmp) / f"vm{i}"
                workdir.mkdir()
                vms.append(Vm(workdir, fleet_model.first_start(setting.units, setting.boot_spread, rng),
                              setting.units, restart_prevented))
            # The stand-in stamps requests with the wall clock; the VMs keep time with the
            # monotonic one. Both start here.
            wall_origin, origin = time.time(), time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(len(vms)) as pool:
                for done in [pool.submit(vm.boot, options.binary, env, origin) for vm in vms]:
                    done.result()
            elapsed = time.monotonic() - origin
            requests = [r for r in standin.requests() if r["endpoint"] in LIMITED]
    finally:
        os.rmdir(home)

    marks = fleet_model.bench_marks(setting)
    real = real_figures(vms, requests, wall_origin, marks, setting.status)
    model = fleet_model.bands(setting, options.seeds, tool, marks)
    statuses = collections.Counter(status for vm in vms for _, _, status, _ in vm.runs)
    waits = sorted(sum(w for *_, w in vm.runs) for vm in vms)

    print(f"{fleet_model.describe(setting)}; units' times between runs x {options.scale:g}"
          + ("" if options.retry_seconds is None else f"; retry_seconds {options.retry_seconds}"))
    print(f"{len(vms)} VMs in {elapsed:.0f} s: {sum(len(vm.runs) for vm in vms)} runs, "
          f"exit statuses {dict(statuses)}; waits per VM median {statistics.median(waits):g}, "
          f"max {waits[-1]}")
    print(f"requests per VM {real['requests'] / len(vms):.2f} (the floor is 3), "
          f"refused per VM {real['refused'] / len(vms):.2f}; seconds from OnBootSec\n")
    low, high = fleet_model.BAND
    print(f"{'':<16} {'real':>8}   model {low:.0%}-{high:.0%} ({options.seeds} seeds)")
    for figure, value in real.items():
        band_low, band_high = model[figure]
        inside = band_low <= value <= band_high
        print(f"{figure:<16} {value:8.1f}   {band_low:.1f} - {band_high:.1f}{'' if inside else '  (outside)'}")


def real_figures(vms, requests, wall_origin, marks, refusal):
    """The figures fleet_model.bands gives, from the real runs and the platform's log."""
    keyed = [vm.keyed_at for vm in vms]
    figures = {f"keyed {mark:g} s": 100.0 * sum(t is not None and t <= mark for t in keyed) / len(vms)
               for mark in marks}
    figures["all keyed (s)"] = math.inf if None in keyed else max(keyed)
    figures["requests"] = len(requests)
    figures["refused"] = sum(r["status"] == refusal for r in requests)
    figures["requests/run"] = len(requests) / max(sum(len(vm.runs) for vm in vms), 1)
    per_second = collections.Counter(int(r["time"] - wall_origin) for r in requests)
    figures["peak req/s"] = max(per_second.values(), default=0)
    figures["gave up"] = sum(vm.gave_up for vm in vms)
    return figures


if __name__ == "__main__":
    main()
