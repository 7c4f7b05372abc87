"""Debian roots made by debootstrap: booted with systemd-nspawn, for tests that need a real
systemd as PID 1, and entered as a chroot, to build and test the project on the other release.

A root is made once and kept in CACHE, keyed by what it holds; each container boots a fresh
copy of it, and each chroot works on an overlay of it, so no run changes the cache."""

import ctypes
import fcntl
import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

CACHE = pathlib.Path("/var/cache/quorvane-tests")
# The releases the project supports, by codename.
RELEASES = {"bookworm": "12", "trixie": "13"}


def host_suite():
    """The codename of the Debian release this machine runs (or the root it is chrooted into)."""
    fields = dict(line.split("=", 1) for line in pathlib.Path("/etc/os-release").read_text().splitlines()
                  if "=" in line)
    suite = fields.get("VERSION_CODENAME", "").strip('"')
    if suite not in RELEASES:
        raise RuntimeError(f"this is not a supported Debian release ({suite or 'unknown'}): "
                           f"{', '.join(RELEASES)}")
    return suite


SUITE = host_suite()
# What every container needs besides the packages under test: systemd as
# PID 1 with its bus, Python for the scripted sessions, and the monitoring a
# fleet runs (Debian's node-exporter, and curl to scrape it).
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "python3-minimal", "prometheus-node-exporter", "curl")
# The only variables a command inside gets: nothing of the host's leaks in.
INSIDE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}


def package_names(depends):
    """The package names in a Depends field, first alternative of each, without versions."""
    names = []
    for clause in depends.split(","):
        name = re.split(r"[\s(:|]", clause.strip(), maxsplit=1)[0]
        if name:
            names.append(name)
    return names


def debian_mirror(suite=SUITE):
    """The first archive URI the machine's own apt sources use for `suite`, else for the
    machine's own release: one archive serves every release."""
    for wanted in dict.fromkeys((suite, SUITE)):
        uri = _apt_source(wanted)
        if uri:
            return uri
    raise RuntimeError(f"no apt source for {suite} in /etc/apt: cannot run debootstrap")


def _apt_source(suite):
    """The first archive URI of the machine's apt sources for `suite`, or None."""
    for path in [pathlib.Path("/etc/apt/sources.list"),
                 *sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.list"))]:
        if path.is_file():
            for line in path.read_text().splitlines():
                words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
                    return words[1]
    for path in sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.sources")):
        # deb822: paragraphs of "Field: value" lines; comments start with #.
        for paragraph in re.split(r"\n\s*\n", path.read_text()):
            fields = {}
            for line in paragraph.splitlines():
                if ":" in line and not line.startswith(("#", " ", "\t")):
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
            if (fields.get("enabled", ["yes"]) != ["no"] and "deb" in fields.get("types", [])
                    and suite in fields.get("suites", []) and fields.get("uris")):
                return fields["uris"][0]
    return None


def cached_root(packages, log, suite=SUITE, finish=None, finish_key=""):
    """A complete minbase root of `suite` with `packages`, built once per package list; then,
    if given, `finish(path)` completes it (`finish_key` names what it does, for the key).

    debootstrap writes into a temporary name that is renamed only once it has
    succeeded, so an interrupted build never passes for a cache; a lock keeps
    two runs from building the same root at once."""
    include = sorted(set(packages))
    key = hashlib.sha256(f"{suite} minbase {','.join(include)} {finish_key}".rstrip().encode()).hexdigest()[:16]
    root = CACHE / f"debian-{suite}-{key}"
    if root.is_dir():
        return root  # complete once it has its name: no need to wait while another is made
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # What an interrupted build left behind (the lock says none is running).
        for stale in CACHE.glob(".building-*"):
            shutil.rmtree(stale, ignore_errors=True)
        if root.is_dir():
            return root
        building = pathlib.Path(tempfile.mkdtemp(prefix=".building-", dir=CACHE))
        # In a mount namespace of its own, the /proc, /sys and /dev that
        # debootstrap mounts in the new root go away with it even when it is
        # killed: removing a half-built root can never reach the host's.
        with open(log, "w") as output:
            built = subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                                    "debootstrap", "--variant=minbase", "--include=" + ",".join(include),
                                    suite, str(building), debian_mirror(suite)],
                                   stdout=output, stderr=subprocess.STDOUT)
        if built.returncode != 0:
            shutil.rmtree(building, ignore_errors=True)
            tail = "\n".join(pathlib.Path(log).read_text().splitlines()[-30:])
            raise RuntimeError(f"debootstrap failed ({built.returncode}):\n{tail}")
        building.chmod(0o755)  # mkdtemp's 0700 would shut out apt's own user in `finish`
        if finish:
            try:
                finish(building)
            except BaseException:
                shutil.rmtree(building, ignore_errors=True)
                raise
        # Downloaded archives are of no further use and would be copied on every run.
        for deb in (building / "var/cache/apt/archives").glob("*.deb"):
            deb.unlink()
        building.rename(root)
        return root


def shut_down_with_parent():
    """In the child before exec: SIGTERM (for nspawn, an orderly shutdown of the container)
    once the test process ends, however it ends, so that no container outlives its test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class CannotBoot(RuntimeError):
    """systemd-nspawn itself gave up: this machine cannot run containers (as opposed to a
    container that boots but then misbehaves)."""


class Container:
    """A booted copy of a root, with `run` executing commands inside it.

    Booted with --register=no --keep-unit, so that no systemd is needed on the
    host, and without a private network: the host's loopback (and the stand-in
    platform on it) is the container's too."""

    def __init__(self, image, workdir, name):
        self.workdir = pathlib.Path(workdir)
        self.root = self.workdir / "root"
        self.console = self.workdir / "console.log"
        self.name = name
        self.proc = None
        self.leader = None
        # cp -a keeps owners, modes, links and holes: the copy is the cache as it was built.
        subprocess.run(["cp", "-a", str(image), str(self.root)], check=True)

    def boot(self, timeout=90):
        """Boots the copy; returns systemd's own state once start-up has ended."""
        with open(self.console, "w") as console:
            self.proc = subprocess.Popen(
                ["systemd-nspawn", "-D", str(self.root), "--boot", "--register=no", "--keep-unit",
                 f"--machine={self.name}", "--console=read-only"],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                env=INSIDE_ENV, preexec_fn=shut_down_with_parent)
        deadline = time.monotonic() + timeout
        self.leader = self._wait_for_leader(deadline)
        while True:
            state = self.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=timeout)
            # Until systemd listens, systemctl cannot connect and says nothing on stdout.
            if state.stdout.strip() not in ("", "offline", "unknown"):
                return state.stdout.strip()
            if time.monotonic() > deadline:
                raise RuntimeError("the container's systemd did not come up:\n" + self.console_tail())
            time.sleep(0.2)

    def _wait_for_leader(self, deadline):
        """The container's PID 1 as the host numbers it: the child of nspawn that is PID 1 in
        its own PID namespace (nsenter's target)."""
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise CannotBoot(f"systemd-nspawn ended with status {self.proc.returncode}:\n"
                                 + self.console_tail())
            for task in pathlib.Path(f"/proc/{self.proc.pid}/task").iterdir():
                try:
                    children = (task / "children").read_text().split()
                except OSError:
                    continue
                for child in children:
                    try:
                        status = pathlib.Path(f"/proc/{child}/status").read_text()
                    except OSError:
                        continue
                    nspid = re.search(r"^NSpid:\s+(.*)$", status, re.M)
                    if nspid and nspid[1].split()[-1] == "1":
                        return int(child)
            time.sleep(0.05)
        raise CannotBoot("the container's PID 1 did not appear:\n" + self.console_tail())

    def console_tail(self, lines=40):
        text = self.console.read_text(errors="replace") if self.console.exists() else ""
        return "\n".join(text.splitlines()[-lines:])

    def command(self, args, user=None):
        """The host command that runs `args` inside, with a clean environment, as root or as
        `user` with the group of the same name and no supplementary groups."""
        # The root and working directory too: when nspawn itself runs in a chroot (the other
        # release's stage), entering the mount namespace alone lands outside the container's root.
        prefix = ["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "--root", "--wd", "--",
                  "env", "-i", *(f"{k}={v}" for k, v in INSIDE_ENV.items())]
        if user:
            prefix += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"]
        return [*prefix, *args]

    def run(self, args, user=None, check=True, timeout=120):
        """Runs `args` inside and returns what it printed; with `check`, fails unless it succeeded."""
        done = subprocess.run(self.command(args, user), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(args)} ended with status {done.returncode}:\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def path(self, inside):
        """The host's path to a file of the container's root file system."""
        return self.root / str(inside).lstrip("/")

    def stop(self):
        """Powers the container off (killing it if it will not go) and removes the copy."""
        if self.proc and self.proc.poll() is None:
            # nspawn turns SIGTERM into an orderly shutdown of the container.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                if self.leader:
                    try:
                        os.kill(self.leader, signal.SIGKILL)  # takes the whole PID namespace with it
                    except ProcessLookupError:
                        pass
                self.proc.wait(timeout=30)
        shutil.rmtree(self.root, ignore_errors=True)


# Run by `sh -c` in mount and PID namespaces of their own: with ROOT's changes written to OVERLAY
# (when set), ROOT gets the kernel's file systems, a /run of its own and the bind mounts (pairs of
# a host path and a path inside), then the command runs chrooted there. Whatever it mounts, and
# every process it leaves behind, ends with it.
_CHROOT_SCRIPT = r'''
set -eu
root=$1 overlay=$2 binds=$3
shift 3
if [ -n "$overlay" ]; then
  mkdir -p "$overlay/upper" "$overlay/work" "$overlay/root"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/root"
  root=$overlay/root
fi
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
printf '%s' "$binds" | while IFS= read -r host && IFS= read -r inside; do
  mkdir -p "$root$inside"
  mount --bind "$host" "$root$inside"
done
exec chroot "$root" "$@"
'''


def chroot_command(root, args, overlay=None, binds=()):
    """The host command that runs `args` in `root` as a chroot, as root, with a clean
    environment. With `overlay` (a host directory), `root` is seen through an overlay whose
    changes go there: the root itself is never written."""
    listed = "".join(f"{host}\n{inside}\n" for host, inside in binds)
    return ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--",
            "sh", "-c", _CHROOT_SCRIPT, "chroot", str(root), str(overlay or ""), listed,
            "env", "-i", *(f"{k}={v}" for k, v in INSIDE_ENV.items()), *args]
