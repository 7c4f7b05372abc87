"""What the benchmarks share: timing a command, and the stand-in platform."""

import contextlib
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The benchmarks run as scripts of bench/: the repository root goes on the path here, once,
# for the package testbed/ (the stand-in platform, the X server, the private /home).
sys.path.insert(0, str(ROOT))
from testbed import (Standin, XServer, quorvane_env, reexec_in_private_home,  # noqa: E402,F401 (re-exported)
                     settings_text)

BINARY = str(ROOT / "build" / "quorvane")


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


@contextlib.contextmanager
def stand_in_platform(**settings_overrides):
    """The stand-in platform scripted for the happy path, a scratch directory,
    and an environment whose settings point at the platform (with
    `settings_overrides`, as settings_text takes them)."""
    standin = Standin()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            settings = pathlib.Path(tmp) / "quorvane.toml"
            settings.write_text(settings_text(standin, **settings_overrides))
            standin.script()  # the stand-in's own replies are the happy path
            yield standin, tmp, quorvane_env(settings)
    finally:
        standin.stop()
