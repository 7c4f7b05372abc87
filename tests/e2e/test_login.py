"""The login set-up: a root run per connection that asks through the student's own session
(`quorvane --ask`), with the peer checked, the rate bounded, and only the texts to show sent
across."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (BINARY, CLOSING, EXPECTED, ORIGINAL, TARGETS, QuorvaneTestCase, Result, happy_script,
                     make_home, snapshot, trainings_reply)
from testbed import (BOX_TITLE, QUESTION_SECONDS, STUDENT, LoginSocket, as_user, give_to, home_wrapper, session_line,
                     start_login_run)

OTHER_USER = 4343
# What a stand-in run sends to --ask.
STARTED = session_line("started")
QUESTION = session_line("ask", QUESTION_SECONDS, BOX_TITLE, "Install it?")
NOTICE = session_line("notice", BOX_TITLE, "Installed")


def kinds(lines):
    """The kinds of the protocol's lines a session received, in order."""
    return [line.split("\t", 1)[0].rstrip("\n") for line in lines]


REFUSED_STRANGER = "user {} may not start a run: only root and the owner of /home/student may"
NOT_INSTALLED = "The student's session {}; the key was not installed\n"

# A scripted session: prints, as JSON, every line the run sent; answers each but `started` with
# the next of its replies (null: goes away instead), then reads until the run closes.
PEER = r"""
import json, socket, sys
conn = socket.socket(socket.AF_UNIX)
conn.connect(sys.argv[1])
lines = conn.makefile("rb")
received = []
for reply in json.loads(sys.argv[2]):
    line = lines.readline()
    if line == b"started\n":
        received.append(line.decode())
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
        self.assert_no_secret_in(session=out)
        return result, json.loads(out)

    def test_the_session_is_sent_the_texts_to_show_and_nothing_else(self):
        result, received = self.converse(["yes\n", "ok\n"], uid=STUDENT)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(kinds(received), ["started", "ask", "notice"])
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
                self.assertEqual(kinds(received)[:2], ["started", "ask"])
                self.assertTrue(result.stdout.endswith(last_line), result.stdout)
                self.assertEqual(snapshot(self.home), ORIGINAL)

    def assert_refused_until(self, received, next_start):
        """One refusal that names (no uid) the local time, to the minute rounded up, of the next start."""
        self.assertEqual(len(received), 1, received)
        kind, reason = received[0].rstrip("\n").split("\t")
        self.assertEqual(kind, "refused")
        self.assertNotIn(str(STUDENT), reason)
        shown = {time.strftime("%H:%M", time.localtime(next_start + extra)) for extra in (59, 60)}
        self.assertTrue(any(f"after {hhmm} " in reason for hhmm in shown), reason)

    def test_only_root_and_the_student_may_start_runs_and_not_too_often(self):
        result, received = self.converse([None], uid=OTHER_USER)
        refusal = REFUSED_STRANGER.format(OTHER_USER)
        self.assertEqual((result.status, result.stderr), (4, f"quorvane: {refusal}\n"))
        self.assertEqual(received, [f"refused\t{refusal}\n"])
        self.assertFalse((self.workdir / "Quorvane.log").exists(), "a refused run wrote a log")
        self.assertEqual(self.standin.requests(), [])

        for _ in range(4):
            result, _ = self.converse(["no\n"], uid=STUDENT)
            self.assertEqual(result.status, 0, result.stderr)
        self.standin.script()
        log = (self.workdir / "Quorvane.log").read_text()
        first = min(int(line.split()[1]) for line in (self.state / "login-runs").read_text().splitlines())
        result, received = self.converse([None], uid=STUDENT)
        self.assertEqual((self.workdir / "Quorvane.log").read_text(), log)
        self.assertEqual(result.status, 4)
        self.assert_refused_until(received, first + 30 * 60)
        self.assertEqual(self.standin.requests(), [])
        # Root is not bounded.
        result, _ = self.converse(["no\n"])
        self.assertEqual(result.status, 0, result.stderr)

    def test_runs_dated_in_the_future_count_as_now(self):
        # The clock was set back an hour after four runs: they are still recent.
        later = int(time.time()) + 3600
        (self.state / "login-runs").write_text(f"{STUDENT} {later}\n" * 4)
        now = int(time.time())
        result, received = self.converse([None], uid=STUDENT)
        self.assertEqual(result.status, 4, result.stderr)
        self.assert_refused_until(received, now + 30 * 60)
        self.assertEqual(self.standin.requests(), [])

    def test_only_a_connected_stream_socket_is_taken(self):
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listening.bind(str(pathlib.Path(self.tmp.name) / "listening.sock"))
        listening.listen(1)
        datagram, _ = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        for name, passed in (("a listening socket", listening), ("a datagram socket", datagram)):
            with self.subTest(name):
                with passed:
                    result = self.finish(start_login_run(passed, BINARY, self.workdir, self.settings,
                                                         self.home, self.state))
                self.assertEqual((result.status, result.stderr), (
                    3, "quorvane: --login was passed something other than a connected local stream socket\n"))
                self.assertFalse((self.workdir / "Quorvane.log").exists(), "a log was written")
                self.assertEqual(list(self.state.iterdir()), [])
        self.assertEqual(self.standin.requests(), [])

    def test_a_stop_request_is_logged_recorded_and_then_takes_effect(self):
        cases = [
            # the stand-in's script, what the session answers before the stop (None: the stop comes
            # during the class request), the log's last line, the files after, the outcome recorded
            # and what the session is told after the stop
            ({"class": {"action": "hang"}}, None,
             "Stopped by SIGTERM during the class request; nothing was installed.", ORIGINAL,
             r"^outcome=failed status=143 ", [b"failed"]),
            ({}, [], "Stopped by SIGTERM while the question was shown; the key was not installed", ORIGINAL,
             r"^outcome=failed status=143 ", [b"failed"]),
            # The key is in place: installed, with its time, and the notice alone said so.
            ({}, ["yes\n"], "Stopped by SIGTERM while the notice was shown; the files are as logged above",
             {**ORIGINAL, **EXPECTED}, r"^outcome=installed time=(\S+) installed=\1( |\n)", []),
        ]
        for script, answers, last_line, files, outcome, after in cases:
            with self.subTest(last_line[:40]):
                self.fresh_home()
                self.standin.script({**happy_script(), **script})
                with socket.socket(socket.AF_UNIX) as conn:  # root's session
                    conn.connect(str(self.login.path))
                    run = self.login.start_run(BINARY, self.workdir, self.settings, self.home, self.state)
                    lines = conn.makefile("rb")
                    if answers is None:
                        deadline = time.monotonic() + 20
                        while not any(r["endpoint"] == "class" for r in self.standin.requests()):
                            self.assertLess(time.monotonic(), deadline, "the class request never came")
                            time.sleep(0.05)
                    for answer in answers or []:
                        while lines.readline().startswith(b"started"):
                            pass
                        conn.sendall(answer.encode())
                    if answers is not None:
                        while lines.readline().startswith(b"started"):
                            pass
                    started = time.monotonic()
                    run.send_signal(signal.SIGTERM)
                    result = self.finish(run)
                    told = [line.split(b"\t")[0] for line in lines.read().splitlines()]
                self.assertLess(time.monotonic() - started, 5, "the stop did not end the run at once")
                self.assertEqual(result.status, -signal.SIGTERM, result.stderr)
                self.assertEqual(result.log.rstrip("\n").rsplit("\n", 1)[-1], last_line)
                self.assertEqual(snapshot(self.home), files)
                # Recorded before the signal took effect, and the session told why no key came.
                self.assertRegex((self.state / "last-outcome").read_text(), outcome)
                self.assertEqual(told[-1:], after)

    def start_asker(self, uid=STUDENT, display=None):
        """`quorvane --ask` as `uid` in its desktop session, in the private /home."""
        env = {"PATH": os.environ["PATH"], "DISPLAY": display or self.x.display,
               "HOME": str(self.session_home), "QUORVANE_SOCKET": str(self.login.path)}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return subprocess.Popen([*home_wrapper(self.home), *as_user(uid), BINARY, "--ask"], env=env,
                                text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish_asker(self, asker, timeout=30):
        out, err = asker.communicate(timeout=timeout)
        self.assert_no_secret_in(session=out + err)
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
        out_of_turn = "quorvane: the login run sent a message out of turn\n"
        cases = [
            # what the run sends, whether a box opens first, the session's status and output
            (STARTED + QUESTION, True, 0, ""),
            (STARTED, False, 3, "quorvane: the login run ended without asking\n"),
            (QUESTION, False, 3, out_of_turn),  # not started
            (STARTED + NOTICE, False, 3, out_of_turn),  # a notice before any question
            (STARTED + QUESTION + NOTICE, False, 3, out_of_turn),
            ("key\tsk-anything\n", False, 3, "quorvane: the login run sent a message that cannot be read\n"),
            ("x" * 5000, False, 3, "quorvane: the login run sent a message that is too long\n"),
        ]
        for sent, box, status, output in cases:
            with self.subTest(sent=sent[:12]):
                asker = self.start_asker()
                conn, _ = self.login.server.accept()
                with conn:
                    conn.sendall(sent.encode())
                    if box:
                        self.x.box_shown()
                self.assertEqual(self.finish_asker(asker), (status, output))
                self.assertEqual(self.x.visible_boxes(), "")

        # The notice too, once the question is answered.
        asker = self.start_asker()
        conn, _ = self.login.server.accept()
        with conn:
            conn.sendall((STARTED + QUESTION).encode())
            self.x.answer_box("alt+y")
            self.assertEqual(conn.recv(16), b"yes\n")
            conn.sendall(NOTICE.encode())
            self.x.box_shown()
        self.assertEqual(self.finish_asker(asker), (0, ""))
        self.assertEqual(self.x.visible_boxes(), "")

        # A socket that refuses is an error; no socket at all is a machine without the login set-up.
        self.login.close()
        code, output = self.finish_asker(self.start_asker())
        self.assertEqual(code, 3)
        self.assertRegex(output, r"^quorvane: cannot reach the login run at .*: Connection refused\n$")
        os.unlink(self.login.path)
        self.assertEqual(self.finish_asker(self.start_asker()),
                         (0, f"quorvane: no login set-up here ({self.login.path} does not exist); nothing to ask\n"))

    def test_the_student_sees_in_a_box_why_no_key_came(self):
        self.need_x()
        cases = [
            # what the run sends, the session's status and output
            ("refused\tanother run is in progress\n", 4,
             "quorvane: the login run refused: another run is in progress\n"),
            (STARTED + "failed\tnot now\n", 1, "quorvane: the login run installed no key: not now\n"),
        ]
        for sent, status, output in cases:
            with self.subTest(sent=sent):
                asker = self.start_asker()
                conn, _ = self.login.server.accept()
                with conn:
                    conn.sendall(sent.encode())
                self.x.answer_box("Return")  # it stays until the student has read it
                self.assertEqual(self.finish_asker(asker), (status, output))

    def test_a_failed_run_tells_the_student_the_kind_of_trouble(self):
        cases = [
            # name, the stand-in's script (None: no settings file), the status, a word of that kind's line
            ("the metadata service cut off", {"metadata": {"action": "close_mid"}}, 1, "platform"),
            ("the class lookup cut off", {"class": {"action": "close_mid"}}, 3, "platform"),
            ("no training for the class", {"trainings": trainings_reply("OpenAI key=sk-x", "Another course")}, 1,
             "no key"),
            ("no class for this VM", {"metadata": {"status": 404}}, 1, "no key"),
            ("settings not set up", None, 2, "not set up"),
        ]
        for name, script, status, kind in cases:
            with self.subTest(name):
                self.fresh_home()
                self.standin.script({**happy_script(), **(script or {})})
                settings = self.settings.read_text()
                if script is None:
                    self.settings.unlink()
                try:
                    result, received = self.converse([None])  # root: no bound on its runs
                finally:
                    self.settings.write_text(settings)
                    self.settings.chmod(0o600)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(kinds(received), ["started", "failed"])
                self.assertIn(kind, received[-1])

    def test_a_login_run_that_fails_tells_the_student(self):
        self.need_x()
        self.standin.script({"metadata": {"status": 404}})
        asker = self.start_asker()
        run = self.login.start_run(BINARY, self.workdir, self.settings, self.home, self.state)
        result = self.finish(run, during=lambda: self.x.answer_box("Return"))
        self.assertEqual(result.status, 1, result.stderr)
        code, output = self.finish_asker(asker)
        self.assertEqual(code, 1)
        self.assertTrue(output.startswith("quorvane: the login run installed no key: "), output)
        self.assertEqual(snapshot(self.home), ORIGINAL)

    def closing_connections(self, closed_at_once):
        """Stands in for a socket whose slot is busy: closes the first `closed_at_once`
        connections unanswered, then asks on the next one (if it comes) and takes the No.
        Returns a function that gives how many connections came."""
        self.login.server.settimeout(15)
        seen = []

        def serve():
            try:
                while True:
                    conn, _ = self.login.server.accept()
                    seen.append(conn)
                    with conn:
                        if len(seen) > closed_at_once:
                            conn.sendall((STARTED + QUESTION).encode())
                            conn.recv(16)
                            return
            except OSError:  # the time is up
                return

        thread = threading.Thread(target=serve)
        thread.start()
        return lambda: (thread.join(), len(seen))[1]

    def test_a_connection_closed_before_any_message_is_tried_again_then_given_up(self):
        self.need_x()
        connections = self.closing_connections(closed_at_once=2)
        asker = self.start_asker()
        self.x.answer_box("alt+n")
        self.assertEqual(self.finish_asker(asker), (0, ""))
        self.assertEqual(connections(), 3)

        connections = self.closing_connections(closed_at_once=1000)
        code, output = self.finish_asker(self.start_asker())
        self.assertEqual(code, 3)
        self.assertEqual(output, f"quorvane: no login run answered at {self.login.path} (tried for 10 s)\n")
        self.assertGreater(connections(), 2)

    def test_an_ask_that_could_not_be_answered_starts_nothing(self):
        self.need_x()
        cases = [
            # who, which display, status, output
            (STUDENT, ":97", 3, "quorvane: cannot open the display; --ask must run in the student's "
                                "desktop session\n"),
            (OTHER_USER, None, 4, f"quorvane: {REFUSED_STRANGER.format(OTHER_USER)}\n"),
        ]
        self.login.server.setblocking(False)
        for uid, display, status, output in cases:
            with self.subTest(uid=uid, display=display):
                self.assertEqual(self.finish_asker(self.start_asker(uid, display)), (status, output))
                with self.assertRaises(BlockingIOError, msg="--ask connected"):
                    self.login.server.accept()


if __name__ == "__main__":
    unittest.main()
