"""Every builder of the system is callable in each way the build tool calls
builders: as the source builder of another builder, in single-source mode
with several sources, and through `_execute` with three to five arguments,
the build tool's own defaults standing for what is left out."""

import zipfile

import pytest

# (builder, the tool that adds it, the suffix of its sources)
BUILDERS = [
    ("VkPydist", None, ".py"),
    ("VkFileGen", None, ".tpl"),
    ("PackageInstall", None, ".pkg"),
    ("VkFileUnpack", None, ".zip"),
    ("NuitkaModule", "nuitka", ".py"),
    ("NuitkaExe", "nuitka", ".py"),
    ("NuitkaIsolatedExe", "nuitka", ".py"),
    ("SatchelIsolatedExe", "satchel", ".py"),
]


@pytest.fixture
def made(fresh_env, monkeypatch, tmp_path):
    """The named builder in a fresh environment ("Windows", where the
    packer tool adds its builder), with the sources one and two of its
    suffix written."""
    import velk.util

    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")

    def make(name, tool, suffix):
        env = fresh_env(VELK_BUILD_OPTIONS={"name": "demo", "version": "1.2.3"})
        if tool:
            env.Tool(tool)
        for stem in ("one", "two"):
            if suffix == ".zip":
                with zipfile.ZipFile(str(tmp_path / (stem + suffix)), "w") as archive:
                    archive.writestr(stem + "-member.txt", stem)
            else:
                (tmp_path / (stem + suffix)).write_text(stem)
        return env, env["BUILDERS"][name]

    return make


def source_names(node):
    return [s.name for s in node.sources]


@pytest.mark.parametrize("name, tool, suffix", BUILDERS)
def test_as_the_source_builder_of_another(made, name, tool, suffix):
    import SCons.Builder

    env, builder = made(name, tool, suffix)
    builder.set_src_suffix(suffix)
    env["BUILDERS"]["Outer"] = SCons.Builder.Builder(action="cat $SOURCES > $TARGET", src_builder=builder)
    [outer] = env.Outer("all.out", ["one" + suffix, "two" + suffix])
    made_by_it = outer.sources
    assert len(made_by_it) == 2
    assert all(node.builder is builder for node in made_by_it)
    assert [source_names(node) for node in made_by_it] == [["one" + suffix], ["two" + suffix]]


@pytest.mark.parametrize("name, tool, suffix", BUILDERS)
def test_single_source_with_several_sources(made, name, tool, suffix):
    env, builder = made(name, tool, suffix)
    builder.single_source = True
    targets = getattr(env, name)(source=["one" + suffix, "two" + suffix])
    assert len(targets) == 2 and targets[0] is not targets[1]
    assert all(node.builder is builder for node in targets)
    assert [source_names(node) for node in targets] == [["one" + suffix], ["two" + suffix]]


@pytest.mark.parametrize("name, tool, suffix", BUILDERS)
def test_execute_with_three_to_five_arguments(made, name, tool, suffix):
    import SCons.Builder

    env, builder = made(name, tool, suffix)
    own_executor_kw = SCons.Builder.BuilderBase._execute.__defaults__[1]
    # Three: the build tool's own default warner is a plain dict, which its
    # own _execute then fails on, with or without the check in front.
    with pytest.raises(AttributeError) as own:
        SCons.Builder.BuilderBase._execute(builder, env, ["three"], ["one" + suffix])
    with pytest.raises(AttributeError) as checked:
        builder._execute(env, ["three"], ["one" + suffix])
    assert str(checked.value) == str(own.value)

    warner = SCons.Builder.OverrideWarner({})
    [four] = builder._execute(env, ["four"], ["one" + suffix], warner)[:1]
    assert four.get_executor().builder_kw is own_executor_kw
    passed = {}
    [five] = builder._execute(env, ["five"], ["two" + suffix], warner, passed)[:1]
    assert five.get_executor().builder_kw is passed
    assert source_names(four) == ["one" + suffix] and source_names(five) == ["two" + suffix]


def test_a_template_as_source_builder_in_a_real_build(project):
    """A template builder given a source suffix feeds a plain builder; the
    build makes both files, and a second run is up to date."""
    project.write("a.tpl", "a=$x\n")
    project.write("b.tpl", "b=$x\n")
    project.sconstruct("""
        gen = env["BUILDERS"]["VkFileGen"]
        gen.set_src_suffix(".tpl")
        def join(target, source, env):
            with open(str(target[0]), "w") as out:
                for s in source:
                    out.write(open(str(s)).read())
        env["BUILDERS"]["Join"] = Builder(action=join, src_builder=gen)
        env.Join("all.txt", ["a.tpl", "b.tpl"], FILE_TEMPLATE_VALUES={"x": ARGUMENTS.get("X", "1")})
    """)
    project.scons()
    assert project.read("all.txt") == "a=1\nb=1\n"
    assert project.up_to_date()
    assert not project.up_to_date("X=2")
    project.scons("X=2")
    assert project.read("all.txt") == "a=2\nb=2\n"
