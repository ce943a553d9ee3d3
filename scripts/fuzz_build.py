"""Inside a build of scripts/fuzz: the body of the SConstruct that a worker
writes for one call number in every --build-every. It makes random calls
while it is read, declares targets whose actions make more of them in
SCons's job threads, and declares shapes that random arguments seldom make.
"""

import collections
import os
import random
import subprocess
import sys
import tempfile

from fuzz_calls import KNOWN_FAULTS, Generator, World, make_call

# The generated SConstruct. It puts this folder (`scripts`) first on the
# module path: the build imports this module, the calls' and the shapes' from
# the tree the worker runs, whatever PYTHONPATH holds (the core package).
SCONSTRUCT = """\
import sys
sys.path.insert(0, {scripts!r})
import fuzz_build
fuzz_build.read_sconstruct({seed!r}, {index!r}, {calls!r}, {windows!r}, {describe!r})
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

