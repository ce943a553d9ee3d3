"""Target search: names resolved the way SCons resolves its command line, and
the default targets (an alias by its children), narrowed to a top directory
with climb_up 3."""

import json

import pytest

# Default targets: sub/sub.txt (read in sub/), top.txt, a value node, which
# has no SConscript directory, and an alias holding a source file. One case per run: the search's targets
# and options come from the command line.
SCONSTRUCT = """
import json, SCons.Script
SConscript("sub/SConscript", exports="env")
top = env.Command("top.txt", "top.in", Copy("$TARGET", "$SOURCE"))
env.Default(top)
env.Default(env.Value("v"))
env.Default(env.SConsAlias("bundle", ["top.in"]))
env.SConsAlias("everything", [top])
targets = [env.File(t[5:]) if t.startswith("node:") else t
           for t in json.loads(ARGUMENTS.get("targets", "[]"))]
options = json.loads(ARGUMENTS.get("options", "{}"))
found = env.VkSearchTargets(*targets, **options)
print("FOUND " + json.dumps([[str(n), type(n).__name__] for n in found]))
print("SAME " + json.dumps([a is b for a, b in zip(found, targets)]))
print("DEFAULTS " + json.dumps([str(n) for n in SCons.Script.DEFAULT_TARGETS]))
print("AGAIN " + json.dumps([str(n) for n in env.VkSearchTargets()]))
"""
SUB = """
Import("env")
t = env.Command("sub.txt", "sub.in", Copy("$TARGET", "$SOURCE"))
env.Default(t)
"""

# Each default stands for itself, the alias for what it holds (never a
# target for the sources it is built from).
ALL_FOUND = ["sub/sub.txt", "top.txt", "v", "top.in"]
ALL_DEFAULTS = ["sub/sub.txt", "top.txt", "v", "bundle"]


@pytest.fixture
def search(project):
    project.sconstruct(SCONSTRUCT)
    project.write("sub/SConscript", SUB)
    project.write("top.in", "top")
    project.write("sub/sub.in", "sub")

    def run(targets=(), **options):
        result = project.scons("-n", "targets=" + json.dumps(list(targets)),
                               "options=" + json.dumps(options), check=True)
        lines = {}
        for line in result.stdout.splitlines():
            key, _, value = line.partition(" ")
            if key in ("FOUND", "SAME", "DEFAULTS", "AGAIN"):
                lines[key] = json.loads(value)
        lines["names"] = [name for name, _ in lines["FOUND"]]
        return lines

    return run


@pytest.mark.parametrize("options", [
    {}, {"climb_up": 3}, {"climb_up": 3, "target_top": ""}, {"climb_up": 3, "target_top": None},
    {"target_top": "sub"}, {"target_top": "sub", "climb_up": 0}, {"target_top": "sub", "climb_up": 1},
    {"target_top": "sub", "climb_up": 2}, {"target_top": "sub", "climb_up": "3"},
    {"unknown_option": 1},
])
def test_defaults_unfiltered(search, options):
    found = search(**options)
    assert found["names"] == ALL_FOUND
    assert found["DEFAULTS"] == ALL_DEFAULTS


def test_climb_up_3_keeps_the_top_directorys_defaults_for_the_rest_of_the_build(search):
    found = search(target_top="sub", climb_up=3)
    assert found["names"] == ["sub/sub.txt", "v"]
    # The value node has no directory; the alias was declared at the top.
    assert found["DEFAULTS"] == ["sub/sub.txt", "v"]
    assert found["AGAIN"] == ["sub/sub.txt", "v"]


@pytest.mark.parametrize("targets, options, expected", [
    # (Command's targets stay entry nodes until SCons needs to know more.)
    (["top.txt", "sub/sub.txt", "top.txt"], {}, [["top.txt", "Entry"], ["sub/sub.txt", "Entry"],
                                                 ["top.txt", "Entry"]]),
    (["never-declared"], {}, [["never-declared", "Entry"]]),
    (["sub.txt", "../top.txt"], {"target_top": "sub"}, [["sub/sub.txt", "Entry"],
                                                        ["top.txt", "Entry"]]),
    (["everything"], {"target_top": "sub", "climb_up": 3}, [["everything", "Alias"]]),
    (["sub.txt"], {"target_top": "", "other": 1}, [["sub.txt", "Entry"]]),
])
def test_names_are_looked_up_against_the_top_directory(search, targets, options, expected):
    found = search(targets, **options)
    assert found["FOUND"] == expected
    assert found["DEFAULTS"] == ALL_DEFAULTS  # climb_up plays no part with names


@pytest.mark.parametrize("options", [{}, {"target_top": "sub", "climb_up": 3}])
def test_nodes_come_back_themselves(search, options):
    found = search(["node:top.txt", "node:sub/sub.in"], **options)
    assert found["names"] == ["top.txt", "sub/sub.in"] and found["SAME"] == [True, True]


def test_a_false_lookup_result_is_dropped_and_lookups_get_the_current_directory(fresh_env, monkeypatch,
                                                                               tmp_path):
    import SCons.Node

    env = fresh_env()
    seen = []

    def lookup(name, curdir=None):
        seen.append((name, curdir))
        return {"empty": "", "dir": env.Dir("found")}.get(name)

    monkeypatch.setattr(SCons.Node, "arg2nodes_lookups", [lookup])
    found = env.VkSearchTargets("empty", "dir", "plain", target_top="top")
    assert [str(n) for n in found] == ["found", "top/plain"]
    assert seen == [(name, str(tmp_path / "top")) for name in ("empty", "dir", "plain")]
    seen.clear()
    env.VkSearchTargets("plain")
    assert seen == [("plain", str(tmp_path) + "/")]


def test_the_platform_attaches_the_search_and_turns_the_switches_on(fresh_env):
    import sys

    import SCons.Environment

    env = fresh_env()
    toolbelt = sys.modules["SCons.Tool.toolbelt"]
    assert env.VkSearchTargets.method is toolbelt.VkSearchTargets
    assert env["VELK_ALIAS_ENABLE"] is True and env["VELK_DEFAULT_ENABLE"] is True
    # generate alone attaches neither function.
    plain = SCons.Environment.Environment(tools=["toolbelt"])
    assert not hasattr(plain, "VkSearchTargets") and not hasattr(plain, "VkNewConstruct")
