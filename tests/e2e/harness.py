"""Runs the real quorvane binary against the stand-in platform."""

import functools
import json
import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TESTS = pathlib.Path(__file__).resolve().parent.parent
BINARY = os.environ.get("QUORVANE_BIN", "quorvane")
STANDIN = os.environ.get("QUORVANE_STANDIN", str(TESTS / "standin" / "standin.py"))
PRIVATE_HOME = str(TESTS / "support" / "private-home")

BANNER = re.compile(r"Starting Quorvane V2\.0 -- ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4})\n")

# A student with no passwd entry: only the numbers matter to the kernel.
STUDENT = 4242

# Distinctive secrets, so a leak anywhere is easy to spot.
CLIENT_SECRET = "cs-SECRET-5f1d9a"
ACCESS_TOKEN = "at-TOKEN-77c2e0"
KEY = "sk-proj-KEY-9b8e7d6c5a"


class Standin:
    """The stand-in platform, started and stopped with the object. standin.py does
    the work: this starts it, reads its "ready" line and stops it with SIGTERM."""

    def __init__(self, cert="good"):
        self.proc = subprocess.Popen([sys.executable, STANDIN, "--cert", cert],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        readable, _, _ = select.select([self.proc.stdout], [], [], 30)
        # "ready BASE DIR", DIR last as it may hold spaces.
        word, base, directory = ((self.proc.stdout.readline() if readable else "")
                                 .rstrip("\n").split(" ", 2) + ["", ""])[:3]
        if word != "ready":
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


def happy_script(key=KEY):
    return {
        "token": {"json": {"access_token": ACCESS_TOKEN, "token_type": "Bearer", "expires_in": 900}},
        "trainings": {"json": {"items": [{"description": "OpenAI key=" + key}]}},
    }


def settings_text(standin, **overrides):
    values = {
        "metadata_base": standin.base,
        "v3_api_base": standin.base,
        "v4_api_base": standin.base,
        "default_client_id": "client-e2e",
        "default_client_secret": CLIENT_SECRET,
        "ca_file": str(standin.ca_file),
    }
    values.update(overrides)
    return "".join(f"{k} = {json.dumps(v)}\n" for k, v in values.items() if v is not None)


class Result:
    def __init__(self, status, stdout, stderr, workdir):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        log = pathlib.Path(workdir) / "Quorvane.log"
        self.log = log.read_text() if log.is_file() else None

    @property
    def log_lines(self):
        """The log without its banner."""
        return self.log.split("\n", 1)[1] if self.log else ""


def quorvane_env(settings_file, env=None):
    """A clean environment for the binary, plus `env` (a None value unsets)."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUORVANE_CONFIG": str(settings_file)}
    for name in ("LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ and name not in (env or {}):
            environment[name] = os.environ[name]
    environment.update(env or {})
    return {k: v for k, v in environment.items() if v is not None}


def run_quorvane(workdir, settings_file, args=("-s",), env=None, argv0=None, timeout=120,
                 binary=None, during=None, home=None, home_options=(), inside=()):
    """Runs the binary in `workdir` and waits for it; `during(process)` runs meanwhile.

    The run always sees a private /home (`home`, else an empty directory), so
    the machine's own files are never touched; `home_options` are more options
    of tests/support/private-home. `inside` is a command prefix for the binary
    (/usr/bin/time, say), run in that /home too.
    """
    if not can_use_mount_namespaces():
        raise unittest.SkipTest("private mount namespaces are not available here (needs root)")
    binary = binary or BINARY
    if argv0:
        home_options = (*home_options, "--argv0", argv0)
    with tempfile.TemporaryDirectory() as empty_home:
        command = [*home_wrapper(home or empty_home, *home_options), *inside, binary, *args]
        with subprocess.Popen(command, cwd=workdir, env=quorvane_env(settings_file, env),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
            try:
                if during:
                    during(proc)
                stdout, stderr = proc.communicate(timeout=timeout)
            except BaseException:
                proc.kill()
                raise
    return Result(proc.returncode, stdout, stderr, workdir)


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

    def start_run(self, workdir, settings, home, state_dir, env=None):
        """Accepts one connection and starts `quorvane --login` for it in a private /home."""
        conn, _ = self.server.accept()
        conn.setblocking(True)
        with conn:
            command = ["sh", "-c", 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$@" 3<&0 </dev/null', "sh",
                       *home_wrapper(home), BINARY, "--login"]
            return subprocess.Popen(command, stdin=conn, cwd=workdir, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=quorvane_env(settings, {"STATE_DIRECTORY": str(state_dir),
                                                                **(env or {})}))

    def close(self):
        self.server.close()


class XServer:
    """A private Xvfb for the lifetime of the object; `display` is None when none can start."""

    def __init__(self):
        self.display = None
        self.proc = None
        if not shutil.which("Xvfb"):
            return
        read_end, write_end = os.pipe()
        # -noreset: a client connecting while the server resets fails at random.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset",
                                      "-screen", "0", "1024x768x24"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            number = ready.readline().strip()
        if number:
            self.display = ":" + number

    def run(self, command, timeout=30):
        """Runs a shell command (xdotool, say) on this display; returns its output."""
        return subprocess.run(command, shell=True, env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=timeout).stdout

    def answer_box(self, keys):
        """Finds the visible "OpenAI Key" box and presses `keys` in it, as a person would."""
        # Then wait for that box to go, so that a later call cannot find it again.
        return self.run("wid=$(xdotool search --sync --onlyvisible --name '^OpenAI Key$' | head -1)"
                        f" && xdotool windowfocus --sync \"$wid\" key {keys}"
                        " && while xdotool search --onlyvisible --name '^OpenAI Key$' | grep -qx \"$wid\";"
                        " do sleep 0.05; done")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


def as_user(uid):
    """A command prefix: what follows runs as `uid` (its own group, no others)."""
    return ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")


def give_to(uid, *paths):
    """Makes every path, and everything under a directory among them, belong to `uid`."""
    for path in paths:
        for item in (path, *(pathlib.Path(path).rglob("*") if pathlib.Path(path).is_dir() else ())):
            os.lchown(item, uid, uid)


def home_wrapper(home, *options):
    """A command prefix: the command that follows runs in a private mount
    namespace whose /home is `home` (tests/support/private-home, with `options`)."""
    return (PRIVATE_HOME, *options, str(home))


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


TARGETS = [
    "student/.config/shell_gpt/.sgptrc",
    ".bashsrc",
    "student/.bashrc",
    "student/keys/key.txt",
    "student/Keys/Key.txt",
    "keys/key.txt",
]


# A sample of each target file, and what the run must make of it with KEY.
ORIGINAL = {
    TARGETS[0]: b"DEFAULT_MODEL=gpt-4o\nOPENAI_API_KEY=sk-old\nCHAT_CACHE_LENGTH=100\n",
    TARGETS[1]: b"# lab shell\r\nexport OPENAI_API_KEY=\"sk-old\"\r\nalias ll='ls -l'\r\n",
    TARGETS[2]: b"export PATH=$PATH:~/bin\n# OPENAI_API_KEY=commented\nexport OPENAI_API_KEY='sk old' # lab\n"
                b"export MY_OPENAI_API_KEY=x\n",
    TARGETS[3]: b"sk-old\n",
    TARGETS[4]: b"sk-old-with-a-much-longer-previous-value\n" * 50,
    TARGETS[5]: b"",
}

EXPECTED = {
    TARGETS[0]: f"DEFAULT_MODEL=gpt-4o\nOPENAI_API_KEY={KEY}\nCHAT_CACHE_LENGTH=100\n".encode(),
    TARGETS[1]: f"# lab shell\nexport OPENAI_API_KEY={KEY}\nalias ll='ls -l'\n".encode(),
    TARGETS[2]: f"export PATH=$PATH:~/bin\n# OPENAI_API_KEY={KEY}\nexport OPENAI_API_KEY={KEY}\n"
                f"export MY_OPENAI_API_KEY={KEY}\n".encode(),
    TARGETS[3]: KEY.encode(),
    TARGETS[4]: KEY.encode(),
    TARGETS[5]: KEY.encode(),
}



def make_home(home, contents):
    """Creates the target files named in `contents` (relative path -> bytes) under `home`."""
    for relative, data in contents.items():
        path = pathlib.Path(home) / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def snapshot(home):
    """Every file under `home` with its bytes."""
    root = pathlib.Path(home)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


SECRETS = (KEY, CLIENT_SECRET, ACCESS_TOKEN)


class QuorvaneTestCase(unittest.TestCase):
    """One stand-in platform per class, and one X server once a test calls
    need_x(); per test a working directory, a private /home and a settings
    file. Every run is checked for secrets in clear, and for a console that
    equals the log minus its banner."""

    @classmethod
    def setUpClass(cls):
        if not can_use_mount_namespaces():
            raise unittest.SkipTest("private mount namespaces are not available here (needs root)")
        cls.standin = Standin()
        cls.x = None

    @classmethod
    def tearDownClass(cls):
        if cls.x:
            cls.x.stop()
        printed = cls.standin.stop()
        leaked = [s for s in SECRETS if s in printed]
        if leaked:
            raise AssertionError(f"the stand-in printed a secret: {len(leaked)} of them")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.tmp.name)
        self.workdir = root / "work"
        self.home = root / "home"
        self.workdir.mkdir()
        self.home.mkdir()
        self.settings = root / "quorvane.toml"
        self.settings.write_text(settings_text(self.standin))
        self.standin.script(happy_script())

    def tearDown(self):
        self.tmp.cleanup()

    def need_x(self):
        """Starts the class's X server on first need; skips the test when there can be none."""
        if type(self).x is None:
            type(self).x = XServer()
        if not self.x.display:
            self.skipTest("no X server: Xvfb cannot be started here")

    def run_as_student(self, env=None, **kwargs):
        """Runs the binary as STUDENT, who owns the working directory and may read the
        settings, as in a run from the student's own desktop session."""
        root = pathlib.Path(self.tmp.name)
        root.chmod(0o755)
        give_to(STUDENT, self.workdir)
        ca_file = root / "ca.pem"
        shutil.copy(self.standin.ca_file, ca_file)
        settings = root / "student.toml"
        settings.write_text(settings_text(self.standin, ca_file=str(ca_file)))
        env = {"HOME": str(self.workdir), **(env or {})}
        return self.run_binary(settings=settings, inside=as_user(STUDENT), env=env, **kwargs)

    def run_binary(self, settings=None, **kwargs):
        result = run_quorvane(self.workdir, settings or self.settings, home=self.home, **kwargs)
        self.assert_no_secrets(result)
        return result

    def assert_no_secrets(self, result):
        for secret in SECRETS:
            for name, text in (("stdout", result.stdout), ("stderr", result.stderr), ("log", result.log)):
                # Not assertNotIn: its failure message would print the secret.
                self.assertFalse(secret in (text or ""), f"a secret in clear on {name}")
        if result.log is not None:
            self.assertRegex(result.log, BANNER)
            self.assertEqual(result.stdout, result.log_lines, "the console differs from the log")
