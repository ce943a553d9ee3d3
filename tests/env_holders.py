"""Ways a value of ENV may hold an object besides the items of dicts, lists
and tuples and the attributes of plain objects: slots, a deque, a bound
method, a partial, state handed out by __reduce_ex__ or __getstate__. Each
kind makes a holder of an object and a list, and reads both back from a
holder (None for the list where the holder keeps only the object). Imported
by in-process tests and by the SConstructs of child builds."""

import collections
import functools
import types


class Pair:
    """Holds two values in slots, not in a __dict__."""

    __slots__ = ("first", "second")

    def __init__(self, first, second):
        self.first, self.second = first, second


class Reduced(Pair):
    """Copied as what __reduce_ex__ tells: a new one made from the two values."""

    __slots__ = ()

    def __reduce_ex__(self, protocol):
        return Reduced, (self.first, self.second)


class Stated(Pair):
    """Copied through its state: __getstate__ hands out the two values."""

    __slots__ = ()

    def __getstate__(self):
        return {"values": [self.first, self.second]}

    def __setstate__(self, state):
        self.first, self.second = state["values"]


def own(self, *args):
    return self


def pair(held):
    return held.first, held.second


HOLDERS = {
    "slots": (Pair, pair),
    "deque": (lambda one, two: collections.deque([one, two]), tuple),
    "bound method": (lambda one, two: types.MethodType(own, one), lambda held: (held.__self__, None)),
    "partial": (lambda one, two: functools.partial(own, one, two), lambda held: held.args),
    "reduce_ex": (Reduced, pair),
    "getstate": (Stated, pair),
}
