#!/usr/bin/env python3
"""VkClone against the build tool's own env.Clone(), measured in one run.

Both build the same tree of 1,010 environments, three levels deep (10
children of the root, 10 below each of those, 9 below each of these), each
clone made from its parent. The script prints the best time of each and the
quotient VkClone / Clone; it exits 1 when the quotient is above 1.5 (the
tree keys should cost little next to the copy of the construction
variables).

Run after `make build`:  python3 bench/env_clone.py
"""

import gc
import os
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "corepkg"))
os.environ.setdefault("VELK_TOOLS_DIR", os.path.join(REPO, "build", "tools"))

SHAPE = (10, 10, 9)  # children per level
REPEATS = 7          # best of
LIMIT = 1.5


def build_tree(root, clone):
    """Clones of the shape below root; the number made."""
    level = [root]
    made = 0
    for width in SHAPE:
        below = []
        for parent in level:
            for i in range(width):
                below.append(clone(parent, i))
        made += len(below)
        level = below
    return made


def main():
    os.chdir(tempfile.mkdtemp(prefix="bench-env-clone-"))
    from velk.building import make_environment

    base = make_environment(VELK_BUILD_ENV="dev",
                            VELK_FROZEN_REQUIREMENTS={"env.dev": {"packages": {"p": "1.0.0"}}})
    runs = {
        "VkClone": lambda: build_tree(base.VkClone(), lambda parent, i: parent.VkClone("e%d" % i)),
        "Clone": lambda: build_tree(base.Clone(), lambda parent, i: parent.Clone()),
    }
    best = {label: float("inf") for label in runs}
    counts = {}
    for _ in range(REPEATS):
        for label, run in runs.items():
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                counts[label] = run()
                best[label] = min(best[label], time.perf_counter() - start)
            finally:
                gc.enable()
    for label in runs:
        print("%-8s %4d environments  %7.1f ms" % (label, counts[label], best[label] * 1e3))
    ratio = best["VkClone"] / best["Clone"]
    verdict = "ok" if ratio <= LIMIT else "TOO SLOW"
    print("VkClone / Clone = %.2f (limit %.1f): %s" % (ratio, LIMIT, verdict))
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
