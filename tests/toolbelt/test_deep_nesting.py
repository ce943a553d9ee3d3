"""Deeply nested values handed to the toolbelt in a build job: tool lists,
target lists, command-line lists, lists of variable names and trees of
environments are walked with a stack of the walk's own, so that a nesting the
runtime allows (here with its recursion limit raised) never dies with the job
thread's stack, and a build at -j 8 gives what one at -j 1 gives; a tool
list walked through a VkTool that the script replaced ends in a
RecursionError naming it before the stack runs out."""

import pytest

from deep_trees import RECORD, walked_both_ways

HEADER = """
import sys
sys.setrecursionlimit(30000)

def nest(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf
"""

# A tool that counts how often it is loaded.
MARKER_TOOL = """
def generate(env):
    env["MARKED"] = env.get("MARKED", 0) + 1

def exists(env):
    return True
"""

# (walk, what it records)
WALKS = {
    "a nested tool list": (
        'env.VkTool(nest(DEPTH, "marker"), toolpath=[Dir("#site_tools").abspath])\n'
        '    return env["MARKED"]',
        1),
    "a tool list that holds itself": (
        'tools = ["marker"]\n'
        '    tools.append(nest(DEPTH, tools))\n'
        '    env.VkTool(tools, toolpath=[Dir("#site_tools").abspath])',
        "RecursionError: maximum recursion depth exceeded in VkTool (a tool list holds itself)"),
    "a nested tool list, VkTool replaced": (
        'own = env.VkTool.method\n'
        '    env.AddMethod(lambda env, *args, **kwargs: own(env, *args, **kwargs), "VkTool")\n'
        '    env.VkTool(nest(DEPTH, "marker"), toolpath=[Dir("#site_tools").abspath])',
        "RecursionError: maximum recursion depth exceeded in VkTool"),
    "nested default targets": (
        'env.VkDefault(nest(DEPTH, env.File("leaf.txt")))\n'
        '    return [str(node) for node in env.VkGetDefaultTargets()]',
        ["leaf.txt"]),
    "nested alias sources": (
        'env.VkAlias("deep", nest(DEPTH, env.File("leaf.txt")))\n'
        '    return [str(n) for n in env.VkGetAliasTargets("deep")]',
        ["leaf.txt"]),
    "a nested command-line list": (
        'import SCons.Util\n'
        '    flags = SCons.Util.CLVar("-O2")\n'
        '    for _ in range(DEPTH):\n'
        '        flags = SCons.Util.CLVar([flags])\n'
        '    env["MYFLAGS"] = flags\n'
        '    env.VkComSubStringReplace("MYFLAGS", "-O2", "-O0")\n'
        '    return env["MYFLAGS"]',
        "-O0"),
    "nested lists of variable names": (
        'env["MYFLAGS"] = "-O2 -g"\n'
        '    env.VkComSubStringReplace(nest(DEPTH, "MYFLAGS"), "-O2", "-O0")\n'
        '    return env["MYFLAGS"]',
        "-O0 -g"),
    "a deep tree of environments": (
        'tree = env.VkClone()\n'
        '    for _ in range(DEPTH):\n'
        '        tree = tree.VkClone("e")\n'
        '    tables = tree["VELK_ROOT_ENV"].VkDumpRequirments()\n'
        '    depth = 0\n'
        '    while tables:\n'
        '        [table] = tables.values()\n'
        '        tables = table.get("subenvs")\n'
        '        depth += 1\n'
        '    return depth',
        None),
}

DEPTH = 5000
# Each level of the environment tree is a whole environment: fewer of them.
TREE_DEPTH = 1500


@pytest.mark.parametrize("case", list(WALKS))
def test_deep_nesting_walks_alike_in_every_thread(project, case):
    body, expected = WALKS[case]
    depth = TREE_DEPTH if case == "a deep tree of environments" else DEPTH
    project.write("site_tools/marker.py", MARKER_TOOL)
    project.sconstruct(HEADER + "DEPTH = %d\n" % depth + "def walk(env):\n    %s\n" % body + RECORD)
    at_j1, at_j8 = walked_both_ways(project)
    assert at_j1 == at_j8 == (depth + 1 if expected is None else expected)
