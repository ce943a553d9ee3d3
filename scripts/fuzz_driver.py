"""Seeded random-argument calls to every Python-visible function of the nine
modules, run by scripts/fuzz against the sanitizer build.

Call number K of seed S always makes the same call: its random generator is
seeded with "S:K". The driver hands out the call numbers in batches to worker
processes (this file run with --worker); a worker loads the tools into a
construction environment of the stand-in, then makes its calls one after the
other, telling the driver over a pipe which call it starts and when it ends.
One call number in every --build-every is a whole build instead: a SConstruct
in a temporary folder that makes random calls while it is read and declares
targets whose actions make more of them, run as a child `scons -j 8` (SCons
runs the actions in threads with small stacks).

A Python exception is the expected answer to a bad argument. A fault is a
worker (or build) that dies by a signal, leaves a sanitizer report, does not
finish a call within the time limit, or changes a plain mapping it was given
for no purpose of its own. For each distinct fault the driver prints one line
that runs the call again alone (`scripts/fuzz --seed S --only K`), or, when
the call alone does not fault, from the start of its worker's batch
(`--from A --only K`).

Everything a call may write stays in the worker's own temporary folder: its
working directory lies four levels down there, generated paths are relative
and climb at most three levels, the package-manager folders, HOME and a copy
of the core package's source tree (whose scripts some methods read) are
there too, and the compiler tool finds a fake Nuitka (tests/fakes) as its
prepared Python environments instead of compiling for real.
"""

import argparse
import collections
import collections.abc
import math
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(REPO, "scripts")
FAKE_NUITKA = os.path.join(REPO, "tests", "fakes", "fake_nuitka")
MODULES = ("toolbelt", "nuitka", "satchel", "longline", "toolchain", "kickoff", "stockist", "wright",
           "blankslate")
VENV_PACKAGES = ("venv-nuitka-linux-py3", "venv-python37-linux", "venv-nuitka-win-py3", "venv-python37")

# Functions never called, and why.
EXCLUDED = {
    # Tool entry points: they re-attach methods and builders; they are called
    # once per environment when the worker loads the tools, and `generate`
    # again would only repeat that.
    "exists": "tool predicate",
    # Runs the compiler given in the environment as a real child process for
    # as long as the compile takes.
    "run_nuitka": "runs a real compile",
}

# Faults already known and being fixed on their own branches. While a name is
# listed here (function name to the kind of value that triggers its fault:
# "no-mutating-items", "no-live-target-lists", "no-mapping-check", and under
# "@build" for every call made inside a build, "no-none-items-or-nul"), the
# generator keeps away from what triggers that fault, so a run can go on
# finding others. Remove each entry once its fix is merged.
KNOWN_FAULTS = {}

# Methods whose purpose is to fill the mapping they are given.
FILLS_MAPPING = {"update_dict"}

# Workers that run the compiler (a child process) once for each item of their
# `source`: a long text there (a path deep in the work folder) would be a
# thousand compiles, a call slow by its nature, not a fault. Their `source`
# keeps at most this many items.
COMPILES_PER_SOURCE = {"do_build_exe": 8}

# Text pieces of generated names. At most three pieces make one text, so a
# path climbs at most three levels ("..") out of the worker's working folder.
FRAGMENTS = ["a", "b.txt", "sub/", "d/e", "pkg", "x.py", "$VAR", "${TARGET}", "$$", "$(", " ", "  two words",
             "*", "?", "#", "..", "../", ".", "é", "日本", "\udcff", "\udc80x", "\x00", "\x01", "\t", "\n", "\\",
             ":", ";", "%s", "%(x)s", "{0}", "'", '"', "-", "--opt", "=", "@", "~", ",", "1.0.0", "^1.2",
             ">=1", "tool-rcedit", "venv-python37-linux", "satchel", "toolbelt", "COMMAND_LINE_TARGETS",
             "__init__", "a" * 300]
NAMES = ["CPPPATH", "LIBS", "VELK_VERBOSE", "VELK_SILENT", "TARGET", "SOURCES", "ENV", "BUILDERS",
         "VK_BUILD_DIR", "NUITKA_FLAGS", "VELK_MAIN_BUILDER", "CCCOM", "name", "version", "category",
         "stage", "status", "x"]
PATHISH = re.compile(r"target|source|node|file|dir|path|name|package|src|dst|dest|root|prefix|manifest|"
                     r"script|module|include|exclude|plugin")
SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> ")


# A folder tree DEEP_LEVELS folders deep ("deep/d/d/.../d/leaf.txt") in every
# working folder; generated paths name it at several depths, so that walks
# meet trees of a few hundred to a thousand levels. Nested lists, tuples and
# mappings are made as deep, and deeper. Walks of such input run inside a
# build's job threads too, whose stacks are small.
DEEP_ROOT = "deep"
DEEP_LEVELS = 1000
DEEP_NESTING = (150, 300, 1000, 5000)
# Tuples stay shallower: code outside this system recurses over tuples on
# the C stack before the recursion limit stops it, and overflows a build
# job's stack of its own accord: the runtime's tuple hash (no limit at all)
# at 5000 levels, SCons's copy of a construction variable's value
# (semi_deepcopy, through tuple(map(...))) at 500.
DEEP_TUPLES = 300

# Construction variables that are set (to a generated value, for one call,
# then restored) before some calls: those read as mappings or lists.
CONSTRUCTION_NAMES = ["ENV", "WINEXE_VERINFO", "NUITKA_FLAGS", "NUITKA_EXE_OPTIONS", "SATCHEL_ISOLATED_EXE_OPTIONS",
                      "VELK_ALIAS_ENABLE", "VELK_DEFAULT_ENABLE", "LIBS", "CPPPATH"]
MAPPING_NAMES = {"ENV", "WINEXE_VERINFO"}


# --- signatures ----------------------------------------------------------------

def split_params(text):
    """Splits a docstring parameter list at top-level commas."""
    params, depth, current = [], 0, ""
    for char in text:
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        if char == "," and depth == 0:
            params.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        params.append(current.strip())
    return params


def signatures(function):
    """The signatures of a native function as lists of (name, kind, has
    default), kind being "", "*" or "**", read from its docstring (every
    overload's)."""
    found = []
    for line in (function.__doc__ or "").splitlines():
        match = SIGNATURE.match(line.strip())
        if not match:
            continue
        params = []
        for param in split_params(match.group(2)):
            if param in ("*", "/"):
                continue
            stars = len(param) - len(param.lstrip("*"))
            name = re.match(r"\w+", param.lstrip("*")).group(0)
            params.append((name, "*" * stars, " = " in param))
        found.append(params)
    return found or [[("args", "*", False), ("kwargs", "**", False)]]


# --- hostile values ------------------------------------------------------------

class Hostile:
    """A value whose special methods misbehave once armed: each of them answers,
    raises, returns the wrong type, or first changes `victim` (the list or
    mapping the value was put in) and then answers."""

    METHODS = ("str", "repr", "fspath", "eq", "hash", "bool", "len", "iter", "index", "getitem", "call")

    def __init__(self, rng, victim=None):
        self._modes = {name: rng.choice(("ok", "ok", "raise", "wrong", "mutate")) for name in self.METHODS}
        self._victim = victim
        self._armed = False
        self._text = rng.choice(FRAGMENTS)

    def _act(self, name, answer, wrong):
        if not self._armed:
            return answer
        mode = self._modes[name]
        if mode == "raise":
            raise RuntimeError("hostile %s" % name)
        if mode == "wrong":
            return wrong
        if mode == "mutate":
            victim = self._victim
            if isinstance(victim, list):
                # Enough new items that the list's storage moves.
                victim[:] = [object() for _ in range(64)]
            elif isinstance(victim, dict):
                victim.clear()
                victim.update(("k%d" % i, i) for i in range(64))
            elif isinstance(victim, set):
                victim.clear()
                victim.update(range(64))
        return answer

    def __str__(self):
        return self._act("str", self._text, 42)

    def __repr__(self):
        return self._act("repr", "Hostile(%r)" % self._text, None)

    def __fspath__(self):
        return self._act("fspath", self._text, 3.5)

    def __eq__(self, other):
        return self._act("eq", other is self, "yes")

    def __hash__(self):
        return self._act("hash", id(self) >> 4, "h")

    def __bool__(self):
        return self._act("bool", True, 2)

    def __len__(self):
        return self._act("len", 1, -1)

    def __iter__(self):
        return self._act("iter", iter([self._text]), 5)

    def __index__(self):
        return self._act("index", 7, "7")

    def __getitem__(self, key):
        return self._act("getitem", self._text, None)

    def __call__(self, *args, **kwargs):
        return self._act("call", 0, self)


class ListItemsDict(dict):
    """A mapping whose items() hands out [key, value] lists, not tuples."""

    def items(self):
        return [[key, value] for key, value in dict.items(self)]


class ListItemsMapping(collections.abc.Mapping):
    """A mapping that is no dict, whose items() hands out [key, value] lists."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def items(self):
        return [[key, value] for key, value in self._data.items()]


class OddNamespace:
    """A name space of aliases whose data hands out [name, node] lists."""

    def __init__(self):
        import SCons.Node.Alias

        self.data = ListItemsDict({"odd-alias": SCons.Node.Alias.default_ans.Alias("odd-alias")})

    def lookup(self, name, **kwargs):
        return self.data.get(name)


def nested(kind, depth, leaf):
    """`leaf` inside `depth` lists, tuples or one-key mappings."""
    value = leaf
    for _ in range(depth):
        value = [value] if kind == "list" else (value,) if kind == "tuple" else {"k": value}
    return value


def describe(value, depth=0, seen=None):
    """A short text of a generated value that runs none of its own methods."""
    seen = seen if seen is not None else set()
    if depth > 3:
        return "..."
    if isinstance(value, (ListItemsDict, ListItemsMapping)):
        return "%s(%s)" % (type(value).__name__, describe(dict(value._data if isinstance(value, ListItemsMapping)
                                                                else dict.items(value)), depth, seen))
    if isinstance(value, Hostile):
        bad = ",".join("%s:%s" % (k, v) for k, v in sorted(value._modes.items()) if v != "ok")
        return "Hostile(%r%s)" % (value._text, ", " + bad if bad else "")
    if type(value) in (list, tuple, dict, set):
        if id(value) in seen:
            return "<self>"
        seen = seen | {id(value)}
        if type(value) is dict:
            items = ["%s: %s" % (describe(k, depth + 1, seen), describe(v, depth + 1, seen))
                     for k, v in list(value.items())[:6]]
            return "{" + ", ".join(items) + (", ..." if len(value) > 6 else "") + "}"
        if type(value) is set:
            # In the order of their texts: a set iterates nodes and other
            # objects hashed by address in an order that differs from run to run.
            items = sorted(describe(v, depth + 1, seen) for v in value)[:6]
        else:
            items = [describe(v, depth + 1, seen) for v in list(value)[:6]]
        text = ", ".join(items) + (", ..." if len(value) > 6 else "")
        return {list: "[%s]", tuple: "(%s)", set: "{%s}"}[type(value)] % text
    if type(value) in (str, bytes, int, float, bool) or value is None:
        text = repr(value)
        return text if len(text) < 80 else text[:60] + "...(%d)" % len(text)
    return "<%s>" % type(value).__name__


class Generator:
    """Random arguments for one call."""

    def __init__(self, rng, world, avoid=(), deep_rate=0.03):
        self.rng = rng
        self.world = world
        self.avoid = set(avoid)
        self.hostiles = []
        self.deep_rate = deep_rate
        # Parameters whose values keep at most so many items.
        self.few = {}

    def hostile(self, victim=None):
        value = Hostile(self.rng, victim if "no-mutating-items" not in self.avoid else None)
        if self.avoid & {"no-nul", "no-none-items-or-nul"}:
            value._text = value._text.replace("\x00", "0")
        self.hostiles.append(value)
        return value

    def arm(self):
        for value in self.hostiles:
            value._armed = True

    def disarm(self):
        for value in self.hostiles:
            value._armed = False

    def text(self):
        rng = self.rng
        pieces = rng.choices(FRAGMENTS, k=rng.choice((1, 1, 2, 3)))
        text = "".join(pieces)
        if self.avoid & {"no-nul", "no-none-items-or-nul"}:
            text = text.replace("\x00", "0")
        # Never an absolute path: nothing is written outside the worker's folder.
        return text.lstrip("/~") or "n"

    def number(self):
        return self.rng.choice((0, 1, -1, 2, 3, 255, 2 ** 31, 2 ** 63, -2 ** 63 - 1, 2 ** 64, 10 ** 40,
                                math.nan, math.inf, -0.0, 1.5, True, False))

    def node(self):
        env = self.rng.choice(self.world.envs)
        make = self.rng.choice(("File", "Dir", "Entry", "Alias", "Value"))
        # Drawn before the attempt, so that the random stream does not depend
        # on the nodes earlier calls left behind.
        fallback = "node%d" % self.rng.randrange(100)
        try:
            return getattr(env, make)(self.text())
        except Exception:
            try:
                return env.Value(fallback)
            except Exception:
                return fallback

    def deep(self, pathish):
        """A deep folder of the working folder's tree, or a deeply nested
        list, tuple or mapping."""
        rng = self.rng
        if pathish and rng.random() < 0.5:
            levels = rng.choice((150, 300, 700, DEEP_LEVELS))
            return DEEP_ROOT + "/d" * (DEEP_LEVELS - levels)
        kind = rng.choice(("list", "list", "tuple", "dict"))
        leaf = self.text() if pathish else rng.choice((self.text(), DEEP_ROOT, 1))
        depth = rng.choice(DEEP_NESTING)
        return nested(kind, min(depth, DEEP_TUPLES) if kind == "tuple" else depth, leaf)

    def list_items_mapping(self, pathish=False, depth=0, count=None):
        rng = self.rng
        data = {}
        for _ in range(rng.choice((0, 1, 2, 3, 5)) if count is None else count):
            key = rng.choice((self.text(), rng.choice(NAMES), "FileVersion", "PATH"))
            data[key] = self.value(pathish, depth + 1)
        return ListItemsDict(data) if rng.random() < 0.5 else ListItemsMapping(data)

    def container(self, pathish, depth):
        rng = self.rng
        kind = rng.choice(("list", "list", "list", "tuple", "dict", "set", "listmap"))
        count = rng.choice((0, 1, 2, 3, 5))
        if kind == "listmap":
            return self.list_items_mapping(pathish, depth, count)
        if kind == "dict":
            value = {}
            for _ in range(count):
                key = rng.choice((self.text(), rng.choice(NAMES), 1, None))
                value[key] = self.value(pathish, depth + 1, value)
            if rng.random() < 0.1:
                value["self"] = value
            return value
        items = []
        if kind == "list":
            value = items
        for _ in range(count):
            items.append(self.value(pathish, depth + 1, items if kind == "list" else None))
        if "no-none-items-or-nul" in self.avoid:
            items[:] = [item for item in items if item is not None]
        if kind == "list":
            if rng.random() < 0.1:
                items.append(items)
            return items
        if kind == "tuple":
            return tuple(items)
        try:
            return set(items)
        except TypeError:
            return set()

    def value(self, pathish=False, depth=0, victim=None):
        rng = self.rng
        if rng.random() < self.deep_rate:
            return self.deep(pathish)
        roll = rng.random()
        if depth > 2:
            roll = min(roll, 0.59)
        if pathish:
            if roll < 0.4:
                return self.text()
            if roll < 0.55:
                return self.node()
            if roll < 0.6:
                return None if "no-none-items-or-nul" not in self.avoid or depth == 0 else self.text()
            if roll < 0.85:
                return self.container(True, depth)
        else:
            if roll < 0.2:
                return self.text()
            if roll < 0.35:
                return self.number()
            if roll < 0.42:
                return None if "no-none-items-or-nul" not in self.avoid or depth == 0 else 0
            if roll < 0.48:
                return self.node()
            if roll < 0.53:
                return rng.choice((b"bytes\xff", bytearray(b"ba"), "x".encode()))
            if roll < 0.6:
                return rng.choice(self.world.envs)
            if roll < 0.85:
                return self.container(False, depth)
        if roll < 0.95:
            return self.hostile(victim)
        return self.special()

    def special(self):
        import SCons.Script

        choices = [lambda: (lambda *a, **k: 1 / 0), lambda: (lambda *a, **k: None), lambda: object(),
                   lambda: self.world.other_env, lambda: self.world.bare_env, lambda: self.world.odd_env,
                   lambda: os, lambda: type,
                   lambda: NotImplemented, lambda: Ellipsis, lambda: iter([1, 2])]
        if "no-live-target-lists" not in self.avoid:
            choices += [lambda: SCons.Script.COMMAND_LINE_TARGETS, lambda: SCons.Script.BUILD_TARGETS,
                        lambda: SCons.Script.DEFAULT_TARGETS]
        return self.rng.choice(choices)()

    def env_value(self):
        roll = self.rng.random()
        if roll < 0.85:
            return self.world.env
        if roll < 0.92:
            return self.world.other_env
        if roll < 0.94:
            return self.world.odd_env
        return self.value()

    def arguments(self, params, is_method_call):
        """Positional and keyword arguments for one signature; the first
        parameter is left out when the call goes through a bound method."""
        rng = self.rng
        args, kwargs = [], {}
        params = list(params)
        if is_method_call and params:
            params = params[1:]
        keyword_only = False
        # SCons calls actions and emitters with lists of targets and sources,
        # never a bare text, whose characters an action would take for paths
        # ("/" among them).
        is_action = {"target", "source", "env"} <= {name for name, _, _ in params}
        for name, kind, has_default in params:
            pathish = bool(PATHISH.search(name))
            if kind == "*":
                args.extend(self.value(pathish) for _ in range(rng.choice((0, 1, 2))))
                keyword_only = True
                continue
            if kind == "**":
                for _ in range(rng.choice((0, 0, 1, 2))):
                    kwargs[rng.choice(NAMES)] = self.value()
                continue
            if has_default and rng.random() < 0.4:
                continue
            value = self.env_value() if name in ("env", "env_") else self.value(pathish)
            if is_action and name in ("target", "source") and not isinstance(value, (list, tuple)):
                value = [value]
            if name in self.few:
                value = few_items(value, self.few[name])
            if keyword_only or rng.random() < 0.3 or (has_default and rng.random() < 0.5):
                kwargs[name] = value
                keyword_only = True
            else:
                args.append(value)
        roll = rng.random()
        if roll < 0.03:
            args.append(self.value())
        elif roll < 0.06:
            kwargs[rng.choice(NAMES)] = self.value()
        elif roll < 0.08 and args:
            args.pop()
        return args, kwargs


# --- the world of one worker ------------------------------------------------------

class World:
    """The environments and the functions to call, made by a worker."""

    def __init__(self, windows):
        import SCons.Environment
        import velk.util
        from velk.building import make_environment

        if windows:
            velk.util.SYSTEM = "Windows"
        self.env = self.make_env(make_environment, None)
        self.other_env = self.make_env(make_environment, [])
        self.bare_env = SCons.Environment.Base(tools=[])
        # An environment whose name look-up reads a namespace whose items()
        # hands out lists.
        self.odd_env = SCons.Environment.Base(tools=[])
        self.odd_env.lookup_list = [OddNamespace().lookup]
        self.envs = [self.env, self.env, self.other_env]
        self.targets = self.enumerate()

    @staticmethod
    def make_env(make_environment, tools):
        env = make_environment(tools=tools)
        for name in MODULES[1:]:
            try:
                env.Tool(name)
            except Exception:
                pass
        for method in ("LoadNuitka", "LoadSatchel"):
            try:
                getattr(env, method)()
            except Exception:
                pass
        return env

    def enumerate(self):
        """Every function to call, in a fixed order: (label, callable owner
        and name, signature list, bound through the environment)."""
        builtin = type(len)
        found = []
        for module_name in MODULES:
            module = sys.modules.get("SCons.Tool." + module_name)
            if module is None:
                continue
            for name in sorted(vars(module)):
                value = vars(module)[name]
                if name in EXCLUDED:
                    continue
                if isinstance(value, builtin) and getattr(value, "__module__", None) == module.__name__ \
                        or isinstance(value, builtin) and value.__self__ is module:
                    found.append(("%s.%s" % (module_name, name), ("module", module, name), signatures(value)))
                    # The same function attached to the environment, called as a method.
                    bound = getattr(self.env, name, None)
                    if getattr(bound, "method", None) is value:
                        found.append(("env.%s" % name, ("env", None, name), signatures(value)))
                elif isinstance(value, type) and value.__module__ == module.__name__:
                    found.append(("%s.%s()" % (module_name, name), ("module", module, name),
                                  signatures(value.__init__) if "__init__" in vars(value) else [[]]))
                    for attr in sorted(vars(value)):
                        member = vars(value)[attr]
                        if isinstance(member, staticmethod):
                            found.append(("%s.%s.%s" % (module_name, name, attr), ("static", value, attr),
                                          signatures(member.__func__)))
                        elif callable(member) and not isinstance(member, type) and attr != "__init__":
                            sig = signatures(member)
                            found.append(("%s.%s.%s" % (module_name, name, attr), ("method", value, attr), sig))
        return found

    def instance(self, cls, gen):
        """An instance of a plain class for a method call: made with random
        arguments when that works, else left uninitialised."""
        for _ in range(3):
            try:
                params = signatures(cls.__init__)[0] if "__init__" in vars(cls) else []
                args, kwargs = gen.arguments(params, True)
                gen.disarm()
                return cls(*args, **kwargs)
            except Exception:
                continue
        return cls.__new__(cls)


TABLE_CHANGES = ("clear", "del-slice", "pop", "remove", "insert", "append", "extend", "setitem", "setslice",
                 "sort", "reverse", "iadd", "same-length")


def change_table(rng, table, node):
    """Changes a target table list in place, as a script may through a
    reference it drops at once; `node` is a node the change may add."""
    change = rng.choice(TABLE_CHANGES)
    if change == "clear":
        table.clear()
    elif change == "del-slice":
        del table[rng.randrange(len(table) + 1):]
    elif change == "pop" and table:
        table.pop(rng.randrange(len(table)))
    elif change == "remove" and table:
        table.remove(table[rng.randrange(len(table))])
    elif change == "insert":
        table.insert(rng.randrange(len(table) + 1), node)
    elif change == "append":
        table.append(node)
    elif change == "extend":
        table.extend([node])
    elif change == "setitem" and table:
        table[rng.randrange(len(table))] = node
    elif change == "setslice":
        table[:] = table[1:] + [node]
    elif change == "sort":
        table.sort(key=str)
    elif change == "reverse":
        table.reverse()
    elif change == "iadd":
        table += [node]
    elif change == "same-length" and table:
        table[:] = [node] * len(table)
    return change


def table_probe(world, rng, index):
    """Changes one of the main builder's target tables through a reference
    that is dropped at once, then records a new node in it: the table must
    be the changed one with the new node at its end. Returns (label, text,
    run)."""
    env = world.env
    alias = rng.random() < 0.5
    name = "fuzz-alias-%d" % rng.randrange(3)
    change = {"i": None}

    def table():
        main = env["VELK_MAIN_BUILDER"].env
        if alias:
            return main["VELK_ALIAS_TARGETS"].get(name)
        return main["VELK_DEFAULT_TARGETS"]

    def run():
        # The table is made by a first recording when there is none yet.
        old = env.File("fuzz-probe-old-%s" % index)
        if alias:
            env.Alias(name, old)
        else:
            env.Default(old)
        change["i"] = change_table(rng, table(), old)
        expected = list(table())
        new = env.File("fuzz-probe-%s" % index)
        if alias:
            # The alias node itself while SCons's aliases are made too.
            recorded = env.Alias(name, new)
        else:
            env.Default(new)
            recorded = [new]
        got = table()
        for node in recorded:
            if node not in expected:
                expected.append(node)
        if len(got) != len(expected) or any(a is not b for a, b in zip(got, expected)):
            return "lost a change made through a dropped reference (%s, then %s): %d items, expected %d" % (
                change["i"], "Alias" if alias else "Default", len(got), len(expected))
        return None

    text = "table probe: %s %s" % ("alias %s" % name if alias else "default", index)
    return "table-probe", text, run


def few_items(value, limit):
    """A text, bytes, list or tuple cut to `limit` items; anything else as it is."""
    if isinstance(value, (str, bytes, list, tuple)) and len(value) > limit:
        return value[:limit]
    return value


def make_call(world, seed, index, describe_only=False, extra_avoid=(), deep_rate=0.03, probes=True):
    """Makes call `index`: returns (label, text of the call, function to run).
    Calls made while other threads may record targets (a build's actions)
    make no table probes, whose check would see those threads' targets."""
    rng = random.Random("%s:%s" % (seed, index))
    if rng.random() < 0.01 and probes:
        return table_probe(world, rng, index)
    label, (how, owner, name), sigs = rng.choice(world.targets)
    avoid = set(extra_avoid)
    short = name
    if KNOWN_FAULTS.get(short):
        avoid.add(KNOWN_FAULTS[short])
    gen = Generator(rng, world, avoid, deep_rate)
    if short in COMPILES_PER_SOURCE:
        gen.few["source"] = COMPILES_PER_SOURCE[short]
    # Some calls meet a construction variable of the environment set to a
    # generated value (restored after the call).
    variable = None
    if rng.random() < 0.05:
        variable_name = rng.choice(CONSTRUCTION_NAMES)
        # Those read as mappings are often mappings whose items() hands out lists.
        if variable_name in MAPPING_NAMES and rng.random() < 0.5:
            variable = (variable_name, gen.list_items_mapping())
        else:
            variable = (variable_name, gen.value())
    params = rng.choice(sigs)
    if how == "env":
        env = world.env if rng.random() < 0.9 else world.other_env
        function = getattr(env, name)
        args, kwargs = gen.arguments(params, True)
    elif how == "module":
        function = getattr(owner, name)
        args, kwargs = gen.arguments(params, False)
    elif how == "static":
        function = getattr(owner, name)
        args, kwargs = gen.arguments(params, False)
    else:
        function = getattr(owner, name)
        self_value = world.instance(owner, gen) if rng.random() < 0.85 else gen.value()
        args, kwargs = gen.arguments(params, True)
        args.insert(0, self_value)
    text = "%s(%s)" % (label, ", ".join([describe(a) for a in args] +
                                        ["%s=%s" % (k, describe(v)) for k, v in kwargs.items()]))
    mappings = []
    # A mapping given in place of the environment is the environment: the
    # methods keep what they make there (the deparser, the tree's keys).
    env_names = ("env", "env_")
    given = [value for key, value in kwargs.items() if key not in env_names]
    if how == "module" and params and params[0][0] in env_names and args:
        given += list(args[1:])
    else:
        given += list(args)
    if "no-mapping-check" not in avoid and short not in FILLS_MAPPING:
        mappings = [(value, dict(value)) for value in given
                    if type(value) is dict and all(type(v) in (str, int, type(None)) for v in value.values())
                    and all(type(k) in (str, int, type(None)) for k in value)]

    if variable is not None:
        text = "with %s=%s: %s" % (variable[0], describe(variable[1]), text)

    def run():
        saved = None
        if variable is not None:
            saved = (variable[0] in world.env, world.env.get(variable[0]))
            world.env[variable[0]] = variable[1]
        gen.arm()
        try:
            function(*args, **kwargs)
        except SystemError as error:
            # The runtime's answer to a C-level misuse of its interface, never
            # a fit answer to an argument.
            return "raised SystemError: %s" % (str(error)[:200],)
        finally:
            gen.disarm()
            if saved is not None:
                if saved[0]:
                    world.env[variable[0]] = saved[1]
                else:
                    del world.env[variable[0]]
        for value, before in mappings:
            if value != before:
                return "changed the mapping it was given: %s -> %s" % (describe(before), describe(value))
        return None

    return label, text, run


# --- inside a build -----------------------------------------------------------------

SCONSTRUCT = """\
import sys
sys.path.insert(0, {scripts!r})
import fuzz_driver
fuzz_driver.read_sconstruct({seed!r}, {index!r}, {calls!r}, {windows!r}, {describe!r})
"""


COUNT_FILE = "calls.count"
FAULTS_FILE = "calls.faults"


def count_calls(number):
    with open(COUNT_FILE, "a") as stream:
        stream.write("%d\n" % number)


def read_sconstruct(seed, index, calls, windows, describe=False):
    """The body of a generated SConstruct: random calls while it is read, then
    targets whose actions make random calls when they run."""
    from SCons.Action import Action

    global COUNT_FILE
    work = os.getcwd()
    COUNT_FILE = os.path.join(work, "calls.count")
    world = World(windows)
    # No text holding NUL inside a build: SCons makes a node of any such name
    # that its own File, Entry or Dir is given (the fuzzer's nodes come from
    # them too), and a job thread of SCons's own scheduler dies on it when
    # the build reaches that node, whoever made it; a parallel build then
    # waits for ever. Our methods refuse such names where they declare
    # targets and sources (the suite tests that); outside a build they are
    # fuzzed as any other text.
    avoid = {"no-nul"}
    if "@build" in KNOWN_FAULTS:
        avoid.add(KNOWN_FAULTS["@build"])

    def make_calls(label, count, in_action=False):
        """Makes `count` calls numbered under `label`; counts those made.
        Calls in actions (in SCons's job threads) meet deep input more often."""
        made = 0
        for number in range(count):
            try:
                _, text, run = make_call(world, seed, "%s/%s/%d" % (index, label, number), extra_avoid=avoid,
                                         deep_rate=0.25 if in_action else 0.03, probes=not in_action)
                made += 1
                if describe:
                    sys.stderr.write("%s %d: %s\n" % (label, number, text))
                    sys.stderr.flush()
                outcome = run()
                if outcome:
                    with open(os.path.join(work, FAULTS_FILE), "a") as stream:
                        stream.write("%s %d: %s\n" % (label, number, outcome.replace("\n", " ")))
            except BaseException as error:
                if isinstance(error, KeyboardInterrupt):
                    raise
            # A call may have read a script elsewhere (BuildVkTarget): back home.
            os.chdir(work)
        count_calls(made)

    make_calls("read", calls)
    rng = random.Random("%s:%s/targets" % (seed, index))

    def action(target, source, env):
        name = str(target[0])
        make_calls(name, rng.choice((1, 3, 5)), in_action=True)
        with open(os.path.join(work, name), "w") as stream:
            stream.write(name)
        return 0

    for number in range(6):
        world.env.Command("fuzz-action-%d.out" % number, [], Action(action))
    declare_shapes(world, seed, index, work, avoid, describe)
    world.env.Alias("fuzz-all", ["."])


# --- shapes declared in a build -------------------------------------------------------

# Besides its random calls, a build declares, now and then, shapes that
# random arguments seldom make, whose work runs in SCons's job threads:
# - nodes in ENV (some substituted by SCons first, so that they hold a
#   substitution proxy), then actions that call VkClone, whose copy of ENV
#   must hold those very nodes;
# - rewrites stacked across sub-environments: many VkClone'd ones, one
#   VkComSubStringReplace each on a command-generator variable that they all
#   share, then a target built with that command and an action that asks the
#   generator for it, both in job threads;
# - folders installed whole (below);
# - nodes, proxies, executors and builders in ENV held by slots, deques,
#   bound methods, partials and __reduce_ex__/__getstate__ state, then
#   actions that call VkClone, whose copy must keep those very objects;
# - an ENV value whose copy calls VkClone again, then actions that call
#   VkClone: each must end in RecursionError naming VkClone;
# - special files and names that are not UTF-8 (below);
# - targets declared by an action on files the build has already found up
#   to date (one with a dependency of its own), alone and beside a new
#   target, through the one-off builder's functions and a builder of the
#   module: each must be refused with a UserError naming the file (declared,
#   the file alone is never written, and the pair stops the build for ever:
#   a timeout fault);
# - scripts read from subfolders (a plain SConscript, and a project read by
#   VkNewConstruct, whose environment stands in for the default one) that
#   ask VkChanged or VkBuildNow while they are read: each answer must come
#   (a decider that asks itself for ever is a fault) and no signature
#   database may be left beside the script.
# Each shape has a random generator of its own, so the calls and targets
# above stay what they were for a seed.
SHAPE_RATE = 0.5
STACKED_REWRITES = (30, 300, 1000)


def record_fault(work, label, outcome):
    with open(os.path.join(work, FAULTS_FILE), "a") as stream:
        stream.write("%s 0: %s\n" % (label, outcome.replace("\n", " ")))


def shape_root(world, name):
    """A new tree's root cloned from the worker's environment."""
    return world.env.VkClone(name, VELK_ROOT_ENV=None, VELK_BUILD_ENV="fuzz", VELK_FROZEN_REQUIREMENTS={})


def env_nodes_shape(world, rng, work, avoid):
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


def stacked_rewrites_shape(world, rng, work):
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


# Folders installed whole by the three methods that copy folders
# (VkInstallAs, VkPutIntoPackageRoot, VkInstall), a package folder entry by
# entry among them, each with tags, a nested and an empty folder and names
# the build tool reads as expressions: declared in this build, whose jobs
# copy them and then compare every copy with its source; and, in a job, a
# small project of its own built twice by child `scons -j 8` runs with the
# folder's contents changed in between (a file edited, one added in a new
# folder, a copy deleted), the second build checked to copy the change and
# a third run to find everything up to date.
FOLDER_NAMES = ["a.txt", "b c.txt", "$x.txt", "${TARGET}.txt", "#h.txt", "\udcffbad.txt", "$(y$).txt",
                "two  blanks"]
FOLDER_METHODS = {
    "as": 'env.VkInstallAs({out!r} + "/as", env.Dir({src!r}))',
    "package": 'env.VkTag(env.Dir({src!r}), "vkpkg")\n'
               'env.VkInstallAs({out!r} + "/package", env.Dir({src!r}), explict_entries=True)',
    "root": 'env.VkPutIntoPackageRoot(env.Dir({src!r}), {out!r} + "/root", srcroot={base!r})',
    "flat": 'env.VkInstall({out!r} + "/flat", {src!r})',
}
# Where each method puts the copy of the folder, below the output folder.
FOLDER_COPIES = {"as": "as", "package": "package", "root": "root/src", "flat": "flat/src"}
FOLDER_CHILD = """\
from velk.building import make_environment
env = make_environment()
env.VkTag(env.fs.File({tagged!r}), "fuzz", kind="data")
{installs}
env.VkArchive("all.tar.gz", env.Dir({out!r}))
"""
FOLDER_CHILD_RATE = 0.5


def write_folder_tree(rng, top):
    """Random files (each holding its own relative path) in a folder, a
    nested folder and an empty one; returns the files' relative paths."""
    files = []
    for folder in ("", "nested", "nested/deeper"):
        for name in rng.sample(FOLDER_NAMES, rng.choice((1, 2, 3))):
            files.append(os.path.join(folder, name))
    for rel in files:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", errors="surrogateescape") as stream:
            stream.write(rel)
    os.makedirs(os.path.join(top, "empty", "inner"), exist_ok=True)
    return files


def copies_differ(src, copy):
    """What differs between a source folder and its copy: a file of the
    source missing in the copy or different, or a folder of it missing."""
    wrong = []
    for folder, dirs, names in os.walk(src):
        rel = os.path.relpath(folder, src)
        for name in dirs:
            if not os.path.isdir(os.path.join(copy, rel, name)):
                wrong.append(os.path.join(rel, name) + "/")
        for name in names:
            with open(os.path.join(folder, name), "rb") as stream:
                expected = stream.read()
            try:
                with open(os.path.join(copy, rel, name), "rb") as stream:
                    if stream.read() == expected:
                        continue
            except OSError:
                pass
            wrong.append(os.path.join(rel, name))
    return wrong


def folder_child_builds(work, name, rng):
    """Builds the child project twice with a change in between; returns what
    went wrong, or None."""
    top = os.path.join(work, name)
    src = os.path.join(top, "src")
    files = write_folder_tree(rng, src)
    out = "out"
    installs = "\n".join(FOLDER_METHODS[m].format(out=out, src="src", base=".") for m in FOLDER_METHODS)
    with open(os.path.join(top, "SConstruct"), "w") as stream:
        stream.write(FOLDER_CHILD.format(tagged="src/" + files[0], installs=installs, out=out))

    def scons(*args):
        result = subprocess.run([sys.executable, "-m", "SCons", "-Q", *args], cwd=top, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        return result.returncode, result.stderr.decode(errors="backslashreplace")[-300:]

    def check(when):
        for method, where in FOLDER_COPIES.items():
            wrong = copies_differ(src, os.path.join(top, out, where))
            if wrong:
                return "%s: the copy of %s is not its source: %r" % (when, method, wrong[:3])
        return None

    status, err = scons("-j", "8")
    if status != 0:
        return "the first build failed: %s" % err
    problem = check("after the first build")
    if problem:
        return problem
    # An edit, a file in a new folder, a copy deleted by hand.
    with open(os.path.join(src, files[-1]), "a", errors="surrogateescape") as stream:
        stream.write(" changed")
    os.makedirs(os.path.join(src, "added"), exist_ok=True)
    with open(os.path.join(src, "added", "new $z.txt"), "w") as stream:
        stream.write("new")
    os.remove(os.path.join(top, out, FOLDER_COPIES[rng.choice(sorted(FOLDER_COPIES))], files[0]))
    status, err = scons("-j", "8")
    if status != 0:
        return "the second build failed: %s" % err
    problem = check("after the change")
    if problem:
        return problem
    status, err = scons("-q")
    if status != 0:
        return "not up to date after the second build (%d): %s" % (status, err)
    return None


def folder_installs_shape(world, rng, work):
    """Folders installed whole, copied by this build's jobs and checked, and
    a child project built twice around a change. Returns the calls made."""
    root = shape_root(world, "folders")
    name = "fuzz-folders-%d" % rng.randrange(1000)
    top = os.path.join(work, name)
    src = os.path.join(top, "src")
    files = write_folder_tree(rng, src)
    out = os.path.join(name, "out")
    made = []
    calls = 0
    root.VkTag(root.Dir(os.path.join(name, "src")), "fuzz", origin="shape")
    for method in rng.sample(sorted(FOLDER_METHODS), rng.choice((1, 2, 4))):
        statements = FOLDER_METHODS[method].format(out=out, src=os.path.join(name, "src"), base=name)
        for statement in statements.split("\n"):
            exec(statement, {"env": root})
            calls += 1
        made.append(method)
    copies = [root.Dir(os.path.join(out, FOLDER_COPIES[method])) for method in made]
    # The copies of the empty folders are no files: the check waits for them too.
    empty = [copy.Dir("empty").Dir("inner") for copy in copies]
    child = rng.random() < FOLDER_CHILD_RATE
    child_rng = random.Random(rng.random())

    def check(target, source, env):
        label = os.path.basename(str(target[0]))
        for method in made:
            wrong = copies_differ(src, os.path.join(work, out, FOLDER_COPIES[method]))
            if wrong:
                record_fault(work, label, "the copy of %s is not its source: %r" % (method, wrong[:3]))
        if child:
            try:
                problem = folder_child_builds(work, name + "-child", child_rng)
            except subprocess.TimeoutExpired:
                problem = "a child build did not finish within 60 s"
            if problem:
                record_fault(work, label, "folders installed in a child project: " + problem)
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    root.Command(os.path.join(name, "checked.out"), root.VkEnsureFileNodes(copies) + empty, check)
    return calls + len(files)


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


def env_holders_shape(world, rng, work, avoid):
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


class Recloning:
    """A value of ENV whose copying clones the environment again, without end."""

    def __init__(self, root):
        self.root = root

    def __deepcopy__(self, memo):
        self.root.VkClone("again-%d" % len(self.root["VELK_SUB_ENVS"]))
        return Recloning(self.root)


def recloning_shape(world, rng, work):
    """An ENV value whose deep copy calls VkClone, then VkClone in job
    threads: each must end in the RecursionError that names VkClone, and
    list no clone. Returns the calls made."""
    root = shape_root(world, "recloning")
    root["ENV"]["FUZZ_AGAIN"] = Recloning(root)
    expected = "maximum recursion depth exceeded in VkClone"

    def action(target, source, env):
        label = os.path.basename(str(target[0]))
        try:
            root.VkClone(label)
            record_fault(work, label, "VkClone of an ENV that clones again returned")
        except RecursionError as error:
            if str(error) != expected:
                record_fault(work, label, "VkClone of an ENV that clones again: RecursionError: %s" % error)
        if len(root["VELK_SUB_ENVS"]) != 0:
            record_fault(work, label, "VkClone of an ENV that clones again listed %d clones"
                         % len(root["VELK_SUB_ENVS"]))
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    for number in range(rng.choice((1, 4, 8))):
        root.Command("fuzz-recloning-%d.out" % number, [], action)
    return 1


# Special files and bytes that are not UTF-8, met by walks of folders while
# the script is read and while building:
# - a tree holding FIFOs, sockets and links to a character device (at any
#   depth, among names with "$", "#", blanks and bytes that are not UTF-8),
#   handed to the copy engine, the data-file tables, the archives, a one-off
#   build and VkCalcSha1; each either declares (the build then fails that
#   target) or refuses it with a UserError naming the special file, and never
#   opens one (a build that does waits for ever: a timeout fault);
# - a FIFO made by an action in a folder that an archive packs, after the
#   folder was scanned;
# - VkZip, VkArchive, VkWriteFile and VkDumpJson of names and texts of bytes
#   that are not UTF-8: the tar, the text and the JSON files must hold the
#   bytes (checked when the build ends), a zip is refused, and no error of
#   these targets comes with a traceback.
# The trees and the targets lie beside the worker's folders, out of reach of
# generated paths, and are declared in an environment of their own: the
# random calls before may have changed the worker's.
SPECIAL_KINDS = ("fifo", "socket", "device")
RAW_NAME = os.fsdecode(b"caf\xe9")
# The folders of the shapes' targets, whose errors must come without a traceback.
SHAPE_OUTPUTS = []


def shape_env(out):
    """A new environment for a shape whose targets go below `out`, which the
    build's alias takes in."""
    from velk.building import make_environment

    env = make_environment()
    SHAPE_OUTPUTS.append(out)
    env.Alias("fuzz-all", env.Dir(out))
    return env


def shape_tree_root(work, name):
    """A new folder for a shape's tree, four levels above the working folder."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(work))))
    return tempfile.mkdtemp(prefix=name + "-", dir=os.path.join(root, "_velk"))


def make_special_file(path, kind):
    """A FIFO, a Unix socket or a link to a character device at path. A
    socket is bound by its name from its own folder (a socket's path is
    short); only while the script is read, when no job thread runs."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        import socket

        here = os.getcwd()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.chdir(os.path.dirname(path))
            sock.bind(os.fsencode(os.path.basename(path)))
        finally:
            os.chdir(here)
            sock.close()
    else:
        os.symlink(os.devnull, path)


def special_tree(rng, top, specials):
    """Files and folders below top with names of every sort, and `specials`
    special files among them; returns their paths."""
    names = ["a.txt", "$x", "#h.txt", "two words", RAW_NAME, "x.py", "__init__.py"]
    folders = [top]
    for _ in range(rng.choice((1, 2, 4))):
        folder = os.path.join(rng.choice(folders), rng.choice(("sub", "$d", "d d", RAW_NAME + "d", "#f")))
        os.makedirs(folder, exist_ok=True)
        folders.append(folder)
    for folder in folders:
        for name in rng.sample(names, rng.choice((1, 2, 3))):
            with open(os.path.join(folder, name), "wb") as stream:
                stream.write(os.fsencode(name))
    made = []
    for number in range(specials):
        path = os.path.join(rng.choice(folders), rng.choice(("pipe", "$p", "s p", RAW_NAME + "p")) + str(number))
        make_special_file(path, rng.choice(SPECIAL_KINDS))
        made.append(path)
    return made


def checked_declaration(work, label, declare):
    """Runs a declaration that may meet special files or names that are not
    UTF-8: it declares, or refuses with a UserError that says why. Anything
    else is a fault."""
    import SCons.Errors

    try:
        declare()
    except SCons.Errors.UserError as error:
        text = str(error)
        if not any(why in text for why in ("FIFO", "socket", "device", "not UTF-8")):
            record_fault(work, label, "refused for another reason: %s" % text[:300])
    except Exception as error:
        record_fault(work, label, "%s: %s" % (type(error).__name__, str(error)[:300]))


def special_files_shape(world, rng, work):
    """Walks of a tree holding special files. Returns the calls made."""
    top = shape_tree_root(work, "special")
    specials = special_tree(rng, top, rng.choice((1, 2, 3)))
    out = shape_tree_root(work, "special-out")
    env = shape_env(out)

    def listing(target, source, env):
        with open(str(target[0]), "w") as stream:
            stream.write("listed")
        return 0

    excluded = [os.path.relpath(path, top) for path in specials]
    declarations = [
        ("copy", lambda: env.VkCopyDataFiles(out + "/copy/", top, work, work)),
        ("copy-pattern", lambda: env.VkCopyDataFiles(out + "/pattern/", os.path.join(top, "**", "*"), work, work)),
        ("copy-excluded", lambda: env.VkCopyDataFiles(
            out + "/excluded/", top, work, work,
            ignore_sources=[os.path.normcase(path) for path in specials])),
        ("table", lambda: env.VkInstallFiles([[out + "/table/", "*"]], work, top)),
        ("table-excluded", lambda: env.VkInstallFiles([[out + "/table-x/", "*"] + excluded], work, top)),
        ("spec", lambda: env.VkInstallDataFiles([top], os.path.join(out, "spec"), work)),
        ("zip", lambda: env.VkZip(out + "/tree.zip", top, top)),
        ("tar", lambda: env.VkArchive(out + "/tree.tar.gz", top, top)),
        # Paths to the build tool escaped: a "$" of a name stays itself.
        ("zip-named", lambda: env.VkZip(out + "/named.zip", rng.choice(specials).replace("$", "$$"), top)),
        ("one-off", lambda: env.VkEzBuild(out + "/listed.txt", top, listing)),
        ("sha1", lambda: env.VkCalcSha1(out + "/named.sha1", rng.choice(specials).replace("$", "$$"))),
    ]
    made = 0
    for label, declare in rng.sample(declarations, rng.choice((3, 6, len(declarations)))):
        checked_declaration(work, "special " + label, declare)
        made += 1

    # A FIFO made while building, after the scan of the folder that holds it.
    race = shape_tree_root(work, "race")
    special_tree(rng, race, 0)

    def maker(target, source, env):
        os.mkfifo(os.path.join(race, "late-pipe"))
        with open(str(target[0]), "w") as stream:
            stream.write("made")
        return 0

    env.Command(os.path.join(race, "marker.txt"), [], maker)
    checked_declaration(work, "special race", lambda: env.VkArchive(out + "/race.tar.gz", race, race))
    return made + 2


def raw_bytes_shape(world, rng, work):
    """Names and texts of bytes that are not UTF-8. Returns the calls made."""
    import atexit

    top = shape_tree_root(work, "raw")
    special_tree(rng, top, 0)
    with open(os.path.join(top, RAW_NAME + ".bin"), "w") as stream:
        stream.write("raw")
    out = shape_tree_root(work, "raw-out")
    env = shape_env(out)
    byte = os.fsdecode(bytes([rng.choice((0x80, 0xe9, 0xff))]))
    text = rng.choice(("", "plain ", "caf\u00e9 ", "two  blanks ")) + byte + rng.choice(("", "\n", " end"))
    expected = {}
    checked_declaration(work, "raw zip", lambda: env.VkZip(out + "/tree.zip", top, top))
    checked_declaration(work, "raw zip-named", lambda: env.VkZip(out + "/named.zip",
                                                                  os.path.join(top, RAW_NAME + ".bin"), top))
    checked_declaration(work, "raw tar", lambda: env.VkArchive(out + "/tree.tar.gz", top, top))
    for number, keywords in enumerate(rng.sample([{}, {"subst": True}, {"encoding": "utf-8"},
                                                  {"encoding": "latin-1", "subst": True}], 2)):
        path = "%s/w%d.txt" % (out, number)
        encoding = keywords.get("encoding") or "utf-8"
        expected[path] = text.encode(encoding, "surrogateescape")
        checked_declaration(work, "raw " + path, lambda: env.VkWriteFile(path, text, **keywords))
    checked_declaration(work, "raw utf-16", lambda: env.VkWriteFile(out + "/w16.txt", text, encoding="utf-16"))
    data = {"name": text, byte: [text, 1]}
    checked_declaration(work, "raw json", lambda: env.VkDumpJson(out + "/d.json", data))
    tar_names = sorted(os.path.relpath(os.path.join(folder, name), top)
                       for folder, _, names in os.walk(top) for name in names)

    def made(path, label):
        """Whether the build made the file. It may never have come to it: a
        random call may have taken the build's targets away. A failure is a
        fault."""
        import SCons.Node

        state = env.Entry(path).get_state()
        if state == SCons.Node.failed:
            record_fault(work, label, "failed")
        return state in (SCons.Node.executed, SCons.Node.up_to_date)

    def check():
        import json
        import tarfile

        for path, content in expected.items():
            if not made(path, "raw " + path):
                continue
            try:
                with open(path, "rb") as stream:
                    found = stream.read()
            except OSError as error:
                found = error
            if found != content:
                record_fault(work, "raw " + path, "holds %r, not %r" % (found, content))
        for path in ("w16.txt", "tree.zip", "named.zip"):
            if os.path.lexists(os.path.join(out, path)):
                record_fault(work, "raw " + path, "was made: its bytes cannot be held as they are")
        if made(os.path.join(out, "d.json"), "raw json"):
            try:
                with open(os.path.join(out, "d.json"), "rb") as stream:
                    loaded = json.loads(stream.read().decode("utf-8"))
                if loaded != data:
                    record_fault(work, "raw json", "holds %r" % (loaded,))
            except (OSError, ValueError) as error:
                record_fault(work, "raw json", "%s: %s" % (type(error).__name__, error))
        if made(os.path.join(out, "tree.tar.gz"), "raw tar"):
            try:
                with tarfile.open(os.path.join(out, "tree.tar.gz")) as archive:
                    names = sorted(member.name for member in archive.getmembers() if not member.isdir())
                if names != tar_names:
                    record_fault(work, "raw tar", "holds %r, not %r" % (names[:5], tar_names[:5]))
            except (OSError, tarfile.TarError) as error:
                record_fault(work, "raw tar", "%s: %s" % (type(error).__name__, error))

    atexit.register(check)
    return 8


def tracebacks_of(work):
    """At the end of the build: an error of a target of the shapes' folders
    (SHAPE_OUTPUTS) that came with a traceback is a fault."""
    import atexit

    log = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(work)))), "scons.log")

    def check():
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            with open(log, "rb") as stream:
                lines = stream.read().decode("utf-8", "backslashreplace").splitlines()
        except OSError:
            return
        prefixes = tuple(SHAPE_OUTPUTS)
        for number, line in enumerate(lines[:-1]):
            if prefixes and line.startswith("scons: *** [") and line[len("scons: *** ["):].startswith(prefixes) \
                    and lines[number + 1].startswith("Traceback"):
                record_fault(work, line[len("scons: *** ["):].split("]")[0], "failed with a traceback: %s"
                             % line[:300])
                return

    atexit.register(check)


def late_targets_shape(world, rng, work):
    """Targets declared by an action on files the build has finished with.
    Returns the calls made."""
    import SCons.Errors

    top = shape_tree_root(work, "late")
    out = shape_tree_root(work, "late-out")
    shaped = shape_env(out)
    os.makedirs(top, exist_ok=True)
    kept = []
    for number in range(3):
        path = os.path.join(top, "kept $%d.txt" % number)
        with open(path, "w") as stream:
            stream.write("kept")
        kept.append(path.replace("$", "$$"))
    shaped.Depends(kept[0], kept[1])

    def listing(target, source, env):
        with open(str(target[0]), "w") as stream:
            stream.write("listed")
        return 0

    declarations = [
        ("write", lambda targets: shaped.VkWriteFile(targets, "late")),
        ("json", lambda targets: shaped.VkDumpJson(targets, {"late": 1})),
        ("one-off", lambda targets: shaped.VkEzBuild(targets, [], listing)),
        ("module", lambda targets: shaped.VkFileGen(targets, kept[2], FILE_TEMPLATE_VALUES={})),
    ]
    chosen = rng.sample(declarations, rng.choice((1, 2, len(declarations))))
    finished = rng.choice(kept[:2])

    def action(target, source, env):
        label = os.path.basename(str(target[0]))
        for name, declare in chosen:
            for targets in ([finished], [finished, os.path.join(top, "new-%s.txt" % name)]):
                try:
                    declare(targets)
                except SCons.Errors.UserError as error:
                    if "already finished with" not in str(error):
                        record_fault(work, label, "late %s refused for another reason: %s" % (name, error))
                except Exception as error:
                    record_fault(work, label, "late %s: %s: %s" % (name, type(error).__name__, str(error)[:300]))
                else:
                    record_fault(work, label, "late %s declared %s, which the build had found up to date"
                                 % (name, [str(t) for t in targets]))
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    late = shaped.Command(os.path.join(out, "late.out"), [], action)
    shaped.Depends(late, kept)
    return 1


def subfolder_scripts_shape(world, rng, work):
    """Scripts in subfolders that ask what changed, or build at once, while
    they are read. Returns the calls made."""
    import atexit

    top = shape_tree_root(work, "scripts")
    out = shape_tree_root(work, "scripts-out")
    shaped = shape_env(out)
    toolbelt = sys.modules["SCons.Tool.toolbelt"]
    asks = ("env.VkChanged(x)", "env.VkBuildNow(x)")
    folders = []
    for name in ("plain", "nested"):
        folder = os.path.join(top, name, "$sub dir")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "src.txt"), "w") as stream:
            stream.write(name)
        with open(os.path.join(folder, "SConstruct" if name == "nested" else "SConscript"), "w") as stream:
            stream.write('Import("env")\nx = env.Command(%r, "src.txt", Copy("$TARGET", "$SOURCE"))\n%s\n'
                         % (os.path.join(out, name + ".txt"), rng.choice(asks)))
        folders.append(folder)

    def check():
        for folder in folders:
            if os.path.exists(os.path.join(folder, ".sconsign.dblite")):
                record_fault(work, "scripts", "a signature database was left beside the %s script"
                             % os.path.basename(os.path.dirname(folder)))

    atexit.register(check)
    made = 0
    for folder in rng.sample(folders, 2):
        try:
            if folder == folders[0]:
                shaped.SConscript(os.path.join(folder.replace("$", "$$"), "SConscript"), exports={"env": shaped})
            else:
                toolbelt.VkNewConstruct(shaped, folder)
        except RecursionError as error:
            record_fault(work, "scripts", "reading the %s script: RecursionError: %s"
                         % (os.path.basename(os.path.dirname(folder)), str(error)[:200]))
        made += 1
    return made


def declare_shapes(world, seed, index, work, avoid, describe):
    made = 0
    tracebacks_of(work)
    for name, shape in (("env-nodes", lambda rng: env_nodes_shape(world, rng, work, avoid)),
                        ("stacked-rewrites", lambda rng: stacked_rewrites_shape(world, rng, work)),
                        ("folder-installs", lambda rng: folder_installs_shape(world, rng, work)),
                        ("env-holders", lambda rng: env_holders_shape(world, rng, work, avoid)),
                        ("recloning", lambda rng: recloning_shape(world, rng, work)),
                        ("special-files", lambda rng: special_files_shape(world, rng, work)),
                        ("raw-bytes", lambda rng: raw_bytes_shape(world, rng, work)),
                        ("late-targets", lambda rng: late_targets_shape(world, rng, work)),
                        ("subfolder-scripts", lambda rng: subfolder_scripts_shape(world, rng, work))):
        rng = random.Random("%s:%s/shape/%s" % (seed, index, name))
        if rng.random() >= SHAPE_RATE:
            continue
        if describe:
            sys.stderr.write("shape %s\n" % name)
            sys.stderr.flush()
        try:
            made += shape(rng)
        except Exception as error:
            # The random calls before may have left the environment unfit for
            # the shape (a Python error is their answer): no fault.
            if describe:
                sys.stderr.write("  -> %s: %s\n" % (type(error).__name__, str(error)[:200]))
        os.chdir(work)
    count_calls(made)


# --- the worker ---------------------------------------------------------------------

def prepare_folder(root, venv):
    """The worker's folder: package-manager folders, the prepared Python
    environments (links to the fake compiler's venv), the working folder four
    levels down. Returns the working folder."""
    for name in ("packages", "repository", "registry", "prepared", "home", "tmp"):
        os.makedirs(os.path.join(root, "_velk", name), exist_ok=True)
    if venv:
        for name in VENV_PACKAGES:
            link = os.path.join(root, "_velk", "prepared", name)
            if not os.path.lexists(link):
                os.symlink(venv, link, target_is_directory=True)
    # The core package's source tree, whose scripts some methods read (and
    # so work in): a copy of the worker's own.
    source = os.path.join(root, "_velk", "source")
    if not os.path.isdir(source):
        shutil.copytree(os.path.join(REPO, "corepkg", "velk"), source,
                        ignore=shutil.ignore_patterns("__pycache__"))
    work = os.path.join(root, "w", "x", "y", "z")
    os.makedirs(work, exist_ok=True)
    ensure_deep_tree(work)
    return work


def ensure_deep_tree(work):
    """The deep folder tree of the working folder, made again when a call
    removed or changed it."""
    bottom = os.path.join(work, DEEP_ROOT + "/d" * DEEP_LEVELS)
    leaf = os.path.join(bottom, "leaf.txt")
    if not os.path.isfile(leaf):
        # Level by level: os.makedirs recurses once per level.
        path = work
        for part in (DEEP_ROOT + "/d" * DEEP_LEVELS).split("/"):
            path = os.path.join(path, part)
            if not os.path.isdir(path):
                if os.path.lexists(path):
                    os.remove(path)
                os.mkdir(path)
        with open(leaf, "w") as stream:
            stream.write("leaf\n")


def remove_tree(path):
    """Removes a work folder; rm, since shutil.rmtree recurses once per level
    of the deep trees."""
    subprocess.run(["rm", "-rf", "--", path], stdin=subprocess.DEVNULL)


def restore_folder(root, venv, work):
    """Back into the working folder, made again when a call (VkClean, ...)
    removed it or a folder above it."""
    try:
        if os.getcwd() == work:
            ensure_deep_tree(work)
            return
    except FileNotFoundError:
        pass
    prepare_folder(root, venv)
    os.chdir(work)


def folder_environment(root):
    return {"VELK_PACKAGES_DIR": os.path.join(root, "_velk", "packages"),
            "VELK_PACKAGE_REPOSITORY": os.path.join(root, "_velk", "repository"),
            "VELK_REGISTRY_DIR": os.path.join(root, "_velk", "registry"),
            "VELK_PREPARED_PACKAGES_DIR": os.path.join(root, "_velk", "prepared"),
            "HOME": os.path.join(root, "_velk", "home"),
            "VELK_SOURCE_DIR": os.path.join(root, "_velk", "source"),
            "TMPDIR": os.path.join(root, "_velk", "tmp")}


def run_build(args, seed, index, windows, report):
    """Runs one build as a child `scons -j <build-jobs>` in a new folder below the
    worker's; returns the number of calls it made. A hang is reported and the
    child's whole process group killed."""
    root = tempfile.mkdtemp(prefix="build-", dir=os.path.join(args.root, "_velk", "tmp"))
    work = prepare_folder(root, args.venv)
    with open(os.path.join(work, "SConstruct"), "w") as stream:
        text = SCONSTRUCT.format(scripts=SCRIPTS, seed=seed, index=index, calls=args.build_calls,
                                 windows=windows, describe=args.describe)
        if not KNOWN_FAULTS:
            text = text.replace("fuzz_driver.read_sconstruct", "fuzz_driver.KNOWN_FAULTS.clear()\nfuzz_driver.read_sconstruct")
        stream.write(text)
    environ = dict(os.environ)
    environ.update(folder_environment(root))
    with open(os.path.join(root, "scons.log"), "wb") as log:
        child = subprocess.Popen([sys.executable, "-m", "SCons", "-Q", "-k", "-j", str(args.build_jobs),
                                  "fuzz-all", "."],
                                 cwd=work, env=environ, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
        try:
            status = child.wait(timeout=args.build_timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            report("H %s build did not finish within %ss" % (index, args.build_timeout))
            sys.exit(97)
    calls = 0
    try:
        with open(os.path.join(work, "calls.count")) as stream:
            calls = sum(int(line) for line in stream if line.strip())
    except OSError:
        pass
    if status < 0:
        report("F %s build died by signal %s" % (index, signal.Signals(-status).name))
        sys.exit(98)
    try:
        with open(os.path.join(work, FAULTS_FILE)) as stream:
            first = stream.readline().strip()
    except OSError:
        first = ""
    if first:
        report("M %s in a build, %s" % (index, first.split(": ", 1)[1]))
        sys.exit(96)
    if not args.keep:
        remove_tree(root)
    return calls


def worker(args):
    channel = os.fdopen(args.channel, "w", buffering=1) if args.channel is not None else sys.stderr

    def report(line):
        channel.write(line + "\n")
        channel.flush()

    work = prepare_folder(args.root, args.venv)
    os.environ.update(folder_environment(args.root))
    os.chdir(work)
    start_rng = random.Random("%s:worker:%s" % (args.seed, args.first))
    windows = start_rng.random() < 0.25
    world = World(windows)
    for index in range(args.first, args.last):
        if args.build_every and index % args.build_every == args.build_every - 1:
            report("S %d build" % index)
            calls = run_build(args, args.seed, index, windows, report)
            if any(name.startswith(("asan", "ubsan")) for name in os.listdir(args.logs)):
                report("F %d sanitizer report from the build" % index)
                sys.exit(99)
            report("D %d %d" % (index, calls))
            continue
        try:
            label, text, run = make_call(world, args.seed, index)
        except Exception as error:
            report("S %d <setup>" % index)
            report("D %d 0" % index)
            if args.describe:
                sys.stderr.write("call %d: could not be made: %r\n" % (index, error))
            continue
        report("S %d %s" % (index, label))
        if args.describe:
            sys.stderr.write("call %d: %s\n" % (index, text))
            sys.stderr.flush()
        outcome = None
        try:
            outcome = run()
        except BaseException as error:
            if isinstance(error, KeyboardInterrupt):
                raise
            if args.describe:
                sys.stderr.write("  -> %s: %s\n" % (type(error).__name__, str(error)[:200]))
        restore_folder(args.root, args.venv, work)
        if outcome:
            report("M %d %s" % (index, outcome))
            sys.exit(96)
        report("D %d 1" % index)
    report("E")
    # Skip the interpreter's shutdown: the SCons state of thousands of random
    # calls takes long to tear down and says nothing.
    channel.flush()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


# --- the driver --------------------------------------------------------------------

Fault = collections.namedtuple("Fault", "signature index first detail")


def sanitizer_signature(path):
    """(kind, first frame in the system's own code) of a sanitizer report."""
    with open(path, errors="replace") as stream:
        text = stream.read()
    kind = re.search(r"(?:ERROR: AddressSanitizer: |runtime error: )([^\n]*)", text)
    kind = kind.group(1) if kind else "report"
    kind = re.sub(r" on address 0x[0-9a-f]+.*", "", kind)
    kind = re.sub(r"0x[0-9a-f]+", "ADDR", kind)
    frame = "?"
    for match in re.finditer(r"#\d+ 0x[0-9a-f]+ in (.*?) (/\S+)", text):
        if any(part in match.group(2) for part in ("/toolbelt/", "/tools/", "/common/", "/programs/")):
            frame = re.sub(r"\(.*", "", match.group(1)) + " " + os.path.basename(match.group(2))
            break
    return "%s in %s" % (kind, frame), text


class Worker:
    def __init__(self, args, first, last, environ, root, describe=False):
        self.first, self.last = first, last
        self.root = root
        self.logs = os.path.join(root, "logs")
        os.makedirs(self.logs, exist_ok=True)
        read, write = os.pipe()
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(args.seed),
                   "--from", str(first), "--last", str(last), "--channel", str(write), "--root", root,
                   "--logs", self.logs, "--build-every", str(args.build_every), "--build-calls",
                   str(args.build_calls), "--build-timeout", str(args.build_timeout), "--build-jobs", str(args.build_jobs)]
        if args.venv:
            command += ["--venv", args.venv]
        if describe:
            command.append("--describe")
        if args.keep:
            command.append("--keep")
        if args.include_known:
            command.append("--include-known")
        child_environ = dict(environ)
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in child_environ:
                child_environ[key] = child_environ[key].replace("@LOGS@", self.logs)
        self.output = open(os.path.join(root, "output.log"), "wb")
        self.process = subprocess.Popen(command, pass_fds=(write,), env=child_environ, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=None if describe else self.output,
                                        start_new_session=True)
        os.close(write)
        self.channel = read
        self.buffer = b""
        self.current = None  # (index, label)
        self.started = time.monotonic()
        self.calls = 0
        self.finished = False
        self.message = None

    def lines(self):
        data = os.read(self.channel, 65536)
        if not data:
            return None
        self.buffer += data
        *complete, self.buffer = self.buffer.split(b"\n")
        return [line.decode("utf-8", "replace") for line in complete]

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self):
        os.close(self.channel)
        self.process.wait()
        self.output.close()


def fault_of(worker, args, hung):
    """The fault a worker ended on, or None when it finished cleanly."""
    index, label = worker.current if worker.current else (worker.first, "?")
    reports = sorted(os.path.join(worker.logs, name) for name in os.listdir(worker.logs))
    if reports:
        signature, text = sanitizer_signature(reports[0])
        return Fault(signature, index, worker.first, text)
    if hung:
        return Fault("no answer within %ss from %s" % (args.timeout, label), index, worker.first, "")
    if worker.message:
        kind, _, rest = worker.message.partition(" ")
        what = rest.split(" ", 1)[1] if " " in rest else rest
        if kind == "M":
            what = what.split(":")[0]
        return Fault("%s: %s" % (label, what), index, worker.first, worker.message)
    status = worker.process.returncode
    if worker.finished and status == 0:
        return None
    if status is not None and status < 0:
        return Fault("signal %s in %s" % (signal.Signals(-status).name, label), index, worker.first, "")
    with open(os.path.join(worker.root, "output.log"), errors="replace") as stream:
        tail = stream.read()[-3000:]
    return Fault("worker ended with status %s in %s" % (status, label), index, worker.first, tail)


def run_workers(args, environ, ranges, workdir, on_fault, describe=False):
    """Runs the call ranges on up to args.jobs workers at once; a worker that
    faults is replaced by a fresh one for the rest of its range. Returns the
    number of calls made."""
    pending = collections.deque(ranges)
    running = {}
    calls = 0
    serial = 0
    while pending or running:
        while pending and len(running) < args.jobs:
            first, last = pending.popleft()
            serial += 1
            root = os.path.join(workdir, "worker-%d" % serial)
            worker = Worker(args, first, last, environ, root, describe)
            running[worker.channel] = worker
        ready, _, _ = select.select(list(running), [], [], 1.0)
        now = time.monotonic()
        ended = []
        for channel in ready:
            worker = running[channel]
            lines = worker.lines()
            if lines is None:
                ended.append((worker, False))
                continue
            for line in lines:
                kind, _, rest = line.partition(" ")
                if kind == "S":
                    index, _, label = rest.partition(" ")
                    worker.current = (int(index), label)
                    worker.started = now
                elif kind == "D":
                    index, _, count = rest.partition(" ")
                    worker.calls += int(count or 1)
                    calls += int(count or 1)
                    worker.current = None
                elif kind == "E":
                    worker.finished = True
                elif kind in ("F", "H", "M"):
                    worker.message = line
        for worker in list(running.values()):
            if any(worker is w for w, _ in ended):
                continue
            limit = args.timeout
            if worker.current and worker.current[1] == "build":
                limit = args.build_timeout + args.timeout
            if worker.current and now - worker.started > limit:
                worker.kill()
                ended.append((worker, True))
        for worker, hung in ended:
            del running[worker.channel]
            if hung:
                worker.kill()
            worker.close()
            fault = fault_of(worker, args, hung)
            if fault is not None:
                on_fault(fault)
                if fault.index + 1 < worker.last:
                    pending.appendleft((fault.index + 1, worker.last))
            elif not args.keep:
                remove_tree(worker.root)
    return calls


def reproducer(args, index, first=None):
    words = ["scripts/fuzz", "--seed", str(args.seed)]
    if first is not None and first != index:
        words += ["--from", str(first)]
    words += ["--only", str(index)]
    if args.build_every != DEFAULT_BUILD_EVERY:
        words += ["--build-every", str(args.build_every)]
    if args.build_jobs != DEFAULT_BUILD_JOBS:
        words += ["--build-jobs", str(args.build_jobs)]
    return " ".join(words)


DEFAULT_BUILD_EVERY = 200
DEFAULT_BUILD_JOBS = 8


def make_fake_venv(workdir):
    """A venv of the running interpreter whose `nuitka` is the fake compiler of
    tests/fakes: the compiler tool finds it as its prepared environments."""
    venv = os.path.join(workdir, "fake-venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, capture_output=True)
    site = os.path.join(venv, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
    shutil.copytree(FAKE_NUITKA, os.path.join(site, "nuitka"))
    return venv


def child_environment(path):
    environ = dict(os.environ)
    if path:
        with open(path) as stream:
            for line in stream:
                name, _, value = line.rstrip("\n").partition("=")
                if name:
                    environ[name] = value
    for name in ("VELK_VERBOSE", "VELK_SILENT"):
        environ.pop(name, None)
    return environ


def driver(args):
    environ = child_environment(args.child_env)
    workdir = tempfile.mkdtemp(prefix="vk-fuzz-")
    args.venv = make_fake_venv(workdir)
    started = time.monotonic()
    faults = collections.OrderedDict()
    repository = repository_state()

    def on_fault(fault):
        new = fault.signature not in faults
        faults.setdefault(fault.signature, []).append(fault)
        if new or args.only is not None:
            print("fault: %s (call %d)" % (fault.signature, fault.index), flush=True)

    if args.only is not None:
        first = args.first if args.first is not None else args.only
        ranges = [(first, args.only + 1)]
        args.jobs = 1
        calls = run_workers(args, environ, ranges, workdir, on_fault, describe=True)
    else:
        ranges = [(start, min(start + args.batch, args.calls)) for start in range(0, args.calls, args.batch)]
        calls = run_workers(args, environ, ranges, workdir, on_fault)
    elapsed = time.monotonic() - started
    changed = sorted(set(repository_state()) - set(repository))
    if changed:
        print("fuzz: the run wrote into the repository: %s" % ", ".join(changed))
    # Each distinct fault: the call alone, else from its batch's start.
    lines = []
    for signature, found in faults.items():
        fault = found[0]
        line = reproducer(args, fault.index)
        if args.only is None and args.check_reproducers:
            again = []
            run_workers(args, environ, [(fault.index, fault.index + 1)], workdir, again.append)
            if not again:
                line = reproducer(args, fault.index, fault.first)
        lines.append("FAULT %s  [%d time(s)]: %s" % (signature, len(found), line))
        if args.verbose and fault.detail:
            lines.append(textwrap.indent(fault.detail[:4000], "    "))
    for line in lines:
        print(line)
    print("fuzz: %d calls in %.0f s (%.1f calls/s), seed %s, %d distinct fault(s)"
          % (calls, elapsed, calls / elapsed if elapsed else 0, args.seed, len(faults)))
    if not args.keep:
        remove_tree(workdir)
    else:
        print("fuzz: work folder kept in %s" % workdir)
    return 1 if faults or changed else 0


def repository_state():
    """The changed and untracked files of the work tree: a run must leave it
    as it found it."""
    result = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=all"],
                            capture_output=True, text=True)
    return [line for line in result.stdout.splitlines() if "build-sanitize" not in line]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/fuzz", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--calls", type=int, default=20000, help="call numbers to run (default 20000)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds one call may take")
    parser.add_argument("--jobs", type=int, default=4, help="worker processes at once")
    parser.add_argument("--batch", type=int, default=500, help="calls per worker process")
    parser.add_argument("--only", type=int, help="run call K alone (printing what it is)")
    parser.add_argument("--from", dest="first", type=int, help="with --only: start the worker at this call")
    parser.add_argument("--build-every", type=int, default=DEFAULT_BUILD_EVERY,
                        help="one call number in this many is a whole build (0: none)")
    parser.add_argument("--build-calls", type=int, default=30, help="calls made while a build's SConstruct is read")
    parser.add_argument("--build-timeout", type=float, default=90.0, help="seconds one build may take")
    parser.add_argument("--build-jobs", type=int, default=DEFAULT_BUILD_JOBS,
                        help="parallel jobs of each build (default %d)" % DEFAULT_BUILD_JOBS)
    parser.add_argument("--no-check", dest="check_reproducers", action="store_false",
                        help="do not check that each reproducer faults alone")
    parser.add_argument("--include-known", action="store_true",
                        help="make the calls that the known faults' list steers clear of")
    parser.add_argument("--keep", action="store_true", help="keep the work folders")
    parser.add_argument("--verbose", action="store_true", help="print each fault's report")
    parser.add_argument("--child-env", help=argparse.SUPPRESS)
    # Worker mode.
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--last", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--channel", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    parser.add_argument("--logs", help=argparse.SUPPRESS)
    parser.add_argument("--venv", help=argparse.SUPPRESS)
    parser.add_argument("--describe", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        if os.environ.get("PYTHONHASHSEED") != "0":
            # Sets and mappings of texts must come out in the same order in
            # every run of a call, and in the builds it runs.
            environ = dict(os.environ, PYTHONHASHSEED="0")
            os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], environ)
        if args.include_known:
            KNOWN_FAULTS.clear()
        return worker(args)
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
