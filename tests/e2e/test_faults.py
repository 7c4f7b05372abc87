"""Faults of the platform, the network and the disk: every run ends with a clear status and
message, shows no secret, and leaves no target file corrupted."""

import os
import pathlib
import re
import stat
import time

from harness import (BASHRC, CLOSING, CLOSING_LINE, EXPECTED, KEY, ORIGINAL, SGPTRC, SHARED_KEY_TXT, TARGETS,
                     QuorvaneTestCase, happy_script, make_home, settings_text, snapshot, trainings_reply)
from testbed import SilentDns, Standin

HTML_500 = {"status": 500, "body": "<html><body>Internal error</body></html>", "content_type": "text/html"}
LINE_BREAK = "quorvane: refusing to send the Authorization header: its value holds a line break"


# libcurl's own text, which changes between its releases, is only the detail in brackets: a row
# holds the run's words (their owner is the unit table of tests/platform/http_session_test.cpp).
DETAIL = r" \([^\n]+\)"


def certificate(standin, words):
    """The pattern of a failed certificate check of `standin`'s, `words` after its name."""
    return re.escape(f"the certificate of {standin.base.removeprefix('https://')} {words}") + DETAIL


class FaultTest(QuorvaneTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wronghost = Standin(cert="wronghost")
        cls.wrongcn = Standin(cert="wrongcn")
        cls.expired = Standin(cert="expired")

    @classmethod
    def tearDownClass(cls):
        cls.wronghost.stop()
        cls.wrongcn.stop()
        cls.expired.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        make_home(self.home, ORIGINAL)
        # One bundle trusts all four servers: only the name or the date is wrong.
        self.bundle = self.workdir.parent / "bundle.pem"
        self.bundle.write_bytes(b"".join(s.ca_file.read_bytes()
                                         for s in (self.standin, self.wronghost, self.wrongcn, self.expired)))

    def run_case(self, script, *, home_options=(), env=None, **settings):
        self.fresh_home(ORIGINAL)
        self.standin.script({**happy_script(), **script})
        self.settings.write_text(settings_text(self.standin, **{"ca_file": str(self.bundle), **settings}))
        return self.run_binary(home_options=home_options, env=env)

    def test_platform_and_network_faults(self):
        # (what, script, settings, status, the stderr line or else the last log line)
        cases = [
            ("metadata cut off", {"metadata": {"action": "close_mid"}}, {}, 1,
             r"Error retrieving class-id: reply cut off" + DETAIL),
            ("class cut off", {"class": {"action": "close_mid"}}, {}, 3,
             r"quorvane: class request failed: reply cut off" + DETAIL),
            ("token cut off", {"token": {"action": "close_mid"}}, {}, 3,
             r"quorvane: token request failed: reply cut off" + DETAIL),
            ("trainings cut off", {"trainings": {"action": "close_mid"}}, {}, 3,
             r"quorvane: trainings request failed: reply cut off" + DETAIL),
            # A certificate for other names: no CA bundle helps, so the setting is not named.
            ("metadata, certificate for another host", {}, {"metadata_base": self.wronghost.base}, 1,
             "Error retrieving class-id: " + certificate(self.wronghost, "is not valid for that host name")),
            ("class, certificate for another host", {}, {"v3_api_base": self.wronghost.base}, 3,
             "quorvane: class request failed: " + certificate(self.wronghost, "is not valid for that host name")),
            ("metadata, expired certificate", {}, {"metadata_base": self.expired.base}, 1,
             "Error retrieving class-id: " + certificate(self.expired, "has expired")),
            ("token, expired certificate", {}, {"v4_api_base": self.expired.base}, 3,
             "quorvane: token request failed: " + certificate(self.expired, "has expired")),
            # Only a CA not trusted is mended by the setting, so only then is it named.
            ("metadata, certificate from a CA not trusted", {}, {"ca_file": None}, 1,
             "Error retrieving class-id: " + certificate(self.standin, "is not from a trusted CA")
             + re.escape("; if the platform's certificates come from a private CA, name its PEM bundle in the "
                         "ca_file setting")),
            ("class 500 HTML", {"class": HTML_500}, {}, 1, r"Error: class lookup failed: HTTP 500"),
            ("class 200 HTML", {"class": {**HTML_500, "status": 200}}, {}, 3,
             r"quorvane: class request failed: HTTP 200, reply is not JSON"),
            ("token 500 HTML", {"token": HTML_500}, {}, 1, r"Error: the token endpoint answered HTTP 500"),
            ("trainings 500 HTML", {"trainings": HTML_500}, {}, 3,
             r"quorvane: trainings request failed: HTTP 500"),
            # Only a 2xx is read: a redirect's or a refusal's body is never used.
            ("trainings redirected", {"trainings": {**happy_script()["trainings"], "status": 302}}, {}, 3,
             re.escape("quorvane: trainings request failed: HTTP 302 (redirects are not followed)")),
            ("token inside a 500", {"token": {**happy_script()["token"], "status": 500}}, {}, 1,
             r"Error: the token endpoint answered HTTP 500"),
            # Another course's key is worse than none.
            ("class reply names no class", {"class": {"json": {"name": " "}}}, {}, 1,
             r"Error: class lookup failed: the reply named no class"),
            ("only another course's training", {"trainings": trainings_reply("k=" + KEY, name="Databases")},
             {}, 1, "Error: the trainings reply lists 1 training, none of which carries the class name\n"
                    "No key provided in VM metadata"),
            ("a key too long", {"trainings": trainings_reply("k=" + "k" * 4097)}, {}, 1,
             r"Error: The key is longer than 4096 characters; nothing was installed\."),
            ("metadata too large", {"metadata": {"body_size": 5 << 20}}, {}, 1,
             r"Error retrieving class-id: reply larger than 4 MiB"),
            ("trainings too large", {"trainings": {"body_size": 5 << 20}}, {}, 3,
             r"quorvane: trainings request failed: reply larger than 4 MiB"),
            ("metadata is an array", {"metadata": {"json": [{"class-id": "c"}]}}, {}, 1,
             r"Error retrieving class-id: reply is not a JSON object"),
            ("class-id is an empty array", {"metadata": {"json": {"class-id": []}}}, {}, 1,
             r"Error: No valid class-id found in metadata response\."),
            ("class reply is a string", {"class": {"json": "Intro"}}, {}, 3,
             r"quorvane: class request failed: HTTP 200, reply is not a JSON object"),
            ("token reply is an array", {"token": {"json": []}}, {}, 3,
             r"quorvane: token request failed: HTTP 200, reply is not a JSON object"),
            ("items is an object", {"trainings": {"json": {"items": {"description": "k=v"}}}}, {}, 3,
             r"quorvane: trainings request failed: HTTP 200, reply lists no trainings"),
            ("description is a number", {"trainings": trainings_reply(5)}, {}, 3,
             r"quorvane: trainings request failed: HTTP 200, the chosen training's description is not text"),
            ("token type with CR LF", {"token": {"json": {"access_token": "t", "token_type": "Bearer\r\nX: 1"}}},
             {}, 3, re.escape(LINE_BREAK)),
            ("access token with LF", {"token": {"json": {"access_token": "t\nX: 1", "token_type": "Bearer"}}},
             {}, 3, re.escape(LINE_BREAK)),
            ("token, certificate for another host by its subject alone", {}, {"v4_api_base": self.wrongcn.base}, 3,
             "quorvane: token request failed: " + certificate(self.wrongcn, "is not valid for that host name")),
            ("metadata reply header too large", {"metadata": {"header_size": 1 << 20}}, {}, 1,
             r"Error retrieving class-id: reply header too large(" + DETAIL + ")?"),
        ]
        for what, script, settings, status, line in cases:
            with self.subTest(what):
                result = self.run_case(script, **settings)
                self.assert_ended(result, status, line)
                if "line break" in what or "LF" in what:
                    self.assertNotIn("trainings", [r["endpoint"] for r in self.standin.requests()])

    def test_a_name_server_that_never_answers_does_not_stretch_the_limits(self):
        dns = SilentDns()
        self.addCleanup(dns.stop)
        resolv_conf = dns.resolv_conf(self.workdir.parent / "resolv.conf")
        silent = "https://platform.quorvane.test:" + self.standin.base.rsplit(":", 1)[1]
        unresolved = "the host name platform.quorvane.test could not be resolved in time"
        # (what, settings, environment, status, the stderr line or else the last log line,
        #  the request's limit in s)
        cases = [
            ("metadata", {"metadata_base": silent}, {}, 1,
             re.escape(f"Error: Metadata request timed out after 3 seconds: {unresolved}."), 3),
            ("class", {"v3_api_base": silent}, {}, 3,
             re.escape(f"quorvane: class request failed: {unresolved}"), 10),
            # The name that was not found is the proxy's: the platform's host is not blamed.
            ("metadata through a proxy", {}, {"https_proxy": "http://proxy.quorvane.test:3128"}, 1,
             re.escape("Error: Metadata request timed out after 3 seconds."), 3),
        ]
        for what, settings, env, status, line, limit in cases:
            with self.subTest(what):
                started = time.monotonic()
                result = self.run_case({}, home_options=("--resolv-conf", str(resolv_conf)), env=env, **settings)
                took = time.monotonic() - started
                self.assert_ended(result, status, line)
                # A bound, not a benchmark: the look-up is not waited out (30 s). The margin is
                # for a busy machine, where a run under the sanitizers once took 12.2 s of 12.
                self.assertLess(took, limit + 10)

    def assert_ended(self, result, status, line):
        """The run ended with `status`, and with `line` (a pattern) on stderr for 3, else as
        the log's last line; the target files are as they were."""
        self.assertEqual(result.status, status, result.stderr)
        if status == 3:
            self.assertRegex(result.stderr, f"^{line}\n$")
            self.assertNotIn(CLOSING_LINE, result.stdout)
            # The log's last line gives the same reason.
            reason = result.stderr.removeprefix("quorvane: ").removesuffix("\n")
            self.assertEqual(result.stdout.splitlines()[-1], "Error: " + reason)
        else:
            self.assertEqual(result.stderr, "")
            self.assertRegex(result.stdout, f"(^|\n){line}\n$")
        self.assertEqual(snapshot(self.home), ORIGINAL)

    def test_replies_of_other_types_are_carried_on_as_text(self):
        result = self.run_case({
            "class": {"json": {"name": 42}},
            "trainings": trainings_reply("OpenAI key=" + KEY, name="Course 42"),
            "token": {"json": {"access_token": 12345, "token_type": 7, "expires_in": "soon"}},
        })
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(": Class name pulled from API is: 42\n: Cloudshare API access token obtained "
                      "successfully!\n: Token Type: 7\n: Expires In: soon seconds\n", result.stdout)
        self.assertEqual(self.standin.requests()[-1]["headers"]["authorization"], "7 12345")
        self.assertEqual(snapshot(self.home), EXPECTED)

    def test_outside_text_stays_on_its_line(self):
        forged = "Intro" + CLOSING + "\x1b]0;pwned\x07"
        result = self.run_case({"class": {"json": {"name": forged}},
                                "trainings": trainings_reply("OpenAI key=" + KEY, name=forged)})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(": Class name pulled from API is: Intro\\x0A" + CLOSING_LINE + "\\x0A\\x1B]0;pwned\\x07\n",
                      result.stdout)
        self.assertEqual(result.stdout.count(CLOSING_LINE), 2)
        self.assertTrue(result.stdout.endswith("\n" + CLOSING))

    def test_a_full_disk_fails_before_a_byte_changes(self):
        # The first file fills its last page exactly, so the key's extra bytes need one more,
        # and the disk has none left.
        line = b"OPENAI_API_KEY=sk-old\n"
        sgptrc = b"#" * (4096 - len(line) - 1) + b"\n" + line
        contents = {**ORIGINAL, SGPTRC: sgptrc}
        make_home(self.home, contents)
        out = self.workdir.parent / "after"
        out.mkdir()

        result = self.run_binary(home_options=("--tmpfs", "256k", "--full", "--copy-out", str(out)))
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stderr, "quorvane: cannot write /home/student/.config/shell_gpt/.sgptrc: "
                                        "No space left on device\n")
        self.assertEqual(snapshot(out), contents)

    def test_a_read_only_file_stops_the_run_there(self):
        result = self.run_binary(home_options=("--read-only", ".bashsrc"))
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stderr, "quorvane: cannot open /home/.bashsrc: Read-only file system\n")
        self.assertEqual(snapshot(self.home), {**ORIGINAL, SGPTRC: EXPECTED[SGPTRC]})

    def test_fifos_and_devices_are_not_target_files(self):
        fifo, device = self.home / BASHRC, self.home / SHARED_KEY_TXT
        fifo.unlink()
        device.unlink()
        os.mkfifo(fifo)
        os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        result = self.run_binary()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(": Did not locate file /home/student/.bashrc\n", result.stdout)
        self.assertIn(": Did not locate file /home/keys/key.txt\n", result.stdout)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode) and stat.S_ISCHR(os.stat(device).st_mode))
        written = {t: EXPECTED[t] for t in TARGETS if t not in (BASHRC, SHARED_KEY_TXT)}
        self.assertEqual(snapshot(pathlib.Path(self.home)), written)
