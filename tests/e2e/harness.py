"""Runs the real quorvane binary against the stand-in platform: the test case, the samples,
the secrets every run is checked for. The lab around the binary comes from testbed/."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import testbed
from testbed import (STUDENT, Standin, XServer, as_user, can_use_mount_namespaces, give_to,
                     home_wrapper, quorvane_env)

BINARY = os.environ.get("QUORVANE_BIN", "quorvane")
# The version of the build under test, from project() in CMakeLists.txt: ctest passes it.
VERSION = os.environ["QUORVANE_VERSION"]

BANNER = re.compile(r"Starting Quorvane V" + re.escape(VERSION)
                    + r" -- ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4})\n")

# The closing line of every run that gets past the question (it starts with a blank line): the
# one text most rows look for, named once.
CLOSING_LINE = "All listed files have been edited if found, Exiting"
CLOSING = "\n" + CLOSING_LINE + "\n"

# Distinctive secrets, so a leak anywhere is easy to spot.
CLIENT_SECRET = "cs-SECRET-5f1d9a"
ACCESS_TOKEN = "at-TOKEN-77c2e0"
KEY = "sk-proj-KEY-9b8e7d6c5a"


# The class the stand-in names by default, and that class's training.
CLASS_NAME = "Intro to AI"
TRAINING = CLASS_NAME + ", spring term"


def trainings_reply(description, name=TRAINING):
    """A trainings reply listing one training."""
    return {"json": {"items": [{"name": name, "description": description}]}}


def happy_script(key=KEY):
    return {
        "token": {"json": {"access_token": ACCESS_TOKEN, "token_type": "Bearer", "expires_in": 900}},
        "trainings": trainings_reply("OpenAI key=" + key),
    }


def settings_text(standin, **overrides):
    """testbed's settings for `standin`, with the client whose secret every run is checked for."""
    return testbed.settings_text(standin, **{"default_client_id": "client-e2e",
                                             "default_client_secret": CLIENT_SECRET, **overrides})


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


def run_quorvane(workdir, settings_file, args=("-s",), env=None, argv0=None, timeout=120,
                 binary=None, during=None, home=None, home_options=(), inside=()):
    """Runs the binary in `workdir` and waits for it; `during(process)` runs meanwhile.

    The run always sees a private /home (`home`, else an empty directory), so
    the machine's own files are never touched; `home_options` are more options
    of testbed/private-home. `inside` is a command prefix for the binary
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


def target_table():
    """The target files as src/run/target_files.h lists them, in order: {path under /home: how
    the key is written ("assignments" or "whole_file")}."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "src/run/target_files.h").read_text()
    rows = re.findall(r'\{"/home/([^"]+)", KeyWriting::(\w+)\}', text)
    assert rows, "no target files found in src/run/target_files.h"
    return dict(rows)


# The target files by what they are, as paths under /home.
SGPTRC = "student/.config/shell_gpt/.sgptrc"
BASHSRC = ".bashsrc"  # the shared one, directly under /home
BASHRC = "student/.bashrc"
KEY_TXT = "student/keys/key.txt"
KEY_TXT_CAPITALS = "student/Keys/Key.txt"  # another file than KEY_TXT
SHARED_KEY_TXT = "keys/key.txt"

TARGET_TABLE = target_table()
TARGETS = list(TARGET_TABLE)
assert set(TARGETS) == {SGPTRC, BASHSRC, BASHRC, KEY_TXT, KEY_TXT_CAPITALS, SHARED_KEY_TXT}, \
    "the harness names other target files than src/run/target_files.h lists"


def writes_assignments(target):
    """Whether the run rewrites `target`'s assignments (else the whole file becomes the key)."""
    return TARGET_TABLE[target] == "assignments"


# A sample of each target file, and what the run must make of it with KEY.
ORIGINAL = {
    SGPTRC: b"DEFAULT_MODEL=gpt-4o\nOPENAI_API_KEY=sk-old\nCHAT_CACHE_LENGTH=100\n",
    BASHSRC: b"# lab shell\r\nexport OPENAI_API_KEY=\"sk-old\"\r\nalias ll='ls -l'\r\n",
    BASHRC: b"export PATH=$PATH:~/bin\n# OPENAI_API_KEY=commented\nexport OPENAI_API_KEY='sk old' # lab\n"
                b"export MY_OPENAI_API_KEY=x\n",
    KEY_TXT: b"sk-old\n",
    KEY_TXT_CAPITALS: b"sk-old-with-a-much-longer-previous-value\n" * 50,
    SHARED_KEY_TXT: b"",
}

EXPECTED = {
    SGPTRC: f"DEFAULT_MODEL=gpt-4o\nOPENAI_API_KEY={KEY}\nCHAT_CACHE_LENGTH=100\n".encode(),
    BASHSRC: f"# lab shell\nexport OPENAI_API_KEY={KEY}\nalias ll='ls -l'\n".encode(),
    BASHRC: f"export PATH=$PATH:~/bin\n# OPENAI_API_KEY={KEY}\nexport OPENAI_API_KEY={KEY}\n"
                f"export MY_OPENAI_API_KEY={KEY}\n".encode(),
    KEY_TXT: KEY.encode(),
    KEY_TXT_CAPITALS: KEY.encode(),
    SHARED_KEY_TXT: KEY.encode(),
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


def holding_a_secret(**texts):
    """The names of `texts` that hold a secret in clear (a None text holds none). Failure messages
    name the text, never the secret: not assertNotIn, which would print it."""
    return [name for name, text in texts.items() if any(secret in (text or "") for secret in SECRETS)]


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
        if holding_a_secret(standin=cls.standin.stop()):
            raise AssertionError("the stand-in printed a secret")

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

    def fresh_home(self, contents=None):
        """A new private /home for the next run, holding `contents` (relative path -> bytes): a
        table's row starts from its own, whatever the row before it did."""
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="home-", dir=self.tmp.name))
        make_home(self.home, contents or {})
        return self.home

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

    def assert_no_secret_in(self, **texts):
        self.assertEqual(holding_a_secret(**texts), [], "a secret in clear")

    def assert_no_secrets(self, result):
        self.assert_no_secret_in(stdout=result.stdout, stderr=result.stderr, log=result.log)
        if result.log is not None:
            self.assertRegex(result.log, BANNER)
            self.assertEqual(result.stdout, result.log_lines, "the console differs from the log")
