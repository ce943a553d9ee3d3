"""The environment tree in a build's job threads (SCons's 256 KiB stacks):
VkClone called from an action copies ENV as it does while the script is
read, at -j 8 as at -j 1: the nodes, environments, proxies, executors and
builders that it holds, however they are held, stay the very objects, and a
copy that recurses without end is a RecursionError."""

from pathlib import Path

import pytest

from deep_trees import RECORD, walked_both_ways
from env_holders import HOLDERS

TESTS = Path(__file__).resolve().parents[2]

SCRIPT = """
root = env.VkClone(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
tools = root.Dir("tools")
root["ENV"]["TOOLDIR"] = tools
root["ENV"]["SEARCH"] = ["first", tools]
# SCons substitutes the folder as a source (it keeps a proxy from then on).
root.Command("listing.txt", tools, "ls $SOURCE > $TARGET")
root.subst("$SOURCE", source=[tools])

def walk(env):
    made = root.VkClone("in-job")
    copied = made["ENV"]
    return [copied["TOOLDIR"] is tools, copied["SEARCH"][1] is tools,
            copied["SEARCH"] is not root["ENV"]["SEARCH"], copied["SEARCH"][0],
            made.VkGetEnvPath()]
"""


def test_a_clone_made_in_a_job_keeps_the_nodes_of_env(project):
    project.sconstruct(SCRIPT + RECORD)
    at_one, at_eight = walked_both_ways(project)
    assert at_one == at_eight == [True, True, True, "first", ".|in-job"]


# Build objects in ENV, each held by one kind of holder of env_holders, and a
# check of a clone's ENV: per object, whether the clone holds a holder of its
# own, the very object in it, and a copy of the list held beside it.
HELD_SCRIPT = """
import sys
sys.path.insert(0, %(tests)r)
from env_holders import HOLDERS

hold, read = HOLDERS[%(holder)r]
root = env.VkClone(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
tools = root.Dir("tools")
made = root.Command("listing.txt", tools, "ls $SOURCE > $TARGET")
root.subst("$SOURCE", source=[tools])
held = {"node": tools, "file": root.File("never-substituted.cfg"), "proxy": tools.get_subst_proxy(),
        "environment": root, "executor": made[0].get_executor(),
        "builder": root.Builder(action="cp $SOURCE $TARGET")}
for name, value in held.items():
    root["ENV"]["HELD_" + name] = hold(value, ["x", {"k": [1]}])

def check(clone):
    found = {}
    for name, value in held.items():
        original, copied = root["ENV"]["HELD_" + name], clone["ENV"]["HELD_" + name]
        kept, extra = read(copied)
        found[name] = [copied is not original, kept is value,
                       extra is None or (extra == ["x", {"k": [1]}] and extra is not read(original)[1])]
    return found

at_read = check(root.VkClone("at-read"))

def walk(env):
    return [at_read, check(root.VkClone("in-job"))]
"""


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_clone_keeps_build_objects_whatever_holds_them(project, holder):
    project.sconstruct(HELD_SCRIPT % {"tests": str(TESTS), "holder": holder} + RECORD)
    at_one, at_eight = walked_both_ways(project)
    everything_kept = {name: [True, True, True]
                       for name in ("node", "file", "proxy", "environment", "executor", "builder")}
    assert at_one == at_eight == [everything_kept, everything_kept]


# A value of ENV that the deep copy cannot finish: its copy clones the
# environment again (each clone copies ENV, which copies the value, which
# clones again, without end), or it nests deeper than any copy goes.
ENDLESS = {
    "clones again": """
class Recloning:
    def __deepcopy__(self, memo):
        root.VkClone("again-%d" % len(root["VELK_SUB_ENVS"]))
        return Recloning()

endless = Recloning()
""",
    "nested too deep": """
endless = []
for _ in range(5000):
    endless = [endless]
""",
}

ENDLESS_SCRIPT = """
root = env.VkClone(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
%s
root["ENV"]["ENDLESS"] = endless
try:
    root.VkClone("at-read")
    at_read = "cloned"
except RecursionError as error:
    at_read = "RecursionError: %%s" %% error

def walk(env):
    try:
        root.VkClone("in-job")
        in_job = "cloned"
    except RecursionError as error:
        in_job = "RecursionError: %%s" %% error
    return [at_read, in_job, len(root["VELK_SUB_ENVS"])]
"""


@pytest.mark.parametrize("value", ENDLESS.values(), ids=ENDLESS.keys())
def test_a_copy_without_end_is_a_recursion_error_naming_the_method(project, value):
    project.sconstruct(ENDLESS_SCRIPT % value + RECORD)
    at_one, at_eight = walked_both_ways(project)
    error = "RecursionError: maximum recursion depth exceeded in VkClone"
    # None of the clones begun was finished, so none is listed.
    assert at_one == at_eight == [error, error, 0]
