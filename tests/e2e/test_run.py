"""The real binary end to end: exit statuses, the log, the console, no secret in clear."""

import datetime
import os
import pathlib
import ssl
import time
import unittest

from harness import (BANNER, CLOSING, KEY, ORIGINAL, TARGETS, QuorvaneTestCase, happy_script, settings_text,
                     snapshot, trainings_reply)
from testbed import STUDENT, give_to

REPOSITORY = pathlib.Path(__file__).resolve().parent.parent.parent
FIFO = object()  # a settings path that is a FIFO


class RunTest(QuorvaneTestCase):
    def test_retrieval_succeeds_with_the_key_masked(self):
        result = self.run_binary()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        masked = "*" * len(KEY)
        self.assertEqual(result.stdout,
                         ": Class name pulled from API is: Intro to AI\n"
                         ": Cloudshare API access token obtained successfully!\n"
                         ": Token Type: Bearer\n"
                         ": Expires In: 900 seconds\n"
                         f": Description field pulled is: OpenAI key={masked}\n"
                         f": Pulled value to use is: {masked}\n"
                         + "".join(f": Did not locate file /home/{t}\n" for t in TARGETS)
                         + CLOSING)
        sent = self.standin.requests()
        self.assertEqual([r["endpoint"] for r in sent], ["metadata", "class", "token", "trainings"])
        self.assertIn("userapiid:client-e2e;", sent[1]["headers"]["authorization"])

    def test_no_class_id_token_or_key_ends_with_status_1(self):
        refusal = {"json": {"error": "Unauthorized", "name": "Another course"}}
        cases = [
            ({"metadata": {"json": {"class-id": 0}}},
             "Error: No valid class-id found in metadata response.\n", ["metadata"]),
            ({"metadata": {"status": 404}}, "Error retrieving class-id: HTTP 404\n", ["metadata"]),
            # A refused class lookup stops before the trainings search, which would
            # otherwise match every course.
            *(({"class": {"status": status, **refusal}}, f"Error: class lookup failed: HTTP {status}\n",
               ["metadata", "class"]) for status in (401, 403, 404)),
            ({"token": {"status": 401, "json": {"error": "invalid_client"}}},
             "Error: Failed to obtain OAuth2 Access Token.\n"
             "Error: the token endpoint answered HTTP 401: invalid_client\n", ["metadata", "class", "token"]),
            ({"token": {"status": 400, "json": {"error": "bad grant", "error_description": KEY}}},
             "Error: Failed to obtain OAuth2 Access Token.\n"
             "Error: the token endpoint answered HTTP 400\n", ["metadata", "class", "token"]),
            ({"trainings": trainings_reply("no key yet")},
             "No key provided in VM metadata\n", ["metadata", "class", "token", "trainings"]),
            ({"trainings": trainings_reply("key==")},
             "No key provided in VM metadata\n", ["metadata", "class", "token", "trainings"]),
        ]
        for script, last_line, endpoints in cases:
            with self.subTest(script=script):
                # Target files are there: none of these runs may reach them.
                self.fresh_home(ORIGINAL)
                self.standin.script({**happy_script(), **script})
                result = self.run_binary()
                self.assertEqual(result.status, 1, result.stderr)
                self.assertTrue(result.stdout.endswith(last_line), result.stdout)
                self.assertEqual([r["endpoint"] for r in self.standin.requests()], endpoints)
                self.assertEqual(snapshot(self.home), ORIGINAL)

    def test_a_silent_metadata_service_times_out_after_3_seconds(self):
        self.standin.script({"metadata": {"action": "hang"}})
        started = time.monotonic()
        result = self.run_binary()
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, "Error: Metadata request timed out after 3 seconds.\n")
        # Well short of the stand-in's 120 s hang, with room for a busy machine.
        self.assertLess(time.monotonic() - started, 3 + 10)
        self.assertEqual([r["endpoint"] for r in self.standin.requests()], ["metadata"])

    def test_settings_errors_end_with_status_2_before_any_request(self):
        base = self.standin.base
        der = self.workdir / "ca.der"
        der.write_bytes(ssl.PEM_cert_to_DER_cert(self.standin.ca_file.read_text()))
        cases = [
            ("missing.toml", None, {}, "cannot be read: No such file or directory"),
            ("bad.toml", "metadata_base = \n", {}, "not valid TOML (line 1, column 17)"),
            ("http.toml", settings_text(self.standin, v4_api_base=base.replace("https", "http")), {},
             "v4_api_base does not start with https://"),
            ("path.toml", settings_text(self.standin, v3_api_base=base + "/api"), {},
             "v3_api_base must be https:// and a host only (with a port if need be), no path"),
            ("noid.toml", settings_text(self.standin, default_client_id=None), {"CLIENT_ID": None},
             "default_client_id is missing, and neither the credential client_id nor CLIENT_ID is set"),
            ("noca.toml", settings_text(self.standin, ca_file="/nonexistent/ca.pem"), {},
             "ca_file /nonexistent/ca.pem cannot be read: No such file or directory"),
            # The right certificate in the wrong form: a settings error too, not a failed request.
            ("der.toml", settings_text(self.standin, ca_file=str(der)), {},
             f"ca_file {der} holds no PEM certificate (a DER file must be converted to PEM)"),
            ("typo.toml", settings_text(self.standin) + 'default_client_secert = "s"\n', {},
             "unknown setting default_client_secert"),
            ("shipped.toml", (REPOSITORY / "config" / "quorvane.toml.example").read_text(), {},
             "metadata_base still holds the placeholder REPLACE-WITH-..."),
            ("placeholder.toml", settings_text(self.standin, default_client_secret="REPLACE-WITH-CLIENT-SECRET"),
             {"CLIENT_SECRET": None}, "default_client_secret still holds the placeholder REPLACE-WITH-..."),
            # Read as root, a file the student may change would let them choose where the secret goes.
            ("student.toml", STUDENT, {},
             f"is owned by uid {STUDENT}, and a run as root trusts only root's files (chown root {{}})"),
            # Opened without blocking, with no writer at the other end.
            ("fifo.toml", FIFO, {}, "cannot be read: it is not a regular file"),
        ]
        for name, text, env, reason in cases:
            with self.subTest(reason=reason):
                self.fresh_home()
                path = self.workdir / name
                if text == FIFO:
                    os.mkfifo(path)
                elif text == STUDENT:
                    path.write_text(settings_text(self.standin))
                    give_to(STUDENT, path)
                elif text is not None:
                    path.write_text(text)
                self.standin.script(happy_script())
                started = time.monotonic()
                result = self.run_binary(settings=path, env=env, timeout=30)
                if text == FIFO:  # at once, not when a writer comes
                    self.assertLess(time.monotonic() - started, 1)
                self.assertEqual(result.status, 2, result.stderr)
                self.assertEqual(result.stdout, f"Error: settings file {path}: {reason}\n"
                                 if isinstance(text, str) else f"Error: settings file {path} {reason.format(path)}\n")
                self.assertEqual(result.stdout, result.log_lines)
                self.assertEqual(result.stderr, "quorvane: " + result.stdout.removeprefix("Error: "))
                self.assertEqual(self.standin.requests(), [])

    def test_a_run_under_a_unit_leaves_its_outcome_in_the_state_directory(self):
        state = self.workdir.parent / "state"
        state.mkdir()
        # (what, script, settings, exit status, the state file's line up to its time, the files
        # left: a run that got the class's name but no trainings reply keeps it for the next)
        cases = [
            ("installed", {}, None, 0, "outcome=installed time=", ["last-outcome"]),
            ("no class id", {"metadata": {"json": {"class-id": None}}}, None, 1, "outcome=failed status=1 time=",
             ["last-outcome"]),
            ("a settings error", {}, 'colour = "blue"\n', 2, "outcome=failed status=2 time=", ["last-outcome"]),
            ("an abnormal end", {"trainings": {"action": "close_mid"}}, None, 3, "outcome=failed status=3 time=",
             ["class-name", "last-outcome"]),
        ]
        for what, script, extra, status, line, files in cases:
            with self.subTest(what):
                self.standin.script({**happy_script(), **script})
                self.settings.write_text(settings_text(self.standin) + (extra or ""))
                result = self.run_binary(env={"STATE_DIRECTORY": str(state)})
                self.assertEqual(result.status, status, result.stderr)
                # Every run after the first one names the time of that install.
                self.assertRegex((state / "last-outcome").read_text(),
                                 "^" + line + r"(\S+Z) installed=(\S+Z) boot=[0-9a-f]{32}\n$")
                self.assertEqual(sorted(p.name for p in state.iterdir()), files)
                if files != ["last-outcome"]:
                    self.assertEqual((state / "class-name").stat().st_mode & 0o7777, 0o600)
        # A check is no run: it leaves the last run's outcome as it was.
        before = (state / "last-outcome").read_text()
        (self.workdir / "Quorvane.log").unlink()  # the runs' log, which a check does not write
        self.run_binary(args=("--check",), env={"STATE_DIRECTORY": str(state)})
        self.assertEqual((state / "last-outcome").read_text(), before)

    def test_environment_credentials_win_even_when_empty(self):
        self.run_binary(env={"CLIENT_ID": "", "CLIENT_SECRET": "from-env"})
        sent = self.standin.requests()
        self.assertIn("cs_sha1 userapiid:;timestamp:", sent[1]["headers"]["authorization"])
        self.assertEqual(sent[2]["body"], "grant_type=client_credentials&client_id=&client_secret=from-env")

    def test_abnormal_ends_give_status_3_one_line_on_stderr_and_the_same_last_in_the_log(self):
        cases = [
            ({"class": {"body": f"<html>{KEY}</html>", "content_type": "text/html"}},
             "quorvane: class request failed: HTTP 200, reply is not JSON\n"),
            ({"trainings": {"action": "close_mid"}},
             "quorvane: trainings request failed: reply cut off ("),
            ({"trainings": trainings_reply(None)},
             "quorvane: trainings request failed: HTTP 200, the chosen training's description is not text\n"),
        ]
        for script, stderr in cases:
            with self.subTest(stderr=stderr):
                self.fresh_home()
                self.standin.script({**happy_script(), **script})
                result = self.run_binary()
                self.assertEqual(result.status, 3)
                self.assertTrue(result.stderr.startswith(stderr), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                reason = result.stderr.removeprefix("quorvane: ").removesuffix("\n")
                self.assertEqual(result.stdout.splitlines()[-1], f"Error: {reason}")

    def test_an_unwritable_log_ends_the_run_before_any_request(self):
        (self.workdir / "Quorvane.log").mkdir()  # cannot be created, even by root
        result = self.run_binary()
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         f"quorvane: cannot write the log file {self.workdir}/Quorvane.log: Is a directory\n")
        self.assertEqual(self.standin.requests(), [])

    def test_a_log_that_fails_later_is_reported_on_stderr_only(self):
        self.standin.script({"metadata": {"action": "hang"}})
        log = self.workdir / "Quorvane.log"

        def swap_the_log_for_a_directory(_):
            deadline = time.monotonic() + 10
            while not self.standin.requests() and time.monotonic() < deadline:
                time.sleep(0.02)
            log.unlink()
            log.mkdir()

        result = self.run_binary(during=swap_the_log_for_a_directory)
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stderr, f"quorvane: cannot write the log file {log}: Is a directory\n")
        # The line the log refused reached the console; the log's failure is not repeated there.
        self.assertEqual(result.stdout, "Error: Metadata request timed out after 3 seconds.\n")

    def test_banner_is_english_local_time_whatever_the_locale(self):
        for env in ({"LC_ALL": "de_DE.UTF-8", "TZ": "XYZ-5:45"}, {"LC_TIME": "fr_FR.UTF-8", "TZ": "UTC"}):
            with self.subTest(env=env):
                self.fresh_home()
                before = time.time()
                result = self.run_binary(env=env)
                stamp = BANNER.match(result.log).group(1)
                offset = datetime.timedelta(hours=5, minutes=45) if env["TZ"] != "UTC" else datetime.timedelta()
                expected = {datetime.datetime.fromtimestamp(t, datetime.timezone(offset)).strftime("%a %b %e %H:%M:%S %Y")
                            for t in (before, before + 1, before + 2)}
                self.assertIn(stamp, expected)


if __name__ == "__main__":
    unittest.main()
