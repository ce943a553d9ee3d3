"""Command-variable rewriting on hostile values: a command-line list that holds
itself, or one nested deeper than the runtime allows, ends in a Python error,
never in a crash of the process."""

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
