"""The one-off builder: per-call variables decide rebuilds, sources and
directories are dependencies, and unchanged builds stay up to date."""

import sys

import pytest

from projects import Change

SCONSTRUCT = """
    def write(target, source, env):
        parts = [env.subst("$FILE_CONTENT")]
        for src in source:
            if src.isdir():
                parts.extend(sorted(c.name for c in src.children()))
            else:
                parts.append(src.get_text_contents())
        with open(str(target[0]), "w") as fp:
            fp.write("|".join(parts))

    nodes = env.VkEzBuild("out.txt", ["in.txt", "data"], write,
                          FILE_CONTENT=ARGUMENTS.get("CONTENT", "a"), LEVEL=int(ARGUMENTS.get("LEVEL", 1)))
    print("returned:", [type(n).__name__ + ":" + str(n) for n in nodes])
"""


@pytest.fixture
def ezproject(project):
    project.sconstruct(SCONSTRUCT)
    project.write("in.txt", "input")
    project.write("data/one.txt", "1")
    return project


def test_second_run_is_up_to_date(ezproject):
    out = ezproject.scons().stdout
    assert "Building.. out.txt" in out
    assert "returned: ['Entry:out.txt']" in out or "returned: ['File:out.txt']" in out
    assert ezproject.read("out.txt") == "a|input|one.txt"
    assert ezproject.up_to_date()
    assert "Building.." not in ezproject.scons().stdout


# (change, how out.txt begins after the rebuild; None: not checked)
@pytest.mark.parametrize("change, begins", [
    pytest.param(Change(args=("CONTENT=b",)), "b|", id="keyword"),
    pytest.param(Change(args=("LEVEL=2",)), None, id="other keyword"),
    pytest.param(Change(files={"in.txt": "changed"}), None, id="source"),
    pytest.param(Change(files={"data/two.txt": "2"}), None, id="directory entry"),
])
def test_changes_rebuild(ezproject, change, begins):
    ezproject.scons()
    args = ezproject.apply(change)
    assert not ezproject.up_to_date(*args)
    assert "Building.. out.txt" in ezproject.scons(*args).stdout
    assert ezproject.up_to_date(*args)
    if begins is not None:
        assert ezproject.read("out.txt").startswith(begins)


def test_same_keyword_value_stays_up_to_date(ezproject):
    ezproject.scons("CONTENT=same")
    assert ezproject.up_to_date("CONTENT=same")


@pytest.mark.parametrize("sources", ["None", "[]"])
def test_no_sources_and_no_keywords(project, sources):
    project.sconstruct(f"""
        def write(target, source, env):
            open(str(target[0]), "w").write("n=%d" % len(source))
        nodes = env.VkEzBuild("empty.txt", {sources}, write)
        print("sources:", len(nodes[0].sources), "varlist:", nodes[0].builder.action.varlist)
    """)
    out = project.scons().stdout
    assert "sources: 0 varlist: ()" in out
    assert "Building.. empty.txt" in out
    assert project.read("empty.txt") == "n=0"
    assert project.up_to_date()


def test_verbose_command_line_shows_the_function_call(project):
    project.sconstruct("""
        def write(target, source, env):
            open(str(target[0]), "w").write("x")
        env.VkEzBuild("v.txt", None, write, comstr="Custom $TARGET")
    """)
    out = project.scons("VELK_VERBOSE=1").stdout
    assert 'write(["v.txt"], [])' in out and "Custom" not in out
    project.path("v.txt").unlink()
    assert "Custom v.txt" in project.scons().stdout


def test_each_call_makes_its_own_builder(project):
    project.sconstruct("""
        def write(target, source, env):
            open(str(target[0]), "w").write(env.subst("$VALUE"))
        a = env.VkEzBuild("a.txt", None, write, VALUE="A")
        b = env.VkEzBuild("b.txt", None, write, VALUE="B")
        print("distinct builders:", a[0].builder is not b[0].builder, "BUILDERS untouched:",
              not any(k.startswith("_") for k in env["BUILDERS"].keys()))
    """)
    out = project.scons().stdout
    assert "distinct builders: True" in out
    assert project.read("a.txt") == "A" and project.read("b.txt") == "B"


# An action that declares, while the build runs, a target the build has
# already found up to date: alone it would never be written, and beside a new
# target of the same call the thread that records the pair died and the build
# waited for ever. It is refused, naming the file, and the build ends.
@pytest.mark.parametrize("targets", ["'existing.txt'", "['existing.txt', 'new.txt']"])
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_a_target_the_build_finished_with_is_refused_from_an_action(project, targets, jobs):
    project.write("existing.txt", "kept")
    project.write("dep.txt", "d")
    project.sconstruct(f"""
        env.Depends("existing.txt", "dep.txt")
        def declare(target, source, env):
            env.VkWriteFile({targets}, "new")
            open(str(target[0]), "w").write("done")
        late = env.Command("late.out", [], declare)
        env.Depends(late, "existing.txt")
        env.Alias("all", [".", late])
    """)
    result = project.run([sys.executable, "-m", "SCons", "-Q", "-j", jobs, "all"], timeout=60)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "the build has already finished with `existing.txt`" in result.stderr
    assert "Traceback" not in result.stderr
    assert project.read("existing.txt") == "kept"
