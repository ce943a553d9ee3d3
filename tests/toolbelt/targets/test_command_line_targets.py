"""SCons's own target lists: testing and taking out requested targets through
real command lines, with and without ending the build."""

import json

import pytest

# The script takes out what the argument `call` names (JSON: method,
# arguments, keywords) and reports the lists before and after, and whether it
# went on reading.
SCONSTRUCT = """
import json, sys, SCons.Script

def lists(label):
    print(label + " " + json.dumps({
        "cmd": list(SCons.Script.COMMAND_LINE_TARGETS),
        "build": [str(t) for t in SCons.Script.BUILD_TARGETS],
        "in": {t: env.VkTargetInCmdTargets(t) for t in ("a", "b", "c")},
    }))
    sys.stdout.flush()

for name in "abc":
    env.Command(name, [], Touch("$TARGET"))
for name in json.loads(ARGUMENTS.get("pre_drop", "[]")):
    SCons.Script.BUILD_TARGETS.remove(name)
method, args, kwargs = json.loads(ARGUMENTS["call"])
if method == "VkRemoveCmdTargets" and args and isinstance(args[0], list) and kwargs.pop("tuple", 0):
    args[0] = tuple(args[0])
try:
    getattr(env, method)(*args, **kwargs)
except ValueError as exc:
    print("ValueError")
    lists("AFTER")
    Exit(3)
except SystemExit as exc:
    print("EXIT %s" % exc.code)
    lists("AFTER")
    raise
lists("AFTER")
"""


def run(project, call, *targets, pre_drop=None):
    project.sconstruct(SCONSTRUCT)
    args = ["call=" + json.dumps(call)]
    if pre_drop:
        args.append("pre_drop=" + json.dumps(pre_drop))
    result = project.scons(*args, *targets, check=None)
    after = next((json.loads(line[6:]) for line in result.stdout.splitlines()
                  if line.startswith("AFTER ")), None)
    return result, after


def test_removing_the_only_target_ends_the_build_with_status_0(project):
    result, after = run(project, ["VkRemoveCmdTargets", ["a"], {}], "a")
    assert result.returncode == 0, result.stderr
    assert "EXIT 0" in result.stdout
    assert after["cmd"] == [] and after["build"] == []
    assert not project.path("a").exists()


def test_a_false_auto_exit_goes_on_reading(project):
    result, after = run(project, ["VkRemoveCmdTargets", ["a"], {"auto_exit": False}], "a", "b")
    assert result.returncode == 0, result.stderr
    assert "EXIT" not in result.stdout
    assert after["cmd"] == ["b"] and after["build"] == ["b"]
    assert project.path("b").exists() and not project.path("a").exists()
    result, after = run(project, ["VkRemoveCmdTargets", [["b"]], {"auto_exit": False}], "b")
    assert "EXIT" not in result.stdout and after["cmd"] == []


def test_with_targets_left_the_build_goes_on(project):
    result, after = run(project, ["VkRemoveCmdTargets", [["a", "c"]], {}], "a", "b", "c")
    assert result.returncode == 0, result.stderr
    assert after["cmd"] == ["b"] and after["build"] == ["b"]
    assert project.path("b").exists() and not project.path("a").exists()


@pytest.mark.parametrize("call, targets, pre_drop, cmd, build", [
    # The second of two is not on the command line: the first is out of both.
    (["VkRemoveCmdTargets", [["a", "x"]], {}], ["a", "b"], None, ["b"], ["b"]),
    # On the command line but no longer a build target.
    (["VkRemoveCmdTargets", ["a"], {}], ["a", "b"], ["a"], ["b"], ["b"]),
    # A tuple is one target.
    (["VkRemoveCmdTargets", [["a", "b"]], {"tuple": 1}], ["a", "b"], None, ["a", "b"], ["a", "b"]),
])
def test_an_absent_target_is_a_value_error_after_the_earlier_removals(project, call, targets,
                                                                        pre_drop, cmd, build):
    result, after = run(project, call, *targets, pre_drop=pre_drop)
    assert "ValueError" in result.stdout and result.returncode == 3
    assert after["cmd"] == cmd and after["build"] == build


def test_a_name_typed_twice_loses_one_occurrence_per_removal(project):
    result, after = run(project, ["VkRemoveCmdTargets", ["a"], {}], "a", "b", "a")
    assert after["cmd"] == ["b", "a"] and after["in"]["a"] is True
    assert after["build"] == ["b", "a"]


@pytest.mark.parametrize("names, cmd", [
    (["never"], ["a", "b"]),
    (["a", "never", "a"], ["b"]),
    (["b", "a"], []),
])
def test_remove_scons_targets_is_lenient_and_never_ends_the_build(project, names, cmd):
    result, after = run(project, ["VkRemoveSconsTargets", names, {}], "a", "b")
    assert "EXIT" not in result.stdout and "ValueError" not in result.stdout
    assert after["cmd"] == cmd and after["build"] == cmd
    for name in cmd:
        assert project.path(name).exists()


def test_target_in_cmd_targets_compares_names_as_typed(project):
    result, after = run(project, ["VkRemoveSconsTargets", [], {}], "a", "./b")
    assert after["in"] == {"a": True, "b": False, "c": False}


def test_scons_alias_targets_sorted_by_name_with_distinct_sorted_sources(fresh_env):
    import SCons.Node.Alias

    env = fresh_env()
    env.SConsAlias("zz-scons-alias", ["s2", "s1"])
    env.SConsAlias("zz-scons-alias", ["s1", "s3"])
    env.SConsAlias("zy-scons-alias", [env.Alias("zx-inner")[0], "s0"])
    result = env.VkGetSconsAliasTargets()
    assert list(result) == sorted(result)
    assert [str(n) for n in result["zz-scons-alias"]] == ["s1", "s2", "s3"]
    assert [str(n) for n in result["zy-scons-alias"]] == ["s0", "zx-inner"]
    assert set(result) == set(SCons.Node.Alias.default_ans.data)


def test_scons_default_targets_is_the_build_tools_list(fresh_env):
    import SCons.Script

    assert fresh_env().VkGetSconsDefaultTargets() is SCons.Script.DEFAULT_TARGETS


@pytest.mark.parametrize("auto_exit", [True, False])
def test_removing_the_command_line_list_itself_takes_out_every_target(project, auto_exit):
    project.sconstruct("""
        import json, SCons.Script
        for name in "abc":
            env.Command(name, [], Touch("$TARGET"))
        try:
            env.VkRemoveCmdTargets(COMMAND_LINE_TARGETS, auto_exit=%r)
        except SystemExit as exc:
            print("EXIT %%s" %% exc.code)
            raise
        print("AFTER " + json.dumps([list(SCons.Script.COMMAND_LINE_TARGETS),
                                     [str(t) for t in SCons.Script.BUILD_TARGETS]]))
    """ % auto_exit)
    result = project.scons("a", "b", "c", check=None)
    assert "not in list" not in result.stderr
    if auto_exit:
        assert result.returncode == 0, result.stderr
        assert "EXIT 0" in result.stdout
    else:
        # Reading goes on with nothing left to build, which the build tool refuses.
        assert "AFTER [[], []]" in result.stdout
        assert "No targets specified" in result.stderr
    assert not any(project.path(name).exists() for name in "abc")
