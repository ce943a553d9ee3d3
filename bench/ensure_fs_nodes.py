#!/usr/bin/env python3
"""How VkEnsureFsNodes grows with the size of its input, against SCons's own
node conversion (env.arg2nodes) on the same lists, measured in one run.

Each list mixes path texts, file nodes and a few aliases, with every entry
repeated several times. The script prints time(100k)/time(10k) for both and
the quotient of the two growths; it exits 1 when VkEnsureFsNodes grows more
than 1.2 times as fast as arg2nodes (a sign of per-node list scans).

Run after `make build`:  python3 bench/ensure_fs_nodes.py
"""

import gc
import os
import random
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "corepkg"))
os.environ.setdefault("VELK_TOOLS_DIR", os.path.join(REPO, "build", "tools"))

SMALL, LARGE = 10_000, 100_000
REPEATS = 15         # best of
COPIES = 4           # each distinct entry appears this often
LIMIT = 1.2


def make_list(env, size, tag):
    """`size` entries over size/COPIES distinct ones: texts, nodes and aliases
    whose sources are nodes of the list, shuffled with a fixed seed."""
    distinct = size // COPIES
    entries = []
    for i in range(distinct):
        name = "%s/d%03d/f%06d.o" % (tag, i % 500, i)
        entries.append(name if i % 2 else env.File(name))
    nodes = [e for e in entries if not isinstance(e, str)]
    for i in range(0, len(nodes), 1000):
        alias = env._SConsAlias(env, "%s-alias-%d" % (tag, i), nodes[i:i + 10])[0]
        entries[i] = alias
    items = entries * COPIES
    random.Random(size).shuffle(items)
    return items


def best_times(functions, lists):
    """Best time of each function on each list; the runs are interleaved and
    the garbage collector is off while timing, as timeit does."""
    best = {(label, size): float("inf") for label in functions for size in lists}
    gc.disable()
    try:
        for _ in range(REPEATS):
            for label, function in functions.items():
                for size, items in lists.items():
                    start = time.perf_counter()
                    function(items)
                    elapsed = time.perf_counter() - start
                    best[label, size] = min(best[label, size], elapsed)
    finally:
        gc.enable()
    return {label: {size: best[label, size] for size in lists} for label in functions}


def main():
    os.chdir(tempfile.mkdtemp(prefix="bench-ensure-fs-nodes-"))
    from velk.building import make_environment

    env = make_environment(tools=[])
    # Every alias source belongs to this environment.
    env.AddMethod(lambda env, node: True, "VkIsSubenvNode")

    lists = {size: make_list(env, size, "n%d" % size) for size in (SMALL, LARGE)}
    for items in lists.values():  # every node made before timing
        env.VkEnsureFsNodes(items)
        env.arg2nodes(items)

    times = best_times({"VkEnsureFsNodes": env.VkEnsureFsNodes, "arg2nodes": env.arg2nodes}, lists)

    growth = {}
    for label, by_size in times.items():
        growth[label] = by_size[LARGE] / by_size[SMALL]
        print("%-16s %6.1f ms (10k)  %7.1f ms (100k)  growth %.2f"
              % (label, by_size[SMALL] * 1e3, by_size[LARGE] * 1e3, growth[label]))
    ratio = growth["VkEnsureFsNodes"] / growth["arg2nodes"]
    verdict = "ok" if ratio <= LIMIT else "TOO FAST GROWTH"
    print("growth VkEnsureFsNodes / growth arg2nodes = %.2f (limit %.1f): %s" % (ratio, LIMIT, verdict))
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
