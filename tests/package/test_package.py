"""The Debian packages: built by CPack, checked by lintian, installed into a throw-away root,
and the installed binary run against the stand-in platform."""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
from harness import QuorvaneTestCase, TARGETS  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))


def control(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True).stdout.strip()


class PackageTest(QuorvaneTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.packages = tempfile.TemporaryDirectory()
        out = pathlib.Path(cls.packages.name)
        subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
                       check=True, capture_output=True)
        cls.tool = next(out.glob("quorvane_*.deb"))
        cls.dialogs = next(out.glob("quorvane-dialogs_*.deb"))
        cls.root = out / "root"
        for deb in (cls.tool, cls.dialogs):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.packages.cleanup()
        super().tearDownClass()

    def test_lintian_finds_no_errors(self):
        lintian = subprocess.run(["lintian", "--tag-display-limit", "0", str(self.tool), str(self.dialogs)],
                                 capture_output=True, text=True)
        errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lintian.stdout)

    def test_gtk_is_only_recommended(self):
        self.assertRegex(control(self.tool, "Depends"), r"libcurl4")
        self.assertNotRegex(control(self.tool, "Depends"), r"gtk|glib")
        self.assertEqual(control(self.tool, "Recommends"), "quorvane-dialogs")
        self.assertRegex(control(self.dialogs, "Depends"), r"libgtk-3-0")

    def test_the_settings_are_a_private_conffile_with_placeholders(self):
        conffiles = subprocess.run(f"dpkg-deb --ctrl-tarfile {self.tool} | tar -xO ./conffiles",
                                   shell=True, capture_output=True, text=True).stdout
        self.assertEqual(conffiles.split(), ["/etc/quorvane/quorvane.toml"])
        settings = self.root / "etc/quorvane/quorvane.toml"
        self.assertEqual(settings.stat().st_mode & 0o777, 0o600)
        self.assertIn('metadata_base = "https://metadata.example"', settings.read_text())
        listing = subprocess.run(["dpkg-deb", "-c", str(self.tool)], capture_output=True, text=True).stdout
        self.assertIn("-rw------- root/root", next(line for line in listing.splitlines() if "quorvane.toml" in line
                                                  and "/etc/" in line))

    def test_the_installed_binary_does_the_job(self):
        binary = str(self.root / "usr/bin/quorvane")
        (self.home / TARGETS[3]).parent.mkdir(parents=True)
        (self.home / TARGETS[3]).write_text("old")
        result = self.run_binary(binary=binary)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith("All listed files have been edited if found, Exiting\n"))

        # With dialogs on, it finds the module that the other package installed.
        self.need_x()
        result = self.run_binary(binary=binary, args=(), env={"DISPLAY": self.x.display},
                                 during=lambda proc: self.x.answer_box("alt+n"))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stdout.endswith("Exited without installing the key\n"))

    def test_without_settings_it_names_the_file_under_etc(self):
        if pathlib.Path("/etc/quorvane/quorvane.toml").exists():
            self.skipTest("this machine has its own /etc/quorvane/quorvane.toml")
        result = self.run_binary(binary=str(self.root / "usr/bin/quorvane"), env={"QUORVANE_CONFIG": None})
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stdout, "Error: settings file /etc/quorvane/quorvane.toml cannot be read: "
                                        "No such file or directory\n")

    def test_the_manual_renders_without_warnings(self):
        page = self.root / "usr/share/man/man1/quorvane.1.gz"
        rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
                                  capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual(rendered.stderr, "")
        for section in ("SYNOPSIS", "OPTIONS", "ENVIRONMENT", "SETTINGS", "FILES", "EXIT STATUS", "EXAMPLE"):
            self.assertRegex(rendered.stdout, re.compile(f"^{section}$", re.M))


if __name__ == "__main__":
    unittest.main()
