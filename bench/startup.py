#!/usr/bin/env python3
"""What a run costs, with and without the window system: median wall time and peak memory.

    python3 bench/startup.py [--runs N] [--binary build/quorvane]

Starts the stand-in platform and a private Xvfb, then times, side by side
(in a private mount namespace with an empty /home):
  silent, full retrieval        quorvane -s, all four requests
  silent, stops at metadata     quorvane -s, metadata answers 404 (exit 1)
  dialogs on, stops at metadata quorvane, same, with the display opened first
The last two differ only by loading the dialog module and opening the display.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import (Standin, XServer, happy_script, quorvane_env,  # noqa: E402
                     reexec_in_private_home, settings_text)


def measure(binary, args, env, workdir, runs):
    """Median wall seconds and median peak RSS (KiB) of `runs` runs.

    GNU time reports the peak: a direct child of this interpreter would be
    charged the interpreter's own memory, which it shares until exec.
    """
    walls, peaks = [], []
    for _ in range(runs):
        started = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", binary, *args], env=env, cwd=workdir,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        walls.append(time.perf_counter() - started)
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
    return statistics.median(walls), statistics.median(peaks)


def main():
    home = reexec_in_private_home()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--binary", default=str(ROOT / "build" / "quorvane"))
    options = parser.parse_args()

    standin, x = Standin(), XServer()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            os.chdir(tmp)
            settings = pathlib.Path(tmp) / "quorvane.toml"
            settings.write_text(settings_text(standin))
            env = quorvane_env(settings)
            rows = []
            standin.script(happy_script())
            rows.append(("silent, full retrieval", measure(options.binary, ["-s"], env, tmp, options.runs)))
            standin.script({"metadata": {"status": 404}})
            rows.append(("silent, stops at metadata", measure(options.binary, ["-s"], env, tmp, options.runs)))
            if x.display:
                rows.append(("dialogs on, stops at metadata",
                             measure(options.binary, [], {**env, "DISPLAY": x.display}, tmp, options.runs)))
            print(f"{'run':32} {'median wall':>12} {'median peak RSS':>16}   ({options.runs} runs each)")
            for name, (wall, peak) in rows:
                print(f"{name:32} {wall * 1000:9.1f} ms {peak / 1024:12.1f} MiB")
            if len(rows) == 3:
                print(f"{'opening the window system':32} {(rows[2][1][0] - rows[1][1][0]) * 1000:+9.1f} ms "
                      f"{(rows[2][1][1] - rows[1][1][1]) / 1024:+12.1f} MiB")
    finally:
        x.stop()
        standin.stop()
        os.rmdir(home)


if __name__ == "__main__":
    main()
