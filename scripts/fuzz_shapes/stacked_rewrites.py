"""Rewrites stacked across sub-environments: many VkClone'd ones, one
VkComSubStringReplace each on a command-generator variable that they all
share, then a target built with that command and an action that asks the
generator for it, both in job threads.
"""

import os

from .common import record_fault, shape_root

NAME = "stacked-rewrites"

STACKED_REWRITES = (30, 300, 1000)


def declare(world, rng, work, avoid):
    """Rewrites of one command generator stacked across sub-environments,
    then its command made in job threads. Returns the calls made."""
    import SCons.Action
    import SCons.Util

    count = rng.choice(STACKED_REWRITES)
    root = shape_root(world, "rewrites")

    def generate(target, source, env, for_signature):
        return ["echo w0: > $TARGET", SCons.Util.CLVar(["echo", "w0:", ">>", "$TARGET"])]

    root["FUZZCOM"] = SCons.Action.CommandGeneratorAction(generate, {})
    calls = 1
    for number in range(count):
        sub = root.VkClone("r%d" % number)
        # Mostly through the sub-environment, now and then through a plain
        # clone of it: all of them hold the same action.
        holder = sub.Clone() if rng.random() < 0.1 else sub
        holder.VkComSubStringReplace("FUZZCOM", "w%d:" % number, "w%d:" % (number + 1))
        calls += 2
    expected = ["echo w%d: > $TARGET" % count, "echo w%d: >> $TARGET" % count]
    generator = root["FUZZCOM"].generator

    def check(target, source, env):
        name = os.path.basename(str(target[0]))
        try:
            made = generator(target=target, source=source, env=env, for_signature=0)
        except RecursionError as error:
            made = "RecursionError: %s" % error
        if made != expected:
            record_fault(work, name, ("%d stacked rewrites made %r" % (count, made))[:300])
        with open(str(source[0])) as stream:
            written = stream.read().split()
        if written != ["w%d:" % count] * 2:
            record_fault(work, name, "the command of %d stacked rewrites wrote %r" % (count, written[:4]))
        with open(str(target[0]), "w") as stream:
            stream.write(name)
        return 0

    try:
        # SCons makes the command once here already (for the target's batch key).
        root.Command("fuzz-rewritten.out", [], root["FUZZCOM"])
    except RecursionError as error:
        record_fault(work, "fuzz-rewritten.out", "%d stacked rewrites: RecursionError: %s" % (count, error))
        return calls
    root.Command("fuzz-rewritten.check", "fuzz-rewritten.out", check)
    return calls
