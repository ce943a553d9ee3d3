#!/usr/bin/env python3
"""Benchmark of the copy engine against plain build scripts.

Generates a tree of 20,000 files in nested folders, then declares the
install of every "*.txt" file below it three times, each in its own SCons
child process: with `VkCopyDataFiles` and one "**" pattern, and with two
plain SCons scripts that walk the tree with os.walk and match names with
fnmatch. The first script ("install") makes the SCons calls that the engine
makes, one env.Install per folder of the mirrored tree; the second
("installas") declares each file with env.InstallAs. All are built once;
then all run again as no-op rebuilds, together, several times.

Prints the median time of each side and the ratios engine / script for
declaring the build (timed inside the script) and for the whole no-op
rebuild (the child process). The ratios against "install" are checked: the
engine and that script make the same SCons calls, so the ratio is what the
engine adds. The ratios against "installas" are shown only: a build whose
nodes come in through env.Install spends more in the runtime's garbage
collector than one whose nodes come in through env.InstallAs, whoever makes
the calls, and that part is SCons's, not the engine's. The sides of a round
run at the same time, so that other work on a shared machine weighs on all
alike, and each ratio is the median of the ratios of the rounds. Times are processor times (user
and system) of each child process, which such work disturbs less than
wall-clock time. Exits non-zero when a ratio exceeds LIMIT or the two sides installed
different files. The limit leaves room for noise: the median of the pairs'
ratios of two equal sides still wanders by a few hundredths from run to run
on a shared machine (1.017 was seen for a no-op rebuild whose sides do the
same SCons work), so a limit of exactly 1.0 failed on noise alone.

    python3 bench/copy_data_files.py [--files N] [--rounds R] [--keep DIR] [--samples]

Run after `make build`; the tools come from the repository's build/tools.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from scons_runs import run_pair

SIDES = ("engine", "install", "installas")
CHECKED = "install"  # the baseline whose ratio is held to LIMIT
LIMIT = 1.05  # engine / script, with room for the noise of the median

# The build script of each side; each prints how many nodes it declared and
# the processor time that took.
ENGINE = """\
# The copy engine: one "**" pattern declares the whole mirrored tree.
import time

from velk.building import make_environment

env = make_environment(tools=[])
start = time.process_time()
nodes = env.VkCopyDataFiles("out/", "**/*.txt", ".", "../src")
print("DECLARED %d %.6f" % (len(nodes), time.process_time() - start))
"""

# The plain scripts walk the tree and match the names alike; each declares
# the matched files of a folder in its own way.
WALK = """\
# %s
import fnmatch
import os
import time

from velk.building import make_environment

env = make_environment(tools=[])
start = time.process_time()
source = os.path.abspath("../src")
target = os.path.abspath("out")
nodes = []
for root, dirs, files in os.walk(source):
    relative = os.path.relpath(root, source)
%s
print("DECLARED %%d %%.6f" %% (len(nodes), time.process_time() - start))
"""

INSTALL = WALK % ("""\
The same install as a plain build script with the engine's SCons calls:
# walk the tree, match the names, declare the matched files of each folder
# with one Install into its relative place.""", """\
    matched = [os.path.join(root, name) for name in fnmatch.filter(files, "*.txt")]
    if matched:
        nodes.extend(env.Install(os.path.normpath(os.path.join(target, relative)), matched))""")

INSTALLAS = WALK % ("""\
The same install as a plain build script: walk the tree, match each name,
# declare each file with InstallAs at its relative place.""", """\
    for name in fnmatch.filter(files, "*.txt"):
        nodes.extend(env.InstallAs(os.path.join(target, relative, name), os.path.join(root, name)))""")

SCONSTRUCTS = {"engine": ENGINE, "install": INSTALL, "installas": INSTALLAS}


def make_tree(root, files):
    """`files` files spread over 1,111 folders, four levels deep (10 x 10 x
    10 below the top); one in ten is a ".dat" file that the pattern leaves
    out."""
    folders = [root]
    for a in range(10):
        folders.append(os.path.join(root, "a%d" % a))
        for b in range(10):
            folders.append(os.path.join(root, "a%d" % a, "b%d" % b))
            for c in range(10):
                folders.append(os.path.join(root, "a%d" % a, "b%d" % b, "c%d" % c))
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
    for i in range(files):
        suffix = ".dat" if i % 10 == 9 else ".txt"
        with open(os.path.join(folders[i % len(folders)], "file%05d%s" % (i, suffix)), "w") as fp:
            fp.write("%d\n" % i)


def declared_and_rebuilt(elapsed, lines):
    """(processor seconds, seconds declaring, nodes declared, lines of
    targets rebuilt)."""
    declared = [line.split() for line in lines if line.startswith("DECLARED")]
    rebuilt = [line for line in lines
               if line and not line.startswith("DECLARED") and "is up to date" not in line]
    return elapsed, float(declared[0][2]), int(declared[0][1]), rebuilt


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, n), root) for n in names)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", help="work in this directory and keep it")
    parser.add_argument("--samples", action="store_true", help="print every time measured")
    args = parser.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix="bench-copy-")
    try:
        if not os.path.isdir(os.path.join(work, "src")):
            make_tree(os.path.join(work, "src"), args.files)
        for side in SIDES:  # each side builds in a folder of its own
            os.makedirs(os.path.join(work, side), exist_ok=True)
            with open(os.path.join(work, side, "SConstruct"), "w") as fp:
                fp.write(SCONSTRUCTS[side])

        declare = {side: [] for side in SIDES}
        noop = {side: [] for side in SIDES}
        first = run_pair(work, SIDES, declared_and_rebuilt)  # the first build copies every file
        counts = {side: first[side][2] for side in SIDES}
        for side in SIDES:
            declare[side].append(first[side][1])
        for _ in range(args.rounds):
            runs = run_pair(work, SIDES, declared_and_rebuilt)
            for side in SIDES:
                elapsed, seconds, _, rebuilt = runs[side]
                if rebuilt:
                    sys.exit("%s was not up to date: %s" % (side, rebuilt[:3]))
                declare[side].append(seconds)
                noop[side].append(elapsed)

        installed = {side: files_below(os.path.join(work, side, "out")) for side in SIDES}
        same = all(installed[side] == installed["engine"] for side in SIDES)
        print("files in the tree: %d, installed: %s, same files: %s"
              % (args.files, ", ".join("%s %d" % (side, counts[side]) for side in SIDES), same))
        failed = not same or len(set(counts.values())) != 1
        for label, table in (("declare", declare), ("no-op rebuild", noop)):
            print("%-14s %s" % (label, "  ".join("%s %.3f s" % (side, statistics.median(table[side]))
                                                 for side in SIDES)))
            for baseline in SIDES[1:]:
                # the median of the ratios of the rounds that ran together
                ratio = statistics.median(e / w for e, w in zip(table["engine"], table[baseline]))
                if baseline == CHECKED:
                    failed |= ratio > LIMIT
                    verdict = "ok" if ratio <= LIMIT else "TOO SLOW"
                    print("    %s ratio engine / %s %.3f (limit %.2f): %s"
                          % (label, baseline, ratio, LIMIT, verdict))
                else:
                    print("    %s ratio engine / %s %.3f (shown only)" % (label, baseline, ratio))
            if args.samples:
                for side in SIDES:
                    print("    %-9s %s" % (side, " ".join("%.3f" % t for t in table[side])))
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
