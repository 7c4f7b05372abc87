#!/usr/bin/env python3
"""A whole silent run against one curl process making the same four requests.

    python3 bench/run_vs_curl.py [--runs N] [--binary build/quorvane]

Both talk to the stand-in platform over HTTPS with certificate checks; curl
makes the four requests with --next, reusing its connection, as the program
does. Prints median wall time and median peak RSS side by side, for a run from a
shell and for one that records its outcome as a unit's run does.
Goals: at most 1.05 x curl's time, and at most 1.05 x curl's peak memory.
"""

import argparse
import os

from support import BINARY, measure, reexec_in_private_home, stand_in_platform


def main():
    home = reexec_in_private_home()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=31)
    parser.add_argument("--binary", default=BINARY)
    options = parser.parse_args()

    try:
        with stand_in_platform() as (standin, tmp, env):
            base, ca = standin.base, str(standin.ca_file)
            curl = ["curl", "-sS", "--fail-with-body", "--cacert", ca, "-o", "/dev/null",
                    f"{base}/api/v3/unauthenticated/metadata",
                    "--next", "--cacert", ca, "-o", "/dev/null", "-H", "Authorization: cs_sha1 x",
                    f"{base}/api/v3/class/cls42",
                    "--next", "--cacert", ca, "-o", "/dev/null",
                    "-d", "grant_type=client_credentials&client_id=a&client_secret=b",
                    f"{base}/v4/oauth/token",
                    "--next", "--cacert", ca, "-o", "/dev/null", "-H", "Authorization: Bearer t",
                    f"{base}/v4/trainings?name=contains(Intro%20to%20AI)"]
            rows = [
                ("curl, four requests", measure(curl, options.runs, env, tmp)),
                ("quorvane -s, whole run", measure([options.binary, "-s"], options.runs, env, tmp)),
                # As a unit's run: its outcome in the state file and the journal as well.
                ("the same, recording", measure([options.binary, "-s"], options.runs,
                                                {**env, "STATE_DIRECTORY": tmp}, tmp)),
            ]
    finally:
        os.rmdir(home)

    print(f"{'':24} {'median wall':>12} {'median peak RSS':>16}   ({options.runs} runs each)")
    for name, (wall, peak) in rows:
        print(f"{name:24} {wall * 1000:9.1f} ms {peak / 1024:12.1f} MiB")
    curl_wall, curl_peak = rows[0][1]
    for name, (run_wall, run_peak) in rows[1:]:
        print(f"{name}: {run_wall / curl_wall:.2f} x curl's time (goal <= 1.05), "
              f"{run_peak / curl_peak:.2f} x curl's peak (goal <= 1.05)")


if __name__ == "__main__":
    main()
