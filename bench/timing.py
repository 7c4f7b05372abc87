"""Timing a command the same way in every benchmark."""

import statistics
import subprocess
import time


def measure(command, runs, env=None, cwd=None, check=True, before=None):
    """Median wall seconds and median peak RSS (KiB) of `runs` runs of `command`.

    GNU time reports the peak: a direct child of the interpreter would be
    charged the interpreter's own memory, which it shares until exec.
    `before()`, when given, runs untimed before each run.
    """
    walls, peaks = [], []
    for _ in range(runs):
        if before:
            before()
        started = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        walls.append(time.perf_counter() - started)
        if check and done.returncode != 0:
            raise RuntimeError(f"{command[0]} failed: {done.stderr}")
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
    return statistics.median(walls), statistics.median(peaks)
