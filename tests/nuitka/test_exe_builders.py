"""NuitkaExe and NuitkaIsolatedExe at declaration and in their actions: the
targets the emitters name, the compile commands the worker composes from the
option mapping (recorded as run_nuitka receives them, and as argument vectors
as the compiler receives them), and the one-source rule of standalone builds."""

import os

import pytest
import SCons.Errors


@pytest.fixture
def commands(monkeypatch, tool):
    """Records the command texts handed to run_nuitka (nothing runs)."""
    seen = []
    monkeypatch.setattr(tool, "run_nuitka", lambda env, cmd: seen.append(cmd))
    return seen


def build(env, tool, builder, out, sources):
    nodes = getattr(env, builder)(out, sources)
    action = tool.build_exe if builder == "NuitkaExe" else tool.build_isolated_exe
    action(nodes, nodes[0].sources, env)
    return nodes


@pytest.mark.parametrize("system, builder, sources, targets", [
    ("Linux", "NuitkaExe", ["app.py", "src/tool.py"], ["dist/app.bin", "dist/tool.bin"]),
    ("Windows", "NuitkaExe", ["app.py", "src/tool.py"], ["dist/app.exe", "dist/tool.exe"]),
    ("Linux", "NuitkaExe", ["app.main.py"], ["dist/app.main.bin"]),
    ("Linux", "NuitkaIsolatedExe", ["src/app.py"], ["dist/app.dist/app.bin"]),
    ("Windows", "NuitkaIsolatedExe", ["src/app.py"], ["dist/app.dist/app.exe"]),
    # Named as the compiler names its outputs: the file name without its
    # ".py" (or ".pyw") suffix, any other name whole, parentheses dropped.
    ("Windows", "NuitkaIsolatedExe", ["app.main.py"], ["dist/app.main.dist/app.main.exe"]),
    ("Linux", "NuitkaIsolatedExe", ["src/app.main.py"], ["dist/app.main.dist/app.main.bin"]),
    ("Linux", "NuitkaExe", ["tool.txt", "win.pyw", "p(1).py", "prog"],
     ["dist/tool.txt.bin", "dist/win.bin", "dist/p1.bin", "dist/prog.bin"]),
    ("Linux", "NuitkaIsolatedExe", ["my.tool.v2.pyw"], ["dist/my.tool.v2.dist/my.tool.v2.bin"]),
])
def test_declared_targets(nuitka_env, configure, system, builder, sources, targets):
    configure(system)
    nodes = getattr(nuitka_env, builder)("dist", sources)
    assert [str(n) for n in nodes] == [t.replace("/", os.sep) for t in targets]
    assert all([str(s) for s in n.sources] == sources for n in nodes)


# The option mapping, then the command texts of NuitkaExe for app.py into
# dist and of NuitkaIsolatedExe for src/app.py into dist ({abs}: absolute).
COMMANDS = [
    ({},
     "nuitka.bat --remove-output --output-dir=dist     app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}    "),
    ({"includes": "all"},
     "nuitka.bat --remove-output --output-dir=dist --follow-imports    app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs} --follow-imports   "),
    ({"includes": ["all", "b"]},
     "nuitka.bat --remove-output --output-dir=dist --follow-imports    app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs} --follow-imports   "),
    ({"includes": ["a", "b"]},
     "nuitka.bat --remove-output --output-dir=dist   --follow-import-to=a  --follow-import-to=b    app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}"
     "   --follow-import-to=a  --follow-import-to=b   "),
    ({"includes": ["a", "all"]},
     "nuitka.bat --remove-output --output-dir=dist   --follow-import-to=a  --follow-import-to=all    app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}"
     "   --follow-import-to=a  --follow-import-to=all   "),
    ({"excludes": "x", "plugins": ["tk-inter", "numpy"]},
     "nuitka.bat --remove-output --output-dir=dist    --nofollow-import-to=x   --plugin-enable=tk-inter"
     "  --plugin-enable=numpy  app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}"
     "    --nofollow-import-to=x   --plugin-enable=tk-inter  --plugin-enable=numpy "),
    ({"plugins": "tk-inter", "excludes": ("x",)},
     "nuitka.bat --remove-output --output-dir=dist    --nofollow-import-to=x   --plugin-enable=tk-inter  app.py",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}"
     "    --nofollow-import-to=x   --plugin-enable=tk-inter "),
    ({"includes": [], "excludes": "", "plugins": None, "extra_commands": " --jobs=2", "other": 1},
     "nuitka.bat --remove-output --output-dir=dist     app.py --jobs=2",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}     --jobs=2"),
    ({"extra_commands": "--jobs=2"},
     "nuitka.bat --remove-output --output-dir=dist     app.py--jobs=2",
     "nuitka.bat --follow-imports src/app.py --standalone --remove-output --output-dir={abs}    --jobs=2"),
]


@pytest.mark.parametrize("options, exe_command, isolated_command", COMMANDS)
def test_compile_commands(nuitka_env, tool, commands, options, exe_command, isolated_command):
    nuitka_env["NUITKA_EXE_OPTIONS"] = options
    nuitka_env["NUITKA_ISOLATED_EXE_OPTIONS"] = options
    build(nuitka_env, tool, "NuitkaExe", "dist", ["app.py"])
    build(nuitka_env, tool, "NuitkaIsolatedExe", "dist", ["src/app.py"])
    assert commands == [exe_command, isolated_command.format(abs=os.path.abspath("dist"))]



class Changing(str):
    """An option item whose text changes the list it stands in."""

    def __str__(self):
        self.change(self.home)
        return str.__str__(self)


@pytest.mark.parametrize("change", [list.clear, lambda items: items.__setitem__(slice(None), ["x", "y", "z"])],
                         ids=["emptied", "replaced"])
@pytest.mark.parametrize("builder", ["NuitkaExe", "NuitkaIsolatedExe"])
@pytest.mark.parametrize("key, flag", [("includes", "--follow-import-to"), ("excludes", "--nofollow-import-to"),
                                       ("plugins", "--plugin-enable")])
def test_an_item_that_changes_its_list_while_formatted(nuitka_env, tool, commands, change, builder, key, flag):
    first = Changing("a")
    items = [first, "b", "c"]
    first.home, first.change = items, change
    nuitka_env["NUITKA_EXE_OPTIONS"] = nuitka_env["NUITKA_ISOLATED_EXE_OPTIONS"] = {key: items}
    build(nuitka_env, tool, builder, "dist", ["app.py"])
    assert " %s=a  %s=b  %s=c " % (flag, flag, flag) in commands[0]


def test_each_option_mapping_serves_its_own_builder(nuitka_env, tool, commands):
    nuitka_env["NUITKA_EXE_OPTIONS"] = {"plugins": "exe-only"}
    build(nuitka_env, tool, "NuitkaIsolatedExe", "dist", ["src/app.py"])
    assert "exe-only" not in commands[0]


@pytest.mark.parametrize("system, tail", [("Linux", []), ("Windows", ["--mingw64", "--lto=yes"])])
def test_argument_vectors_of_recorded_runs(nuitka_env, tool, calls, configure, system, tail):
    configure(system)
    nuitka_env["NUITKA_EXECUTABLE"] = "python"
    nuitka_env["NUITKA_EXE_OPTIONS"] = {"includes": ["a", "b"], "excludes": "x", "plugins": "tk-inter",
                                        "extra_commands": " --jobs=2"}
    nuitka_env["NUITKA_ISOLATED_EXE_OPTIONS"] = {"includes": "all"}
    build(nuitka_env, tool, "NuitkaExe", "dist", ["app.py", "tool.py"])
    build(nuitka_env, tool, "NuitkaIsolatedExe", "iso", ["src/app.py"])
    head = ["python", "-m", "nuitka"]
    options = ["--follow-import-to=a", "--follow-import-to=b", "--nofollow-import-to=x", "--plugin-enable=tk-inter"]
    assert [args for args, _ in calls] == [
        head + ["--remove-output", "--output-dir=dist"] + options + ["app.py", "--jobs=2"] + tail,
        head + ["--remove-output", "--output-dir=dist"] + options + ["tool.py", "--jobs=2"] + tail,
        head + ["--follow-imports", "src/app.py", "--standalone", "--remove-output",
                "--output-dir=" + os.path.abspath("iso"), "--follow-imports"] + tail,
    ]


def test_paths_with_blanks_stay_one_word(nuitka_env, tool, calls):
    nuitka_env["NUITKA_EXECUTABLE"] = "python"
    build(nuitka_env, tool, "NuitkaExe", "my dist", ["my app.py"])
    build(nuitka_env, tool, "NuitkaIsolatedExe", "my dist", ["my src/it's.py"])
    assert [args[3:] for args, _ in calls] == [
        ["--remove-output", "--output-dir=my dist", "my app.py"],
        ["--follow-imports", "my src/it's.py", "--standalone", "--remove-output",
         "--output-dir=" + os.path.abspath("my dist")],
    ]


def test_a_failed_compile_stops_before_the_next_source(nuitka_env, tool, calls):
    nuitka_env["NUITKA_EXECUTABLE"] = "python"
    calls.failed = True
    with pytest.raises(SCons.Errors.StopError, match="Failed to invoke nuitka cmd"):
        build(nuitka_env, tool, "NuitkaExe", "dist", ["app.py", "tool.py"])
    assert len(calls) == 1


def test_a_pair_as_option_item_is_a_type_error_before_any_run(nuitka_env, tool, commands):
    nuitka_env["NUITKA_EXE_OPTIONS"] = {"includes": [("a", "b")]}
    with pytest.raises(TypeError):
        build(nuitka_env, tool, "NuitkaExe", "dist", ["app.py"])
    assert commands == []


@pytest.mark.parametrize("sources, message", [
    ([], "NuitkaIsolatedExe builds one program from one source: no source given for `dist`"),
    (["a.py", "b.py"], "NuitkaIsolatedExe builds one program from one source: `dist` has 2 sources (a.py, b.py)"),
])
def test_standalone_build_needs_exactly_one_source(nuitka_env, tool, commands, sources, message):
    with pytest.raises(SCons.Errors.StopError) as info:
        nuitka_env.NuitkaIsolatedExe("dist", sources)
    assert str(info.value) == message
    # The action says the same when it is given several sources anyway.
    with pytest.raises(SCons.Errors.StopError) as info:
        tool.build_isolated_exe([nuitka_env.Entry("dist/a.dist/a.bin")],
                                [nuitka_env.Entry(s) for s in sources], nuitka_env)
    assert str(info.value) == message.replace("`dist`", "`dist/a.dist/a.bin`")
    assert commands == []


def test_do_build_exe_is_the_worker(nuitka_env, tool, commands):
    tool.do_build_exe("nuitka.bat", "out", "all", None, None, "", [nuitka_env.File("x.py")], nuitka_env)
    assert commands == ["nuitka.bat --remove-output --output-dir=out --follow-imports    x.py"]


def test_options_without_get_raise_attribute_error(nuitka_env, tool, commands):
    nuitka_env["NUITKA_EXE_OPTIONS"] = ["includes"]
    with pytest.raises(AttributeError):
        build(nuitka_env, tool, "NuitkaExe", "dist", ["app.py"])
