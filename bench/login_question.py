#!/usr/bin/env python3
"""The install question in the login set-up against the question a run asks in its own window.

    python3 bench/login_question.py [--runs N] [--binary build/quorvane]

Starts the stand-in platform and a private Xvfb, then, in a private mount
namespace whose /home holds only an empty student/ owned by the student,
measures side by side (interleaved, medians):

  in-process question   from the start of `quorvane` (as the student, dialogs
                        on) until its box is mapped: display first, then the
                        four requests, then the box
  login set-up          from the start of `quorvane --ask` (as the student)
                        until its box is mapped: it connects to the socket, a
                        root `quorvane --login` is started for the connection
                        (as quorvane.socket does) and makes the four requests
                        while the student's side opens the display
and, to read a miss by, each half of the login set-up on its own:
  student's side alone  `quorvane --ask` against a run that asks at once
  root run alone        `quorvane --login` for a session that is there at
                        once: from the connection to the question
CPU is user plus system time of each process's whole life.

With another user on the machine (as quorvane.socket with Accept=yes has it: a
root run for every connection at once, side by side):
  while flooded         the login set-up's time to the question while another
                        user keeps FLOOD_LOOPS connections going in a loop, the
                        socket being the student's (mode 0600), as the unit
                        makes it: the kernel refuses that user's connections
  the same, open        the same with the socket open to all (the unit's
                        fallback without an owner of /home/student): a root
                        run for each of that user's connections
  refused connection    the root run's CPU for each of them, which it refuses
                        (not counted: systemd's own work of starting the unit,
                        which is measured in the container: see docs/performance.md)

Each box is answered No (alt+n), so nothing is written. A box counts as
mapped when the X server says so (a MapNotify on the root window):
`xdotool search --sync` looks only every half second.

Peak memory (GNU time): the root `quorvane --login`, the student's side
answering Yes (no target file exists, so nothing is written), against
`quorvane -s` doing the same job as the boot unit runs it (both record their
outcome, which loads libsystemd).

Goals: the login set-up no slower to the question than the in-process one,
and no more than 2 x slower while flooded than quiet; the login run's peak
within 1.05 x the silent run's.
"""

import argparse
import ctypes
import os
import pathlib
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from support import (BINARY, XServer, measure, quorvane_env, reexec_in_private_home,
                     settings_text, stand_in_platform)
from testbed import BOX_TITLE, QUESTION_SECONDS, STUDENT, LoginSocket, as_user, give_to, session_line

# The boxes' title, which the benchmark watches for on the display.
TITLE = BOX_TITLE

# What a login run sends first; the stand-in run of "student's side alone" sends it at once.
QUESTION = (session_line("started") + session_line("ask", QUESTION_SECONDS, TITLE, "Install the key?")).encode()

# What systemd does with Accept=yes: the connection becomes descriptor 3 of a
# process whose pid is LISTEN_PID.
AS_SOCKET_UNIT = 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$@" 3<&0 </dev/null'

# Another user's connections at a time while flooding.
FLOOD_LOOPS = 8

# Another user: connections in FLOOD_LOOPS loops, each made again as soon as the run closes it,
# until the file argv[2] is removed.
FLOOD = r"""
import os, socket, sys, threading
def loop():
    while os.path.exists(sys.argv[2]):
        try:
            with socket.socket(socket.AF_UNIX) as conn:
                conn.connect(sys.argv[1])
                while conn.recv(4096):
                    pass
        except OSError:
            pass
threads = [threading.Thread(target=loop) for _ in range(int(sys.argv[3]))]
for thread in threads:
    thread.start()
"""
OTHER_USER = 4343

# The student's side for the memory runs: Yes to the question, OK to a notice.
YES_PEER = r"""
import socket, sys
conn = socket.socket(socket.AF_UNIX)
conn.connect(sys.argv[1])
for line in conn.makefile("rb"):
    if not line.startswith(b"started"):
        conn.sendall(b"yes\n" if line.startswith(b"ask\t") else b"ok\n")
"""


class BoxWatch:
    """Sees the box named TITLE being mapped on `display`, through the
    SubstructureNotify events of the root window (Xvfb has no window manager,
    so a mapped top-level window is a visible one)."""

    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
    MAP_NOTIFY = 19

    def __init__(self, display):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_void_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window gone before its name is read is no reason to end the benchmark.
        self.ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda display, event: 0)
        x11.XSetErrorHandler(self.ignore_errors)
        self.display = x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")
        x11.XSelectInput(self.display, x11.XDefaultRootWindow(self.display),
                         self.SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.display, 0)
        self.fd = x11.XConnectionNumber(self.display)
        self.event = (ctypes.c_long * 24)()  # sizeof(XEvent)

    def _box_among_pending(self):
        found = False
        while self.x11.XPending(self.display):
            self.x11.XNextEvent(self.display, self.event)
            if self.event[0] & 0xFFFFFFFF != self.MAP_NOTIFY:
                continue
            name = ctypes.c_void_p()
            # XMapEvent: type, serial, send_event, display, event, window.
            if self.x11.XFetchName(self.display, self.event[5], ctypes.byref(name)) and name.value:
                found = found or ctypes.string_at(name.value) == TITLE.encode()
                self.x11.XFree(name)
        return found

    def forget(self):
        """Drops what was mapped so far."""
        self._box_among_pending()

    def wait(self, timeout=60):
        """perf_counter() at the moment the box was seen mapped."""
        deadline = time.perf_counter() + timeout
        while True:
            readable, _, _ = select.select([self.fd], [], [], max(0, deadline - time.perf_counter()))
            seen = time.perf_counter()
            if not readable:
                raise RuntimeError(f"no '{TITLE}' box was mapped in time")
            if self._box_among_pending():
                return seen

    def close(self):
        self.x11.XCloseDisplay(self.display)


class LabVM:
    """The files of both set-ups on one simulated VM: a root working directory
    and settings readable by root only for the login runs; for the student, a
    working directory, a home for the toolkit's own files, and a copy of the
    settings they can read (as the in-process question needs)."""

    def __init__(self, tmp, standin, binary):
        self.binary = binary
        root = pathlib.Path(tmp)
        root.chmod(0o755)  # the student reaches the socket and their own files, nothing else
        (root / "quorvane.toml").chmod(0o600)
        self.root_env = quorvane_env(root / "quorvane.toml")
        self.root_work = root / "root-work"
        self.root_work.mkdir()
        student = root / "student"
        self.student_work = student / "work"
        self.student_work.mkdir(parents=True)
        session_home = student / "session-home"
        session_home.mkdir()
        shutil.copy(standin.ca_file, student / "ca.pem")
        (student / "quorvane.toml").write_text(settings_text(standin, ca_file=str(student / "ca.pem")))
        give_to(STUDENT, student)
        self.login = LoginSocket(root)
        self.states = root / "states"
        self.states.mkdir(mode=0o700)
        # The two student processes see the same environment but for where to connect.
        self.student_env = quorvane_env(student / "quorvane.toml", {"HOME": str(session_home)})

    def close(self):
        self.login.close()

    def start_login_run(self, inside=()):
        """Stands in for quorvane.socket: accepts one connection and starts the
        root run for it, `inside` a command prefix. Unlike LoginSocket.start_run
        it adds no private /home of its own: the whole benchmark is in one."""
        conn, _ = self.login.server.accept()
        conn.setblocking(True)
        # A fresh state directory: the student may start only a few runs in half an hour.
        state = tempfile.mkdtemp(dir=self.states)
        with conn:
            return subprocess.Popen([*inside, "sh", "-c", AS_SOCKET_UNIT, "sh", self.binary, "--login"],
                                    stdin=conn, cwd=self.root_work, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE,
                                    env={**self.root_env, "STATE_DIRECTORY": state})

    def start_student(self, args, display, env=None):
        return subprocess.Popen([*as_user(STUDENT), self.binary, *args], cwd=self.student_work,
                                env={**self.student_env, "DISPLAY": display, **(env or {})},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def ask_env(self):
        return {"QUORVANE_SOCKET": str(self.login.path)}


class Acceptor:
    """Stands in for quorvane.socket under load: a root run for every connection, started at
    once and side by side; keeps the CPU seconds of each run that refused its connection."""

    def __init__(self, vm):
        self.vm = vm
        self.refused_cpu = []
        self.running = True
        self.thread = threading.Thread(target=self._accept)
        self.thread.start()

    def _accept(self):
        server = self.vm.login.server
        server.settimeout(0.2)
        while self.running:
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            conn.setblocking(True)
            with conn:
                run = subprocess.Popen(["sh", "-c", AS_SOCKET_UNIT, "sh", self.vm.binary, "--login"],
                                       stdin=conn, cwd=self.vm.root_work, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL,
                                       env={**self.vm.root_env, "STATE_DIRECTORY": tempfile.mkdtemp(
                                           dir=self.vm.states)})
            threading.Thread(target=self._reap, args=(run,)).start()

    def _reap(self, run):
        _, status, usage = os.wait4(run.pid, 0)
        run.returncode = os.waitstatus_to_exitcode(status)
        if run.returncode == 4:
            self.refused_cpu.append(usage.ru_utime + usage.ru_stime)

    def stop(self):
        self.running = False
        self.thread.join()
        self.vm.login.server.settimeout(30)


def flooded_question(vm, x, runs, students_socket):
    """The login set-up's seconds to the question while another user floods the socket, and the
    CPU seconds of each refused run. With `students_socket`, the socket is the student's, mode
    0600, as quorvane.socket makes it when /home/student has an owner: the kernel then refuses
    the other user's connections. Without, anyone may connect (the unit's fallback) and each
    connection costs a root run that refuses it."""
    os.chown(vm.login.path, STUDENT if students_socket else 0, -1)
    os.chmod(vm.login.path, 0o600 if students_socket else 0o666)
    watch = BoxWatch(x.display)
    acceptor = Acceptor(vm)
    going = tempfile.NamedTemporaryFile(dir=vm.root_work)
    os.chmod(going.name, 0o644)
    flood = subprocess.Popen([*as_user(OTHER_USER), sys.executable, "-c", FLOOD, str(vm.login.path),
                              going.name, str(FLOOD_LOOPS)])
    try:
        time.sleep(1)  # under way
        times = [with_box_answered(x, watch, lambda: vm.start_student(["--ask"], x.display, vm.ask_env()))[0]
                 for _ in range(runs)]
    finally:
        going.close()
        flood.wait()
        acceptor.stop()
        watch.close()
    return times, acceptor.refused_cpu


def finish(process, what, timeout=60):
    """Waits for `process`; returns its standard error and its CPU seconds
    (user plus system). A failure ends the benchmark."""
    deadline = time.perf_counter() + timeout
    err = b""
    while process.stderr:  # a line at most, or GNU time's figure
        if not select.select([process.stderr], [], [], max(0, deadline - time.perf_counter()))[0]:
            process.kill()
            raise RuntimeError(f"{what} did not end")
        chunk = os.read(process.stderr.fileno(), 4096)
        if not chunk:
            break
        err += chunk
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    err = err.decode(errors="replace")
    if process.returncode != 0:
        raise RuntimeError(f"{what} ended with status {process.returncode}: {err.strip()}")
    return err, usage.ru_utime + usage.ru_stime


def with_box_answered(x, watch, start, then=()):
    """Starts the student's process with `start()`, and returns the seconds until
    its box was mapped and the CPU of it and of each process `then()` returns."""
    watch.forget()
    started = time.perf_counter()
    student = start()
    try:
        mapped = watch.wait()
        x.answer_box("alt+n")
    except BaseException:
        student.kill()
        raise
    finally:
        others = then() if then else []
    cpu = [finish(student, "the student's process")[1]]
    cpu += [finish(other, "quorvane --login")[1] for other in others]
    return mapped - started, cpu


def in_background(work):
    """Runs `work` in a thread; returns a function that waits for it and gives its result."""
    result = []
    thread = threading.Thread(target=lambda: result.append(work()))
    thread.start()
    return lambda: (thread.join(), result)[1]


def in_process_question(vm, x, watch):
    return with_box_answered(x, watch, lambda: vm.start_student([], x.display))


def login_question(vm, x, watch):
    # Listening before the student's side starts, as the socket unit is.
    started_run = in_background(vm.start_login_run)
    return with_box_answered(x, watch, lambda: vm.start_student(["--ask"], x.display, vm.ask_env()),
                             then=started_run)


def student_side_alone(vm, x, watch):
    def run_that_asks_at_once():
        conn, _ = vm.login.server.accept()
        with conn:
            conn.sendall(QUESTION)
            conn.recv(16)  # the answer
    done = in_background(run_that_asks_at_once)
    try:
        return with_box_answered(x, watch, lambda: vm.start_student(["--ask"], x.display, vm.ask_env()))
    finally:
        done()


def root_run_alone(vm):
    """Seconds from the connection to the question, and the run's CPU."""
    def session_there_at_once():
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(str(vm.login.path))
            connected = time.perf_counter()
            lines = conn.makefile("rb")
            while not lines.readline().startswith(b"ask\t"):
                pass  # "started"
            asked = time.perf_counter()
            conn.sendall(b"no\n")
            lines.read()
            return asked - connected
    session = in_background(session_there_at_once)
    run = vm.start_login_run()
    _, cpu = finish(run, "quorvane --login")
    return session()[0], [cpu]


def login_run_peak(vm):
    """Peak RSS (KiB) of the root run, the student's side answering Yes."""
    peer = subprocess.Popen([*as_user(STUDENT), sys.executable, "-c", YES_PEER, str(vm.login.path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run = vm.start_login_run(inside=("/usr/bin/time", "-f", "%M"))
    err, _ = finish(run, "quorvane --login")
    finish(peer, "the student's side")
    return int(err.strip().splitlines()[-1])


# Where each case's CPU figures are in its list: (the student's process, the root run).
CPU_COLUMNS = {
    "in-process question": (0, None),
    "login set-up": (0, 1),
    "student's side alone": (0, None),
    "root run alone": (None, 0),
}


def times_to_question(vm, x, runs):
    """Each case's (seconds to the question, CPU seconds) of every run."""
    watch = BoxWatch(x.display)
    try:
        cases = {
            "in-process question": lambda: in_process_question(vm, x, watch),
            "login set-up": lambda: login_question(vm, x, watch),
            "  student's side alone": lambda: student_side_alone(vm, x, watch),
            "  root run alone": lambda: root_run_alone(vm),
        }
        # Untimed: the toolkit's caches in the session home, the page cache.
        for case in cases.values():
            case()
        results = {name: [] for name in cases}
        for i in range(runs):
            # Turn about, so that a drift in the machine's load spreads over all.
            names = list(cases)[i % len(cases):] + list(cases)[:i % len(cases)]
            for name in names:
                results[name].append(cases[name]())
        return results
    finally:
        watch.close()


def main():
    home = reexec_in_private_home()
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--binary", default=BINARY)
    options = parser.parse_args()

    # A login run takes, of the students, only the owner of /home/student, whom the student's
    # side looks up as the student: /home is open to all, as on a VM.
    os.chmod(home, 0o755)
    student_home = pathlib.Path(home) / "student"
    student_home.mkdir()
    give_to(STUDENT, student_home)
    x = XServer()
    results = None
    try:
        with stand_in_platform() as (standin, tmp, _):
            vm = LabVM(tmp, standin, options.binary)
            try:
                if x.display:
                    results = times_to_question(vm, x, options.runs)
                    flooded, _ = flooded_question(vm, x, options.runs, students_socket=True)
                    flooded_open, refused_cpu = flooded_question(vm, x, options.runs,
                                                                 students_socket=False)
                login_peak = statistics.median([login_run_peak(vm) for _ in range(options.runs)])
                # As the boot unit runs it: recording its outcome, as the login run does.
                _, silent_peak = measure([options.binary, "-s"], options.runs,
                                         {**vm.root_env, "STATE_DIRECTORY": tempfile.mkdtemp(dir=vm.states)},
                                         vm.root_work)
            finally:
                vm.close()
        if any(student_home.iterdir()):
            raise RuntimeError("a run wrote under /home/student")
    finally:
        x.stop()
        shutil.rmtree(student_home, ignore_errors=True)
        os.rmdir(home)

    ms = lambda seconds: f"{seconds * 1000:.1f} ms"  # noqa: E731
    met = lambda ok: "yes" if ok else "NO"  # noqa: E731
    goals = []
    if results:
        print(f"{'':38} {'to the question':>15} {'CPU, student':>13} {'CPU, root run':>14}"
              f"   (medians of {options.runs} runs each)")
        for name, runs in results.items():
            wall = ms(statistics.median(w for w, _ in runs))
            cpu = [ms(statistics.median(c[k] for _, c in runs)) if k is not None else "-"
                   for k in CPU_COLUMNS[name.strip()]]
            print(f"{name:38} {wall:>15} {cpu[0]:>13} {cpu[1]:>14}")
        print(f"{'login set-up, while flooded':38} {ms(statistics.median(flooded)):>15}")
        print(f"{'  the same, socket open to all':38} {ms(statistics.median(flooded_open)):>15}")
        print(f"{'  refused connection, root run':38} {'':>15} {'-':>13} "
              f"{ms(statistics.median(refused_cpu)):>14}   (median of {len(refused_cpu)})")
        print()
        quiet = statistics.median(w for w, _ in results["login set-up"])
        ratio = quiet / statistics.median(w for w, _ in results["in-process question"])
        goals.append(("time to the question, login / in-process", ratio, 1, ""))
        goals.append(("time to the question, flooded / quiet", statistics.median(flooded) / quiet, 2, ""))
    else:
        print("no Xvfb here: the time to the question was not measured\n")
    goals.append(("peak memory, login run / silent run", login_peak / silent_peak, 1.05,
                  f"   ({login_peak / 1024:.1f} MiB / {silent_peak / 1024:.1f} MiB,"
                  f" medians of {options.runs} runs each)"))
    print(f"{'goal':40} {'ratio':>13}   {'wanted':8} met")
    for name, ratio, limit, note in goals:
        print(f"{name:40} {ratio:13.2f}   {'<= %g' % limit:8} {met(ratio <= limit)}{note}")


if __name__ == "__main__":
    main()
