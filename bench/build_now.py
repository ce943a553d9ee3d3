#!/usr/bin/env python3
"""Immediate builds (`VkBuildNow`) against a plain SCons build of the same
nodes, measured side by side in this run.

Two graphs, each declared the same way on both sides, every node made by a
small Python action from its sources:

- "names": 2,000 targets, each made from one shared source file;
- "ladder": 40 levels of two nodes, each made from both nodes of the level
  below (the paths through it double with each level: 2**40 of them), the
  two top nodes requested.

The "VkBuildNow" side builds the requested nodes with one `env.VkBuildNow`
call while its script is read and then ends the run; the "SCons" side leaves
them to SCons's own build phase (one job). Each side prints the processor
time of its build (the `VkBuildNow` call; for SCons, from the end of the
script to the exit, its signature database write included) and how many
nodes it built. Every run starts from a clean folder.

Each round runs the two sides of a graph back to back, so that a pair ran
under the same load of the machine; the ratio of a graph is the median of
the ratios VkBuildNow / SCons of the rounds. The whole child processes'
processor times are shown beside them. The script exits 1 when a ratio
exceeds LIMIT, or when the sides built different numbers of nodes.

Run after `make build`:  python3 bench/build_now.py   (BENCH_ROUNDS=n)
"""

import os
import shutil
import statistics
import sys
import tempfile

from scons_runs import end_of_run, start_scons

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
NAMES = 2000
LEVELS = 40
LIMIT = 1.2

# The declarations shared by both sides; `requested` holds the nodes asked for.
GRAPHS = {
    "names": """
requested = [env.Command("out/n%%05d.txt" %% i, "src.txt", make) for i in range(%d)]
""" % NAMES,
    "ladder": """
requested = ["src.txt"]
for level in range(%d):
    requested = [env.Command("out/l%%02d%%s.txt" %% (level, side), requested, make)
                 for side in "ab"]
""" % LEVELS,
}

HEAD = """\
import atexit
import time

from velk.building import make_environment

env = make_environment(tools=[])
# SCons decides whether a source changed through its default environment,
# made when first needed: made here, outside the times.
DefaultEnvironment()
built = []


def make(target, source, env):
    built.append(target[0])
    with open(str(target[0]), "w") as out:
        out.write(str(target[0]))
"""

SIDES = {
    "VkBuildNow": """
start = time.process_time()
env.VkBuildNow(requested)
print("BUILT %d %.6f" % (len(built), time.process_time() - start))
Exit(0)
""",
    "SCons": """
Default(requested)
start = time.process_time()
atexit.register(lambda: print("BUILT %d %.6f" % (len(built), time.process_time() - start)))
""",
}


def prepare(folder, graph, side):
    os.makedirs(folder)
    with open(os.path.join(folder, "SConstruct"), "w") as fp:
        fp.write(HEAD + GRAPHS[graph] + SIDES[side])


def run(folder):
    """One clean build in `folder`: (nodes built, seconds of the build,
    seconds of the whole child process)."""
    for name in os.listdir(folder):
        if name != "SConstruct":
            path = os.path.join(folder, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    with open(os.path.join(folder, "src.txt"), "w") as fp:
        fp.write("source\n")
    status, seconds, output = end_of_run(*start_scons(folder, "-j", "1"))
    lines = [line.split() for line in output if line.startswith("BUILT ")]
    if status != 0 or not lines:
        sys.exit("%s failed:\n%s" % (folder, "\n".join(output)))
    return int(lines[0][1]), float(lines[0][2]), seconds


def main():
    work = tempfile.mkdtemp(prefix="bench-build-now-")
    try:
        for graph in GRAPHS:
            for side in SIDES:
                prepare(os.path.join(work, graph, side), graph, side)
        failed = False
        for graph in GRAPHS:
            results = {side: [] for side in SIDES}
            for _ in range(ROUNDS):
                for side in SIDES:
                    results[side].append(run(os.path.join(work, graph, side)))
            counts = {side: {r[0] for r in results[side]} for side in SIDES}
            print("%s: nodes built %s" % (graph, ", ".join(
                "%s %s" % (side, "/".join(map(str, sorted(counts[side])))) for side in SIDES)))
            if len({n for c in counts.values() for n in c}) != 1:
                print("    the sides built different numbers of nodes: FAILED")
                failed = True
            for index, label in ((1, "build"), (2, "process")):
                print("    %-8s %s" % (label, "  ".join(
                    "%s %.3f s" % (side, statistics.median(r[index] for r in results[side]))
                    for side in SIDES)))
                ratio = statistics.median(ours[index] / theirs[index] for ours, theirs
                                          in zip(results["VkBuildNow"], results["SCons"]))
                if index == 1:
                    verdict = "ok" if ratio <= LIMIT else "TOO SLOW"
                    failed |= ratio > LIMIT
                    print("    %s ratio VkBuildNow / SCons %.2f (limit %.1f): %s"
                          % (label, ratio, LIMIT, verdict))
                else:
                    print("    %s ratio VkBuildNow / SCons %.2f (shown only)" % (label, ratio))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
