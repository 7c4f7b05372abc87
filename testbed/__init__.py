"""A lab VM around the binary, for the tests and the benchmarks: the stand-in platform, a private
X server, a name server that never answers and a private /home (each a tool of this folder, which
these classes and functions only start), a student, and a stand-in for the login socket.

Imported as `testbed`, with the repository root on Python's path."""

import functools
import json
import os
import pathlib
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
STANDIN = HERE / "standin.py"
X_SERVER = HERE / "x-server"
SILENT_DNS = HERE / "silent-dns"
PRIVATE_HOME = HERE / "private-home"

# A student with no passwd entry: only the numbers matter to the kernel.
STUDENT = 4242

SOURCE = HERE.parent / "src"


def source_seconds(path, name):
    """The time spans in the declaration of the constant `name` in src/`path`, in seconds and
    in order: `std::chrono::seconds NAME{N}`, or each `std::chrono::seconds(N)` of its value.
    Tests and benchmarks take the numbers the code uses from there, never a copy."""
    text = (SOURCE / path).read_text()
    declaration = re.search(rf"^[^;\n]*\b{name}\s*[{{=][^;]*;", text, re.M)
    assert declaration, f"no {name} in src/{path}"
    spans = re.findall(rf"std::chrono::(seconds|minutes)(?:\s+{name})?\s*[({{](\d+)[)}}]", declaration[0])
    assert spans, f"no time span in {declaration[0]!r}"
    return [int(n) * {"seconds": 1, "minutes": 60}[unit] for unit, n in spans]


def source_string(path, name):
    """The text of the string constant `name` in src/`path` (`... name = "text";`)."""
    found = re.search(rf'\b{name}\s*=\s*"([^"\\]*)";', (SOURCE / path).read_text())
    assert found, f"no string {name} in src/{path}"
    return found[1]


# How long the question waits for an answer before it takes Yes, and the title of the boxes.
QUESTION_SECONDS, = source_seconds("prompts/prompt_protocol.h", "question_time")
BOX_TITLE = source_string("prompts/tk_popup_manager.cpp", "title")


def session_line(kind, *fields):
    """One line of the login run's protocol (kind, then its fields, tab-separated), as a stand-in
    for either side sends it; the texts are the caller's, the unit tests own the run's own."""
    return "\t".join((kind, *map(str, fields))) + "\n"


def start_tool(command, **options):
    """Starts one of the tools here and reads its "ready" line: returns the process and what
    followed "ready " ("" when it printed no such line within 30 s)."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **options)
    readable, _, _ = select.select([proc.stdout], [], [], 30)
    word, _, rest = (proc.stdout.readline() if readable else "").rstrip("\n").partition(" ")
    return proc, rest if word == "ready" else ""


class Standin:
    """The stand-in platform (standin.py), started and stopped with the object: this reads
    its "ready" line and stops it with SIGTERM."""

    def __init__(self, cert="good"):
        self.proc, ready = start_tool([sys.executable, str(STANDIN), "--cert", cert],
                                      stderr=subprocess.PIPE)
        # "BASE DIR", DIR last as it may hold spaces.
        base, _, directory = ready.partition(" ")
        if not directory:
            raise RuntimeError("the stand-in platform did not start: " + self.stop())
        self.base = base
        self.dir = pathlib.Path(directory)
        self.ca_file = self.dir / "ca.pem"

    def script(self, replies=None):
        """Replaces the scripted replies and forgets the requests received so far."""
        (self.dir / "requests.jsonl").unlink(missing_ok=True)
        tmp = self.dir / "script.json.tmp"
        tmp.write_text(json.dumps(replies or {}))
        tmp.rename(self.dir / "script.json")

    def requests(self):
        path = self.dir / "requests.jsonl"
        text = path.read_text() if path.exists() else ""
        # The last piece is empty, or a line still being written.
        return [json.loads(line) for line in text.split("\n")[:-1]]

    def wait_for(self, endpoint, timeout=10):
        """Waits until a request to `endpoint` has arrived and returns it."""
        deadline = time.monotonic() + timeout
        while not (seen := [r for r in self.requests() if r["endpoint"] == endpoint]):
            if time.monotonic() > deadline:
                raise AssertionError(f"no {endpoint} request reached the stand-in in {timeout} s")
            time.sleep(0.02)
        return seen[0]

    def stop(self):
        """Stops the server (which removes its directory) and returns what it printed."""
        self.proc.terminate()
        out, err = self.proc.communicate(timeout=10)
        return out + err


class XServer:
    """A private X server (x-server) for the lifetime of the object; `display` is None when
    none can start."""

    def __init__(self):
        self.proc, ready = start_tool([sys.executable, str(X_SERVER)])
        self.display = ready or None
        if not self.display:
            self.stop()

    def run(self, command, timeout=30):
        """Runs a shell command (xdotool, say) on this display; returns its output."""
        return subprocess.run(command, shell=True, env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=timeout).stdout

    def box_shown(self):
        """Waits until a box of ours is shown."""
        self.run(f"xdotool search --sync --onlyvisible --name '^{BOX_TITLE}$'")

    def visible_boxes(self):
        """The window ids of the boxes of ours shown now, a line each ("" for none)."""
        return self.run(f"xdotool search --onlyvisible --name '^{BOX_TITLE}$'")

    def answer_box(self, keys):
        """Finds the visible box of ours and presses `keys` in it, as a person would."""
        # Then wait for that box to go, so that a later call cannot find it again.
        return self.run(f"wid=$(xdotool search --sync --onlyvisible --name '^{BOX_TITLE}$' | head -1)"
                        f" && xdotool windowfocus --sync \"$wid\" key {keys}"
                        f" && while xdotool search --onlyvisible --name '^{BOX_TITLE}$' | grep -qx \"$wid\";"
                        " do sleep 0.05; done")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class SilentDns:
    """A name server that never answers (silent-dns), for the lifetime of the object."""

    def __init__(self):
        self.proc, self.address = start_tool([sys.executable, str(SILENT_DNS)])
        if not self.address:
            self.stop()
            raise RuntimeError("the silent name server did not start")

    def resolv_conf(self, path):
        """Writes a resolv.conf at `path` that sends every look-up here, and whose
        resolver waits 30 s for an answer: longer than a run may take to connect."""
        pathlib.Path(path).write_text(f"nameserver {self.address}\noptions timeout:30 attempts:1\n")
        return path

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def home_wrapper(home, *options):
    """A command prefix: the command that follows runs in a private mount
    namespace whose /home is `home` (private-home, with `options`)."""
    return (str(PRIVATE_HOME), *options, str(home))


def reexec_in_private_home():
    """For benchmarks: re-runs the calling script in a private mount namespace
    with an empty /home, as on a VM without target files, so that its runs of
    the binary never touch the machine's own /home. Returns the directory that
    stands in for /home (to be removed at the end) once inside."""
    if not os.environ.get("QUORVANE_PRIVATE_HOME"):
        home = tempfile.mkdtemp(prefix="quorvane-home-")
        os.environ["QUORVANE_PRIVATE_HOME"] = home
        os.execv(PRIVATE_HOME, [*home_wrapper(home), sys.executable, *sys.argv])
    return os.environ["QUORVANE_PRIVATE_HOME"]


@functools.cache
def can_use_mount_namespaces():
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0


def settings_text(standin, **overrides):
    """A settings file for runs against `standin`, with `overrides` (a None value leaves
    that key out)."""
    values = {
        "metadata_base": standin.base,
        "v3_api_base": standin.base,
        "v4_api_base": standin.base,
        "default_client_id": "client-testbed",
        "default_client_secret": "secret-testbed",
        "ca_file": str(standin.ca_file),
    }
    values.update(overrides)
    return "".join(f"{k} = {json.dumps(v)}\n" for k, v in values.items() if v is not None)


def quorvane_env(settings_file, env=None):
    """A clean environment for the binary, plus `env` (a None value unsets)."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUORVANE_CONFIG": str(settings_file)}
    for name in ("LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ and name not in (env or {}):
            environment[name] = os.environ[name]
    environment.update(env or {})
    return {k: v for k, v in environment.items() if v is not None}


def as_user(uid):
    """A command prefix: what follows runs as `uid` (its own group, no others)."""
    return ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")


def give_to(uid, *paths):
    """Makes every path, and everything under a directory among them, belong to `uid`."""
    for path in paths:
        for item in (path, *(pathlib.Path(path).rglob("*") if pathlib.Path(path).is_dir() else ())):
            os.lchown(item, uid, uid)


def start_login_run(conn, binary, workdir, settings, home, state_dir, env=None):
    """Starts `binary --login` in a private /home with `conn` (any socket) as its descriptor 3
    (LISTEN_FDS), as systemd passes what a socket unit holds."""
    command = ["sh", "-c", 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$@" 3<&0 </dev/null', "sh",
               *home_wrapper(home), binary, "--login"]
    return subprocess.Popen(command, stdin=conn, cwd=workdir, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=quorvane_env(settings, {"STATE_DIRECTORY": str(state_dir), **(env or {})}))


class LoginSocket:
    """Stands in for quorvane.socket: listens at `path` (anyone may connect), and
    for each connection accepted starts a root run with the connection as its
    descriptor 3 (LISTEN_FDS), as systemd does with Accept=yes."""

    def __init__(self, directory):
        self.path = pathlib.Path(directory) / "quorvane.sock"
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(self.path))
        os.chmod(self.path, 0o666)
        self.server.listen(8)
        self.server.settimeout(30)

    def start_run(self, binary, workdir, settings, home, state_dir, env=None):
        """Accepts one connection and starts `binary --login` for it in a private /home."""
        conn, _ = self.server.accept()
        conn.setblocking(True)
        with conn:
            return start_login_run(conn, binary, workdir, settings, home, state_dir, env)

    def close(self):
        self.server.close()
