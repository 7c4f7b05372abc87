#!/usr/bin/env python3
"""What a run costs, with and without the window system: median wall time and peak memory.

    python3 bench/startup.py [--runs N] [--binary build/quorvane]

Starts the stand-in platform and a private Xvfb, then times, side by side
(in a private mount namespace with an empty /home):
  silent, full retrieval        quorvane -s, all four requests
  silent, stops at metadata     quorvane -s, metadata answers 404 (exit 1)
  dialogs on, stops at metadata quorvane, same, with the display opened first,
                                as a student (a root process never opens it)
The last two differ only by loading the dialog module and opening the display.
"""

import argparse
import os
import pathlib
import shutil

from support import BINARY, XServer, measure, reexec_in_private_home, stand_in_platform
from testbed import STUDENT, as_user, give_to, quorvane_env, settings_text


def main():
    home = reexec_in_private_home()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--binary", default=BINARY)
    options = parser.parse_args()

    x = XServer()
    try:
        with stand_in_platform() as (standin, tmp, env):
            binary, runs = options.binary, options.runs
            rows = [("silent, full retrieval", measure([binary, "-s"], runs, env, tmp))]
            standin.script({"metadata": {"status": 404}})
            rows.append(("silent, stops at metadata", measure([binary, "-s"], runs, env, tmp, check=False)))
            if x.display:
                # The student's own copy of what the run reads, in a directory of theirs.
                student = pathlib.Path(tmp) / "student"
                student.mkdir()
                shutil.copy(standin.ca_file, student / "ca.pem")
                (student / "quorvane.toml").write_text(settings_text(standin, ca_file=str(student / "ca.pem")))
                give_to(STUDENT, student)
                pathlib.Path(tmp).chmod(0o755)
                student_env = {**quorvane_env(student / "quorvane.toml"), "DISPLAY": x.display,
                               "HOME": str(student)}
                rows.append(("dialogs on, stops at metadata",
                             measure([*as_user(STUDENT), binary], runs, student_env, student, check=False)))
    finally:
        x.stop()
        os.rmdir(home)

    print(f"{'run':32} {'median wall':>12} {'median peak RSS':>16}   ({options.runs} runs each)")
    for name, (wall, peak) in rows:
        print(f"{name:32} {wall * 1000:9.1f} ms {peak / 1024:12.1f} MiB")
    if len(rows) == 3:
        print(f"{'opening the window system':32} {(rows[2][1][0] - rows[1][1][0]) * 1000:+9.1f} ms "
              f"{(rows[2][1][1] - rows[1][1][1]) / 1024:+12.1f} MiB")

if __name__ == "__main__":
    main()
