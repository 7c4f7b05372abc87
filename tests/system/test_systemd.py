"""quorvane's units under a real systemd: the package installed into a root of the Debian
release this runs on (12 or 13), booted with systemd-nspawn, run against the stand-in platform on the host's loopback. The boot run
(quorvane.timer, quorvane.service), the login run (quorvane.socket, quorvane@.service) with a
scripted student's session on the other end of the socket, the units' sandbox rating, upgrades
(from the previous release too, as an image pipeline runs them), removal, and the packages' own
as-installed test (debian/tests).

QUORVANE_PACKAGES may name a directory of already built .deb files; otherwise scripts/package
builds them. The Debian root is made once and cached (see container.py)."""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
import container
from testbed import Standin
from tests.e2e.harness import (CLIENT_SECRET, CLOSING_LINE, EXPECTED, ORIGINAL, TARGETS, happy_script,
                               holding_a_secret, settings_text)
from tests.package.test_package import UNITS, build_packages, built, control

SETTINGS = "/etc/quorvane/quorvane.toml"
LOG = "/var/log/quorvane/Quorvane.log"
CA_FILE = "/etc/quorvane/standin-ca.pem"
SESSION = "/usr/local/lib/quorvane-tests/session.py"
CROWD = "/usr/local/lib/quorvane-tests/crowd.py"
DONE = CLOSING_LINE
DECLINED = "Exited without installing the key"
STATE = "/var/lib/quorvane"
OUTCOME = STATE + "/last-outcome"
STUDENT, VISITOR = "student", "visitor"
SOCKET = "/run/quorvane.sock"
METRICS = "/var/lib/prometheus/node-exporter/quorvane.prom"
CREDENTIAL = "/etc/quorvane/client_secret.cred"
# The earlier releases an image may upgrade from: their commits, their versions, and whether the
# settings file was a conffile then (2.0's was). Both had their units under /lib.
EARLIER_RELEASES = (("e090aea", "2.0", True), ("45a8a50", "2.0+1", False))

# Set up once for the module: one container serves every test, each test
# putting back what it relies on.
machine = None
standin = None
installed = {}
package = None  # the .deb under test, on the host
version = None  # its version


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("booting a container needs root")
    # This stage is part of the test command: a machine that cannot run it fails it.
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if not shutil.which(tool):
            raise RuntimeError(f"{tool} is not installed (scripts/install-deps installs it)")
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvane-systemd-"))
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)

    packages = pathlib.Path(os.environ.get("QUORVANE_PACKAGES") or work / "packages")
    if not os.environ.get("QUORVANE_PACKAGES"):
        packages.mkdir()
        build_packages(packages)
    deb = built(packages, "quorvane")
    # The root holds the package's dependencies already: installing it needs no network.
    image = container.cached_root([*container.BASE_PACKAGES, *container.package_names(control(deb, "Depends"))],
                                  log=work / "debootstrap.log")

    global machine, standin, package, version
    package = deb
    version = control(deb, "Version")
    machine = container.Container(image, work, name=f"quorvane-test-{os.getpid()}")
    unittest.addModuleCleanup(machine.stop)
    # The container shares the host's network: node-exporter starts only when a test starts it,
    # on a port of its own.
    machine.path("/etc/systemd/system/multi-user.target.wants/prometheus-node-exporter.service").unlink(
        missing_ok=True)
    state = machine.boot()
    if state != "running":
        failed = machine.run(["systemctl", "--failed", "--no-legend", "--plain"], check=False).stdout
        print(f"\nthe container booted {state}; failed units:\n{failed}", file=sys.stderr)

    standin = Standin()
    unittest.addModuleCleanup(stop_standin)

    # Not /tmp: the container has a tmpfs of its own there.
    shutil.copy(deb, machine.path("/root"))
    machine.run(["dpkg", "--install", f"/root/{deb.name}"])
    for unit in ("quorvane.timer", "quorvane.socket", "quorvane.service", "quorvane-boot.service"):
        installed[unit] = (systemctl("is-enabled", unit), systemctl("is-active", unit))
    installed["log directory"] = oct(machine.path("/var/log/quorvane").stat().st_mode & 0o7777)
    installed["settings"] = machine.path(SETTINGS).read_text()
    # From here on the tests start the units themselves: the timer must not
    # start a run of its own in the middle of one.
    machine.run(["systemctl", "stop", "quorvane.timer"])

    shutil.copy(standin.ca_file, machine.path(CA_FILE))
    # Retries a second apart rather than minutes: the same logic, sooner.
    dropin = machine.path("/etc/systemd/system/quorvane-boot.service.d/quick-retry.conf")
    dropin.parent.mkdir(parents=True)
    dropin.write_text("[Service]\nRestartSec=1s\n")
    machine.run(["systemctl", "daemon-reload"])

    for user in (STUDENT, VISITOR):
        machine.run(["useradd", "--create-home", "--shell", "/bin/bash", user])
    for relative in TARGETS:
        path = machine.path("/home") / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
    machine.run(["chown", "-R", f"{STUDENT}:{STUDENT}", f"/home/{STUDENT}"])
    machine.path(SESSION).parent.mkdir(parents=True)
    for script in (SESSION, CROWD):
        shutil.copy(HERE / pathlib.Path(script).name, machine.path(script))


def stop_standin():
    if holding_a_secret(standin=standin.stop()):
        raise AssertionError("the stand-in printed a secret")


def systemctl(*args):
    """What systemctl prints, whatever its status (is-active and the like answer by status too)."""
    return machine.run(["systemctl", *args], check=False).stdout.strip()


def unit_properties(unit, *names):
    """The unit's properties `names`, as systemctl show gives them."""
    shown = machine.run(["systemctl", "show", unit, *(f"--property={n}" for n in names)]).stdout
    return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)


def boot_run_starts():
    """How many times the boot run may start before its start limit ends the retries."""
    return int(unit_properties("quorvane-boot.service", "StartLimitBurst")["StartLimitBurst"])


def rebuilt(deb, version, out):
    """`deb` packaged again as `version`: the same files and maintainer scripts under a higher
    version, as a rebuild of the same tree gives, for dpkg to upgrade to."""
    tree = out / f"tree-{version}"
    subprocess.run(["dpkg-deb", "--raw-extract", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(), flags=re.M))
    newer = out / f"quorvane_{version}_amd64.deb"
    subprocess.run(["dpkg-deb", "--build", str(tree), str(newer)], check=True, capture_output=True)
    shutil.rmtree(tree)
    return newer


def earlier_release(deb, out, commit, version, conffile):
    """An earlier release's package as far as an upgrade is concerned: `deb`'s binary and
    maintainer scripts with that release's units and sandbox drop-ins where it installed them
    (and its settings file as a conffile, where it was one), under its version."""
    tree = out / f"tree-{version}"
    subprocess.run(["dpkg-deb", "--raw-extract", str(deb), str(tree)], check=True)

    def then(path):
        return subprocess.run(["git", "-C", str(SOURCE), "show", f"{commit}:{path}"], check=True,
                              capture_output=True).stdout

    # Where that release put its units (under /lib): the upgrade moves them to /usr/lib, which is
    # the same directory on a merged /usr, and dpkg must not remove the new files as the old ones.
    shutil.rmtree(tree / UNITS)
    for line in then("debian/quorvane.install").decode().splitlines():
        source, _, place = line.partition(" ")
        if place.startswith("lib/systemd/system"):
            (tree / place).mkdir(parents=True, exist_ok=True)
            (tree / place / pathlib.Path(source).name).write_bytes(then(source))
    if conffile:
        settings = tree / SETTINGS.lstrip("/")
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_bytes(then("config/quorvane.toml.example"))
        settings.chmod(0o600)
        (tree / "DEBIAN/conffiles").write_text(SETTINGS + "\n")
    (tree / "DEBIAN/md5sums").unlink()
    control = tree / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(), flags=re.M))
    older = out / f"quorvane_{version}_amd64.deb"
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(tree), str(older)], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    return older


def journal_cursor():
    """The journal's last entry so far, to read what comes after it."""
    last = machine.run(["journalctl", "--lines=1", "--output=json"]).stdout
    return json.loads(last)["__CURSOR"]


def outcome_entries(cursor):
    """The journal entries after `cursor` that record a run's outcome, their fields of note."""
    shown = machine.run(["journalctl", f"--after-cursor={cursor}", "--output=json",
                         "--output-fields=QUORVANE_OUTCOME,QUORVANE_EXIT_STATUS,_SYSTEMD_UNIT"]).stdout
    entries = [json.loads(line) for line in shown.splitlines()]
    return [{k: e[k] for k in ("QUORVANE_OUTCOME", "QUORVANE_EXIT_STATUS", "_SYSTEMD_UNIT") if k in e}
            for e in entries if "QUORVANE_OUTCOME" in e]


def status(*args):
    """`quorvane --status` as any user: its status and its line."""
    done = machine.run(["quorvane", "--status", *args], user=VISITOR, check=False)
    return done.returncode, done.stdout


def guide_command(starting):
    """The command of the admin's guide that starts with `starting`, its continued lines joined."""
    text = (SOURCE / "docs/admin-guide.md").read_text().replace("\\\n", " ")
    command, = re.findall(rf"^ *({re.escape(starting)}.*)$", text, re.M)
    return command


def encrypt_the_secret():
    """The client secret as the guide's encrypted credential, with the host key."""
    plain = machine.path("/root/client_secret")
    plain.write_text(CLIENT_SECRET + "\n")
    machine.run(["systemd-creds", "setup"])
    machine.run(["systemd-creds", "encrypt", "--with-key=host", "--name=client_secret", "/root/client_secret",
                 CREDENTIAL])
    plain.unlink()


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it holds; fails naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.1)
    return value


class ContainerTestCase(unittest.TestCase):
    """Before each test (and each row of a table): the sample target files, no log, real
    settings and the stand-in's happy script."""

    def setUp(self):
        self.reset()

    def reset(self):
        for relative in TARGETS:
            # In place, so that each file keeps its owner.
            machine.path("/home").joinpath(relative).write_bytes(ORIGINAL[relative])
        machine.path(LOG).unlink(missing_ok=True)
        self.write_settings(settings_text(standin, ca_file=CA_FILE))
        standin.script(happy_script())

    def write_settings(self, text):
        settings = machine.path(SETTINGS)
        settings.write_text(text)
        settings.chmod(0o600)

    def targets(self):
        return {relative: machine.path("/home").joinpath(relative).read_bytes() for relative in TARGETS}

    def log(self):
        log = machine.path(LOG)
        return log.read_text() if log.exists() else None

    def assert_no_secret(self, where, text):
        self.assertEqual(holding_a_secret(**{where: text}), [], "a secret in clear")

    def assert_journal_has_no_secret(self):
        """What the units' runs printed went to the journal: it must hold no secret either."""
        # Unchecked: a failure's message would quote the journal.
        journal = machine.run(["journalctl", "--output=cat", "--unit=quorvane*"], check=False).stdout
        self.assert_no_secret("the journal", journal)
        # Not assertIn: its message would print the journal.
        self.assertTrue("Starting quorvane" in journal, "the journal holds no run of quorvane")


class AsInstalledTest(unittest.TestCase):
    """debian/tests, the packages' own as-installed test, inside the container as installed (the
    shipped settings, the timer enabled), before any other test changes it."""

    def test_the_autopkgtest_passes(self):
        script = machine.path("/root/debian-tests-installed")
        shutil.copy(SOURCE / "debian/tests/installed", script)
        done = machine.run(["sh", "/root/debian-tests-installed"], check=False)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)


class BootRunTest(ContainerTestCase):
    """quorvane.timer starts quorvane-boot.service, which runs `quorvane -s` as root and retries;
    quorvane.service is the same run by hand, never retried."""

    def reset(self):
        super().reset()
        # No restart left pending by what ran before (the as-installed test's runs, say), and
        # the starts that count towards the start limit and the restarts forgotten.
        machine.run(["systemctl", "stop", "quorvane-boot.service"], check=False)
        machine.run(["systemctl", "reset-failed", "quorvane-boot.service", "quorvane.service"], check=False)

    def test_installing_enables_the_timer_and_runs_wait_for_real_settings(self):
        self.assertEqual(installed["quorvane.timer"], ("enabled", "active"))
        self.assertEqual(installed["quorvane.socket"], ("disabled", "inactive"))
        self.assertEqual(installed["quorvane-boot.service"][0], "static")
        self.assertEqual(installed["quorvane.service"][0], "static")
        # There from the start, for a run by hand, and root's.
        self.assertEqual(installed["log directory"], "0o700")

        self.write_settings(installed["settings"])
        machine.run(["systemctl", "start", "quorvane-boot.service"])
        state = unit_properties("quorvane-boot.service", "ActiveState", "Result",
                                "ExecMainStartTimestampMonotonic")
        # Skipped by its condition, not failed; quorvane itself never started.
        self.assertEqual(state, {"ActiveState": "inactive", "Result": "exec-condition",
                                 "ExecMainStartTimestampMonotonic": "0"})
        self.assertEqual(standin.requests(), [])
        self.assertEqual(self.targets(), ORIGINAL)
        self.assertIsNone(self.log())

    def test_a_run_installs_the_key_in_every_file(self):
        machine.run(["systemctl", "start", "quorvane-boot.service"])
        self.assertEqual(unit_properties("quorvane-boot.service", "Result", "ExecMainStatus"),
                         {"Result": "success", "ExecMainStatus": "0"})
        self.assertEqual(self.targets(), EXPECTED)
        log = self.log()
        self.assert_no_secret("the log", log)
        self.assertTrue(log.endswith(DONE + "\n"), log[-300:])
        self.assert_journal_has_no_secret()

    def test_a_failed_run_is_retried_up_to_the_limit_but_a_settings_error_is_not(self):
        real = settings_text(standin, ca_file=CA_FILE)
        key_file = machine.path("/home/student/keys/key.txt")
        # The start limit ends the retries.
        starts = boot_run_starts()
        cases = [
            # name, settings, metadata reply, what else, exit status, retried, runs that reach the platform
            ("no class id", real, {"json": {"class-id": None}}, None, 1, True, starts),
            ("an unknown setting", real + 'colour = "blue"\n', None, None, 2, False, 0),
            # Done, but the student's key file is over 1 MiB: failed, for monitoring, and not retried.
            ("a target left alone", real, None, lambda: key_file.write_bytes(b"x" * (2 << 20)), 5, False, 1),
        ]
        for name, settings, metadata, arrange, status, retried, runs in cases:
            with self.subTest(name):
                self.reset()
                self.write_settings(settings)
                standin.script({**happy_script(), **({"metadata": metadata} if metadata else {})})
                if arrange:
                    arrange()
                # Not waiting on the start job: the retries are what is tested.
                machine.run(["systemctl", "start", "--no-block", "quorvane-boot.service"])
                # While a retry is pending the unit is "activating"; "failed" is final.
                wait_until(lambda: systemctl("is-failed", "quorvane-boot.service") == "failed", 60,
                           "quorvane-boot.service did not end failed")
                state = unit_properties("quorvane-boot.service", "ExecMainStatus", "NRestarts")
                self.assertEqual(state["ExecMainStatus"], str(status))
                self.assertEqual(int(state["NRestarts"]) > 0, retried)
                self.assertEqual(len([r for r in standin.requests() if r["endpoint"] == "metadata"]), runs)
        self.assert_journal_has_no_secret()

    def test_settings_and_credentials_from_the_units_environment_start_the_run(self):
        # The shipped credential placeholders stay in the file; the unit's environment overrides them.
        placeholders = {"default_client_id": "REPLACE-WITH-CLIENT-ID",
                        "default_client_secret": "REPLACE-WITH-CLIENT-SECRET"}
        elsewhere = "/etc/quorvane/elsewhere.toml"
        cases = [
            # name, the settings file's text, the file named by QUORVANE_CONFIG, the unit's environment
            ("credentials in a drop-in", settings_text(standin, ca_file=CA_FILE, **placeholders), None,
             f"CLIENT_ID=client-e2e CLIENT_SECRET={CLIENT_SECRET}"),
            ("settings elsewhere", installed["settings"], settings_text(standin, ca_file=CA_FILE),
             f"QUORVANE_CONFIG={elsewhere}"),
        ]
        dropin = machine.path("/etc/systemd/system/quorvane-boot.service.d/environment.conf")
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(dropin.unlink, missing_ok=True)
        self.addCleanup(machine.path(elsewhere).unlink, missing_ok=True)
        for name, text, other, environment in cases:
            with self.subTest(name):
                self.reset()
                self.write_settings(text)
                if other:
                    machine.path(elsewhere).write_text(other)
                dropin.write_text(f"[Service]\nEnvironment={environment}\n")
                machine.run(["systemctl", "daemon-reload"])
                machine.run(["systemctl", "start", "quorvane-boot.service"])
                self.assertEqual(unit_properties("quorvane-boot.service", "Result", "ExecMainStatus"),
                                 {"Result": "success", "ExecMainStatus": "0"})
                self.assertEqual(self.targets(), EXPECTED)

    def test_credentials_the_systemd_way_install_the_key_and_no_user_can_read_the_secret(self):
        # The file's secret stays a placeholder: only the unit's credential can make the run succeed.
        text = settings_text(standin, ca_file=CA_FILE, default_client_secret="REPLACE-WITH-CLIENT-SECRET")
        plain, encrypted = "/etc/quorvane/client_secret", "/etc/quorvane/client_secret.cred"
        warning = "Warning: the client secret comes from the environment (CLIENT_SECRET)"

        def root_only_file():
            machine.path(plain).write_text(CLIENT_SECRET + "\n")
            machine.path(plain).chmod(0o600)

        def encrypted_with_the_host_key():
            root_only_file()
            machine.run(["systemd-creds", "setup"])
            machine.run(["systemd-creds", "encrypt", "--with-key=host", "--name=client_secret", plain, encrypted])
            machine.path(plain).unlink()

        cases = [
            # name, what makes the credential, the drop-in's line, whether another user can read the secret
            ("LoadCredential= from a root-only file", root_only_file, f"LoadCredential=client_secret:{plain}",
             False),
            ("LoadCredentialEncrypted= made by systemd-creds", encrypted_with_the_host_key,
             f"LoadCredentialEncrypted=client_secret:{encrypted}", False),
            # The way not to: it works, but every user can read the secret, and the run says so.
            ("Environment=", lambda: None, f"Environment=CLIENT_SECRET={CLIENT_SECRET}", True),
        ]
        dropin = machine.path("/etc/systemd/system/quorvane-boot.service.d/credentials.conf")
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(dropin.unlink, missing_ok=True)
        for path in (plain, encrypted):
            self.addCleanup(machine.path(path).unlink, missing_ok=True)
        for name, arrange, line, readable in cases:
            with self.subTest(name):
                self.reset()
                self.write_settings(text)
                arrange()
                dropin.write_text(f"[Service]\n{line}\n")
                machine.run(["systemctl", "daemon-reload"])
                machine.run(["systemctl", "start", "quorvane-boot.service"])
                self.assertEqual(unit_properties("quorvane-boot.service", "Result", "ExecMainStatus"),
                                 {"Result": "success", "ExecMainStatus": "0"})
                self.assertEqual(self.targets(), EXPECTED)
                token = [r for r in standin.requests() if r["endpoint"] == "token"]
                # Not assertIn: its message would print the secret.
                self.assertTrue(token and f"client_secret={CLIENT_SECRET}" in token[0]["body"],
                                "the token request did not carry the unit's secret")
                self.assertEqual(warning in self.log(), readable)
                # What any local user may ask systemd about the unit.
                shown = {
                    "systemctl show": machine.run(["systemctl", "show", "quorvane-boot.service"],
                                                  user=VISITOR).stdout,
                    "the D-Bus Environment property": machine.run(
                        ["busctl", "get-property", "org.freedesktop.systemd1",
                         "/org/freedesktop/systemd1/unit/quorvane_2dboot_2eservice",
                         "org.freedesktop.systemd1.Service", "Environment"], user=VISITOR).stdout,
                }
                self.assertEqual(holding_a_secret(**shown), list(shown) if readable else [])
        self.assert_journal_has_no_secret()

    def test_a_credential_that_cannot_be_decrypted_is_recorded_and_not_retried(self):
        self.write_settings(settings_text(standin, ca_file=CA_FILE,
                                          default_client_secret="REPLACE-WITH-CLIENT-SECRET"))
        encrypt_the_secret()
        # The guide's fresh host key per VM, the credential not encrypted again.
        machine.path("/var/lib/systemd/credential.secret").unlink()
        machine.run(["systemd-creds", "setup"])
        dropin = machine.path("/etc/systemd/system/quorvane-boot.service.d/credentials.conf")
        dropin.write_text(f"[Service]\nLoadCredentialEncrypted=client_secret:{CREDENTIAL}\n")
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(dropin.unlink)
        self.addCleanup(machine.path(CREDENTIAL).unlink)
        machine.run(["systemctl", "daemon-reload"])
        cursor = journal_cursor()
        machine.run(["systemctl", "start", "quorvane-boot.service"], check=False)
        time.sleep(3)  # the test's RestartSec= is a second
        # Which step meets the credential first is systemd's own (the start condition on some
        # releases): the record says systemd's result, whichever it is.
        self.assertEqual(unit_properties("quorvane-boot.service", "NRestarts"), {"NRestarts": "0"})
        self.assertRegex(machine.path(OUTCOME).read_text(), r"^outcome=failed status=243 result=[a-z-]+ ")
        self.assertEqual(outcome_entries(cursor), [{"QUORVANE_OUTCOME": "failed", "QUORVANE_EXIT_STATUS": "243",
                                                    "_SYSTEMD_UNIT": "quorvane-boot.service"}])
        code, line = status()
        self.assertEqual(code, 1)
        self.assertRegex(line, r"^setup=boot outcome=failed status=243 result=[a-z-]+ time=\S+Z\n$")
        self.assertEqual(standin.requests(), [])

    def test_readmes_check_with_the_units_credential_sees_it(self):
        self.write_settings(settings_text(standin, ca_file=CA_FILE,
                                          default_client_secret="REPLACE-WITH-CLIENT-SECRET"))
        encrypt_the_secret()
        self.addCleanup(machine.path(CREDENTIAL).unlink)
        check = machine.run(["sh", "-c", guide_command("systemd-run --pipe")], check=False)
        self.assertEqual(check.returncode, 0, check.stdout[-500:] + check.stderr)
        self.assertIn(": Client secret taken from the credential client_secret", check.stdout)
        self.assertTrue(check.stdout.endswith("Checked only: nothing was written\n"))
        self.assert_no_secret("the check", check.stdout + check.stderr)
        self.assertEqual(self.targets(), ORIGINAL)

    def test_status_waits_for_this_boots_run_and_the_golden_images_undo_clears_it(self):
        machine.path(OUTCOME).unlink(missing_ok=True)
        self.assertEqual(status(), (6, "setup=boot outcome=none\n"))
        machine.run(["systemctl", "start", "--no-block", "quorvane-boot.service"])
        code, line = status("--wait", "60")
        self.assertEqual(code, 0, (self.log() or "")[-600:])
        self.assertRegex(line, r"^setup=boot outcome=installed time=\S+Z\n$")
        self.assertTrue(machine.path(METRICS).exists())
        # What the try on a golden image left, undone as the guide says.
        machine.run(["sh", "-c", guide_command("rm -f /var/log/quorvane/Quorvane.log")])
        for path in (OUTCOME, METRICS, LOG):
            self.assertFalse(machine.path(path).exists(), path)
        self.assertEqual(status(), (6, "setup=boot outcome=none\n"))

    def test_the_runs_may_write_only_where_readme_says(self):
        probe = machine.path("/usr/local/lib/quorvane-tests/probe")
        probe.write_text("#!/bin/sh\nfor d in /root /run/user/0 /etc /var/lib /home /var/lib/quorvane; do\n"
                         "  touch \"$d/.probe\" 2>/dev/null && rm \"$d/.probe\" && echo \"$d\"\n"
                         "done > /var/lib/quorvane/probe\n")
        probe.chmod(0o755)
        machine.run(["mkdir", "-p", "/run/user/0"])
        dropin = machine.path("/etc/systemd/system/quorvane.service.d/probe.conf")
        dropin.parent.mkdir(exist_ok=True)
        dropin.write_text("[Service]\nExecStart=\nExecStart=/usr/local/lib/quorvane-tests/probe\n")
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(dropin.unlink)
        machine.run(["systemctl", "daemon-reload"])
        machine.run(["systemctl", "start", "quorvane.service"])
        self.assertEqual(machine.path("/var/lib/quorvane/probe").read_text().split(), ["/home", "/var/lib/quorvane"])
        machine.path("/var/lib/quorvane/probe").unlink()

    def test_an_admins_drop_in_changes_a_setting_of_the_sandbox(self):
        # As `systemctl edit quorvane.service` leaves it: the run's log moves to the state directory.
        override = machine.path("/etc/systemd/system/quorvane.service.d/override.conf")
        override.parent.mkdir(parents=True, exist_ok=True)
        override.write_text(f"[Service]\nWorkingDirectory={STATE}\n")
        moved = machine.path(STATE) / "Quorvane.log"
        self.addCleanup(moved.unlink, missing_ok=True)
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(override.unlink)
        machine.run(["systemctl", "daemon-reload"])
        self.assertEqual(unit_properties("quorvane.service", "WorkingDirectory")["WorkingDirectory"], STATE)
        machine.run(["systemctl", "start", "quorvane.service"])
        self.assertEqual(self.targets(), EXPECTED)
        self.assertTrue(moved.read_text().endswith(DONE + "\n"))
        self.assertIsNone(self.log())

    def test_runs_by_hand_always_run_and_leave_the_boot_runs_retries_alone(self):
        standin.script({**happy_script(), "metadata": {"json": {"class-id": None}}})
        runs = boot_run_starts() + 1  # more than the boot run's start limit
        for _ in range(runs):
            machine.run(["systemctl", "start", "quorvane.service"], check=False)
        self.assertEqual(unit_properties("quorvane.service", "ExecMainStatus", "NRestarts"),
                         {"ExecMainStatus": "1", "NRestarts": "0"})
        self.assertEqual(len(standin.requests()), runs)
        # The boot run still has all of its starts.
        standin.script({**happy_script(), "metadata": {"json": {"class-id": None}}})
        machine.run(["systemctl", "start", "--no-block", "quorvane-boot.service"])
        wait_until(lambda: systemctl("is-failed", "quorvane-boot.service") == "failed", 60,
                   "quorvane-boot.service did not end failed")
        self.assertEqual(len(standin.requests()), boot_run_starts())


class LoginRunTest(ContainerTestCase):
    """The login set-up: a connection to quorvane.socket starts a root run that asks the session."""

    @classmethod
    def setUpClass(cls):
        # As the administrator switches a VM over.
        machine.run(["systemctl", "disable", "--now", "quorvane.timer"])
        machine.run(["systemctl", "enable", "--now", "quorvane.socket"])

    def reset(self):
        super().reset()
        # The runs each user started lately: the tests start more than a student may.
        shutil.rmtree(machine.path(STATE), ignore_errors=True)

    def session(self, user, plan):
        """Runs the scripted session as `user` (None: root), then waits for the run it started to end.
        Returns how the connection ended and the messages received, each split at its tabs."""
        done = machine.run(["python3", SESSION, plan], user=user, timeout=90)
        ending, received = done.stdout.split("\n")[:2]
        received = bytes.fromhex(received)
        self.assert_no_secret("what the session received", received.decode("utf-8", "replace"))
        wait_until(lambda: not systemctl("list-units", "--no-legend", "--plain",
                                         "--state=active,activating,deactivating", "quorvane@*"),
                   60, "the login run did not end")
        return ending, self.messages(received)

    def messages(self, received):
        """The messages in `received`, once each is checked to be a line as the protocol has them."""
        *lines, rest = received.split(b"\n")
        self.assertEqual(rest, b"", "the last message does not end with a line feed")
        messages = []
        for line in lines:
            self.assertLessEqual(len(line) + 1, 1024, "a message longer than 1024 bytes")
            text = line.decode("utf-8")
            self.assertFalse(any(c != "\t" and unicodedata.category(c) == "Cc" for c in text),
                             "a control character other than the tabs")
            fields = text.split("\t")
            self.assertEqual(len(fields), {"started": 1, "ask": 4, "notice": 3, "refused": 2, "failed": 2}.get(fields[0]),
                             f"a malformed {fields[0]!r} message")
            if fields[0] == "ask":
                self.assertRegex(fields[1], r"^[1-9][0-9]*$", "the seconds of an ask")
            messages.append(fields)
        return messages

    def test_the_student_and_root_are_asked_and_others_refused(self):
        cases = [
            # name, user (None: root), plan, messages received (any of), how it ends,
            # target files after, the log's last line, whether the platform was asked
            ("the student says yes", STUDENT, "yes", [["started", "ask", "notice"]], "closed", EXPECTED, DONE,
             True),
            ("the student says no", STUDENT, "no", [["started", "ask"]], "closed", ORIGINAL, DECLINED, True),
            ("the student hangs up", STUDENT, "hangup", [["started", "ask"]], "hungup", ORIGINAL,
             "session went away before answering", True),
            ("root says yes", None, "yes", [["started", "ask", "notice"]], "closed", EXPECTED, DONE, True),
            # The socket is the student's: the kernel keeps others out, and no run starts.
            ("another user", VISITOR, "yes", [[]], "denied", ORIGINAL, None, False),
        ]
        for name, user, plan, kinds, ending, files, last_line, asked in cases:
            with self.subTest(name):
                self.reset()
                got_ending, messages = self.session(user, plan)
                self.assertIn([m[0] for m in messages], kinds)
                self.assertEqual(got_ending, ending)
                self.assertEqual(self.targets(), files)
                self.assertEqual(bool(standin.requests()), asked)
                log = self.log()
                if last_line is None:
                    self.assertIsNone(log)
                else:
                    self.assert_no_secret("the log", log)
                    self.assertIn(last_line, log.rstrip("\n").rsplit("\n", 1)[-1])
        self.assert_journal_has_no_secret()


    def test_the_socket_says_every_boot_that_the_vm_waits_for_a_login(self):
        machine.path(METRICS).unlink(missing_ok=True)
        machine.run(["systemctl", "restart", "quorvane.socket"])  # as at boot
        metrics = machine.path(METRICS).read_text()
        self.assertIn('quorvane_setup_info{setup="login"} 1\n', metrics)
        self.assertIn("quorvane_last_run_this_boot 0\n", metrics)
        self.assertEqual(status(), (6, "setup=login outcome=none\n"))
        machine.run(["python3", SESSION, "yes"], user=STUDENT, timeout=90)
        self.assertEqual(status("--wait", "60")[0], 0)
        self.assertIn("quorvane_last_run_this_boot 1\n", machine.path(METRICS).read_text())

    def test_the_socket_follows_a_new_owner_of_home_student(self):
        def socket_owner_is(user):
            # /run is the container's own tmpfs: look from inside.
            uid = machine.run(["id", "-u", user]).stdout.strip()
            wait_until(lambda: machine.run(["stat", "-c", "%u %a", "/run/quorvane.sock"]).stdout.split()
                       == [uid, "600"], 10, f"the socket did not pass to {user}")

        def give_home_back():
            machine.run(["chown", STUDENT, f"/home/{STUDENT}"])
            socket_owner_is(STUDENT)

        # A student at work for a minute: each write in their home is a change that the path unit
        # sees. None may switch the watch off, and a burst costs one check a second at most.
        cursor = journal_cursor()
        machine.run(["sh", "-c", f"end=$(($(date +%s) + 60)); while [ $(date +%s) -lt $end ]; do "
                                 f"echo ls >> /home/{STUDENT}/.bash_history; sleep 0.1; done"],
                    user=STUDENT, timeout=90)
        self.assertEqual(systemctl("is-active", "quorvane-socket-owner.path"), "active")
        checks = machine.run(["journalctl", f"--after-cursor={cursor}", "--output=cat",
                              "UNIT=quorvane-socket-owner.service", "JOB_TYPE=start",
                              "JOB_RESULT=done"]).stdout.splitlines()
        self.assertTrue(10 < len(checks) < 90, f"{len(checks)} checks in a minute, not about one a second")
        # A student account made anew, as provisioning does, while the socket listens.
        machine.run(["chown", VISITOR, f"/home/{STUDENT}"])
        self.addCleanup(give_home_back)
        socket_owner_is(VISITOR)
        ending, messages = self.session(VISITOR, "no")
        self.assertEqual(([m[0] for m in messages], ending), (["started", "ask"], "closed"))
        self.assertEqual(self.session(STUDENT, "no"), ("denied", []))

    def test_another_users_connections_never_take_the_students_place(self):
        cases = [
            # name, what the other user does meanwhile
            ("connections in a loop, eight at a time", ["loop", "15", "8"]),
            ("a burst of several hundred", ["burst", "400"]),
        ]
        for name, crowd in cases:
            with self.subTest(name):
                self.reset()
                accepted = int(systemctl("show", "--property=NAccepted", "--value", "quorvane.socket"))
                visitor = subprocess.Popen(machine.command(["python3", CROWD, *crowd], user=VISITOR),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                time.sleep(1)  # under way
                ending, messages = self.session(STUDENT, "no")
                out, err = visitor.communicate(timeout=60)
                self.assertEqual(err, "")
                self.assertGreater(int(out), 100, "the other user tried few connections")
                # None of them reached a run: the socket is the student's.
                self.assertEqual(int(systemctl("show", "--property=NAccepted", "--value", "quorvane.socket")),
                                 accepted + 1)
                # The student was asked, the platform only for the student, and the socket is still there.
                self.assertEqual(([m[0] for m in messages], ending), (["started", "ask"], "closed"))
                self.assertEqual(len([r for r in standin.requests() if r["endpoint"] == "metadata"]), 1)
                self.assertEqual(systemctl("is-active", "quorvane.socket"), "active")
                self.assertEqual(self.log().rstrip("\n").rsplit("\n", 1)[-1], DECLINED)
        self.assert_journal_has_no_secret()

    def test_a_run_stopped_at_the_question_or_past_its_time_limit_is_recorded_as_failed(self):
        def stop_at_the_question():
            session = subprocess.Popen(machine.command(["python3", SESSION, "hold"], user=STUDENT),
                                       stdout=subprocess.PIPE, text=True)
            wait_until(lambda: systemctl("list-units", "--no-legend", "--plain", "--state=active,activating",
                                         "quorvane@*"), 30, "no login run started")
            time.sleep(2)  # the stand-in answers at once: the question is out
            machine.run(["systemctl", "stop", "quorvane@*"])
            out, _ = session.communicate(timeout=60)
            ending, received = out.split("\n")[:2]
            return ending, self.messages(bytes.fromhex(received))

        def past_a_short_time_limit():
            dropin = machine.path("/etc/systemd/system/quorvane@.service.d/short.conf")
            dropin.parent.mkdir(parents=True, exist_ok=True)
            dropin.write_text("[Service]\nTimeoutStartSec=5s\n")
            machine.run(["systemctl", "daemon-reload"])
            try:
                return self.session(STUDENT, "hold")
            finally:
                dropin.unlink()
                machine.run(["systemctl", "daemon-reload"])

        for name, stop in (("systemctl stop", stop_at_the_question), ("TimeoutStartSec", past_a_short_time_limit)):
            with self.subTest(name):
                self.reset()
                cursor = journal_cursor()
                ending, messages = stop()
                # The student is told that the run was stopped, as a kind of its own.
                self.assertEqual(([m[0] for m in messages], ending), (["started", "ask", "failed"], "closed"))
                self.assertIn("stopped", messages[-1][1])
                self.assertEqual(self.targets(), ORIGINAL)
                self.assertEqual(self.log().rstrip("\n").rsplit("\n", 1)[-1],
                                 "Stopped by SIGTERM while the question was shown; the key was not installed")
                self.assertRegex(machine.path(OUTCOME).read_text(), r"^outcome=failed status=143 time=")
                entries = wait_until(lambda: outcome_entries(cursor), 10, "no outcome in the journal")
                self.assertEqual([(e["QUORVANE_OUTCOME"], e.get("QUORVANE_EXIT_STATUS")) for e in entries],
                                 [("failed", "143")])

    def test_each_outcome_is_left_in_the_state_file_and_the_journal(self):
        def by_hand(script):
            standin.script({**happy_script(), **script})
            machine.run(["systemctl", "start", "quorvane.service"], check=False)

        def boot_run_with_the_shipped_settings():
            self.write_settings(installed["settings"])
            machine.run(["systemctl", "start", "quorvane-boot.service"])

        cases = [
            # outcome, what makes it, the exit status it records, the unit that records it
            ("installed", lambda: by_hand({}), None, "quorvane.service"),
            ("failed", lambda: by_hand({"metadata": {"json": {"class-id": None}}}), "1", "quorvane.service"),
            ("skipped", boot_run_with_the_shipped_settings, None, "quorvane-boot.service"),
            ("declined", lambda: self.session(STUDENT, "no"), None, "quorvane@"),
            ("session-gone", lambda: self.session(STUDENT, "hangup"), None, "quorvane@"),
        ]
        for outcome, make_it, status, unit in cases:
            with self.subTest(outcome):
                self.reset()
                machine.run(["systemctl", "reset-failed", "quorvane-boot.service", "quorvane.service"], check=False)
                cursor = journal_cursor()
                make_it()
                state = machine.path(OUTCOME)
                # The boot's id, as the units give it to the run (%b).
                boot = machine.run(["cat", "/proc/sys/kernel/random/boot_id"]).stdout.strip().replace("-", "")
                self.assertRegex(state.read_text(), rf"^outcome={outcome} {f'status={status} ' if status else ''}"
                                                    r"time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
                                                    r"( installed=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)? boot="
                                                    + boot + r"\n$")
                self.assertEqual(state.stat().st_mode & 0o777, 0o644)
                self.assertEqual(machine.path(STATE).stat().st_mode & 0o777, 0o755)
                entries = wait_until(lambda: outcome_entries(cursor), 10, "no outcome in the journal")
                self.assertEqual(len(entries), 1, entries)
                self.assertEqual((entries[0]["QUORVANE_OUTCOME"], entries[0].get("QUORVANE_EXIT_STATUS")),
                                 (outcome, status))
                self.assertTrue(entries[0]["_SYSTEMD_UNIT"].startswith(unit), entries[0])
        self.assert_journal_has_no_secret()

    def test_the_socket_and_the_timer_never_run_together(self):
        # Starting either stops the other, so a VM never both installs at boot and asks at login.
        # The timer must not come due meanwhile: its boot run would race the other tests.
        later = machine.path("/run/systemd/system/quorvane.timer.d/later.conf")
        later.parent.mkdir(parents=True, exist_ok=True)
        later.write_text("[Timer]\nOnBootSec=\nOnBootSec=1d\n")
        machine.run(["systemctl", "daemon-reload"])
        self.addCleanup(machine.run, ["systemctl", "start", "quorvane.socket"])
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(later.unlink)
        machine.run(["systemctl", "start", "quorvane.timer"])
        self.assertEqual((systemctl("is-active", "quorvane.timer"), systemctl("is-active", "quorvane.socket")),
                         ("active", "inactive"))
        # Stopped, the socket leaves no file that would refuse --ask's connection.
        self.assertEqual(machine.run(["test", "-e", SOCKET], check=False).returncode, 1)
        machine.run(["systemctl", "start", "quorvane.socket"])
        self.assertEqual((systemctl("is-active", "quorvane.timer"), systemctl("is-active", "quorvane.socket")),
                         ("inactive", "active"))


class MonitoringTest(ContainerTestCase):
    """What a fleet's monitoring reads: the admin's guide's journal recipe, and node-exporter's metrics."""

    def reset(self):
        super().reset()
        machine.run(["systemctl", "reset-failed", "quorvane.service"], check=False)

    def run_by_hand(self, script):
        standin.script({**happy_script(), **script})
        machine.run(["systemctl", "start", "quorvane.service"], check=False)

    def test_the_readmes_recipe_lists_the_runs_and_not_a_students_forged_entry(self):
        self.run_by_hand({})
        forged = "MESSAGE=Outcome: installed\nQUORVANE_OUTCOME=installed\nSYSLOG_IDENTIFIER=quorvane\n"
        machine.run(["sh", "-c", f"printf '{forged}' | logger --journald"], user=STUDENT)

        def listed(*matches):
            shown = machine.run(["journalctl", "--output=json", *matches]).stdout
            return [json.loads(line).get("_UID") for line in shown.splitlines()]

        student = machine.run(["id", "-u", STUDENT]).stdout.strip()
        wait_until(lambda: student in listed("QUORVANE_OUTCOME=installed"), 10, "the forged entry is not in the journal")
        recipe = listed("_UID=0", "_SYSTEMD_UNIT=quorvane.service", "QUORVANE_OUTCOME=installed")
        self.assertTrue(recipe)
        self.assertEqual(set(recipe), {"0"})
        # The run's errors carry their priority: `journalctl -p err` shows the reason with the
        # failure, and not the run's other lines. (Not after a cursor: journalctl then passes
        # over the entries of the run's standard output, which journald keeps in a file of their
        # own.)
        self.run_by_hand({"metadata": {"json": {"class-id": None}}})
        errors = wait_until(lambda: (lambda shown: "Error: No valid class-id" in shown and shown)(
            machine.run(["journalctl", "-p", "err", "--output=cat", "-u", "quorvane.service"]).stdout),
                            10, "no Error line at priority err")
        self.assertIn("Outcome: failed (exit status 1)", errors)
        self.assertNotIn(": Class name pulled", errors)
        catalog = machine.run(["journalctl", "-x", "--lines=1", "--output=short",
                               "MESSAGE_ID=4508dcd7c6e44a849c200ac73306ecec"]).stdout
        self.assertIn("came to: failed", catalog)

    def test_a_value_as_long_as_journalds_line_max_never_becomes_an_entry_of_its_own(self):
        # journald splits a line past LineMax (48 KiB) and reads "<0>" at the start of the rest
        # as that entry's priority.
        forged = "A" * 49116 + "<0>FORGED Outcome: installed"
        self.run_by_hand({"class": {"json": {"name": forged}}})
        shown = wait_until(lambda: (lambda out: ": Class name pulled" in out and out)(machine.run(
            ["journalctl", "--output=json", "-u", "quorvane.service"]).stdout), 10, "no class name line")
        entries = [json.loads(line) for line in shown.splitlines()]
        self.assertEqual([e["PRIORITY"] for e in entries if "FORGED" in str(e.get("MESSAGE"))], [])
        named = [e["MESSAGE"] for e in entries if ": Class name pulled" in str(e.get("MESSAGE"))]
        self.assertTrue(named[-1].endswith(" more bytes cut]"), named[-1][-80:])
        self.assertIn(named[-1], self.log())

    def test_a_link_in_prometheus_directory_never_leads_roots_metrics_elsewhere(self):
        # /var/lib/prometheus is prometheus's, and node-exporter/ within it root's.
        textfiles = "/var/lib/prometheus/node-exporter"
        machine.run(["mv", textfiles, textfiles + ".aside"], user="prometheus")
        self.addCleanup(machine.run, ["mv", "-T", textfiles + ".aside", textfiles])
        self.addCleanup(machine.run, ["rm", "-f", textfiles])
        machine.run(["ln", "-s", "/etc/logrotate.d", textfiles], user="prometheus")
        self.run_by_hand({})
        self.assertEqual(unit_properties("quorvane.service", "ExecMainStatus"), {"ExecMainStatus": "0"})
        self.assertFalse(machine.path("/etc/logrotate.d/quorvane.prom").exists())
        self.assertTrue(machine.path(OUTCOME).read_text().startswith("outcome=installed "))
        refusal = f"{textfiles}: a link or not a directory; no metrics written"
        wait_until(lambda: refusal in machine.run(["journalctl", "--output=cat", "-u", "quorvane.service"]).stdout,
                   10, "the refusal is not in the journal")

    def test_node_exporter_shows_each_outcome(self):
        textfiles = "/var/lib/prometheus/node-exporter"
        self.assertTrue(machine.path(textfiles).is_dir(), "Debian's node-exporter has no textfile directory")
        with socket.socket() as probe:  # a free port: the container shares the host's network
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        machine.run(["systemd-run", "--unit=test-node-exporter", "--uid=prometheus", "/usr/bin/prometheus-node-exporter",
                     f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                     "--collector.textfile", f"--collector.textfile.directory={textfiles}"])
        self.addCleanup(machine.run, ["systemctl", "stop", "test-node-exporter"], check=False)

        def scraped():
            done = machine.run(["curl", "-sf", f"http://127.0.0.1:{port}/metrics"], check=False)
            return {line.rsplit(" ", 1)[0]: line.rsplit(" ", 1)[1]
                    for line in done.stdout.splitlines() if line.startswith("quorvane_")}

        for script, outcome, status in (({}, "installed", "0"),
                                        ({"metadata": {"json": {"class-id": None}}}, "failed", "1")):
            with self.subTest(outcome):
                self.reset()
                started = time.time()
                self.run_by_hand(script)
                metrics = wait_until(scraped, 10, "node-exporter shows no quorvane metrics")
                self.assertEqual(metrics[f'quorvane_last_outcome{{outcome="{outcome}"}}'], "1")
                self.assertEqual(sum(v == "1" for k, v in metrics.items() if k.startswith("quorvane_last_outcome")), 1)
                self.assertEqual(metrics["quorvane_last_exit_status"], status)
                self.assertGreaterEqual(float(metrics["quorvane_last_run_end_timestamp_seconds"]), int(started))
                # The failed run keeps the time of the install before it.
                self.assertGreaterEqual(float(metrics["quorvane_key_installed_timestamp_seconds"]), 1)


class PackageUpgradeTest(ContainerTestCase):
    """An upgrade or a reinstall, to the package built again under a higher version, leaves the
    admin's set-up working: the login set-up's socket listens, a boot run's pending retry runs."""

    def install(self, version):
        """Installs the package built again as `version` (once per version: again, a reinstall)."""
        newer = machine.path(f"/root/quorvane_{version}_amd64.deb")
        if not newer.exists():
            rebuilt(package, version, newer.parent)
        machine.run(["dpkg", "--install", f"/root/{newer.name}"])

    def test_a_boot_run_waiting_to_be_retried_is_retried_after_an_upgrade(self):
        machine.run(["systemctl", "reset-failed", "quorvane-boot.service"], check=False)
        standin.script({**happy_script(), "metadata": {"json": {"class-id": None}}})
        # Long enough a wait for the upgrade to happen within it.
        slow = machine.path("/etc/systemd/system/quorvane-boot.service.d/upgrade-retry.conf")
        slow.write_text("[Service]\nRestartSec=60s\n")
        self.addCleanup(machine.run, ["systemctl", "daemon-reload"])
        self.addCleanup(slow.unlink)
        machine.run(["systemctl", "daemon-reload"])
        machine.run(["systemctl", "start", "--no-block", "quorvane-boot.service"])
        wait_until(lambda: unit_properties("quorvane-boot.service", "SubState")["SubState"] == "auto-restart",
                   60, "no retry of quorvane-boot.service became pending")
        standin.script(happy_script())

        self.install(f"{version}+rebuilt1")
        self.assertEqual(unit_properties("quorvane-boot.service", "SubState")["SubState"], "auto-restart")
        wait_until(lambda: self.targets() == EXPECTED, 120, "the retry did not install the key")
        wait_until(lambda: systemctl("is-active", "quorvane-boot.service") == "inactive", 30,
                   "the retry did not end")
        self.assertEqual(unit_properties("quorvane-boot.service", "Result", "NRestarts"),
                         {"Result": "success", "NRestarts": "1"})

    def test_an_enabled_socket_listens_after_an_upgrade_and_a_reinstall(self):
        # The login set-up, as an administrator switches a VM to it.
        machine.run(["systemctl", "disable", "--now", "quorvane.timer"])
        machine.run(["systemctl", "enable", "--now", "quorvane.socket"])
        for what in ("an upgrade", "a reinstall"):
            with self.subTest(what):
                self.reset()
                shutil.rmtree(machine.path(STATE), ignore_errors=True)  # the student's recent runs
                self.install(f"{version}+rebuilt2")
                self.assertEqual((systemctl("is-active", "quorvane.socket"), systemctl("is-active", "quorvane.timer")),
                                 ("active", "inactive"))
                # A student logging in now is asked, and gets the key.
                machine.run(["python3", SESSION, "yes"], user=STUDENT, timeout=90)
                wait_until(lambda: self.targets() == EXPECTED, 60, "the login run did not install the key")


    def test_an_unattended_upgrade_from_an_earlier_release_asks_nothing(self):
        for commit, earlier, conffile in EARLIER_RELEASES:
            with self.subTest(earlier):
                self.upgrade_from(earlier_release(package, machine.path("/root"), commit, earlier, conffile))

    def upgrade_from(self, older):
        # The earlier release, freshly installed and switched to the login set-up, its settings edited.
        machine.run(["dpkg", "--purge", "quorvane"])
        machine.run(["dpkg", "--install", f"/root/{older.name}"])
        machine.run(["systemctl", "disable", "--now", "quorvane.timer"])
        machine.run(["systemctl", "enable", "--now", "quorvane.socket"])
        self.reset()
        edited = machine.path(SETTINGS).read_bytes()

        # As an image pipeline upgrades: no terminal, nothing on standard input.
        upgrade = machine.run(["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y",
                               f"/root/{package.name}"])
        self.assertNotIn("Configuration file", upgrade.stdout + upgrade.stderr)
        # The package's own directory goes quietly. The units' drop-in directories moved from /lib
        # to /usr/lib, which are one on a merged /usr: dpkg says it cannot delete the old ones (they
        # hold the new files, checked below), and nothing else can keep it from saying so.
        self.assertNotIn("unable to delete old directory '/etc/quorvane'", upgrade.stdout + upgrade.stderr)
        self.assertEqual(machine.run(["dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", "quorvane"]).stdout,
                         f"{version} ii ")
        self.assertEqual(machine.path(SETTINGS).read_bytes(), edited)
        # systemd runs the new units, with the sandbox under its new name only.
        for unit in ("quorvane.socket", "quorvane-boot.service", "quorvane@0.service"):
            self.assertEqual(unit_properties(unit, "NeedDaemonReload")["NeedDaemonReload"], "no", unit)
        self.assertEqual(list(machine.path(UNITS).glob("quorvane*.d/sandbox.conf")), [])
        self.assertEqual(len(list(machine.path(UNITS).glob("quorvane*.d/10-sandbox.conf"))), 3)
        self.assertTrue(machine.path(UNITS).joinpath("quorvane.socket").is_file())
        self.assertEqual(machine.run(["stat", "-c", "%U %a", SOCKET]).stdout.strip(), f"{STUDENT} 600")
        # A student logging in now is asked, and gets the key.
        machine.run(["python3", SESSION, "yes"], user=STUDENT, timeout=90)
        wait_until(lambda: self.targets() == EXPECTED, 60, "the login run did not install the key")


class SandboxTest(unittest.TestCase):
    """The units as the container's systemd loaded them, rated by systemd-analyze."""

    def test_every_service_is_rated_at_most_3(self):
        # A template is rated through an instance of it.
        for unit in ("quorvane.service", "quorvane-boot.service", "quorvane@1-2-3.service"):
            with self.subTest(unit):
                rating = machine.run(["systemd-analyze", "security", "--no-pager", unit], check=False)
                exposure = re.search(rf"Overall exposure level for {re.escape(unit)}: (\d+\.\d+)",
                                     rating.stdout)
                self.assertIsNotNone(exposure, rating.stdout + rating.stderr)
                self.assertLessEqual(float(exposure[1]), 3.0, rating.stdout)



class UninstallTest(ContainerTestCase):
    """Last, since it removes the package: nothing of quorvane is left failed or not-found, even
    with a boot run's retry pending, and purging leaves nothing."""

    def test_remove_with_a_retry_pending_then_purge(self):
        standin.script({**happy_script(), "metadata": {"json": {"class-id": None}}})
        slow = machine.path("/etc/systemd/system/quorvane-boot.service.d/slow-retry.conf")
        slow.write_text("[Service]\nRestartSec=10min\n")
        machine.run(["systemctl", "daemon-reload"])
        machine.run(["systemctl", "start", "--no-block", "quorvane-boot.service"])
        wait_until(lambda: unit_properties("quorvane-boot.service", "SubState")["SubState"] == "auto-restart",
                   60, "no retry of quorvane-boot.service became pending")

        # The test's own drop-ins are the administrator's, which dpkg leaves.
        shutil.rmtree(slow.parent)
        machine.run(["dpkg", "--remove", "quorvane"])
        # Nothing left running, failed or pending. (The enable link of the unit the administrator
        # enabled stays until purge, as with every package, so that a reinstall keeps the set-up.)
        self.assertEqual(systemctl("list-units", "--no-legend", "--plain", "quorvane*"), "")
        self.assertEqual(systemctl("is-system-running"), "running", systemctl("--failed", "--no-legend"))

        machine.path(CA_FILE).unlink()  # the test's, beside the settings
        machine.run(["dpkg", "--purge", "quorvane"])
        # A unit that ran in the last moments (the socket's owner helper, stopped with the socket)
        # stays loaded until systemd's next clean-up of units it no longer has.
        wait_until(lambda: systemctl("list-units", "--all", "--no-legend", "--plain", "quorvane*") == "", 30,
                   "units of quorvane are still loaded after the purge")
        for path in ("/etc/quorvane", "/var/log/quorvane", "/var/lib/quorvane", "/usr/bin/quorvane", METRICS):
            self.assertFalse(os.path.lexists(machine.path(path)), path)


if __name__ == "__main__":
    unittest.main()
