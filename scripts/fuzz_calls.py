"""The calls of scripts/fuzz: the signatures of the modules' functions read
from their docstrings, the random and hostile values given to them, the
environments of a worker (its world) and `make_call`, which makes call number
K of a seed the same way each time, whether a worker makes it or a build
(fuzz_build) makes it while its SConstruct is read or its actions run.
"""

import collections.abc
import math
import os
import random
import re
import sys

MODULES = ("toolbelt", "nuitka", "satchel", "longline", "toolchain", "kickoff", "stockist", "wright",
           "blankslate")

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


# The functions that read a script: SCons reads it from the script's own
# folder, into which it moves the whole process for the while.
READS_SCRIPTS = {"BuildVkTarget", "VkLaunchScript", "VkNewConstruct"}


def make_call(world, seed, index, describe_only=False, extra_avoid=(), deep_rate=0.03, in_job_thread=False):
    """Makes call `index`: returns (label, text of the call, function to run).
    Calls made while other threads may record targets or run commands (a
    build's actions) make no table probes, whose check would see those
    threads' targets, and read no script, which would move the working folder
    under the commands of the other threads (as a script read from an action
    does in plain SCons): such a call is not made (its function to run is
    None)."""
    rng = random.Random("%s:%s" % (seed, index))
    if rng.random() < 0.01 and not in_job_thread:
        return table_probe(world, rng, index)
    label, (how, owner, name), sigs = rng.choice(world.targets)
    if name in READS_SCRIPTS and in_job_thread:
        return label, "%s: not made in a job thread (it reads a script)" % label, None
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

