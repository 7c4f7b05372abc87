"""What the launchers of testbed/ (standin.py, x-server) share: how they end, and serving for
the length of a command."""

import ctypes
import os
import signal
import subprocess
import sys


def end_on_signal_or_parent_exit():
    """SIGTERM, SIGINT and the end of the process that started this one end it, as a
    SystemExit so that its clean-up runs: a test that crashes must not leave a server
    running, holding the test's output pipes open."""
    def stop(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    parent = os.getppid()
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # it ended before the request took
        raise SystemExit(0)


def run(command, environment):
    """Runs COMMAND to its end; returns its exit status as a shell would."""
    try:
        child = subprocess.Popen(command, env=environment)
    except OSError as e:
        print(f"{os.path.basename(sys.argv[0])}: cannot run {command[0]}: {e.strerror}", file=sys.stderr)
        return 127
    try:
        status = child.wait()
    except BaseException:
        child.terminate()  # stopping the server stops what depends on it
        child.wait()
        raise
    return 128 - status if status < 0 else status
