"""The Debian packages: built once by scripts/package (dpkg-buildpackage on a copy of the tree), checked by
lintian and systemd-analyze, installed into and purged from a throw-away root, and the installed
binary run against the stand-in platform."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from testbed import source_seconds
from tests.e2e.harness import CLOSING, KEY_TXT, PACKAGE_VERSION, VERSION, QuorvaneTestCase, settings_text

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = "/etc/quorvane/quorvane.toml"
TEMPLATE = "/usr/share/quorvane/quorvane.toml.example"


def build_packages(out):
    """Builds the packages as an administrator would (scripts/package); they land in `out`."""
    log = out / "build.log"
    with log.open("w") as output:
        # DEB_BUILD_OPTIONS as a clean environment has it: debug symbols and all.
        built = subprocess.run(["bash", str(SOURCE / "scripts/package"), str(out)], stdout=output,
                               stderr=subprocess.STDOUT, env={**os.environ, "DEB_BUILD_OPTIONS": ""})
    if built.returncode != 0:
        raise AssertionError("scripts/package failed:\n" + "\n".join(log.read_text().splitlines()[-40:]))


def control(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True).stdout.strip()


def unit_setting(unit_file, key):
    """The one value of `key` in a unit file."""
    values = [line.split("=", 1)[1] for line in unit_file.read_text().splitlines() if line.startswith(key + "=")]
    assert len(values) == 1, f"{key} appears {len(values)} times"
    return values[0]


def requests_bound(budget=None):
    """The longest a run's requests may take by its own bounds, in seconds: retries end within the
    retry deadline (`budget`, retry_seconds; by default the shipped one), and the first attempts of
    the requests after the last retry each take their own limit at most."""
    if budget is None:
        budget, = source_seconds("platform/retry_policy.h", "default_budget")
    metadata, = source_seconds("platform/cloudshare_client.h", "metadata_limit")
    _, request = source_seconds("platform/cloudshare_client.h", "default_api_limits")
    return budget + metadata + 3 * request


def login_run_bound(budget=None):
    """The longest a login run may take by its own bounds, in seconds: the requests, the question
    and the margin for its answer, and the wait on the notice."""
    question, = source_seconds("prompts/prompt_protocol.h", "question_time")
    margin, = source_seconds("prompts/tk_popup_manager.h", "answer_margin")
    notice, = source_seconds("prompts/tk_popup_manager.h", "notice_wait")
    return requests_bound(budget) + question + margin + notice


# Each unit whose run waits, and the bound of that run for a retry deadline.
RUN_BOUNDS = {"quorvane-boot.service": requests_bound, "quorvane.service": requests_bound,
              "quorvane@.service": login_run_bound}


def time_limit(bound):
    """A unit's TimeoutStartSec= for a run of `bound` seconds: a minute for the run's start and its
    writing, then whole minutes, so that systemd never stops a run that is within its bounds and
    never waits much past them."""
    return f"{-(-(bound + 60) // 60)}min"


def guide_sizing():
    """The admin's guide's sizing for a fleet: the largest retry_seconds it gives, and the
    TimeoutStartSec= of each unit it shows a drop-in for."""
    text = (SOURCE / "docs/admin-guide.md").read_text()
    section = re.split(r"\n#{2,} ", text.split("\n### Sizing for a fleet\n", 1)[1], maxsplit=1)[0]
    budget = max(int(n) for n in re.findall(r"retry_seconds = (\d+)", section))
    limits = dict(re.findall(r"```sh\nsystemctl edit (\S+)[^\n]*\n```\s*```ini\n[^`]*?^TimeoutStartSec=(\S+)$",
                             section, re.M))
    return budget, limits


class PackageTest(QuorvaneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.packages = tempfile.TemporaryDirectory(prefix="quorvane-packages-")
        work = pathlib.Path(cls.packages.name)
        work.chmod(0o755)  # the unpacked binary also runs as a student
        try:
            # Built once for the tests that need them (QUORVANE_PACKAGES), else here.
            out = pathlib.Path(os.environ.get("QUORVANE_PACKAGES") or work)
            if not os.environ.get("QUORVANE_PACKAGES"):
                build_packages(out)
            cls.out = out
            cls.tool = out / f"quorvane_{PACKAGE_VERSION}_amd64.deb"
            cls.dialogs = out / f"quorvane-dialogs_{PACKAGE_VERSION}_amd64.deb"
            cls.changes = out / f"quorvane_{PACKAGE_VERSION}_amd64.changes"
            # Both packages unpacked, as dpkg would lay them out.
            cls.root = work / "root"
            for deb in (cls.tool, cls.dialogs):
                subprocess.run(["dpkg-deb", "-x", str(deb), str(cls.root)], check=True)
            super().setUpClass()
        except BaseException:
            cls.packages.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.packages.cleanup()
        super().tearDownClass()

    def test_lintian_finds_no_errors_and_no_unexplained_warnings(self):
        lintian = subprocess.run(["lintian", "--tag-display-limit", "0", str(self.changes)],
                                 capture_output=True, text=True)
        complaints = [line for line in lintian.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(complaints, [], lintian.stdout)
        # Every override says why.
        overrides = (self.root / "usr/share/lintian/overrides/quorvane").read_text().splitlines()
        for before, line in zip([""] + overrides, overrides):
            if line and not line.startswith("#"):
                self.assertTrue(before.startswith("#"), f"override without a reason: {line}")

    def test_gtk_is_only_recommended_and_the_dialogs_match_the_tool_exactly(self):
        self.assertEqual(control(self.tool, "Version"), PACKAGE_VERSION)
        # The program's version, then the package's revision of it: the banner says the former.
        self.assertEqual(PACKAGE_VERSION.split("+")[0], VERSION)
        depends = control(self.tool, "Depends")
        self.assertRegex(depends, r"libcurl4")
        self.assertNotRegex(depends, r"gtk|glib")
        self.assertEqual(control(self.tool, "Recommends"), "quorvane-dialogs")
        dialogs = [d.strip() for d in control(self.dialogs, "Depends").split(",")]
        self.assertIn(f"quorvane (= {PACKAGE_VERSION})", dialogs)
        self.assertTrue(any(d.startswith("libgtk-3-0") for d in dialogs), dialogs)

    def test_no_conffile_so_no_upgrade_asks(self):
        # The settings are written by the first installation (below), the autostart entry is a link.
        for deb in (self.tool, self.dialogs):
            with self.subTest(deb.name):
                members = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True).stdout
                self.assertNotIn(b"./conffiles", members)
        self.assertFalse((self.root / SETTINGS.lstrip("/")).exists())
        self.assertEqual((self.root / TEMPLATE.lstrip("/")).read_text(),
                         (SOURCE / "config/quorvane.toml.example").read_text())

    def test_bash_completes_every_switch_of_the_usage(self):
        usage = subprocess.run([str(self.root / "usr/bin/quorvane"), "--help"], capture_output=True,
                               text=True).stdout
        switches = set(re.findall(r"(?<![\w/-])(-s|--[a-z]+)\b", usage.split("\n\n", 1)[0]))
        script = self.root / "usr/share/bash-completion/completions/quorvane"
        completed = subprocess.run(["bash", "-c", f'source {shlex.quote(str(script))} && COMP_WORDS=(quorvane "")'
                                    ' && COMP_CWORD=1 && _quorvane && printf "%s\\n" "${COMPREPLY[@]}"'],
                                   capture_output=True, text=True)
        self.assertEqual(set(completed.stdout.split()), switches, completed.stderr)

    def test_debug_symbols_are_split_into_dbgsym_packages(self):
        for deb, shipped in ((self.tool, "usr/bin/quorvane"), (self.dialogs, "usr/lib/quorvane/quorvane-dialogs.so")):
            with self.subTest(shipped):
                described = subprocess.run(["file", "-b", str(self.root / shipped)], capture_output=True,
                                           text=True).stdout
                self.assertIn(", stripped", described)
                build_id = re.search(r"BuildID\[sha1\]=([0-9a-f]+)", described)[1]
                dbgsym = deb.with_name(deb.name.replace("_", "-dbgsym_", 1))
                listing = subprocess.run(["dpkg-deb", "-c", str(dbgsym)], capture_output=True, text=True).stdout
                self.assertIn(f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", listing)

    def unit_root(self):
        """A root holding systemd's own units, /bin/sh (the socket's ExecStartPost=) and the tool's
        package, for systemd-analyze."""
        root = pathlib.Path(self.tmp.name) / "units"
        shutil.copytree("/lib/systemd/system", root / "lib/systemd/system", symlinks=True)
        (root / "bin").mkdir()
        shutil.copy("/bin/sh", root / "bin/sh")
        subprocess.run(["dpkg-deb", "-x", str(self.tool), str(root)], check=True)
        return root

    def test_the_unit_and_timer_verify_and_the_unit_is_hardened(self):
        root = self.unit_root()
        # Documentation= names a manual page: look for it in the package.
        env = {**os.environ, "MANPATH": str(root / "usr/share/man")}
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "quorvane.service",
                                 "quorvane-boot.service", "quorvane.timer", "quorvane.socket",
                                 "quorvane@0.service", "quorvane-socket-owner.path", "quorvane-socket-owner.service"],
                                capture_output=True, text=True, env=env)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

        # The run by hand, the boot run, and the login run (one instance per connection), each
        # with the shared sandbox as a drop-in.
        for unit in ("quorvane.service", "quorvane-boot.service", "quorvane@0.service"):
            with self.subTest(unit):
                security = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                                           unit], capture_output=True, text=True)
                exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
                self.assertIsNotNone(exposure, security.stdout + security.stderr)
                self.assertLessEqual(float(exposure[1]), 3.0, security.stdout)

    def test_every_units_time_limit_covers_its_runs_own_bounds(self):
        for unit, bound in RUN_BOUNDS.items():
            with self.subTest(unit):
                self.assertEqual(unit_setting(self.root / "lib/systemd/system" / unit, "TimeoutStartSec"),
                                 time_limit(bound()))

    def test_the_guides_sizing_gives_each_waiting_unit_the_limit_of_its_runs_bounds(self):
        budget, limits = guide_sizing()
        # The boot run and the login run wait; a run by hand waits as long only if the admin wants.
        self.assertLessEqual({"quorvane-boot.service", "quorvane@.service"}, limits.keys())
        for unit, limit in limits.items():
            with self.subTest(unit):
                self.assertEqual(limit, time_limit(RUN_BOUNDS[unit](budget)))

    def test_the_boot_unit_skips_its_runs_until_the_shipped_settings_are_replaced(self):
        # The binary decides (its --ready rows are in the end-to-end tests); here, that the units
        # ask it, and that what the package ships reads as not set up yet.
        shipped = self.root / SETTINGS.lstrip("/")
        real = pathlib.Path(self.tmp.name) / "real.toml"
        real.write_text(settings_text(self.standin))
        for unit in ("quorvane-boot.service",):
            condition = shlex.split(unit_setting(self.root / "lib/systemd/system" / unit, "ExecCondition"))
            self.assertEqual(condition, ["/usr/bin/quorvane", "--ready"], unit)
        command = [str(self.root / "usr/bin/quorvane"), "--ready"]
        for settings, status in ((shipped, 1), (real, 0)):
            with self.subTest(settings=settings.name):
                ready = subprocess.run(command, env={"QUORVANE_CONFIG": str(settings)}, capture_output=True)
                self.assertEqual(ready.returncode, status, ready.stdout)

    def dpkg(self, root, *args):
        # The maintainer scripts run outside the root, told where it is by DPKG_ROOT.
        result = subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                                 *args], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def dpkg_root(self, name):
        """An empty root for dpkg to install into."""
        root = pathlib.Path(self.tmp.name) / name
        admin = root / "var/lib/dpkg"
        for directory in ("info", "updates", "triggers"):
            (admin / directory).mkdir(parents=True)
        (admin / "status").touch()
        return root

    def test_install_enables_the_timer_and_purge_leaves_nothing(self):
        root = self.dpkg_root("target")
        timer_link = root / "etc/systemd/system/timers.target.wants/quorvane.timer"
        settings = root / SETTINGS.lstrip("/")

        self.dpkg(root, "--install", str(self.tool), str(self.dialogs))
        self.assertEqual(os.readlink(timer_link), "/lib/systemd/system/quorvane.timer")
        # Only the timer is enabled: the service has nothing to enable.
        links = [p for p in (root / "etc/systemd/system").rglob("*") if p.is_symlink()]
        self.assertEqual(links, [timer_link])
        # The settings, written from the template: root's and private.
        self.assertEqual((settings.stat().st_mode & 0o777, settings.stat().st_uid), (0o600, 0))
        self.assertEqual(settings.read_text(), (root / TEMPLATE.lstrip("/")).read_text())
        # For a run by hand from the start (the units' runs would make it otherwise).
        self.assertEqual((root / "var/log/quorvane").stat().st_mode & 0o777, 0o700)
        self.assertTrue((root / "usr/lib/quorvane/quorvane-dialogs.so").is_file())
        # What an admin needs to set a VM up, where Debian keeps a package's documents.
        for document in ("README.md.gz", "admin-guide.md.gz", "safety.md.gz"):
            self.assertTrue((root / "usr/share/doc/quorvane" / document).is_file(), document)
        # The session side of the login set-up starts with every desktop session.
        autostart = root / "etc/xdg/autostart/quorvane-ask.desktop"
        entry = os.readlink(autostart)
        self.assertIn("\nExec=quorvane --ask\n", (root / entry.lstrip("/")).read_text())

        # What the runs leave (a log, a login run's records), and the administrator's settings.
        (root / "var/log/quorvane/Quorvane.log").write_text("Starting Quorvane\n")
        (root / "var/lib/quorvane").mkdir(parents=True)
        (root / "var/lib/quorvane/login-runs").write_text("1000 1\n")
        settings.write_text(settings_text(self.standin))

        self.dpkg(root, "--remove", "quorvane-dialogs", "quorvane")
        self.assertFalse((root / "usr/bin/quorvane").exists())
        # No session starts a session side that has no dialogs.
        self.assertFalse(os.path.lexists(autostart))
        self.assertTrue(settings.is_file(), "removing (not purging) must keep the settings")

        self.dpkg(root, "--purge", "quorvane-dialogs", "quorvane")
        left = [str(p.relative_to(root)) for p in root.rglob("*") if "quorvane" in p.name]
        self.assertEqual(left, [])
        self.assertFalse(os.path.lexists(timer_link))
        self.assertFalse((root / "var/log/quorvane").exists())
        self.assertFalse((root / "var/lib/quorvane").exists())
        self.assertFalse((root / "etc/quorvane").exists())

    def test_a_first_installation_keeps_the_settings_an_image_build_put_there(self):
        root = self.dpkg_root("prepared")
        settings = root / SETTINGS.lstrip("/")
        settings.parent.mkdir(parents=True)
        settings.write_text(settings_text(self.standin))
        settings.chmod(0o600)
        before = settings.read_bytes()
        self.dpkg(root, "--install", str(self.tool))
        self.assertEqual(settings.read_bytes(), before)

    def test_the_installed_binary_does_the_job(self):
        binary = str(self.root / "usr/bin/quorvane")
        (self.home / KEY_TXT).parent.mkdir(parents=True)
        (self.home / KEY_TXT).write_text("old")
        result = self.run_binary(binary=binary)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(CLOSING))

        # With dialogs on, it finds the module that the other package installed.
        self.need_x()
        result = self.run_as_student(binary=binary, args=(), env={"DISPLAY": self.x.display},
                                     during=lambda proc: self.x.answer_box("alt+n"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith("Exited without installing the key\n"))

    def test_without_settings_it_names_the_file_under_etc(self):
        if pathlib.Path(SETTINGS).exists():
            self.skipTest(f"this machine has its own {SETTINGS}")
        result = self.run_binary(binary=str(self.root / "usr/bin/quorvane"), env={"QUORVANE_CONFIG": None})
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stdout, f"Error: settings file {SETTINGS} cannot be read: No such file or directory\n")

    def test_the_manual_renders_without_warnings(self):
        page = self.root / "usr/share/man/man1/quorvane.1.gz"
        rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
                                  capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual(rendered.stderr, "")
        for section in ("SYNOPSIS", "OPTIONS", "ENVIRONMENT", "SETTINGS", "FILES", "EXIT STATUS", "EXAMPLE"):
            self.assertRegex(rendered.stdout, re.compile(f"^{section}$", re.M))


if __name__ == "__main__":
    unittest.main()
