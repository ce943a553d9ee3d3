"""Command-variable rewriting on hostile values: a command-line list that holds
itself, or one nested deeper than the runtime allows, ends in a Python error,
never in a crash of the process; rewrites stacked by the thousand on one
command generator cost no stack, in a build's job threads too."""

import sys

import pytest

from projects import SCONSTRUCT_HEADER

SELF_HOLDING = """
import SCons.Util
flags = SCons.Util.CLVar("-O2")
flags.append(flags)
"""

DEEP = """
import SCons.Util
flags = SCons.Util.CLVar("-O2")
for _ in range(50000):
    flags = SCons.Util.CLVar([flags])
"""

AS_VARIABLE = """
env["MYFLAGS"] = flags
env.VkComSubStringReplace("MYFLAGS", "-O2", "-O0")
"""

# The same value made by a command generator: the error comes when the
# command is asked for.
FROM_GENERATOR = """
import SCons.Action
env["MYCOM"] = SCons.Action.CommandGeneratorAction(
    lambda target, source, env, for_signature: ["cc", flags], {})
env.VkComSubStringReplace("MYCOM", "-O2", "-O0")
env["MYCOM"].generator(target=[], source=[], env=env, for_signature=0)
"""


@pytest.mark.parametrize("value, error", [
    (SELF_HOLDING, "ValueError: VkComSubStringReplace: the command-line list in env[{}] holds itself"),
    (DEEP, "RecursionError: maximum recursion depth exceeded"),
])
@pytest.mark.parametrize("use, name", [(AS_VARIABLE, "MYFLAGS"), (FROM_GENERATOR, "MYCOM")])
def test_hostile_command_lists_raise(project, value, error, use, name):
    project.write("script.py", SCONSTRUCT_HEADER + value + use)
    result = project.run([sys.executable, "script.py"])
    assert result.returncode == 1, result.stderr[-2000:]
    assert error.format(name) in result.stderr


def test_a_list_met_twice_side_by_side_is_no_cycle(fresh_env):
    import SCons.Util

    env = fresh_env()
    shared = SCons.Util.CLVar(["-O2", "-g"])
    env["MYFLAGS"] = SCons.Util.CLVar(["cc", shared, shared])
    env.VkComSubStringReplace("MYFLAGS", "-O2", "-O0")
    assert env["MYFLAGS"] == "cc -O0 -g -O0 -g"
    # The recursion bound leaves ordinary nesting alone.
    nested = SCons.Util.CLVar("-O2")
    for _ in range(100):
        nested = SCons.Util.CLVar([nested])
    env["DEEPFLAGS"] = nested
    env.VkComSubStringReplace("DEEPFLAGS", "-O2", "-O0")
    assert env["DEEPFLAGS"] == "-O0"


def test_a_thousand_stacked_rewrites(fresh_env, monkeypatch):
    import SCons.Action
    import SCons.Util
    import velk.util

    warned = []
    monkeypatch.setattr(velk.util, "warn", warned.append)
    env = fresh_env()
    calls = []

    def generate(target, source, env, for_signature):
        calls.append(for_signature)
        return ["w0:", SCons.Util.CLVar(["-o", "w0:"]), 7, ["w0:"]]

    action = SCons.Action.CommandGeneratorAction(generate, {})
    env["COM"] = action
    clones = [env.Clone() for _ in range(10)]
    env.VkComSubStringReplace("COM", "w0:", "w1:")
    first = action.generator
    for i in range(1, 1000):
        clones[i % 10].VkComSubStringReplace("COM", "w%d:" % i, "w%d:" % (i + 1))
    assert env["COM"] is action and all(clone["COM"].generator is action.generator for clone in clones)
    made = action.generator(target=[], source=[], env=env, for_signature=1)
    assert made == ["w1000:", "-o w1000:", "7", "['w1000:']"] and calls == [1]
    # The first rewrite meets the generator's own elements and warns for two
    # of them; every later one meets texts.
    message = "VkComSubStringReplace : error type '{}' for `{}` from env[COM] "
    assert warned == [message.format("<class 'int'>", "7"), message.format("<class 'list'>", "['w0:']")]
    # A generator taken before later rewrites keeps making what it made.
    assert first(target=[], source=[], env=env, for_signature=0)[0] == "w1:"


# The recursion limit raised, as a script may: the build then reaches its
# job threads, whose stacks are small.
STACKED = """
import sys
import SCons.Action
sys.setrecursionlimit(30000)

def generate(target, source, env, for_signature):
    return ['%s -c "open(\\'$TARGET\\', \\'w\\').write(\\'w0:\\')"' % sys.executable]

env["MAKECOM"] = SCons.Action.CommandGeneratorAction(generate, {})
root = env.VkClone(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
for i in range(1000):
    # One rewrite in each sub-environment; all of them share the action.
    root.VkClone("s%d" % i).VkComSubStringReplace("MAKECOM", "w%d:" % i, "w%d:" % (i + 1))
env.Command("out.txt", [], env["MAKECOM"])
"""


def test_rewrites_stacked_across_sub_environments_build(project):
    project.sconstruct(STACKED)
    for jobs in ("8", "1"):
        project.scons("-c")
        run = project.scons("-j", jobs, check=None)
        assert run.returncode >= 0, "scons -j %s died by signal %d" % (jobs, -run.returncode)
        assert run.returncode == 0, run.stderr[-3000:]
        assert project.read("out.txt") == "w1000:"
        assert project.up_to_date("-j", jobs)
