#!/usr/bin/env python3
"""A fleet of VMs starting at once, simulated against the stand-in platform.

    python3 bench/fleet.py [--vms 500] [--parallel 50]

Runs `quorvane -s` once per simulated VM, `--parallel` at a time, each in its
own working directory and with an empty private /home, and reports what the
platform saw: requests per endpoint, requests per run, TLS connections, and
the spread of run times. Bounded in count and time; loopback only.
"""

import argparse
import collections
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import time

from support import BINARY, reexec_in_private_home, stand_in_platform


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vms", type=int, default=500)
    parser.add_argument("--parallel", type=int, default=50)
    parser.add_argument("--binary", default=BINARY)
    options = parser.parse_args()

    home = reexec_in_private_home()

    try:
        with stand_in_platform() as (standin, tmp, env):
            def one_vm(i):
                workdir = pathlib.Path(tmp) / f"vm{i}"
                workdir.mkdir()
                started = time.perf_counter()
                done = subprocess.run([options.binary, "-s"], cwd=workdir, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
                return time.perf_counter() - started, done.returncode

            started = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(options.parallel) as pool:
                results = list(pool.map(one_vm, range(options.vms)))
            elapsed = time.perf_counter() - started
            requests = standin.requests()
    finally:
        os.rmdir(home)

    times = sorted(t for t, _ in results)
    statuses = collections.Counter(status for _, status in results)
    per_endpoint = collections.Counter(r["endpoint"] for r in requests)
    print(f"{options.vms} runs, {options.parallel} at a time, in {elapsed:.1f} s "
          f"({options.vms / elapsed:.0f} runs/s); exit statuses {dict(statuses)}")
    print(f"requests seen by the platform: {len(requests)} ({len(requests) / options.vms:.1f} per run): "
          + ", ".join(f"{k} {v}" for k, v in sorted(per_endpoint.items())))
    print(f"run time: median {statistics.median(times) * 1000:.0f} ms, "
          f"p95 {times[int(len(times) * 0.95) - 1] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms")


if __name__ == "__main__":
    main()
