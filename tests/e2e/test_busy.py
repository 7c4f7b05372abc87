"""A busy platform: refusals waited out inside the run, within its deadline; a stop request
during a wait."""

import signal
import time

from harness import CLOSING_LINE, ORIGINAL, QuorvaneTestCase, happy_script, settings_text, snapshot

WAITING = "trying it again in "


class BusyTest(QuorvaneTestCase):
    def run_busy(self, script, retry_seconds, **kwargs):
        self.fresh_home(ORIGINAL)
        self.standin.script({**happy_script(), **script})
        self.settings.write_text(settings_text(self.standin, retry_seconds=retry_seconds))
        return self.run_binary(**kwargs)

    def test_busy_replies_are_waited_out_within_the_deadline(self):
        # (what, script, retry_seconds, status, the line of the first wait, the last line)
        cases = [
            # A retry must fit in the deadline with its attempt's own 60 s.
            ("429 with Retry-After 1, then 200", {"class": {"status": 429, "retry_after": "1", "times": 1}},
             90, 0, "The class request was refused with HTTP 429; trying it again in ",
             CLOSING_LINE),
            ("503 without Retry-After, then 200", {"trainings": {"status": 503, "times": 1}},
             120, 0, "The trainings request was refused with HTTP 503; trying it again in ",
             CLOSING_LINE),
            # Each wait and the next attempt's own 3 s must end within the 8 s.
            ("429 past the deadline", {"metadata": {"status": 429, "retry_after": "1"}},
             8, 1, "The metadata request was refused with HTTP 429; trying it again in ",
             "Error retrieving class-id: HTTP 429"),
            ("no retries at all", {"class": {"status": 503}}, 0, 1, None,
             "Error: class lookup failed: HTTP 503"),
        ]
        for what, script, retry_seconds, status, wait_line, last_line in cases:
            with self.subTest(what):
                started = time.monotonic()
                result = self.run_busy(script, retry_seconds)
                self.assertLess(time.monotonic() - started, max(retry_seconds, 10) + 5)
                self.assertEqual(result.status, status, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[-1], last_line)
                waits = [line for line in lines if WAITING in line]
                if wait_line:
                    self.assertTrue(waits and waits[0].startswith(wait_line), result.stdout)
                else:
                    self.assertEqual(waits, [])
                if status == 0:
                    self.assertEqual(len(waits), 1, result.stdout)
                else:
                    self.assertEqual(snapshot(self.home), ORIGINAL)

    def test_a_restart_waits_the_rest_of_a_retry_after_past_the_first_runs_deadline(self):
        state = self.workdir / "state"
        state.mkdir(mode=0o700)
        env = {"STATE_DIRECTORY": str(state)}
        # 12 s and the attempt's own 3 s do not fit in 8: the run ends at once and keeps the time.
        started = time.monotonic()
        first = self.run_busy({"metadata": {"status": 429, "retry_after": "12"}}, 8, env=env)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(first.status, 1, first.stderr)
        self.assertEqual(first.stdout.splitlines()[-1], "Error retrieving class-id: HTTP 429")
        # The restart asks nothing before the 12 s are over, then goes on.
        second = self.run_busy({}, 60, env=env)
        self.assertEqual(second.status, 0, second.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 12)
        self.assertRegex(second.stdout, r"(?m)^Waiting \d+\.\d s before the first request: the rest of "
                                        r"the 12 s the platform asked an earlier run to wait\n")
        self.assertEqual(second.stdout.splitlines()[-1], CLOSING_LINE)
        first_request = min(r["time"] for r in self.standin.requests())
        self.assertGreaterEqual(first_request - (time.time() - (time.monotonic() - started)), 11.9)

    def test_a_stop_request_ends_a_wait_at_once(self):
        log = self.workdir / "Quorvane.log"

        def stop_while_waiting(process):
            deadline = time.monotonic() + 20
            while WAITING not in (log.read_text() if log.exists() else ""):
                self.assertLess(time.monotonic(), deadline, "the run never started to wait")
                time.sleep(0.05)
            process.send_signal(signal.SIGTERM)

        started = time.monotonic()
        result = self.run_busy({"token": {"status": 429, "retry_after": "60"}}, 900,
                               during=stop_while_waiting)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(result.status, -signal.SIGTERM)
        self.assertEqual(result.stdout.splitlines()[-1],
                         "Stopped by SIGTERM while waiting to try the token request again; "
                         "nothing was installed.")
        self.assertEqual(snapshot(self.home), ORIGINAL)
