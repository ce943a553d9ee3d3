"""Nested constructs: another project's SConstruct read into the running
build with its own arguments, giving back the targets it contributed."""

import json

import pytest

OUTER = """
import json, sys, SCons.Script
toolbelt = sys.modules["SCons.Tool.toolbelt"]
outer = env.Command("outer.txt", "outer.in", Copy("$TARGET", "$SOURCE"))
env.Default(outer)
case = json.loads(ARGUMENTS.get("case", "{}"))
before = dict(SCons.Script.ARGUMENTS)
try:
    got = toolbelt.VkNewConstruct(env, case.get("path", "sub"), **case.get("kwargs", {"n": 3}))
    print("GOT " + json.dumps([str(n) for n in got]))
except Exception as exc:
    print("ERROR " + json.dumps([type(exc).__name__, str(exc)]))
print("ARGS " + json.dumps({"before": before, "after": dict(SCons.Script.ARGUMENTS),
                            "global": dict(ARGUMENTS)}))
"""

NESTED = """
import json, SCons.Script
Import("env")
print("NESTED " + json.dumps({"global": dict(ARGUMENTS), "module": dict(SCons.Script.ARGUMENTS)}))
mode = ARGUMENTS.get("mode", "default")
t = env.Command("nested.txt", "nested.in", Copy("$TARGET", "$SOURCE"))
extra = env.Command("extra.txt", "nested.in", Copy("$TARGET", "$SOURCE"))
if mode == "alias":
    Default(env.SConsAlias("bundle", t + extra))
elif mode == "alias and file":
    Default(extra)
    Default(env.SConsAlias("bundle", t))
elif mode == "source file":
    Default(File("nested.in"))
else:
    Default(t)
if mode == "changed":
    print("CHANGED " + json.dumps([str(n) for n in env.VkChanged(t)]))
if mode == "raise":
    raise RuntimeError("nested failed")
if mode == "return":
    result = t + [File("#outer.txt"), t[0]]
    Return("result")
"""


@pytest.fixture
def nested(project):
    project.sconstruct(OUTER)
    project.write("outer.in", "outer")
    project.write("sub/SConstruct", NESTED)
    project.write("sub/nested.in", "nested")

    def run(case, *args):
        result = project.scons("case=" + json.dumps(case), *args, check=None)
        lines = {}
        for line in result.stdout.splitlines():
            key, _, value = line.partition(" ")
            if key in ("GOT", "ERROR", "ARGS", "NESTED", "CHANGED"):
                lines[key] = json.loads(value)
        lines["result"] = result
        return lines

    return run


def test_nested_script_sees_the_keywords_and_gives_its_new_defaults(nested, project):
    out = nested({"kwargs": {"n": 3}}, "X=1")
    assert out["NESTED"] == {"global": {"n": "3"}, "module": {"n": "3"}}
    # The default target added by the nested script.
    assert out["GOT"] == ["sub/nested.txt"]
    case = json.dumps({"kwargs": {"n": 3}})
    assert out["ARGS"]["before"] == out["ARGS"]["after"] == {"X": "1", "case": case}
    assert out["ARGS"]["global"] == {"X": "1", "case": case}
    assert out["result"].returncode == 0
    # The nested defaults are built with the outer ones.
    assert project.read("sub/nested.txt") == "nested" and project.read("outer.txt") == "outer"


# A default of the nested script gives itself; an alias gives what it holds.
@pytest.mark.parametrize("mode, got", [
    ("default", ["sub/nested.txt"]),
    ("alias", ["sub/nested.txt", "sub/extra.txt"]),
    ("alias and file", ["sub/extra.txt", "sub/nested.txt"]),
    ("source file", ["sub/nested.in"]),
])
def test_new_defaults_give_targets_not_their_sources(nested, project, mode, got):
    out = nested({"kwargs": {"mode": mode}})
    assert out["GOT"] == got
    assert out["result"].returncode == 0
    assert project.read("outer.txt") == "outer"


# The environment given stands in for SCons's default one while the script
# is read; one that never chose a decider asked that default, itself, for
# ever (RecursionError) whenever the script asked what changed.
def test_a_nested_script_asks_what_changed(nested, project):
    out = nested({"kwargs": {"mode": "changed"}})
    assert out["result"].returncode == 0, out["result"].stderr
    assert out["CHANGED"] == ["nested.txt"]
    assert project.read("sub/nested.txt") == "nested"
    assert nested({"kwargs": {"mode": "changed"}})["CHANGED"] == []
    project.write("sub/nested.in", "again")
    assert nested({"kwargs": {"mode": "changed"}})["CHANGED"] == ["nested.txt"]
    assert project.read("sub/nested.txt") == "again"


def test_returned_nodes_less_the_outer_defaults(nested):
    out = nested({"kwargs": {"mode": "return"}})
    assert out["GOT"] == ["sub/nested.txt", "sub/nested.txt"]


def test_no_keywords_give_an_empty_argument_mapping(nested):
    out = nested({"kwargs": {}}, "X=1")
    assert out["NESTED"]["global"] == {} and out["NESTED"]["module"] == {}
    assert out["ARGS"]["after"] == out["ARGS"]["before"]


def test_a_failing_nested_script_sets_the_arguments_back(nested):
    out = nested({"kwargs": {"mode": "raise", "k": "v"}}, "X=1")
    assert out["ERROR"] == ["RuntimeError", "nested failed"]
    assert out["ARGS"]["after"] == out["ARGS"]["before"]
    assert out["NESTED"]["global"] == {"mode": "raise", "k": "v"}


def test_a_file_of_any_name_is_read(nested, project):
    project.write("other/build.scons", NESTED)
    project.write("other/nested.in", "other")
    out = nested({"path": "other/build.scons", "kwargs": {}})
    assert out["GOT"] == ["other/nested.txt"]


# The folder found on the disk is the one read: the build tool's
# substitution read "$sub dir" as " dir".
def test_a_folder_named_with_a_dollar_is_read(nested, project):
    folder = "$sub dir"
    project.write(folder + "/SConstruct", NESTED)
    project.write(folder + "/nested.in", "dollars")
    out = nested({"path": folder, "kwargs": {}})
    assert out["GOT"] == [folder + "/nested.txt"], out["result"].stdout + out["result"].stderr
    assert project.read(folder + "/nested.txt") == "dollars"


@pytest.mark.parametrize("path", ["missing", "sub/missing/SConstruct"])
def test_a_missing_construct_stops(nested, path):
    out = nested({"path": path}, "X=1")
    assert out["ERROR"] == ["StopError", "SConstruct path `%s` not exists" % path]
    assert "NESTED" not in out
    assert out["ARGS"]["after"] == out["ARGS"]["before"]


def test_without_with_velk_default_env_the_import_fails_first(fresh_env, monkeypatch):
    import SCons.Script

    env = fresh_env()
    monkeypatch.delattr(SCons.Script, "WithVelkDefaultEnv")
    toolbelt = __import__("SCons.Tool.toolbelt").Tool.toolbelt
    with pytest.raises(ImportError):
        toolbelt.VkNewConstruct(env, "does-not-exist")


@pytest.fixture
def script_arguments(monkeypatch):
    """SCons's argument mapping and list of this process, set back afterwards."""
    import SCons.Script

    monkeypatch.setattr(SCons.Script, "ARGUMENTS", SCons.Script.ARGUMENTS)
    monkeypatch.setattr(SCons.Script, "ARGLIST", list(SCons.Script.ARGLIST))


def test_a_suppressing_context_gives_an_empty_result(fresh_env, monkeypatch, tmp_path,
                                                     script_arguments):
    import contextlib
    import SCons.Script

    env = fresh_env()
    seen = []

    @contextlib.contextmanager
    def swallowing(env_):
        try:
            yield
        except RuntimeError as exc:
            seen.append(str(exc))

    monkeypatch.setattr(SCons.Script, "WithVelkDefaultEnv", swallowing, raising=False)
    env.AddMethod(lambda env: (_ for _ in ()).throw(RuntimeError("search failed")), "VkSearchTargets")
    (tmp_path / "SConstruct").write_text("")
    before = dict(SCons.Script.ARGUMENTS)
    toolbelt = __import__("SCons.Tool.toolbelt").Tool.toolbelt
    assert toolbelt.VkNewConstruct(env, str(tmp_path), a=1) == []
    assert seen == ["search failed"] and dict(SCons.Script.ARGUMENTS) == before


def test_an_argument_without_a_text_form_leaves_the_arguments_as_they_were(fresh_env, tmp_path,
                                                                          script_arguments):
    import SCons.Script

    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    env = fresh_env()
    (tmp_path / "SConstruct").write_text("")
    before = dict(SCons.Script.ARGUMENTS)
    toolbelt = __import__("SCons.Tool.toolbelt").Tool.toolbelt
    with pytest.raises(RuntimeError, match="no text"):
        toolbelt.VkNewConstruct(env, str(tmp_path), bad=NoText())
    assert dict(SCons.Script.ARGUMENTS) == before


@pytest.mark.parametrize("path", ["missing-\udcff-name", "with $dollar"])
def test_a_missing_construct_is_named_as_given(fresh_env, path):
    import SCons.Errors

    env = fresh_env()
    toolbelt = __import__("SCons.Tool.toolbelt").Tool.toolbelt
    with pytest.raises(SCons.Errors.StopError) as stop:
        toolbelt.VkNewConstruct(env, path)
    assert str(stop.value) == "SConstruct path `%s` not exists" % path


def test_an_argument_that_empties_the_arguments_while_named(fresh_env, tmp_path, monkeypatch,
                                                           script_arguments):
    """The arguments are the script's ARGUMENTS while they are named: a value
    whose text form empties that mapping still has every argument listed."""
    import SCons.Script

    class Emptying:
        def __str__(self):
            SCons.Script.ARGUMENTS.clear()
            return "first"

    class Listed(Exception):
        pass

    def add_arguments(alist):
        raise Listed(list(alist))

    env = fresh_env()
    (tmp_path / "SConstruct").write_text("")
    monkeypatch.setattr(SCons.Script, "_Add_Arguments", add_arguments)
    toolbelt = __import__("SCons.Tool.toolbelt").Tool.toolbelt
    with pytest.raises(Listed) as listed:
        toolbelt.VkNewConstruct(env, str(tmp_path), a=Emptying(), b=2, c=3)
    assert listed.value.args[0] == ["a=first", "b=2", "c=3"]


def test_the_cache_folder_is_found_while_a_nested_script_is_read(fresh_env):
    # While a nested construct is read its environment stands in as SCons's
    # default one, and a job thread that finishes a target meanwhile asks the
    # default environment for its cache folder.
    import SCons.Script

    env, other = fresh_env(), fresh_env()
    with SCons.Script.WithVelkDefaultEnv(env):
        assert other.get_CacheDir().path is None
    assert "_CacheDir_path" not in env.__dict__
