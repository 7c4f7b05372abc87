"""The whole job on the real fixed paths, in a private mount namespace."""

import subprocess
import unittest

from harness import (BASHRC, BASHSRC, CLOSING, CLOSING_LINE, EXPECTED, KEY, KEY_TXT_CAPITALS, ORIGINAL,
                     SGPTRC, TARGETS, QuorvaneTestCase, happy_script, make_home, snapshot, writes_assignments)
from testbed import STUDENT, give_to


def located_lines(present):
    """The editor's line for each target path, given which exist."""
    lines = ""
    for relative in TARGETS:
        path = "/home/" + relative
        if relative not in present:
            lines += f": Did not locate file {path}\n"
        elif writes_assignments(relative):
            lines += f": Edited OpenAI key into file {path}\n"
        else:
            lines += f": Inserted OpenAI key into file {path}\n"
    return lines


class InstallTest(QuorvaneTestCase):
    def test_a_silent_run_installs_the_key_in_every_target_file(self):
        make_home(self.home, ORIGINAL)
        result = self.run_binary()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.endswith(": Pulled value to use is: " + "*" * len(KEY) + "\n"
                                               + located_lines(TARGETS) + CLOSING), result.stdout)
        self.assertEqual(snapshot(self.home), EXPECTED)

        # A student's shell that reads the rewritten start-up files sees exactly the key.
        for relative in (BASHSRC, BASHRC):
            shell = subprocess.run(["bash", "--norc", "-c", 'source "$0" && printf %s "$OPENAI_API_KEY"',
                                    str(self.home / relative)], capture_output=True, text=True)
            self.assertEqual(shell.stdout, KEY)

    def test_which_files_exist_decides_what_is_written(self):
        for present in ([], [KEY_TXT_CAPITALS], [BASHRC]):
            with self.subTest(present=present):
                for path in self.home.iterdir():
                    subprocess.run(["rm", "-rf", str(path)], check=True)
                make_home(self.home, {p: ORIGINAL[p] for p in present})
                result = self.run_binary()
                self.assertEqual(result.status, 0, result.stderr)
                self.assertTrue(result.stdout.endswith(located_lines(present) + CLOSING), result.stdout)
                self.assertEqual(snapshot(self.home), {p: EXPECTED[p] for p in present})

    def test_a_key_a_shell_could_run_is_refused_and_nothing_changes(self):
        make_home(self.home, ORIGINAL)
        for key in ("$(touch /tmp/owned)", "sk-1;reboot", "`id`", "sk 1"):
            with self.subTest(key=key):
                self.standin.script(happy_script(key=key))
                result = self.run_binary()
                self.assertEqual(result.status, 1, result.stderr)
                self.assertTrue(result.stdout.endswith(
                    "Error: The key holds characters that are not allowed; nothing was installed.\n"))
                self.assertFalse(key in result.stdout, "the refused key was shown")
                self.assertEqual(snapshot(self.home), ORIGINAL)

    def test_a_file_that_is_not_utf8_stops_the_run_there(self):
        contents = {**ORIGINAL, BASHSRC: b"export OPENAI_API_KEY=old\n\xe9t\xe9\n"}
        make_home(self.home, contents)
        result = self.run_binary()
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stderr, "quorvane: /home/.bashsrc is not UTF-8 text; it was left unchanged\n")
        self.assertEqual(snapshot(self.home), {**contents, SGPTRC: EXPECTED[SGPTRC]})
        self.assertNotIn(CLOSING_LINE, result.stdout)

    def test_with_dialogs_on_the_student_decides(self):
        self.need_x()
        make_home(self.home, ORIGINAL)
        give_to(STUDENT, self.home)  # a run as the student writes only what is the student's
        result = self.run_as_student(args=(), env={"DISPLAY": self.x.display},
                                     during=lambda proc: self.x.answer_box("alt+n"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith("Exited without installing the key\n"))
        self.assertEqual(snapshot(self.home), ORIGINAL)

        def yes_then_ok(proc):
            self.x.answer_box("alt+y")
            self.x.answer_box("alt+o")  # the notice that the key was installed

        result = self.run_as_student(args=(), env={"DISPLAY": self.x.display}, during=yes_then_ok)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(CLOSING))
        self.assertEqual(snapshot(self.home), EXPECTED)


if __name__ == "__main__":
    unittest.main()
