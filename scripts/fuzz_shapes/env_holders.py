"""Nodes, proxies, executors and builders in ENV held by slots, deques, bound
methods, partials and __reduce_ex__/__getstate__ state, then actions that
call VkClone, whose copy must keep those very objects.
"""

import collections
import os

from fuzz_calls import Generator

from .common import record_fault, shape_root

NAME = "env-holders"


# Holders of build objects in ENV that a copy reaches other than through
# the items of dicts, lists and tuples and the attributes of plain objects.
class SlotPair:
    __slots__ = ("first", "second")

    def __init__(self, first, second):
        self.first, self.second = first, second


class ReducedPair(SlotPair):
    __slots__ = ()

    def __reduce_ex__(self, protocol):
        return ReducedPair, (self.first, self.second)


class StatedPair(SlotPair):
    __slots__ = ()

    def __getstate__(self):
        return {"values": [self.first, self.second]}

    def __setstate__(self, state):
        self.first, self.second = state["values"]


def held_self(self, *args):
    return self


def slot_pair(held):
    return held.first, held.second


# kind -> (make a holder of an object and a list, read both back; None for
# the list where the holder keeps only the object)
ENV_HOLDERS = {
    "slots": (SlotPair, slot_pair),
    "deque": (lambda one, two: collections.deque([one, two]), tuple),
    "bound method": (lambda one, two: __import__("types").MethodType(held_self, one),
                     lambda held: (held.__self__, None)),
    "partial": (lambda one, two: __import__("functools").partial(held_self, one, two), lambda held: held.args),
    "reduce_ex": (ReducedPair, slot_pair),
    "getstate": (StatedPair, slot_pair),
}


def make_empty(target, source, env):
    with open(str(target[0]), "w"):
        pass
    return 0


def declare(world, rng, work, avoid):
    """Nodes (some substituted first), proxies, executors and builders in
    ENV, each held by a random kind of holder, then VkClone in job threads,
    whose copy of ENV must hold those very objects in holders of its own.
    Returns the calls made."""
    import SCons.Node

    gen = Generator(rng, world, avoid)
    root = shape_root(world, "env-holders")
    folder = root.Dir("fuzz-held-%d" % rng.randrange(100))
    nodes = [folder] + [node for node in (gen.node() for _ in range(rng.choice((1, 2, 4))))
                        if isinstance(node, SCons.Node.Node)]
    if rng.random() < 0.7:
        root.subst("$SOURCES", source=nodes)
    # A function action: a command run in root would turn the values of its
    # ENV into texts (SCons does so in place before it runs one).
    made = root.Command("fuzz-held-made-%d.out" % rng.randrange(100), [], make_empty)
    objects = list(nodes) + [folder.get_subst_proxy(), made[0].get_executor(), nodes[-1].get_executor(),
                             root.Builder(action="echo $SOURCE > $TARGET"), root]
    held = {}
    for number, value in enumerate(objects):
        kind = rng.choice(sorted(ENV_HOLDERS))
        name = "FUZZ_HELD_%d" % number
        root["ENV"][name] = ENV_HOLDERS[kind][0](value, ["fuzz", {"k": [number]}])
        held[name] = (kind, value, number)
    clones = rng.choice((1, 2, 4))

    def action(target, source, env):
        label = os.path.basename(str(target[0]))
        for number in range(clones):
            try:
                clone = root.VkClone("%s-%d" % (label, number))
            except RecursionError as error:
                record_fault(work, label, "VkClone in a job: RecursionError: %s" % error)
                break
            lost = []
            for name, (kind, value, number) in held.items():
                read = ENV_HOLDERS[kind][1]
                original, copied = root["ENV"][name], clone["ENV"].get(name)
                try:
                    kept, extra = read(copied)
                except Exception as error:
                    lost.append("%s, %s, %s %s" % (name, kind, type(error).__name__, str(error)[:80]))
                    continue
                if copied is original or kept is not value or (
                        extra is not None and (extra is read(original)[1] or extra != ["fuzz", {"k": [number]}])):
                    lost.append("%s (%s)" % (name, kind))
            if lost:
                record_fault(work, label, "VkClone in a job did not keep %s" % ", ".join(lost))
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    for number in range(rng.choice((1, 4, 8))):
        root.Command("fuzz-env-held-%d.out" % number, [], action)
    return 1 + len(nodes)
