"""Runs the real quorvane binary against the stand-in platform."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

BINARY = os.environ.get("QUORVANE_BIN", "quorvane")
STANDIN = os.environ.get(
    "QUORVANE_STANDIN", str(pathlib.Path(__file__).resolve().parent.parent / "standin" / "standin.py"))

# Distinctive secrets, so a leak anywhere is easy to spot.
CLIENT_SECRET = "cs-SECRET-5f1d9a"
ACCESS_TOKEN = "at-TOKEN-77c2e0"
KEY = "sk-proj-KEY-9b8e7d6c5a"


class Standin:
    """The stand-in platform in a private directory, started and stopped with the object."""

    def __init__(self, cert="good"):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane-standin-"))
        self.proc = subprocess.Popen([sys.executable, STANDIN, "--dir", str(self.dir), "--cert", cert],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not (self.dir / "port").exists():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the stand-in platform did not start")
            time.sleep(0.02)
        self.base = "https://127.0.0.1:" + (self.dir / "port").read_text().strip()
        self.ca_file = self.dir / "ca.pem"

    def script(self, replies=None):
        """Replaces the scripted replies and forgets the requests received so far."""
        (self.dir / "requests.jsonl").unlink(missing_ok=True)
        tmp = self.dir / "script.json.tmp"
        tmp.write_text(json.dumps(replies or {}))
        tmp.rename(self.dir / "script.json")

    def requests(self):
        path = self.dir / "requests.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def stop(self):
        """Stops the server and returns what it printed."""
        self.proc.terminate()
        out, err = self.proc.communicate(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)
        return out.decode() + err.decode()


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
    def __init__(self, proc, workdir):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        log = pathlib.Path(workdir) / "Quorvane.log"
        self.log = log.read_text() if log.is_file() else None

    @property
    def log_lines(self):
        """The log without its banner."""
        return self.log.split("\n", 1)[1] if self.log else ""


def run_quorvane(workdir, settings_file, args=("-s",), env=None, argv0=None, timeout=120,
                 wrapper=()):
    """Runs the binary in `workdir` with a clean environment plus `env`."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUORVANE_CONFIG": str(settings_file)}
    for name in ("DISPLAY", "XAUTHORITY", "LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ and name not in (env or {}):
            environment[name] = os.environ[name]
    environment.update(env or {})
    environment = {k: v for k, v in environment.items() if v is not None}
    command = [*wrapper, BINARY, *args] if wrapper else [argv0 or BINARY, *args]
    proc = subprocess.run(command, executable=None if wrapper else BINARY,
                          cwd=workdir, env=environment, capture_output=True, text=True, timeout=timeout)
    return Result(proc, workdir)
