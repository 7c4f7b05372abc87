"""The login set-up: a root run per connection that asks through the student's own session
(`quorvane --ask`), with the peer checked, the rate bounded, and only the texts to show sent
across."""

import json
import os
import pathlib
import socket
import subprocess
import unittest

from harness import (BINARY, EXPECTED, ORIGINAL, SECRETS, TARGETS, QuorvaneTestCase, Result,
                     make_home, snapshot)
from testbed import STUDENT, LoginSocket, as_user, give_to

OTHER_USER = 4343
QUESTION = ("ask\t120\tOpenAI Key\tDo you wish to install the course OpenAI key?\\n\\n"
            "(times out defaults to YES)\n")
NOTICE = "notice\tOpenAI Key\tThe OpenAI key has been updated\n"
CLOSING = "\nAll listed files have been edited if found, Exiting\n"
NOT_INSTALLED = "The student's session {}; the key was not installed\n"

# A scripted session: prints, as JSON, every line the run sent; answers each with the next of
# its replies (null: goes away instead), then reads until the run closes.
PEER = r"""
import json, socket, sys
conn = socket.socket(socket.AF_UNIX)
conn.connect(sys.argv[1])
lines = conn.makefile("rb")
received = []
for reply in json.loads(sys.argv[2]):
    line = lines.readline()
    if not line:
        break
    received.append(line.decode("utf-8", "replace"))
    if reply is None:
        break
    conn.sendall(reply.encode())
else:
    conn.shutdown(socket.SHUT_WR)
    try:
        received += [line.decode("utf-8", "replace") for line in lines]
    except ConnectionResetError:  # the run left what it would not read
        pass
print(json.dumps(received))
"""


class LoginTest(QuorvaneTestCase):
    def setUp(self):
        super().setUp()
        root = pathlib.Path(self.tmp.name)
        root.chmod(0o755)  # the student reaches the socket and the binary, nothing else of ours
        self.settings.chmod(0o600)
        self.state = root / "state"
        self.state.mkdir(mode=0o700)
        self.session_home = root / "session-home"  # what GTK keeps of its own
        self.session_home.mkdir()
        give_to(STUDENT, self.session_home)
        self.login = LoginSocket(root)
        self.addCleanup(self.login.close)
        self.fresh_home()

    def fresh_home(self):
        make_home(self.home, ORIGINAL)
        give_to(STUDENT, self.home / "student")

    def start_peer(self, replies, uid=None):
        prefix = as_user(uid) if uid is not None else ()
        return subprocess.Popen([*prefix, "/usr/bin/python3", "-c", PEER, str(self.login.path),
                                 json.dumps(replies)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def finish(self, run, during=None):
        try:
            if during:
                during()
            stdout, stderr = run.communicate(timeout=60)
        except BaseException:
            run.kill()
            raise
        result = Result(run.returncode, stdout, stderr, self.workdir)
        if result.status == 4:  # refused: the log is the last run's, if any
            result.log = None
        self.assert_no_secrets(result)
        return result

    def converse(self, replies, uid=None):
        """A root run for a scripted session; returns the run's result and what the session read."""
        peer = self.start_peer(replies, uid)
        result = self.finish(self.login.start_run(BINARY, self.workdir, self.settings, self.home, self.state))
        out, err = peer.communicate(timeout=30)
        self.assertEqual((peer.returncode, err), (0, ""))
        for secret in SECRETS:
            self.assertFalse(secret in out, "a secret reached the session")
        return result, json.loads(out)

    def test_the_session_is_sent_the_texts_to_show_and_nothing_else(self):
        result, received = self.converse(["yes\n", "ok\n"], uid=STUDENT)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(received, [QUESTION, NOTICE])
        self.assertTrue(result.stdout.endswith(CLOSING), result.stdout)
        self.assertEqual(snapshot(self.home), {**ORIGINAL, **EXPECTED})

    def test_no_or_no_answer_installs_nothing_and_says_why(self):
        went_away = NOT_INSTALLED.format("went away before answering")
        not_an_answer = NOT_INSTALLED.format("sent what is not an answer")
        cases = [
            (["no\n"], "Exited without installing the key\n"),
            ([None], went_away),            # closed before answering
            (["yes"], went_away),           # half an answer, then gone
            (["YES\n"], not_an_answer),
            (["ok\n"], not_an_answer),      # out of turn
            (["maybe\n"], not_an_answer),
            (["y" * 5000], not_an_answer),  # longer than any message
        ]
        for replies, last_line in cases:
            with self.subTest(replies=[r[:10] if r else r for r in replies]):
                result, received = self.converse(replies)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(received[0], QUESTION)
                self.assertTrue(result.stdout.endswith(last_line), result.stdout)
                self.assertEqual(snapshot(self.home), ORIGINAL)

    def test_only_root_and_the_student_may_start_runs_and_not_too_often(self):
        result, received = self.converse([None], uid=OTHER_USER)
        refusal = f"user {OTHER_USER} may not start a run: only root and the owner of /home/student may"
        self.assertEqual((result.status, result.stderr), (4, f"quorvane: {refusal}\n"))
        self.assertEqual(received, [f"refused\t{refusal}\n"])
        self.assertFalse((self.workdir / "Quorvane.log").exists(), "a refused run wrote a log")
        self.assertEqual(self.standin.requests(), [])

        for _ in range(4):
            result, _ = self.converse(["no\n"], uid=STUDENT)
            self.assertEqual(result.status, 0, result.stderr)
        self.standin.script()
        log = (self.workdir / "Quorvane.log").read_text()
        result, received = self.converse([None], uid=STUDENT)
        self.assertEqual((self.workdir / "Quorvane.log").read_text(), log)
        refusal = f"user {STUDENT} has started 4 runs in the last 30 minutes; the next may start later"
        self.assertEqual((result.status, received), (4, [f"refused\t{refusal}\n"]))
        self.assertEqual(self.standin.requests(), [])
        # Root is not bounded.
        result, _ = self.converse(["no\n"])
        self.assertEqual(result.status, 0, result.stderr)

    def start_asker(self):
        env = {"PATH": os.environ["PATH"], "DISPLAY": self.x.display, "HOME": str(self.session_home),
               "QUORVANE_SOCKET": str(self.login.path)}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return subprocess.Popen([*as_user(STUDENT), BINARY, "--ask"], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish_asker(self, asker):
        out, err = asker.communicate(timeout=30)
        for secret in SECRETS:
            self.assertFalse(secret in out + err, "a secret reached the session")
        return asker.returncode, out + err

    def test_the_student_answers_in_their_own_session(self):
        self.need_x()
        for keys, notice in (("alt+y", True), ("Return", True), ("alt+n", False), ("Escape", False)):
            with self.subTest(keys=keys):
                self.fresh_home()
                asker = self.start_asker()
                run = self.login.start_run(BINARY, self.workdir, self.settings, self.home, self.state)

                def answer():
                    self.x.answer_box(keys)
                    if notice:
                        self.x.answer_box("Return")

                result = self.finish(run, during=answer)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.finish_asker(asker), (0, ""))
                self.assertEqual(snapshot(self.home), {**ORIGINAL, **EXPECTED} if notice else ORIGINAL)

    def test_the_session_side_closes_its_box_when_the_run_goes_away_and_reads_strictly(self):
        self.need_x()
        cases = [
            # what the run sends, whether a box opens first, the session's status and output
            (QUESTION, True, 0, ""),
            (NOTICE, True, 0, ""),
            (QUESTION + NOTICE, False, 3, "quorvane: the login run sent a message out of turn\n"),
            ("key\tsk-anything\n", False, 3, "quorvane: the login run sent a message that cannot be read\n"),
            ("x" * 5000, False, 3, "quorvane: the login run sent a message that is too long\n"),
            ("refused\tuser 4242 may not\n", False, 3, "quorvane: the login run refused: user 4242 may not\n"),
        ]
        for sent, box, status, output in cases:
            with self.subTest(sent=sent[:12]):
                asker = self.start_asker()
                conn, _ = self.login.server.accept()
                with conn:
                    conn.sendall(sent.encode())
                    if box:
                        self.x.run("xdotool search --sync --onlyvisible --name '^OpenAI Key$'")
                self.assertEqual(self.finish_asker(asker), (status, output))
                self.assertEqual(self.x.run("xdotool search --onlyvisible --name '^OpenAI Key$'"), "")
        # With no run to connect to, the session side says so.
        self.login.close()
        os.unlink(self.login.path)
        code, output = self.finish_asker(self.start_asker())
        self.assertEqual(code, 3)
        self.assertRegex(output, r"^quorvane: cannot reach the login run at .*: No such file or directory\n$")


if __name__ == "__main__":
    unittest.main()
