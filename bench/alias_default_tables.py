#!/usr/bin/env python3
"""Recording aliases and default targets against SCons's own Alias and
Default on the same nodes, measured in one run: VkAlias and VkDefault with
the platform's switches on (so SCons's own alias and default target are made
too); the switches-off recording alone is shown beside them.

Each run records 10k, then 100k, file nodes into a new main builder's tables:
defaults in calls of 100 nodes; one alias in one call ("VkAlias"; SCons's
own Alias slows down with the square of the calls that add to one alias);
many alias names, one call of 100 nodes for each ("VkAlias names"); the
switches-off alias recording, shown only, takes calls of 100 nodes into one
alias.

The script prints time(100k)/time(10k) for each case (the median over the
repeats; the two sizes of a case run back to back) and the quotient of the
growths, then the absolute quotients time(ours)/time(SCons's) at each size
(the median of the quotients of the repeats; the two cases of a pair run
one after the other). It exits 1 when VkAlias grows more than 1.2 times as
fast as SCons's own Alias (a sign of a membership test that scans the table)
or takes more than 1.2 times as long, or when VkDefault does so by more than
1.6 times against SCons's own Default. VkDefault compares its table once per
call with the copy it keeps of it (a script may change the table through a
reference it drops at once, and no cheaper look sees that), which costs one
pass over the table per call: with many small calls into a large table that
pass is what the wider limit allows for. The switches-off cases are shown
only.

Run after `make build`:  python3 bench/alias_default_tables.py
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

SMALL, LARGE = 10_000, 100_000
REPEATS = 9          # growth: the median over the repeats
CHUNK = 100          # nodes per call
LIMIT = 1.2
# VkDefault's limit: one compare of the table per call is accepted.
LIMITS = {"VkAlias": LIMIT, "VkAlias names": LIMIT, "VkDefault": 1.6}


def main():
    os.chdir(tempfile.mkdtemp(prefix="bench-alias-default-tables-"))
    import SCons.Environment
    import SCons.Script  # noqa: F401  (SCons's script-level state, as in a build)
    from velk.building import MainBuilder, make_environment

    env = make_environment(tools=[])
    nodes = {size: [env.File("n%d/d%03d/f%06d.o" % (size, i % 500, i)) for i in range(size)]
             for size in (SMALL, LARGE)}
    chunks = {size: [items[i:i + CHUNK] for i in range(0, size, CHUNK)] for size, items in nodes.items()}
    run_number = [0]

    def fresh_tables(switches):
        env["VELK_MAIN_BUILDER"] = MainBuilder(targets=[])
        env["VELK_ALIAS_ENABLE"] = env["VELK_DEFAULT_ENABLE"] = switches

    def alias_name():
        run_number[0] += 1
        return "bench-alias-%d" % run_number[0]

    # One alias call with every node: SCons's own Alias grows with the square
    # of the number of calls that add sources to one alias, so a run of calls
    # would measure SCons, not the table.
    def vk_alias(parts):
        env.VkAlias(alias_name(), [node for part in parts for node in part])

    def scons_alias(parts):
        SCons.Environment.Base.Alias(env, alias_name(), [node for part in parts for node in part])

    # A new alias name for each call of 100 nodes: the table with many names.
    def vk_alias_names(parts):
        prefix = alias_name()
        for i, part in enumerate(parts):
            env.VkAlias("%s-%d" % (prefix, i), part)

    def scons_alias_names(parts):
        prefix = alias_name()
        for i, part in enumerate(parts):
            SCons.Environment.Base.Alias(env, "%s-%d" % (prefix, i), part)

    def vk_alias_calls(parts):
        name = alias_name()
        for part in parts:
            env.VkAlias(name, part)

    def vk_default(parts):
        for part in parts:
            env.VkDefault(part)

    def scons_default(parts):
        for part in parts:
            SCons.Script._Set_Default_Targets(env, (part,))

    cases = {  # label: (function, switches); the pairs compared run one after the other
        "VkAlias": (vk_alias, True), "Alias": (scons_alias, True),
        "VkAlias names": (vk_alias_names, True), "Alias names": (scons_alias_names, True),
        "VkAlias off": (vk_alias_calls, False),
        "VkDefault": (vk_default, True), "Default": (scons_default, True),
        "VkDefault off": (vk_default, False),
    }
    pairs = (("VkAlias", "Alias"), ("VkAlias names", "Alias names"), ("VkDefault", "Default"))
    def timed(label, parts):
        function, switches = cases[label]
        fresh_tables(switches)
        del SCons.Script.DEFAULT_TARGETS[:]
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            function(parts)
            return time.perf_counter() - start
        finally:
            gc.enable()

    # Each repeat times every case on both sizes back to back, so that a
    # pair compared below ran under the same machine load; the growth of a
    # case is its median over the repeats.
    growths = {label: [] for label in cases}
    best = {(label, size): float("inf") for label in cases for size in chunks}
    quotients = {(pair, size): [] for pair in pairs for size in chunks}
    for _ in range(REPEATS):
        elapsed = {}
        for label in cases:
            elapsed[label] = {size: timed(label, parts) for size, parts in chunks.items()}
            growths[label].append(elapsed[label][LARGE] / elapsed[label][SMALL])
            for size in chunks:
                best[label, size] = min(best[label, size], elapsed[label][size])
        for ours, theirs in pairs:
            for size in chunks:
                quotients[(ours, theirs), size].append(elapsed[ours][size] / elapsed[theirs][size])

    growth = {label: statistics.median(values) for label, values in growths.items()}
    for label in cases:
        print("%-14s %7.1f ms (10k)  %8.1f ms (100k)  growth %.2f (median)"
              % (label, best[label, SMALL] * 1e3, best[label, LARGE] * 1e3, growth[label]))
    status = 0
    for ours, theirs in (("VkAlias", "Alias"), ("VkDefault", "Default"),
                         ("VkAlias off", "Alias"), ("VkDefault off", "Default"),
                         ("VkAlias names", "Alias names")):
        ratio = growth[ours] / growth[theirs]
        limit = LIMITS.get(ours)
        if limit is None:
            print("growth %s / growth %s = %.2f: shown only" % (ours, theirs, ratio))
            continue
        verdict = "ok" if ratio <= limit else "TOO FAST GROWTH"
        print("growth %s / growth %s = %.2f (limit %.1f): %s" % (ours, theirs, ratio, limit, verdict))
        if ratio > limit:
            status = 1
    for ours, theirs in pairs:
        for size in chunks:
            ratio = statistics.median(quotients[(ours, theirs), size])
            limit = LIMITS[ours]
            verdict = "ok" if ratio <= limit else "TOO SLOW"
            print("time %s / time %s at %dk = %.2f (limit %.1f): %s"
                  % (ours, theirs, size // 1000, ratio, limit, verdict))
            if ratio > limit:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
