#!/usr/bin/env python3
"""Benchmark of a folder installed whole against plain SCons installing its
files one by one.

Generates a folder of 2,000 files (spread over ten subfolders and the folder
itself), then builds two projects, each in its own SCons child process: one
installs the folder whole with `VkInstallAs`, which walks it while the script
is read and declares one install per file; the other is a plain SCons script
that walks the folder with os.walk and declares each file with
`env.InstallAs` at its relative place. Both are built once; then both run
again as no-op rebuilds, together, several times.

Prints the median processor time of each side's no-op rebuild (the whole
child process: reading the script, the walk, SCons's up-to-date checks) and
the median of the ratios whole / plain of the rounds, which ran side by side
so that other work on a shared machine weighs on both alike. Exits non-zero
when that ratio exceeds LIMIT, when a no-op rebuild rebuilt anything, or when
the two sides installed different files.

    python3 bench/install_folder.py [--files N] [--rounds R] [--keep DIR] [--samples]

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
LIMIT = 1.3  # whole / plain, no-op rebuild

WHOLE = """\
# The folder installed whole: one call walks it and declares every file.
from velk.building import make_environment

env = make_environment()
nodes = env.VkEnsureFileNodes(env.VkInstallAs("out/tree", env.Dir("../src")))
print("DECLARED %d" % len(nodes))
"""

PLAIN = """\
# Plain SCons: walk the folder, declare each file with InstallAs at its place.
import os

from velk.building import make_environment

env = make_environment()
source = os.path.abspath("../src")
nodes = []
for root, dirs, files in os.walk(source):
    relative = os.path.relpath(root, source)
    for name in files:
        nodes.extend(env.InstallAs(os.path.normpath(os.path.join("out/tree", relative, name)),
                                   os.path.join(root, name)))
print("DECLARED %d" % len(nodes))
"""

SCONSTRUCTS = {"whole": WHOLE, "plain": PLAIN}


def make_tree(root, files):
    """`files` files over the folder and ten subfolders."""
    folders = [root] + [os.path.join(root, "sub%d" % i) for i in range(10)]
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
    for i in range(files):
        with open(os.path.join(folders[i % len(folders)], "file%05d.txt" % i), "w") as fp:
            fp.write("%d\n" % i)


def declared_and_rebuilt(elapsed, lines):
    """(processor seconds, nodes declared, lines of targets rebuilt)."""
    declared = [int(line.split()[1]) for line in lines if line.startswith("DECLARED")]
    rebuilt = [line for line in lines
               if line and not line.startswith("DECLARED") and "is up to date" not in line]
    return elapsed, declared[0], rebuilt


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, n), root) for n in names)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--keep", help="work in this directory and keep it")
    parser.add_argument("--samples", action="store_true", help="print every time measured")
    args = parser.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix="bench-install-folder-")
    try:
        if not os.path.isdir(os.path.join(work, "src")):
            make_tree(os.path.join(work, "src"), args.files)
        for side in SIDES:
            os.makedirs(os.path.join(work, side), exist_ok=True)
            with open(os.path.join(work, side, "SConstruct"), "w") as fp:
                fp.write(SCONSTRUCTS[side])

        first = run_pair(work, SIDES, declared_and_rebuilt)  # the first build copies every file
        counts = {side: first[side][1] for side in SIDES}
        noop = {side: [] for side in SIDES}
        for _ in range(args.rounds):
            runs = run_pair(work, SIDES, declared_and_rebuilt)
            for side in SIDES:
                elapsed, _, rebuilt = runs[side]
                if rebuilt:
                    sys.exit("%s was not up to date: %s" % (side, rebuilt[:3]))
                noop[side].append(elapsed)

        installed = {side: files_below(os.path.join(work, side, "out", "tree")) for side in SIDES}
        same = installed["whole"] == installed["plain"] and len(installed["whole"]) == args.files
        print("files in the folder: %d, declared: %s, same files installed: %s"
              % (args.files, ", ".join("%s %d" % (side, counts[side]) for side in SIDES), same))
        ratio = statistics.median(w / p for w, p in zip(noop["whole"], noop["plain"]))
        print("no-op rebuild  %s" % "  ".join("%s %.3f s" % (side, statistics.median(noop[side]))
                                             for side in SIDES))
        verdict = "ok" if ratio <= LIMIT else "TOO SLOW"
        print("    ratio whole / plain %.3f (limit %.2f): %s" % (ratio, LIMIT, verdict))
        if args.samples:
            for side in SIDES:
                print("    %-6s %s" % (side, " ".join("%.3f" % t for t in noop[side])))
        failed = not same or len(set(counts.values())) != 1 or ratio > LIMIT
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
