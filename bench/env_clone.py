#!/usr/bin/env python3
"""VkClone against the build tool's own env.Clone(), measured in one run.

Two shapes, each built by both sides, each clone made from its parent:

- the balanced tree of 1,010 environments, three levels deep (10 children
  of the root, 10 below each of those, 9 below each of these);
- flat trees: 250, 500, 1,000 and 2,000 children of one root, where each
  new sub-environment meets every sibling made before it (its identifier
  must differ from theirs, and the build tool's Clone copies the parent's
  list of them).

Each repeat builds every case with both sides back to back, so that a pair
compared ran under the same load of the machine; a quotient VkClone / Clone
is the median of the quotients of the pairs. The script prints each
quotient, the cost of one clone in each flat tree, and how that cost grows
from 250 to 2,000 children against the same growth of Clone (the quotient
at 2,000 over the quotient at 250). It exits 1
when a quotient or that growth is above 1.2: the tree keys should cost
little next to the copy of the construction variables, whatever the number
of siblings.

Run after `make build`:  python3 bench/env_clone.py
"""

import gc
import os
import statistics
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "corepkg"))
os.environ.setdefault("VELK_TOOLS_DIR", os.path.join(REPO, "build", "tools"))

SHAPE = (10, 10, 9)  # children per level of the balanced tree
FLAT = (250, 500, 1000, 2000)  # children of one root
REPEATS = 7          # the median of the pairs' quotients
LIMIT = 1.2


def build_tree(root, clone):
    """Clones of the balanced shape below root; the number made."""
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


def build_flat(root, clone, children):
    for i in range(children):
        clone(root, i)
    return children


def timed(run):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        made = run()
        return time.perf_counter() - start, made
    finally:
        gc.enable()


def main():
    os.chdir(tempfile.mkdtemp(prefix="bench-env-clone-"))
    from velk.building import make_environment

    base = make_environment(VELK_BUILD_ENV="dev",
                            VELK_FROZEN_REQUIREMENTS={"env.dev": {"packages": {"p": "1.0.0"}}})
    sides = {
        "VkClone": (base.VkClone, lambda parent, i: parent.VkClone("e%d" % i)),
        "Clone": (base.Clone, lambda parent, i: parent.Clone()),
    }
    cases = {"balanced": lambda root, clone: build_tree(root, clone)}
    for children in FLAT:
        cases["flat %d" % children] = (
            lambda root, clone, children=children: build_flat(root, clone, children))

    seconds = {(case, side): [] for case in cases for side in sides}
    counts = {}
    for _ in range(REPEATS):
        for case, build in cases.items():
            for side, (make_root, clone) in sides.items():
                root = make_root()
                elapsed, counts[case] = timed(lambda: build(root, clone))
                seconds[case, side].append(elapsed)
                del root

    def quotient(case):
        return statistics.median(v / c for v, c in zip(seconds[case, "VkClone"], seconds[case, "Clone"]))

    def per_clone(case, side):
        return statistics.median(seconds[case, side]) / counts[case]

    status = 0

    def verdict(label, value):
        nonlocal status
        ok = value <= LIMIT
        status |= 0 if ok else 1
        print("%s = %.2f (limit %.1f): %s" % (label, value, LIMIT, "ok" if ok else "TOO SLOW"))

    # The balanced tree, as this benchmark always printed it.
    for side in sides:
        print("%-8s %4d environments  %7.1f ms" % (side, counts["balanced"], min(seconds["balanced", side]) * 1e3))
    verdict("VkClone / Clone", quotient("balanced"))

    for case in cases:
        if case == "balanced":
            continue
        print("%-10s VkClone %6.1f us/clone  Clone %6.1f us/clone  VkClone / Clone = %.2f"
              % (case, per_clone(case, "VkClone") * 1e6, per_clone(case, "Clone") * 1e6, quotient(case)))
    widest, narrowest = "flat %d" % FLAT[-1], "flat %d" % FLAT[0]
    verdict("flat %d: VkClone / Clone" % FLAT[-1], quotient(widest))
    print("cost per clone from %d to %d children: VkClone x%.2f, Clone x%.2f"
          % (FLAT[0], FLAT[-1], per_clone(widest, "VkClone") / per_clone(narrowest, "VkClone"),
             per_clone(widest, "Clone") / per_clone(narrowest, "Clone")))
    # The growth of VkClone against that of Clone, from the pairs' quotients.
    verdict("growth VkClone / growth Clone", quotient(widest) / quotient(narrowest))
    return status


if __name__ == "__main__":
    sys.exit(main())
