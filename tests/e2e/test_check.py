"""The admin's command line: --help and --version ask nothing and write nothing; --check makes
the run's requests and shows what it would write, on standard output only."""

import os
import pathlib
import re
import subprocess
import unittest

from harness import (BASHSRC, CLOSING, KEY, ORIGINAL, TARGETS, QuorvaneTestCase, happy_script, make_home,
                     settings_text, snapshot)
from testbed import STUDENT, as_user, give_to

# The student holds a read lease on a file and says whether it was broken (a writer's open
# breaks it, a reader's does not) once its input closes.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
broken = []
signal.signal(signal.SIGIO, lambda *_: broken.append(1))
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("held", flush=True)
sys.stdin.read()
print("broken" if broken else "kept")
"""

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent.parent
VERSION = re.search(r"project\(quorvane VERSION ([0-9.]+)",
                    (REPOSITORY / "CMakeLists.txt").read_text()).group(1)
CHECKED = "\nChecked only: nothing was written\n"


def re_addresses(text, base):
    """`text` with every placeholder address replaced by `base`."""
    return re.sub(r'"https://REPLACE-WITH-[A-Z0-9-]+"', f'"{base}"', text)


class CommandLineTest(QuorvaneTestCase):
    def setUp(self):
        super().setUp()
        make_home(self.home, ORIGINAL)

    def assert_nothing_written(self):
        self.assertFalse((self.workdir / "Quorvane.log").exists(), "a log was written")
        self.assertEqual(snapshot(self.home), ORIGINAL)

    def warning(self):
        return (f"Warning: settings file {self.settings} can be read by group or others; "
                f"it holds the client secret (chmod 600 {self.settings})\n")

    def test_help_and_version_read_no_settings_and_ask_nothing(self):
        missing = self.workdir / "missing.toml"
        # Without -s and without a display: a dialog could not open.
        for args in (("--help",), ("--version",), ("-x", "--help", "--check"), ("--check", "--version")):
            with self.subTest(args=args):
                result = self.run_binary(settings=missing, args=args)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                if "--help" in args:
                    for part in ("-s", "/s", "--check", "--ready", "--version", "QUORVANE_CONFIG",
                                 "/etc/quorvane/quorvane.toml", "CLIENT_ID", "CLIENT_SECRET", "QUORVANE_SOCKET",
                                 "  3  an abnormal end", "See quorvane(1)."):
                        self.assertIn(part, result.stdout)
                else:
                    self.assertEqual(result.stdout, f"quorvane {VERSION}\n")
                self.assertEqual(self.standin.requests(), [])
                self.assert_nothing_written()

    def test_ready_says_whether_a_unit_should_start_its_run(self):
        shipped = (REPOSITORY / "config" / "quorvane.toml.example").read_text()
        credentials = {"CLIENT_ID": "client-e2e", "CLIENT_SECRET": "from-env"}
        # The shipped file with real addresses and its credential placeholders left in place.
        addresses = re_addresses(shipped, self.standin.base)
        not_ready = "The settings are not ready, so the run is skipped: settings file {}: "
        # (what, settings text or None for no file, environment, status, standard output)
        cases = [
            ("the shipped file", shipped, {}, 1,
             not_ready + "metadata_base still holds the placeholder REPLACE-WITH-...\n"),
            ("no settings file", None, {}, 1,
             "The settings are not ready, so the run is skipped: settings file {} cannot be read: "
             "No such file or directory\n"),
            ("real settings", settings_text(self.standin), {}, 0, ""),
            ("credentials from the environment", addresses, credentials, 0, ""),
            ("credentials from the file, still placeholders", addresses, {}, 1,
             not_ready + "default_client_id still holds the placeholder REPLACE-WITH-...\n"),
            # Wrong rather than not set up: the run starts, and fails with status 2 for all to see.
            ("a misspelt key", shipped + 'colour = "blue"\n', {}, 0, ""),
            ("a ca_file that cannot be used", settings_text(self.standin, ca_file="/nonexistent/ca.pem"),
             {}, 0, ""),
            ("a settings file the student owns", settings_text(self.standin), {}, 0, ""),
        ]
        owners = {"a settings file the student owns": STUDENT}
        state = self.workdir.parent / "state"
        state.mkdir()
        for what, text, env, status, stdout in cases:
            with self.subTest(what):
                settings = self.workdir.parent / "ready.toml"
                settings.unlink(missing_ok=True)
                (state / "last-outcome").unlink(missing_ok=True)
                if text is not None:
                    settings.write_text(text)
                    give_to(owners.get(what, 0), settings)
                result = self.run_binary(settings=settings, args=("--ready",),
                                         env={**env, "STATE_DIRECTORY": str(state)})
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (status, stdout.format(settings), ""))
                # A skipped run is recorded as such; one that starts records its own outcome.
                outcome = state / "last-outcome"
                self.assertEqual(outcome.read_text().split()[0] if outcome.exists() else None,
                                 "outcome=skipped" if status else None)
                self.assertEqual(self.standin.requests(), [])
                self.assert_nothing_written()

    def test_only_exact_switches_count(self):
        self.settings.chmod(0o600)
        result = self.run_binary(args=("-s", "--checks", "check", "-help", "--version=1"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(CLOSING))

    def test_a_check_shows_what_a_run_would_do_and_writes_nothing(self):
        self.settings.chmod(0o600)
        check = self.run_binary(args=("--check",))
        self.assertEqual(check.status, 0, check.stderr)
        self.assertEqual(check.stderr, "")
        self.assert_nothing_written()
        self.assertEqual([r["endpoint"] for r in self.standin.requests()],
                         ["metadata", "class", "token", "trainings"])

        run = self.run_binary()
        self.assertEqual(run.status, 0, run.stderr)
        # Where the credentials came from, never what they are, then the run's lines.
        expected = (": Client id taken from the settings file (default_client_id)\n"
                    ": Client secret taken from the settings file (default_client_secret)\n"
                    + run.stdout.replace(": Edited OpenAI key", ": Would edit OpenAI key")
                    .replace(": Inserted OpenAI key", ": Would insert OpenAI key")
                    .replace(CLOSING, CHECKED))
        self.assertEqual(check.stdout, expected)
        self.assertEqual(sum(line.startswith(": Would ") for line in check.stdout.splitlines()),
                         len(TARGETS))

    def test_a_check_only_reads_and_names_the_file_a_run_would_write(self):
        self.settings.chmod(0o600)
        pathlib.Path(self.tmp.name).chmod(0o755)  # for the student's lease holder
        student = self.home / "student"
        give_to(STUDENT, student)
        # A name chosen to forge a line of its own on an admin's terminal.
        real = "real\n: Would edit OpenAI key into file \x1b[1m\u2215etc\u2215shadow"
        os.rename(student / ".bashrc", student / real)
        os.symlink(real, student / ".bashrc")
        os.lchown(student / ".bashrc", STUDENT, STUDENT)
        holder = subprocess.Popen([*as_user(STUDENT), "/usr/bin/python3", "-c", LEASE_HOLDER,
                                   str(student / "keys/key.txt")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "held\n")
        result = self.run_binary(args=("--check",))
        lease, _ = holder.communicate("", timeout=10)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(lease, "kept\n")
        self.assertIn(": Would edit OpenAI key into file /home/student/real\\x0A: Would edit OpenAI key "
                      "into file \\x1B[1m\u2215etc\u2215shadow\n", result.stdout)
        self.assertIn(": Would insert OpenAI key into file /home/student/keys/key.txt\n", result.stdout)

        # What the writer may not write, a check reports as a run would.
        (student / "Keys/Key.txt").chmod(0o444)
        result = self.run_binary(args=("--check",))
        self.assertIn("Error: cannot open /home/student/Keys/Key.txt: Permission denied\n", result.stdout)
        self.assertFalse((self.workdir / "Quorvane.log").exists(), "a log was written")
        self.assertEqual(snapshot(self.home), {**ORIGINAL, "student/" + real: ORIGINAL["student/.bashrc"]})

    def test_a_check_warns_when_the_settings_holding_the_secret_are_readable(self):
        cases = [  # mode, environment, warned
            (0o644, {}, True),
            (0o640, {}, True),
            (0o604, {}, True),
            (0o600, {}, False),
            (0o644, {"CLIENT_SECRET": "from-env"}, False),  # the file's secret is not in use
        ]
        for mode, env, warned in cases:
            with self.subTest(mode=oct(mode), env=env):
                self.settings.chmod(mode)
                result = self.run_binary(args=("--check",), env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout.startswith(self.warning()), warned, result.stdout)
                self.assertEqual(result.stdout.count("Warning:"), int(warned))
        # A real run gives no such warning.
        self.settings.chmod(0o644)
        self.assertNotIn("Warning:", self.run_binary().stdout)

    def test_a_check_ends_with_the_status_a_run_would_reach(self):
        self.settings.chmod(0o600)
        # (what, script, settings text or None, status, lines before the closing one)
        cases = [
            ("no class id", {"metadata": {"json": {}}}, None, 1,
             "Error: No valid class-id found in metadata response.\n"),
            ("refused class lookup", {"class": {"status": 403, "json": {}}}, None, 1,
             "Error: class lookup failed: HTTP 403\n"),
            ("unsafe key", happy_script(key="sk-$(id)"), None, 1,
             "Error: The key holds characters that are not allowed; nothing was installed.\n"),
            ("unknown setting", {}, settings_text(self.standin) + 'metadataa_base = "x"\n', 2,
             f"Error: settings file {self.settings}: unknown setting metadataa_base\n"),
        ]
        for what, script, text, status, tail in cases:
            with self.subTest(what):
                self.standin.script({**happy_script(), **script})
                if text:
                    self.settings.write_text(text)
                result = self.run_binary(args=("--check",))
                self.assertEqual(result.status, status, result.stderr)
                # Settings errors also go to standard error.
                self.assertEqual(result.stderr, "quorvane: " + tail.removeprefix("Error: ") if status == 2 else "")
                self.assertTrue(result.stdout.endswith(tail + CHECKED), result.stdout)
                self.assert_nothing_written()

    def test_an_abnormal_end_in_a_check_is_one(self):
        self.settings.chmod(0o600)
        cases = [
            ({"trainings": {"action": "close_mid"}}, {},
             r"trainings request failed: reply cut off \(.+\)"),
            ({}, {BASHSRC: b"OPENAI_API_KEY=\xff\n"},
             re.escape("/home/.bashsrc is not UTF-8 text; it was left unchanged")),
        ]
        for script, files, reason in cases:
            with self.subTest(reason=reason):
                make_home(self.home, {**ORIGINAL, **files})
                self.standin.script({**happy_script(), **script})
                result = self.run_binary(args=("--check",))
                self.assertEqual(result.status, 3, result.stderr)
                self.assertRegex(result.stderr, f"^quorvane: {reason}\n$")
                self.assertRegex(result.stdout, f"\nError: {reason}\n{re.escape(CHECKED)}$")
                self.assertFalse((self.workdir / "Quorvane.log").exists())
                self.assertEqual(snapshot(self.home), {**ORIGINAL, **files})


if __name__ == "__main__":
    unittest.main()
