#!/usr/bin/env python3
"""Benchmark of the copy of a folder a build step makes against plain SCons
copying the same folder.

A step writes 2,000 files (spread over ten subfolders and the folder itself),
each named in its source spec.txt, into a folder. Two projects, each built in
its own SCons child process, copy that folder: one makes it as a folder
target and installs it whole with `VkInstallAs`, whose copy is decided by the
content of what the folder holds once it is made; the other is plain SCons
(which never rebuilds a folder target whose source changed): the step has a
file target and writes the folder beside it, and a Command copies the folder
with shutil.copytree, reading it through SCons's directory scanner (its files
are dependencies, signed by content). Both are built once; then both run, side by
side, several rounds of: a no-op rebuild, and a rebuild after one file's text
changed in spec.txt (the step writes the whole folder again, one file
differs).

Prints the median processor time of each side's runs (the whole child
process) and the median of the ratios whole / plain of the rounds, which ran
side by side so that other work on a shared machine weighs on both alike.
Exits non-zero when a ratio exceeds its limit, when a no-op rebuild rebuilt
anything, or when the two copies differ.

    python3 bench/made_folder.py [--files N] [--rounds R] [--keep DIR] [--samples]

Run after `make build`; the tools come from the repository's build/tools.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from scons_runs import run_pair

SIDES = ("whole", "plain")
LIMITS = {"no-op rebuild": 1.0, "rebuild after a change": 1.0}  # whole / plain

STEP = """\
import os

def write_tree(out, spec):
    with open(spec) as stream:
        for line in stream:
            rel, text = line.rstrip("\\n").split(" ", 1)
            path = os.path.join(out, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fp:
                fp.write(text)

"""

WHOLE = STEP + """\
# The made folder (a folder target) installed whole: copied when it is built.
from velk.building import make_environment

def make(target, source, env):
    write_tree(target[0].get_abspath(), source[0].get_abspath())

env = make_environment()
env.Command(env.Dir("gen"), "../spec.txt", make)
env.VkInstallAs("out/tree", env.Dir("gen"))
"""

PLAIN = STEP + """\
# Plain SCons: a step that writes the folder beside its file target, and a
# copy that reads the folder through the directory scanner (its files are
# dependencies, signed by content).
import shutil

import SCons.Scanner.Dir
from velk.building import make_environment

def copy(target, source, env):
    shutil.copytree(source[0].get_abspath(), os.path.join(os.path.dirname(target[0].get_abspath()), "tree"),
                    dirs_exist_ok=True)
    with open(target[0].get_abspath(), "w") as fp:
        fp.write("copied")

def make(target, source, env):
    write_tree("gen", source[0].get_abspath())
    with open(target[0].get_abspath(), "w") as fp:
        fp.write("made")

env = make_environment()
env.Command("gen.stamp", "../spec.txt", make)
env.Command("out/tree.stamp", [env.Dir("gen"), "gen.stamp"], copy,
            source_scanner=SCons.Scanner.Dir.DirScanner())
"""

SCONSTRUCTS = {"whole": WHOLE, "plain": PLAIN}


def write_spec(work, files, changed=None):
    """The step's source: `files` files over the folder and ten subfolders;
    the file `changed` with other text."""
    folders = [""] + ["sub%d/" % i for i in range(10)]
    with open(os.path.join(work, "spec.txt"), "w") as fp:
        for i in range(files):
            text = "%d changed %s" % (i, changed) if i == 0 and changed is not None else "%d" % i
            fp.write("%sfile%05d.txt %s\n" % (folders[i % len(folders)], i, text))


def rebuilt_lines(elapsed, lines):
    """(processor seconds, lines of targets rebuilt)."""
    return elapsed, [line for line in lines if line and "is up to date" not in line]


def tree(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as fp:
                found[os.path.relpath(path, root)] = fp.read()
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", help="work in this directory and keep it")
    parser.add_argument("--samples", action="store_true", help="print every time measured")
    args = parser.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix="bench-made-folder-")
    os.makedirs(work, exist_ok=True)
    try:
        write_spec(work, args.files)
        for side in SIDES:
            os.makedirs(os.path.join(work, side), exist_ok=True)
            with open(os.path.join(work, side, "SConstruct"), "w") as fp:
                fp.write(SCONSTRUCTS[side])
        run_pair(work, SIDES, rebuilt_lines)  # the first build makes and copies every file

        times = {kind: {side: [] for side in SIDES} for kind in LIMITS}
        for round_ in range(args.rounds):
            runs = run_pair(work, SIDES, rebuilt_lines)
            for side in SIDES:
                elapsed, rebuilt = runs[side]
                if rebuilt:
                    sys.exit("%s was not up to date: %s" % (side, rebuilt[:3]))
                times["no-op rebuild"][side].append(elapsed)
            write_spec(work, args.files, changed=round_)
            runs = run_pair(work, SIDES, rebuilt_lines)
            for side in SIDES:
                times["rebuild after a change"][side].append(runs[side][0])

        copies = {side: tree(os.path.join(work, side, "out", "tree")) for side in SIDES}
        same = copies["whole"] == copies["plain"] and len(copies["whole"]) == args.files
        print("files in the folder: %d, same copies: %s" % (args.files, same))
        failed = not same
        for kind, limit in LIMITS.items():
            ratio = statistics.median(w / p for w, p in zip(times[kind]["whole"], times[kind]["plain"]))
            print("%-22s %s" % (kind, "  ".join("%s %.3f s" % (side, statistics.median(times[kind][side]))
                                               for side in SIDES)))
            verdict = "ok" if ratio <= limit else "TOO SLOW"
            print("    ratio whole / plain %.3f (limit %.2f): %s" % (ratio, limit, verdict))
            if args.samples:
                for side in SIDES:
                    print("    %-6s %s" % (side, " ".join("%.3f" % t for t in times[kind][side])))
            failed = failed or ratio > limit
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
