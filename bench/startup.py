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
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))
from timing import measure  # noqa: E402
from harness import (Standin, XServer, happy_script, quorvane_env,  # noqa: E402
                     reexec_in_private_home, settings_text)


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
            rows.append(("silent, full retrieval", measure([options.binary, "-s"], options.runs, env, tmp, check=False)))
            standin.script({"metadata": {"status": 404}})
            rows.append(("silent, stops at metadata", measure([options.binary, "-s"], options.runs, env, tmp, check=False)))
            if x.display:
                rows.append(("dialogs on, stops at metadata",
                             measure([options.binary], options.runs, {**env, "DISPLAY": x.display}, tmp, check=False)))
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
