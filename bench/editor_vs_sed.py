#!/usr/bin/env python3
"""The key file editor against `sed -i` on the same generated files.

    python3 bench/editor_vs_sed.py [--runs N] [--dir DIR] [--editor build/edit_file]

Files: a 4 KiB dotfile, and 1 MiB (the largest target the editor takes) of
shell-like lines with many assignments (LF and CR LF), and one 1 MiB line.
Each run edits a fresh copy. Prints median wall time (less the cost of
starting a process under GNU time, measured with /bin/true) and peak RSS side
by side. Goal: no slower than sed. The editor also flushes the file to disk
before closing (sed does not); --dir picks the file system.
"""

import argparse
import pathlib
import shutil
import tempfile

from support import ROOT, measure
KEY = "sk-bench-0123456789abcdefghij"
MiB = 1 << 20


def shell_lines(size, newline):
    block = "".join(
        f"export PATH=$PATH:/opt/tool{i}/bin{newline}"
        f"# a comment line about nothing in particular {i}{newline}"
        f"export OPENAI_API_KEY=\"sk-old-{i:06d}\" # rotated{newline}"
        f"alias l{i}='ls -la --color=auto'{newline}"
        for i in range(200)).encode()
    return (block * (size // len(block) + 1))[:size]


def single_line(size):
    half = b"x" * (size // 2)
    return half + b"OPENAI_API_KEY=old" + half


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--editor", default=str(ROOT / "build" / "edit_file"))
    options = parser.parse_args()

    cases = [
        ("4 KiB, LF", shell_lines(4096, "\n")),
        ("1 MiB, LF", shell_lines(MiB, "\n")),
        ("1 MiB, CR LF", shell_lines(MiB, "\r\n")),
        ("1 MiB, one line", single_line(MiB - 32)),
    ]
    editor = lambda path: [options.editor, path, KEY]  # noqa: E731
    sed = lambda path: ["sed", "-i", f"s/OPENAI_API_KEY=.*/OPENAI_API_KEY={KEY}/", path]  # noqa: E731
    with tempfile.TemporaryDirectory(dir=options.dir) as tmp:
        # What starting a process under GNU time costs here, taken off both sides.
        base_wall, _ = measure(["/bin/true"], options.runs)
        print(f"{'file':18} {'editor':>10} {'sed':>10} {'ratio':>6}   {'editor peak':>12} {'x size':>7}"
              f"   ({options.runs} runs each, medians; {base_wall * 1000:.1f} ms of process start"
              " taken off each time)")
        for name, data in cases:
            original = pathlib.Path(tmp) / "original"
            original.write_bytes(data)
            work = pathlib.Path(tmp) / "work"
            fresh_copy = lambda: shutil.copyfile(original, work)  # noqa: E731
            ed_wall, ed_peak = measure(editor(str(work)), options.runs, before=fresh_copy)
            sed_wall, _ = measure(sed(str(work)), options.runs, before=fresh_copy)
            ed_wall, sed_wall = ed_wall - base_wall, sed_wall - base_wall
            print(f"{name:18} {ed_wall * 1000:8.1f}ms {sed_wall * 1000:8.1f}ms {ed_wall / sed_wall:6.2f}"
                  f"   {ed_peak / 1024:9.1f} MiB {ed_peak * 1024 / len(data):7.2f}")


if __name__ == "__main__":
    main()
