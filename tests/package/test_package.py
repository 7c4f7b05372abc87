"""The Debian packages: built once by scripts/package (dpkg-buildpackage on a copy of the tree), checked by
lintian and systemd-analyze, installed into and purged from a throw-away root, and the installed
binary run against the stand-in platform."""

import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from testbed import source_seconds
from tests.e2e.harness import CLOSING, KEY_TXT, VERSION, QuorvaneTestCase, settings_text

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SETTINGS = "/etc/quorvane/quorvane.toml"
TEMPLATE = "/usr/share/quorvane/quorvane.toml.example"
# Where the units go on both releases (Debian 13 forbids /lib, only a link to /usr/lib there).
UNITS = "usr/lib/systemd/system"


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


def built(out, package):
    """The one .deb of `package` that scripts/package left in `out` (its version is the build's)."""
    debs = list(out.glob(f"{package}_*_amd64.deb"))
    assert len(debs) == 1, f"{package}: {[d.name for d in debs]} in {out}"
    return debs[0]


def changelog_versions():
    """The versions in debian/changelog, newest first."""
    return re.findall(r"^quorvane \(([^)]+)\)", (SOURCE / "debian/changelog").read_text(), re.M)


def compare_versions(a, relation, b):
    return subprocess.run(["dpkg", "--compare-versions", a, relation, b]).returncode == 0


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


def sizing_section():
    """The admin's guide's section on sizing for a fleet."""
    text = (SOURCE / "docs/admin-guide.md").read_text()
    return re.split(r"\n#{2,} ", text.split("\n### Sizing for a fleet\n", 1)[1], maxsplit=1)[0]


def guide_sizing():
    """The admin's guide's sizing for a fleet: the largest retry_seconds it gives, and the
    TimeoutStartSec= of each unit it shows a drop-in for."""
    section = sizing_section()
    budget = max(int(n) for n in re.findall(r"retry_seconds = (\d+)", section))
    limits = dict(re.findall(r"```sh\nsystemctl edit (\S+)[^\n]*\n```\s*```ini\n[^`]*?^TimeoutStartSec=(\S+)$",
                             section, re.M))
    return budget, limits


def minutes(unit_file, key):
    """A unit's time setting given in whole minutes ("5min"), as a number of minutes."""
    value = unit_setting(unit_file, key)
    assert re.fullmatch(r"\d+min", value), f"{key}={value} is not in whole minutes"
    return int(value[:-3])


def alert_rule_cases(rules):
    """`promtool test rules` cases for the shipped rules, one VM each, from the boot (minute 0) on.
    The times come from the units, the retry deadline in src/ and the guide's sizing."""
    units = SOURCE / "packaging"
    timer, boot = units / "quorvane.timer", units / "quorvane-boot.service"
    first_start = minutes(timer, "OnBootSec")
    last_end = first_start + minutes(timer, "RandomizedDelaySec") + minutes(boot, "TimeoutStartSec")
    retry = minutes(boot, "RestartSec") + minutes(boot, "TimeoutStartSec")
    budget, = source_seconds("platform/retry_policy.h", "default_budget")
    keyed = max(int(n) for n in re.findall(r"all keyed by (\d+) minutes", sizing_section()))
    failed_at = first_start + budget // 60  # the earliest a first run ends for a busy platform
    no_run = int(re.search(r"time\(\) - node_boot_time_seconds > (\d+) \* 60", rules)[1])
    assert no_run >= max(last_end, keyed), "a VM may still be keyed when QuorvaneNoRun fires"
    summaries = dict(re.findall(r"- alert: (\w+)\n(?:.*\n)*?\s+summary: \"(.*)\"", rules))
    vm = 'instance="vm:9100",job="node"'
    end = 3 * no_run

    def series(name, *spans):
        """A metric over the minutes: (first minute, value) pairs, absent before the first."""
        values = ["_"] * (end + 1)
        for at, value in spans:
            values[at:] = [str(value)] * (end + 1 - at)
        return {"series": name if "{" in name else name + "{" + vm + "}", "values": " ".join(values)}

    def metrics(setup="boot", boot_time=0, runs=()):
        """What quorvane.prom shows: the set-up from `setup`'s minute on ((minute, name) or a name
        for all along), and each run of `runs` (minute, outcome, exit status) from its end on."""
        at, name = setup if isinstance(setup, tuple) else (0, setup)
        shown = [series(f'quorvane_setup_info{{setup="{name}",{vm}}}', (at, 1)),
                 series("quorvane_boot_time_seconds", (at, boot_time)),
                 series("quorvane_last_run_this_boot", (at, 0), *[(m, 1) for m, _, _ in runs])]
        if runs:
            shown.append(series("quorvane_last_exit_status", *[(m, status) for m, _, status in runs]))
            for outcome in ("installed", "failed", "skipped"):
                shown.append(series(f'quorvane_last_outcome{{outcome="{outcome}",{vm}}}',
                                    *[(m, int(o == outcome)) for m, o, _ in runs]))
        return shown

    def alert(name, at, fires, value=None):
        summary = summaries[name].replace("{{ $labels.instance }}", "vm:9100")
        if value is not None:
            summary = summary.replace("{{ $value }}", str(value))
        labels = {"severity": "critical" if name == "QuorvaneRunFailed" else "warning",
                  "instance": "vm:9100", "job": "node"}
        if name == "QuorvaneSkipped":
            labels["outcome"] = "skipped"
        expected = [{"exp_labels": labels,
                     "exp_annotations": {"summary": summary}}] if fires else []
        return {"eval_time": f"{at}m", "alertname": name, "exp_alerts": expected}

    def quiet(at):
        return [alert(name, at, False) for name in summaries]

    boot = series("node_boot_time_seconds", (0, 0))
    return [
        # A busy platform: the first run fails, the class is keyed as the guide's sizing says.
        {"series": [boot, *metrics(runs=[(failed_at, "failed", 1), (keyed, "installed", 0)])],
         "alerts": quiet(no_run + 1) + quiet(end)},
        # A failure that a restart mends just within its retry's time; one that stays.
        {"series": [boot, *metrics(runs=[(failed_at, "failed", 3), (failed_at + retry - 1, "installed", 0)])],
         "alerts": quiet(failed_at + retry)},
        {"series": [boot, *metrics(runs=[(failed_at, "failed", 243)])],
         "alerts": [alert("QuorvaneRunFailed", failed_at + retry - 1, False),
                    alert("QuorvaneRunFailed", failed_at + retry + 1, True, 243)]},
        # No metrics at all (the unit never ran, the package gone), or an earlier boot's.
        {"series": [boot], "alerts": [alert("QuorvaneNoRun", no_run - 1, False),
                                      alert("QuorvaneNoRun", no_run + 1, True)]},
        {"series": [boot, *metrics(boot_time=-86400, runs=[(0, "installed", 0)])],
         "alerts": [alert("QuorvaneNoRun", no_run + 1, True)]},
        # The login set-up where nobody logs in, also after a golden image's undo (no run ever).
        {"series": [boot, *metrics(setup=(0, "login"))], "alerts": quiet(end)},
        # Settings that are not set up: this boot's run was skipped.
        {"series": [boot, *metrics(runs=[(last_end, "skipped", 1)])],
         "alerts": [alert("QuorvaneSkipped", last_end + 1, True), alert("QuorvaneNoRun", end, False)]},
    ]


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
            cls.tool = built(out, "quorvane")
            cls.dialogs = built(out, "quorvane-dialogs")
            cls.version = control(cls.tool, "Version")
            cls.changes = out / f"quorvane_{cls.version}_amd64.changes"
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

    def test_the_version_is_the_releases_and_upgrades_every_earlier_one(self):
        newest, *earlier = changelog_versions()
        # The program's version, then the package's revision of it: the banner says the former.
        self.assertEqual(newest.split("+")[0], VERSION)
        # Then the release built on: Debian 13's build sorts above Debian 12's, so that a VM
        # upgraded from 12 to 13 ends with the 13 build, and either above every earlier version.
        release = dict(re.findall(r'^(\w+)="?([^"\n]*)', pathlib.Path("/etc/os-release").read_text(), re.M))
        self.assertEqual(self.version, f"{newest}~deb{release['VERSION_ID']}u1")
        self.assertTrue(compare_versions(f"{newest}~deb12u1", "lt", f"{newest}~deb13u1"))
        for version in earlier:
            with self.subTest(upgrades=version):
                self.assertTrue(compare_versions(self.version, "gt", version))

    def test_gtk_is_only_recommended_and_the_dialogs_match_the_tool_exactly(self):
        depends = control(self.tool, "Depends")
        # The libraries loaded on demand, under the names of the release built on (libcurl4t64 on
        # Debian 13); that they resolve, the container rows show, where apt installs them.
        names = [re.match(r"[^\s(]+", d.strip())[0] for d in depends.split(",")]
        for library in ("libcurl.so.4", "libsystemd.so.0"):
            with self.subTest(library):
                owner = subprocess.run(["dpkg-query", "--search", f"*/{library}"], capture_output=True,
                                       text=True, check=True).stdout.split(":", 1)[0]
                self.assertIn(owner, names)
        self.assertNotRegex(depends, r"gtk|glib")
        self.assertEqual(control(self.tool, "Recommends"), "quorvane-dialogs")
        dialogs = [d.strip() for d in control(self.dialogs, "Depends").split(",")]
        self.assertIn(f"quorvane (= {self.version})", dialogs)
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
        shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True)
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
        # with the shared sandbox as a drop-in, and the socket's owner.
        for unit in ("quorvane.service", "quorvane-boot.service", "quorvane@0.service",
                     "quorvane-socket-owner.service"):
            with self.subTest(unit):
                security = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                                           unit], capture_output=True, text=True)
                exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
                self.assertIsNotNone(exposure, security.stdout + security.stderr)
                self.assertLessEqual(float(exposure[1]), 3.0, security.stdout)

    def test_every_units_time_limit_covers_its_runs_own_bounds(self):
        for unit, bound in RUN_BOUNDS.items():
            with self.subTest(unit):
                self.assertEqual(unit_setting(self.root / UNITS / unit, "TimeoutStartSec"),
                                 time_limit(bound()))

    def test_a_kept_hold_ends_while_the_boot_units_restarts_last(self):
        hold, = source_seconds("platform/platform_hold.h", "max_hold")
        budget, = source_seconds("platform/retry_policy.h", "default_budget")
        unit = self.root / UNITS / "quorvane-boot.service"
        seconds = {"s": 1, "min": 60, "h": 3600}
        def span(key):
            number, unit_name = re.fullmatch(r"(\d+)(s|min|h)", unit_setting(unit, key)).groups()
            return int(number) * seconds[unit_name]
        cycle = budget + span("RestartSec")  # a run that waits its whole deadline, and its restart
        # The run that was asked, those that wait the hold out, and one that asks again.
        starts = 1 + -(-hold // cycle) + 1
        self.assertLessEqual(starts, int(unit_setting(unit, "StartLimitBurst")))
        self.assertLess((starts - 1) * cycle, span("StartLimitIntervalSec"))

    def test_the_guides_sizing_gives_each_waiting_unit_the_limit_of_its_runs_bounds(self):
        budget, limits = guide_sizing()
        # The boot run and the login run wait; a run by hand waits as long only if the admin wants.
        self.assertLessEqual({"quorvane-boot.service", "quorvane@.service"}, limits.keys())
        for unit, limit in limits.items():
            with self.subTest(unit):
                self.assertEqual(limit, time_limit(RUN_BOUNDS[unit](budget)))

    def test_the_alert_rules_fire_for_a_vm_without_a_key_and_only_for_one(self):
        rules = self.root / "usr/share/quorvane/quorvane-alerts.yml"
        cases = alert_rule_cases(rules.read_text())
        tests = {"rule_files": [str(rules)], "evaluation_interval": "1m",
                 "tests": [{"interval": "1m", "input_series": case["series"], "alert_rule_test": case["alerts"]}
                           for case in cases]}
        test_file = pathlib.Path(self.packages.name) / "alerts-test.yml"
        test_file.write_text(json.dumps(tests))  # JSON is YAML too
        result = subprocess.run(["promtool", "test", "rules", str(test_file)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_boot_unit_skips_its_runs_until_the_shipped_settings_are_replaced(self):
        # The binary decides (its --ready rows are in the end-to-end tests); here, that the units
        # ask it, and that what the package ships reads as not set up yet.
        shipped = self.root / SETTINGS.lstrip("/")
        real = pathlib.Path(self.tmp.name) / "real.toml"
        real.write_text(settings_text(self.standin))
        for unit in ("quorvane-boot.service",):
            condition = shlex.split(unit_setting(self.root / UNITS / unit, "ExecCondition"))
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
        self.assertEqual(os.readlink(timer_link), f"/{UNITS}/quorvane.timer")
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
        # The build names itself by the package's version, which tells its builds apart.
        self.assertEqual(subprocess.run([binary, "--version"], capture_output=True, text=True).stdout,
                         f"quorvane {self.version}\n")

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
