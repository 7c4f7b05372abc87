"""The install question on a real X server, the silent switch, GTK loaded only when needed, and
never by root."""

import pathlib
import shutil
import subprocess
import unittest

from harness import BINARY, CLOSING_LINE, QuorvaneTestCase, happy_script

NO_LINE = "Exited without installing the key\n"
NO_DISPLAY = "quorvane: cannot open the display; run with -s for a silent install\n"
ROOT_REFUSES = ("quorvane: a run as root opens no dialogs; run with -s for a silent install, "
                "or use the login set-up (quorvane.socket)\n")
# Dialogs on, for runs that must end before they would open the display.
UNOPENED_DISPLAY = ":99"


def mapped_libraries(pid):
    return pathlib.Path(f"/proc/{pid}/maps").read_text()


class DialogTest(QuorvaneTestCase):
    def test_the_student_answers_the_question(self):
        self.need_x()
        closing = CLOSING_LINE + "\n"
        for keys, last_line in (("alt+y", closing), ("Return", closing), ("alt+n", NO_LINE),
                                ("Escape", NO_LINE)):
            with self.subTest(keys=keys):
                result = self.run_as_student(args=(), env={"DISPLAY": self.x.display},
                                             during=lambda proc: self.x.answer_box(keys))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertTrue(result.stdout.splitlines()[-1].startswith(last_line.rstrip()), result.stdout)
                self.assertEqual(result.stdout, result.log_lines)

    def test_the_silent_switch_is_exact_and_may_stand_anywhere(self):
        cases = [
            (("-s",), None, 0), (("x", "/s", "y"), None, 0), ((), "-s", 0), ((), "/s", 0),
            (("-S",), None, 3), (("--s",), None, 3), (("/S",), None, 3), (("-sx",), None, 3),
        ]
        for args, argv0, status in cases:
            with self.subTest(args=args, argv0=argv0):
                self.standin.script(happy_script())
                result = self.run_binary(args=args, argv0=argv0,
                                      env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
                self.assertEqual(result.status, status, result.stderr)
                if status == 3:
                    # Dialogs on, as root: nothing was asked of the platform.
                    self.assertEqual(result.stderr, ROOT_REFUSES)
                    self.assertEqual(result.log_lines, "Error: " + ROOT_REFUSES.removeprefix("quorvane: "))
                    self.assertEqual(self.standin.requests(), [])

    def test_dialogs_never_open_in_a_root_process_and_need_a_display(self):
        self.need_x()
        for run, env, stderr in ((self.run_binary, {"DISPLAY": self.x.display}, ROOT_REFUSES),
                                 (self.run_as_student, {"DISPLAY": None}, NO_DISPLAY)):
            with self.subTest(stderr=stderr):
                result = run(args=(), env=env)
                self.assertEqual((result.status, result.stderr), (3, stderr))
                self.assertEqual(self.standin.requests(), [])
        # Nor does the session side of the login set-up, run as root (it writes no log).
        (self.workdir / "Quorvane.log").unlink()
        result = self.run_binary(args=("--ask",), env={"DISPLAY": self.x.display,
                                                       "QUORVANE_SOCKET": "/nonexistent/socket"})
        self.assertEqual((result.status, result.stderr),
                         (3, "quorvane: --ask runs as the student in their desktop session, never as root\n"))

    def test_gtk_is_mapped_only_with_dialogs_on(self):
        self.assertNotRegex(subprocess.run(["ldd", BINARY], capture_output=True, text=True).stdout,
                            r"lib(gtk|gdk|glib)")

        seen = {}

        def look(proc):
            self.standin.wait_for("metadata")  # the binary now waits on its reply
            seen["silent"] = mapped_libraries(proc.pid)

        self.standin.script({"metadata": {"delay": 2}})
        self.run_binary(during=look)
        self.assertIn("libcurl", seen["silent"])
        self.assertNotIn("libgtk", seen["silent"])

        self.need_x()
        self.standin.script(happy_script())

        def look_then_answer(proc):
            self.x.box_shown()
            seen["dialogs"] = mapped_libraries(proc.pid)
            self.x.answer_box("alt+n")

        self.run_as_student(args=(), env={"DISPLAY": self.x.display}, during=look_then_answer)
        self.assertIn("libgtk-3", seen["dialogs"])

    def test_a_missing_or_broken_dialog_module_ends_the_run_naming_it(self):
        bindir = self.workdir / "bin"
        bindir.mkdir()
        binary = bindir / "quorvane"
        shutil.copy(BINARY, binary)
        result = self.run_as_student(args=(), binary=str(binary), env={"DISPLAY": UNOPENED_DISPLAY})
        self.assertEqual(result.status, 3)
        self.assertEqual(result.stderr, f"quorvane: cannot find the dialog module {self.workdir}/lib/quorvane/"
                                        "quorvane-dialogs.so; run with -s for a silent install\n")

        (bindir / "quorvane-dialogs.so").write_text("not a shared object")
        result = self.run_as_student(args=(), binary=str(binary), env={"DISPLAY": UNOPENED_DISPLAY})
        self.assertEqual(result.status, 3)
        self.assertRegex(result.stderr, r"^quorvane: cannot load the dialog module .*/bin/quorvane-dialogs.so: "
                                        r".*; run with -s for a silent install\n$")
        self.assertEqual(self.standin.requests(), [])


if __name__ == "__main__":
    unittest.main()
