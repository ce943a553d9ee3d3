"""The sources hook and the build tool's lazy source list of a link command:
once a hook has seen the list, later expansions of the command (signature,
display, run) do not build it again, the commands stay the same, and a list
that changes after the build tool drops its memo is built anew."""

import pytest

import velk.util

SOURCES = ["build/%s/obj_%03d.o" % ("d" * 100, i) for i in range(80)]  # about 9,000 characters


# The tools of the environment: gcc alone, and SCons's defaults, whose $LINK
# checks the sources for C++, Fortran and D before it picks the linker.
TOOLS = [["gcc", "gnulink", "ar", "as"], None]


@pytest.fixture(params=TOOLS, ids=["gcc", "default"])
def linked(request, fresh_env, tmp_path, monkeypatch):
    """A program of 80 objects in an environment with the tool loaded as on
    Windows, its executor, and a count of the times the executor builds its
    source list."""
    import SCons.Executor

    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")
    env = fresh_env(tools=request.param)
    env["VELK_BUILD_DIR"] = str(tmp_path / "out")
    env.Tool("longline")
    program = env.Program("prog", [env.File(name) for name in SOURCES])[0]
    builds = []
    original = SCons.Executor.Executor._get_sources

    def _get_sources(self, *args, **kwargs):
        builds.append(self)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(SCons.Executor.Executor, "_get_sources", _get_sources)
    return env, program.get_executor(), builds


def expand(env, executor, mode):
    import SCons.Subst

    return [str(arg) for arg in env.subst_list("$LINKCOM", mode, executor=executor)[0]]


def response_content(arg):
    assert arg.startswith('@"') and arg.endswith('"'), arg
    with open(arg[2:-1], encoding="utf-8") as fp:
        return fp.read()


def test_later_expansions_do_not_build_the_list_again(linked):
    import SCons.Subst

    env, executor, builds = linked
    first = expand(env, executor, SCons.Subst.SUBST_CMD)
    after_first = len(builds)
    assert after_first > 0
    again = [expand(env, executor, mode)
             for mode in (SCons.Subst.SUBST_SIG, SCons.Subst.SUBST_RAW, SCons.Subst.SUBST_CMD)]
    assert len(builds) == after_first
    assert again[-1] == first
    assert first[:3] == ["gcc", "-o", "prog"] and len(first) == 5
    assert response_content(first[3]) == " ".join('"%s"' % name for name in SOURCES)


def test_a_list_changed_after_the_memo_is_dropped_is_built_anew(linked):
    import SCons.Subst

    env, executor, builds = linked
    before = expand(env, executor, SCons.Subst.SUBST_CMD)
    executor.cleanup()  # what the build tool does after a build or a change of children
    executor.add_sources([env.File("extra.o")])
    after = expand(env, executor, SCons.Subst.SUBST_CMD)
    assert response_content(before[3]) == " ".join('"%s"' % name for name in SOURCES)
    assert response_content(after[3]) == " ".join('"%s"' % name for name in SOURCES + ["extra.o"])


def test_a_short_list_is_handed_back_and_expanded_as_usual(linked):
    import SCons.Subst

    env, _, _ = linked
    program = env.Program("short", [env.File("a.o"), env.File("b.o")])[0]
    executor = program.get_executor()
    for _ in range(2):
        assert expand(env, executor, SCons.Subst.SUBST_CMD) == ["gcc", "-o", "short", "a.o", "b.o"]
