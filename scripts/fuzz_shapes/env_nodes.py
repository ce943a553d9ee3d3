"""Nodes in ENV (some substituted by SCons first, so that they hold a
substitution proxy), then actions that call VkClone, whose copy of ENV must
hold those very nodes.
"""

import os

from fuzz_calls import Generator

from .common import record_fault, shape_root

NAME = "env-nodes"


def declare(world, rng, work, avoid):
    """Nodes in ENV, then VkClone in job threads. Returns the calls made."""
    import SCons.Node

    gen = Generator(rng, world, avoid)
    root = shape_root(world, "env-nodes")
    # A folder of the build, then nodes of random names and kinds (those that
    # could be made).
    nodes = [root.Dir("fuzz-tools-%d" % rng.randrange(100))]
    nodes += [node for node in (gen.node() for _ in range(rng.choice((1, 2, 4))))
              if isinstance(node, SCons.Node.Node)]
    if rng.random() < 0.7:
        # SCons substitutes them as sources: each keeps a proxy from then on.
        root.subst("$SOURCES", source=nodes)
    held = {"FUZZ_NODE": nodes[0], "FUZZ_NODES": [nodes[-1], (nodes[0], {"k": list(nodes)})],
            "FUZZ_PROXY": nodes[-1].get_subst_proxy(), "FUZZ_ENV": root, "FUZZ_TEXT": gen.text()}
    for name, value in held.items():
        root["ENV"][name] = value
    clones = rng.choice((1, 2, 4))

    def action(target, source, env):
        name = os.path.basename(str(target[0]))
        for number in range(clones):
            try:
                made = root.VkClone("%s-%d" % (name, number))
            except RecursionError as error:
                record_fault(work, name, "VkClone in a job: RecursionError: %s" % error)
                break
            copied = made["ENV"]
            lost = [key for key in ("FUZZ_NODE", "FUZZ_PROXY", "FUZZ_ENV") if copied.get(key) is not held[key]]
            nested = copied.get("FUZZ_NODES")
            if not lost and (nested is held["FUZZ_NODES"] or nested[0] is not nodes[-1]
                             or nested[1][1]["k"] is held["FUZZ_NODES"][1][1]["k"]
                             or any(a is not b for a, b in zip(nested[1][1]["k"], nodes))):
                lost = ["FUZZ_NODES"]
            if lost:
                record_fault(work, name, "VkClone in a job copied ENV without keeping %s" % ", ".join(lost))
        with open(str(target[0]), "w") as stream:
            stream.write(name)
        return 0

    for number in range(rng.choice((1, 4, 8))):
        root.Command("fuzz-env-nodes-%d.out" % number, [], action)
    return 1 + len(nodes)
