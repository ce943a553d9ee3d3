"""Inside a build of scripts/fuzz: the body of the SConstruct that a worker
writes for one call number in every --build-every. It makes random calls
while it is read, declares targets whose actions make more of them in
SCons's job threads, and declares shapes that random arguments seldom make.
"""

import os
import random
import sys

import fuzz_shapes
from fuzz_calls import KNOWN_FAULTS, World, make_call
from fuzz_shapes.common import FAULTS_FILE, tracebacks_of

# The generated SConstruct. It puts this folder first on the module path, so
# that the build imports this module, fuzz_calls and fuzz_shapes from the tree
# the worker runs (PYTHONPATH brings only the core package).
SCONSTRUCT = """\
import sys
sys.path.insert(0, {scripts!r})
import fuzz_build
fuzz_build.read_sconstruct({seed!r}, {index!r}, {calls!r}, {windows!r}, {describe!r})
"""


COUNT_FILE = "calls.count"


def count_calls(number):
    with open(COUNT_FILE, "a") as stream:
        stream.write("%d\n" % number)


# Whether the SConstruct is being read. A call may read it again from inside
# (VkNewConstruct or SConscript of the build's own folder): each reading would
# make the same calls and read it once more, without end, until the recursion
# limit fails whatever runs at that depth, the shapes' checks among them. A
# reading inside the reading declares nothing.
_READING = []


def read_sconstruct(seed, index, calls, windows, describe=False):
    """The body of a generated SConstruct: random calls while it is read, then
    targets whose actions make random calls when they run."""
    if _READING:
        return
    _READING.append(index)
    try:
        _read_sconstruct(seed, index, calls, windows, describe)
    finally:
        _READING.pop()


def _read_sconstruct(seed, index, calls, windows, describe):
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
                                         deep_rate=0.25 if in_action else 0.03, in_job_thread=in_action)
                if run is None:
                    continue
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


# Besides its random calls, a build declares shapes that random arguments
# seldom make (fuzz_shapes): each family in one build out of 1 / SHAPE_RATE,
# with a random generator of its own, so that the calls and targets above
# stay what they were for a seed.
SHAPE_RATE = 0.5


def declare_shapes(world, seed, index, work, avoid, describe):
    made = 0
    tracebacks_of(work)
    for family in fuzz_shapes.FAMILIES:
        name = family.NAME
        rng = random.Random("%s:%s/shape/%s" % (seed, index, name))
        if rng.random() >= SHAPE_RATE:
            continue
        if describe:
            sys.stderr.write("shape %s\n" % name)
            sys.stderr.flush()
        try:
            made += family.declare(world, rng, work, avoid)
        except Exception as error:
            # The random calls before may have left the environment unfit for
            # the shape (a Python error is their answer): no fault.
            if describe:
                sys.stderr.write("  -> %s: %s\n" % (type(error).__name__, str(error)[:200]))
        os.chdir(work)
    count_calls(made)

