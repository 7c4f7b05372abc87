"""Builds the project on another supported Debian release and runs every ctest entry there:
in a chroot of a root of that release, made by debootstrap with the project's own
scripts/install-deps and cached beside the roots the containers boot (container.py).

    other_release.py RELEASE     (12 or 13)

The build works on a copy of the source tree in build-debianRELEASE/ (left there to look at:
its build tree is build-debianRELEASE/src/build) and on an overlay of the cached root, which
no run changes. The container rows inside boot that release's own root, made and cached the
same way, with the packages built there."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
sys.path.insert(0, str(HERE))
import container  # noqa: E402

INSTALL_DEPS = SOURCE / "scripts/install-deps"
# Besides what scripts/install-deps installs: git, which a clone of the project has already.
BASE_PACKAGES = ("git",)
# What runs inside, from the copy of the tree: README's test command, its first stage and the
# build and test of the shipped configuration.
INSIDE = ('cd /src && scripts/install-deps && cmake --preset test && '
          'cmake --build --preset test -j"$(nproc)" && ctest --preset test')


def install_deps(root, log):
    """Completes a new root with the packages scripts/install-deps names, as it installs them;
    what apt says goes to `log`."""
    shutil.copy(INSTALL_DEPS, root / "tmp/install-deps")
    with open(log, "w") as output:
        installed = subprocess.run(container.chroot_command(root, ["sh", "/tmp/install-deps"]),
                                   stdout=output, stderr=subprocess.STDOUT)
    if installed.returncode != 0:
        tail = "\n".join(pathlib.Path(log).read_text().splitlines()[-30:])
        raise RuntimeError(f"scripts/install-deps failed in the new root ({installed.returncode}):\n{tail}")
    (root / "tmp/install-deps").unlink()


def copy_of_tree(out):
    """The source tree as it is now, without build trees, in `out`: a clone for its history (the
    upgrade rows take the previous release's files from it), then the working files over it."""
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(SOURCE), str(out)], check=True)
    tar = subprocess.Popen(["tar", "-C", str(SOURCE), "-c", "--exclude=./build*", "--exclude=./obj-*",
                            "--exclude=./.git", "--exclude=__pycache__", "."], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-C", str(out), "-x"], stdin=tar.stdout, check=True)
    if tar.wait() != 0:
        raise RuntimeError("copying the source tree failed")
    subprocess.run(["git", "-C", str(out), "reset", "--quiet"], check=True)


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in container.RELEASES.values():
        sys.exit(f"usage: other_release.py {{{','.join(container.RELEASES.values())}}}")
    release = sys.argv[1]
    suite = next(s for s, r in container.RELEASES.items() if r == release)
    if os.geteuid() != 0:
        sys.exit("other_release.py: a chroot needs root")
    work = SOURCE / f"build-debian{release}"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    key = hashlib.sha256(INSTALL_DEPS.read_bytes()).hexdigest()[:16]
    print(f"== Debian {release} ({suite}): the root (made once, then cached)", flush=True)
    root = container.cached_root(BASE_PACKAGES, log=work / "debootstrap.log", suite=suite,
                                 finish=lambda new: install_deps(new, work / "install-deps.log"),
                                 finish_key=f"install-deps {key}")
    print(f"== Debian {release}: build and test, in a chroot of {root}", flush=True)
    copy_of_tree(work / "src")
    run = subprocess.run(container.chroot_command(root, ["bash", "-c", INSIDE], overlay=work / "overlay",
                                                  binds=[(work / "src", "/src"),
                                                         (container.CACHE, str(container.CACHE))]))
    sys.exit(run.returncode)


if __name__ == "__main__":
    main()
