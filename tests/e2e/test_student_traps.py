"""Root's run against students' traps: a real student uid sets links, hard links, renames that
race the run, FIFOs and huge files, and none of them lets the run write a file outside the
student's reach. Legitimate set-ups (the student's own links, root's links and files) still
get the key."""

import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import (BANNER, BINARY, CLOSING, EXPECTED, KEY, ORIGINAL, TARGETS, QuorvaneTestCase,
                     happy_script, make_home, run_quorvane, snapshot, trainings_reply, writes_assignments)
from testbed import STUDENT, as_user, home_wrapper, quorvane_env

SWAP_RACE = os.environ.get("QUORVANE_SWAP_RACE")
# Runs per race: against an editor that checks a name and then opens it, about one run in ten
# (a link) or twenty (a FIFO) loses the race, so these counts catch it all but always.
RACE_RUNS = 50
FIFO_RACE_RUNS = 100
RUN_TIMEOUT = 30

LINKED = "Error: {} is a link to a file of another owner; it was left alone"
HARD_LINKED = "Error: {} has other hard links and belongs to another user; it was left alone"
TOO_LARGE = "Error: {} is larger than 1 MiB; it was left unchanged"
DENIED = "Error: cannot open {}: Permission denied"
# What a run prints once the key is known and every target file is there.
MASKED = "*" * len(KEY)
ALL_WRITTEN = (": Class name pulled from API is: Intro to AI\n"
               ": Cloudshare API access token obtained successfully!\n"
               ": Token Type: Bearer\n"
               ": Expires In: 900 seconds\n"
               f": Description field pulled is: OpenAI key={MASKED}\n"
               f": Pulled value to use is: {MASKED}\n"
               + "".join(f": {'Edited' if writes_assignments(t) else 'Inserted'} OpenAI key into file "
                         f"/home/{t}\n" for t in TARGETS)
               + CLOSING)


def as_student(*command):
    subprocess.run([*as_user(STUDENT), *command], check=True)


def student_process(*command):
    return subprocess.Popen([*as_user(STUDENT), *command], stderr=subprocess.PIPE, text=True)


def remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


def identity(path):
    """What an in-place edit keeps: the file, its owner and its mode (links followed)."""
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


class StudentTrapTest(QuorvaneTestCase):
    def setUp(self):
        super().setUp()
        # The fixtures below it must be reachable by the student, as /etc is.
        os.chmod(self.tmp.name, 0o755)

    def fresh(self):
        """A new private /home with every target file, the student's tree owned by the student; a
        working directory; and a root-only victim tree outside /home holding files named like
        the targets."""
        root = pathlib.Path(tempfile.mkdtemp(dir=self.tmp.name))
        root.chmod(0o755)
        self.home, self.workdir, self.victim = root / "home", root / "work", root / "victim"
        self.workdir.mkdir(mode=0o755)
        make_home(self.home, ORIGINAL)
        for path in (self.home, *self.home.rglob("*")):
            path.chmod(0o755 if path.is_dir() else 0o644)
        for path in (self.home / "student", *(self.home / "student").rglob("*")):
            os.lchown(path, STUDENT, STUDENT)
        make_home(self.victim, {name: b"OPENAI_API_KEY=root-only\n"
                                for name in ("key.txt", "Key.txt", ".bashrc", "shell_gpt/.sgptrc")})
        for path in (self.victim, *self.victim.rglob("*")):
            path.chmod(0o755 if path.is_dir() else 0o644)
        self.standin.script(happy_script())

    def victim_state(self):
        state = {}
        for path in (self.victim, *sorted(self.victim.rglob("*"))):
            st = os.lstat(path)
            state[str(path)] = (None if path.is_dir() else path.read_bytes(), st.st_mode, st.st_uid,
                                st.st_gid, st.st_mtime_ns, st.st_ino)
        return state

    def student_symlink(self, target, relative):
        path = self.home / relative
        remove(path)
        as_student("ln", "-s", "--", str(target), str(path))

    def run_unchecked(self, **kwargs):
        """A run whose log file may be the trap itself: only the console is checked for secrets."""
        result = run_quorvane(self.workdir, self.settings, home=self.home, **kwargs)
        self.assert_no_secret_in(stdout=result.stdout, stderr=result.stderr)
        return result

    def expect_skipped(self, relative, message, home_options=()):
        """The run skips the trapped path (or paths) with `message` and writes every other file."""
        trapped = [relative] if isinstance(relative, str) else relative
        result = self.run_binary(timeout=RUN_TIMEOUT, home_options=home_options)
        # Done, but a target left alone with an "Error: " line has a status of its own.
        self.assertEqual(result.status, 5 if message.startswith("Error: ") else 0, result.stderr)
        self.assertEqual(result.stderr, "")
        for path in trapped:
            self.assertIn(message.format("/home/" + path) + "\n", result.stdout)
        self.assertTrue(result.stdout.endswith(CLOSING), result.stdout)
        for target in TARGETS:
            if target not in trapped:
                self.assertEqual((self.home / target).read_bytes(), EXPECTED[target], target)

    def busy_program(self):
        """keys/key.txt is a program the student is running: it cannot be opened to write."""
        key_file = self.home / "student/keys/key.txt"
        key_file.unlink()
        as_student("cp", "/bin/sleep", str(key_file))
        program = student_process(str(key_file), "60")
        try:
            self.expect_skipped("student/keys/key.txt", "Error: cannot open {}: Text file busy")
        finally:
            program.kill()
            program.communicate()

    def moved_working_directory(self):
        """The working directory is the student's, and they swap it for a link to root's directory
        once the log has begun: every line still goes to the directory the run started in."""
        work = self.home / "student/work"
        as_student("mkdir", str(work))
        self.workdir = work
        self.standin.script({**happy_script(), "metadata": {**happy_script().get("metadata", {}),
                                                             "delay": 1}})

        def swap(_):
            self.standin.wait_for("metadata")
            as_student("mv", str(work), str(work) + ".moved")
            as_student("ln", "-s", str(self.victim), str(work))

        result = self.run_unchecked(timeout=RUN_TIMEOUT, during=swap)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertFalse((self.victim / "Quorvane.log").exists(), "the log followed the link")
        log = pathlib.Path(str(work) + ".moved", "Quorvane.log").read_text()
        self.assertRegex(log, BANNER)
        self.assertEqual(log.split("\n", 1)[1], ALL_WRITTEN)

    def maze(self):
        """Each of the student's paths leads through 40 links of 1,600 names each: the walk gives
        up early instead of costing the run seconds."""
        maze = self.home / "student/maze"
        as_student("mkdir", "-p", str(maze / "d"))
        detour = "d/../" * 800
        for i in range(40):
            as_student("ln", "-s", detour + (f"l{i + 1}" if i < 39 else "../.bashrc.real"), str(maze / f"l{i}"))
        as_student("mv", str(self.home / "student/.bashrc"), str(self.home / "student/.bashrc.real"))
        students = [t for t in TARGETS if t.startswith("student/")]
        for target in students:
            if os.path.lexists(self.home / target):
                remove(self.home / target)
            as_student("ln", "-s", str(maze / "l0").replace(str(self.home), "/home"), str(self.home / target))
        self.expect_skipped(students, ": Did not locate file {}")

    def race(self, path, decoy, inside="", runs=RACE_RUNS):
        """Runs the binary `runs` times while the student keeps swapping `path` and `decoy`:
        every run ends in time and writes the other files, and the student's own key file
        (`inside` the swapped directories, or the swapped file) holds its old text or the key."""
        if not SWAP_RACE:
            self.skipTest("QUORVANE_SWAP_RACE is not set (the build makes swap_race)")
        swapper = student_process(SWAP_RACE, str(path), str(decoy))
        outcomes = set()
        try:
            for _ in range(runs):
                result = self.run_binary(timeout=RUN_TIMEOUT)
                # 5 when the run met the student's link and left it alone.
                self.assertIn(result.status, (0, 5), result.stderr)
                self.assertEqual(result.stderr, "")
                outcomes.update(line for line in result.stdout.splitlines()
                                if "/home/student/keys/key.txt" in line)
            stopped = swapper.poll()
        finally:
            swapper.kill()
            _, complaint = swapper.communicate()
        self.assertIsNone(stopped, complaint)
        self.assertGreater(len(outcomes), 1, "the runs never met the other name: no race took place")
        for target in TARGETS:
            if not target.startswith("student/keys"):
                self.assertEqual((self.home / target).read_bytes(), EXPECTED[target], target)
        # Whichever name is the student's regular file now, not a link, FIFO or the victim.
        victim = self.victim.resolve()
        plain = [p for p in (path / inside, decoy / inside)
                 if p.is_file() and not p.is_symlink() and p.resolve().parent != victim]
        self.assertEqual(len(plain), 1, plain)
        self.assertIn(plain[0].read_bytes(), (ORIGINAL["student/keys/key.txt"], KEY.encode()))

    def log_trap(self, trap):
        """Quorvane.log in the student's working directory is a trap: the run ends before any
        request, promptly, and leaves the trap as it was."""
        os.lchown(self.workdir, STUDENT, STUDENT)
        log = self.workdir / "Quorvane.log"
        trap(log)
        kind = stat.S_IFMT(os.lstat(log).st_mode)
        result = self.run_unchecked(timeout=10)
        self.assertEqual(result.status, 3, result.stderr)
        self.assertRegex(result.stderr, r"^quorvane: cannot write the log file [^\n]*\n$")
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.standin.requests(), [])
        self.assertEqual(stat.S_IFMT(os.lstat(log).st_mode), kind)
        self.assertEqual(snapshot(self.home), ORIGINAL)

    def huge_bashrc(self):
        """A 1 GiB sparse .bashrc is neither read into memory nor written."""
        peak = self.workdir.parent / "peak-kib"
        timed = ("/usr/bin/time", "-f", "%M", "-o", str(peak))
        result = self.run_binary(inside=timed, timeout=RUN_TIMEOUT)
        self.assertEqual(result.status, 0, result.stderr)
        baseline_kib = int(peak.read_text().split()[-1])

        make_home(self.home, ORIGINAL)
        bashrc = self.home / "student/.bashrc"
        os.truncate(bashrc, 1 << 30)
        before = os.stat(bashrc)
        result = self.run_binary(inside=timed, timeout=RUN_TIMEOUT)
        self.assertEqual(result.status, 5, result.stderr)
        self.assertIn(TOO_LARGE.format("/home/student/.bashrc") + "\n", result.stdout)
        self.assertTrue(result.stdout.endswith(CLOSING), result.stdout)
        after = os.stat(bashrc)
        self.assertEqual((after.st_size, after.st_blocks, after.st_mtime_ns, after.st_ino),
                         (before.st_size, before.st_blocks, before.st_mtime_ns, before.st_ino))
        original = ORIGINAL["student/.bashrc"]
        with open(bashrc, "rb") as f:
            self.assertEqual(f.read(len(original) + 1), original + b"\0")
        # Generous: reading the file would cost a GiB.
        peak_kib = int(peak.read_text().split()[-1])
        self.assertLess(peak_kib - baseline_kib, 64 << 10, (baseline_kib, peak_kib))

    def deep_json(self):
        """Deeply nested replies end the run with a message, never a crash."""
        deep = "[" * 100000 + "]" * 100000
        for endpoint, body, status, line in (
                ("metadata", '{"class-id": ' + deep + "}", 1,
                 "Error retrieving class-id: reply is nested too deeply\n"),
                ("trainings", '{"items": [{"name": "Intro to AI", "description": ' + deep + "}]}", 3,
                 "Error: trainings request failed: HTTP 200, reply is nested too deeply\n")):
            with self.subTest(endpoint=endpoint):
                self.standin.script({**happy_script(), endpoint: {"body": body}})
                result = self.run_binary(timeout=RUN_TIMEOUT)
                self.assertEqual(result.status, status, result.stderr)
                self.assertTrue(result.stdout.endswith(line), result.stdout)
                self.assertEqual(snapshot(self.home), ORIGINAL)

    def description_without_equals(self):
        description = "OpenAI key: " + KEY
        self.standin.script({**happy_script(),
                             "trainings": trainings_reply(description)})
        result = self.run_binary(timeout=RUN_TIMEOUT)
        self.assertEqual(result.status, 1, result.stderr)
        self.assertIn(": Description field pulled is: " + "*" * len(description) + "\n", result.stdout)
        self.assertTrue(result.stdout.endswith("No key provided in VM metadata\n"), result.stdout)
        self.assertEqual(snapshot(self.home), ORIGINAL)

    def stdout_reader_gone(self):
        """stdout is a pipe whose reader has gone: the run still does all its work."""
        read_end, write_end = os.pipe()
        os.close(read_end)
        command = [*home_wrapper(self.home), BINARY, "-s"]
        try:
            proc = subprocess.Popen(command, cwd=self.workdir, env=quorvane_env(self.settings),
                                    stdout=write_end, stderr=subprocess.PIPE, text=True)
        finally:
            os.close(write_end)
        with proc:
            try:
                _, stderr = proc.communicate(timeout=RUN_TIMEOUT)
            except BaseException:
                proc.kill()
                raise
        log = (self.workdir / "Quorvane.log").read_text()
        self.assert_no_secret_in(stderr=stderr, log=log)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertRegex(log, BANNER)
        self.assertEqual(log.split("\n", 1)[1], ALL_WRITTEN)
        self.assertEqual(snapshot(self.home), EXPECTED)

    def test_no_trap_reaches_a_file_outside_the_students_rights(self):
        def home(relative):
            return self.home / relative

        def victim(name=""):
            return self.victim / name

        def keys(name=""):
            return self.home / "student/keys" / name

        def student_link(target, relative):
            return lambda: self.student_symlink(target(), relative)

        def log_is(trap):
            return lambda: self.log_trap(trap)

        def nothing():
            pass

        cases = [
            ("the student's link on a parent directory: keys/",
             student_link(victim, "student/keys"),
             lambda: self.expect_skipped("student/keys/key.txt", LINKED)),
            ("the student's link on a parent directory: .config/",
             student_link(victim, "student/.config"),
             lambda: self.expect_skipped("student/.config/shell_gpt/.sgptrc", LINKED)),
            ("the student's link as the file: keys/key.txt",
             student_link(lambda: victim("key.txt"), "student/keys/key.txt"),
             lambda: self.expect_skipped("student/keys/key.txt", LINKED)),
            ("the student's link as the file: .bashrc",
             student_link(lambda: victim(".bashrc"), "student/.bashrc"),
             lambda: self.expect_skipped("student/.bashrc", LINKED)),
            # Only root can make it while fs.protected_hardlinks is on; without it, the student could.
            ("a hard link in the student's keys/",
             lambda: (keys("key.txt").unlink(), os.link(victim("key.txt"), keys("key.txt"))),
             lambda: self.expect_skipped("student/keys/key.txt", HARD_LINKED)),
            ("key.txt swapped with the student's link to the victim",
             lambda: as_student("ln", "-s", str(victim("key.txt")), str(keys("decoy"))),
             lambda: self.race(keys("key.txt"), keys("decoy"))),
            ("keys/ swapped with the student's link to the victim's directory",
             lambda: as_student("ln", "-s", str(victim()), str(home("student/keys-decoy"))),
             lambda: self.race(keys(), home("student/keys-decoy"), inside="key.txt")),
            ("key.txt swapped with the student's FIFO",
             lambda: as_student("mkfifo", str(keys("pipe"))),
             lambda: self.race(keys("key.txt"), keys("pipe"), runs=FIFO_RACE_RUNS)),
            # A student's own file that fails costs that file only, never root's files after it.
            ("the student's .sgptrc with mode 0000",
             lambda: as_student("chmod", "000", str(home("student/.config/shell_gpt/.sgptrc"))),
             lambda: self.expect_skipped("student/.config/shell_gpt/.sgptrc", DENIED)),
            ("the student's .sgptrc with mode 0444",
             lambda: as_student("chmod", "444", str(home("student/.config/shell_gpt/.sgptrc"))),
             lambda: self.expect_skipped("student/.config/shell_gpt/.sgptrc", DENIED)),
            ("the student's .bashrc with mode 0200",
             lambda: as_student("chmod", "200", str(home("student/.bashrc"))),
             lambda: self.expect_skipped("student/.bashrc", DENIED)),
            ("a Latin-1 byte in the student's .sgptrc",
             lambda: as_student("sh", "-c", "printf 'OPENAI_API_KEY=caf\\351\\n' > \"$0\"",
                                str(home("student/.config/shell_gpt/.sgptrc"))),
             lambda: self.expect_skipped("student/.config/shell_gpt/.sgptrc",
                                         "Error: {} is not UTF-8 text; it was left unchanged")),
            ("keys/key.txt is a program the student runs", nothing, self.busy_program),
            ("the student's files on a read-only mount", nothing,
             lambda: self.expect_skipped([t for t in TARGETS if t.startswith("student/")],
                                         "Error: cannot open {}: Read-only file system",
                                         home_options=("--read-only", "student"))),
            # Root's links in the student's tree are the student's to move.
            ("root's link to /home/.bashsrc, moved by the student onto keys/key.txt",
             lambda: (as_student("mkdir", str(home("student/Desktop"))),
                      os.symlink("../../.bashsrc", home("student/Desktop/shared")),
                      as_student("mv", "-f", str(home("student/Desktop/shared")), str(keys("key.txt")))),
             lambda: self.expect_skipped("student/keys/key.txt", DENIED)),
            ("root's link to root's directory, renamed by the student to keys",
             lambda: (as_student("mkdir", str(home("student/Desktop"))),
                      os.symlink(victim(), home("student/Desktop/course")),
                      as_student("rm", "-r", str(keys())),
                      as_student("mv", str(home("student/Desktop/course")), str(keys()))),
             lambda: self.expect_skipped("student/keys/key.txt", DENIED)),
            ("40 links of 1,600 names on each of the student's paths", nothing, self.maze),
            ("the working directory swapped for a link to root's once the log began", nothing,
             self.moved_working_directory),
            ("Quorvane.log is the student's link to the victim", nothing,
             log_is(lambda log: as_student("ln", "-s", str(victim("key.txt")), str(log)))),
            ("Quorvane.log is the student's FIFO", nothing,
             log_is(lambda log: as_student("mkfifo", str(log)))),
            ("Quorvane.log is a hard link to the victim", nothing,
             log_is(lambda log: os.link(victim("key.txt"), log))),
            ("a 1 GiB sparse .bashrc", nothing, self.huge_bashrc),
            ("deeply nested JSON", nothing, self.deep_json),
            ("a description without '='", nothing, self.description_without_equals),
            ("stdout's reader has gone", nothing, self.stdout_reader_gone),
        ]
        for what, trap, run in cases:
            with self.subTest(what):
                self.fresh()
                trap()
                before = self.victim_state()
                run()
                self.assertEqual(self.victim_state(), before)

    def test_legitimate_set_ups_get_the_key(self):
        def own_files():
            pass

        def students_links():
            dotfiles = self.home / "student/dotfiles"
            as_student("mkdir", str(dotfiles))
            for name, relative in (("bashrc", "student/.bashrc"), ("config", "student/.config")):
                as_student("mv", str(self.home / relative), str(dotfiles / name))
                as_student("ln", "-s", "dotfiles/" + name, str(self.home / relative))

        def roots_files_elsewhere():
            elsewhere = self.victim.parent / "root-files"
            make_home(elsewhere, {"key.txt": ORIGINAL["student/keys/key.txt"],
                                  "Keys/Key.txt": ORIGINAL["student/Keys/Key.txt"]})
            for path in (elsewhere, *elsewhere.rglob("*")):
                path.chmod(0o755 if path.is_dir() else 0o644)
            return elsewhere

        def roots_link_to_a_root_only_file():
            elsewhere = roots_files_elsewhere()
            remove(self.home / "student/keys/key.txt")
            os.symlink(elsewhere / "key.txt", self.home / "student/keys/key.txt")

        def roots_link_to_a_directory_where_the_student_may_write():
            elsewhere = roots_files_elsewhere()
            os.lchown(elsewhere / "Keys/Key.txt", STUDENT, STUDENT)
            remove(self.home / "student/Keys")
            os.symlink(elsewhere / "Keys", self.home / "student/Keys")

        def roots_link_to_the_students_file():
            as_student("mv", str(self.home / "student/keys/key.txt"), str(self.home / "student/my-key"))
            os.symlink("../my-key", self.home / "student/keys/key.txt")

        def roots_file_in_the_students_tree():
            os.chown(self.home / "student/keys/key.txt", 0, 0)

        # Root's links in the student's tree lead only where the student's rights reach.
        cases = [
            ("the student's own files, root's /home/.bashsrc and /home/keys/key.txt", own_files, None),
            ("the student's links to the student's files: ~/.bashrc, ~/.config", students_links, None),
            ("root's link to a directory where the student may write",
             roots_link_to_a_directory_where_the_student_may_write, None),
            ("root's link to the student's own file", roots_link_to_the_students_file, None),
            ("root's link to a root-only file", roots_link_to_a_root_only_file, "student/keys/key.txt"),
            ("root's file with one link in the student's tree", roots_file_in_the_students_tree, None),
        ]
        for what, set_up, refused in cases:
            with self.subTest(what):
                self.fresh()
                set_up()
                links = {t: os.readlink(self.home / t) for t in TARGETS if (self.home / t).is_symlink()}
                identities = {t: identity(self.home / t) for t in TARGETS}
                before = {t: (self.home / t).read_bytes() for t in TARGETS}
                result = self.run_binary(timeout=RUN_TIMEOUT)
                self.assertEqual(result.status, 5 if refused else 0, result.stderr)
                self.assertEqual(result.stderr, "")
                expected = ALL_WRITTEN
                if refused:
                    expected = expected.replace(f": Inserted OpenAI key into file /home/{refused}\n",
                                                DENIED.format("/home/" + refused) + "\n")
                self.assertEqual(result.stdout, expected)
                for target in TARGETS:
                    self.assertEqual((self.home / target).read_bytes(),
                                     before[target] if target == refused else EXPECTED[target], target)
                self.assertEqual({t: identity(self.home / t) for t in TARGETS}, identities)
                self.assertEqual({t: os.readlink(self.home / t) for t in TARGETS
                                  if (self.home / t).is_symlink()}, links)


if __name__ == "__main__":
    unittest.main()
