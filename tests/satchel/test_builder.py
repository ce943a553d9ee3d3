"""The packer tool in builds: what `generate` installs on Windows and leaves
out elsewhere, `LoadSatchel`, the emitter's target names, and real SCons
builds that pack through the fake console packer."""

import os
import sys
import zipfile

import pytest

from app_folders import make_tree
from inspection import is_folder_scanner
from packer_runs import Packer
from projects import Change


@pytest.fixture
def windows(monkeypatch):
    import velk.util

    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")


@pytest.fixture
def linux(monkeypatch):
    import velk.util

    monkeypatch.setattr(velk.util, "SYSTEM", "Linux")


# --- in-process: registration, LoadSatchel, emitter ---------------------------------

def test_off_windows_the_tool_adds_nothing(satchel, fresh_env, linux):
    env = fresh_env()
    before = dict(env["BUILDERS"])
    assert satchel.generate(env) is None
    env.Tool("satchel")
    assert dict(env["BUILDERS"]) == before
    for name in ("SatchelIsolatedExe", "LoadSatchel"):
        with pytest.raises(AttributeError):
            getattr(env, name)


def test_on_windows_the_builder_and_the_method(satchel, fresh_env, windows):
    import SCons.Node.FS

    env = fresh_env()
    assert satchel.generate(env) is env
    builder = env["BUILDERS"]["SatchelIsolatedExe"]
    assert builder.action.execfunction is satchel.build_isolated_exe
    assert builder.action.varlist == ("SATCHEL_ISOLATED_EXE_OPTIONS",)
    assert builder.emitter is satchel.modify_exe_targets and builder.multi == 1
    assert builder.source_factory is SCons.Node.FS.Entry and builder.target_factory is SCons.Node.FS.Entry
    assert is_folder_scanner(builder.source_scanner)
    assert builder.target_scanner.name == "SatchelPackedFiles"
    assert (builder.get_prefix(env), builder.get_suffix(env), builder.get_src_suffix(env)) == ("", "", "")
    assert env.LoadSatchel.method is satchel.LoadSatchel
    # Loading again replaces the builder with a new one.
    satchel.generate(env)
    assert env["BUILDERS"]["SatchelIsolatedExe"] is not builder


def test_load_satchel_finds_the_prepared_packer(satchel, fresh_env, windows, packer):
    env = fresh_env(tools=["satchel"])
    assert env.LoadSatchel() is None
    assert env["SATCHEL_EXECUTABLE"] == os.path.join(str(packer.dir), "enigmavbconsole.exe")


class Package:
    def __init__(self, name, folder):
        self.name, self.folder = name, folder

    def get_dir(self):
        return self.folder


def test_load_satchel_takes_the_first_match_each_time(satchel, fresh_env, windows):
    env = fresh_env(tools=["satchel"])
    calls = []
    answers = [[Package("tool-other", "/o"), Package("tool-enigmavb", "/first"), Package("tool-enigmavb", "/x")],
               [Package("tool-enigmavb", "/second")]]

    def prepare(env, *args, **kwargs):
        calls.append((args, kwargs))
        return iter(answers[len(calls) - 1])

    env.AddMethod(prepare, "VkPreparePackages")
    env.LoadSatchel()
    assert env["SATCHEL_EXECUTABLE"] == os.path.join("/first", "enigmavbconsole.exe")
    env.LoadSatchel()
    assert env["SATCHEL_EXECUTABLE"] == os.path.join("/second", "enigmavbconsole.exe")
    assert calls == [((satchel.PACKAGES,), {})] * 2


def test_load_satchel_without_the_package(satchel, fresh_env, windows):
    env = fresh_env(tools=["satchel"])
    env["SATCHEL_EXECUTABLE"] = "before"
    env.AddMethod(lambda env, reqs: [Package("tool-other", "/o")], "VkPreparePackages")
    with pytest.raises(IndexError, match='"tool-enigmavb"'):
        env.LoadSatchel()
    assert env["SATCHEL_EXECUTABLE"] == "before"


def test_load_satchel_passes_package_errors(satchel, fresh_env, windows):
    from velk.exception import UnknownPackage

    with pytest.raises(UnknownPackage, match="tool-enigmavb"):
        fresh_env(tools=["satchel"]).LoadSatchel()  # nothing prepared, nothing to install


@pytest.mark.parametrize("target,source,expected", [
    ("dist", "app.py", "dist/app.exe"),
    ("out.exe", "src/app.py", "out.exe/app.exe"),
    ("dist", "my.tool.v2.py", "dist/my.tool.v2.exe"),
    ("dist", "prog", "dist/prog.exe"),
    ("di$$st", "my$$app.py", "di$st/my$app.exe"),  # "$$" in a call is one "$" in the name
])
def test_emitter_names(satchel, fresh_env, windows, target, source, expected):
    env = fresh_env(tools=["satchel"])
    [node] = env.SatchelIsolatedExe(target, source)
    assert node.path == expected


def test_emitter_off_windows_names_bin(satchel, fresh_env, linux):
    env = fresh_env()
    targets, sources = satchel.modify_exe_targets([env.Entry("dist"), env.Entry("more")], [env.File("a.py")], env)
    assert targets == [os.path.join("dist", "a.bin")] and sources[0].path == "a.py"


def test_several_sources_in_one_call_stop(satchel, fresh_env, windows):
    import SCons.Errors

    env = fresh_env(tools=["satchel"])
    with pytest.raises(SCons.Errors.UserError, match=r"one program per call, got 2 \(a\.py, b\.py\)"):
        env.SatchelIsolatedExe("dist", ["a.py", "b.py"])


# --- real builds --------------------------------------------------------------------------

SCONSTRUCT = """\
env.Tool("satchel")
env.LoadSatchel()
env["SATCHEL_ISOLATED_EXE_OPTIONS"] = {"app_entry_dir": ARGUMENTS.get("APP", "app")}
env.SatchelIsolatedExe("dist", "app.py")
"""


@pytest.fixture
def packed(project):
    """A project that packs app.py with the folder app/ into dist/app.exe on
    "Windows", through the fake packer prepared as the package tool-enigmavb."""
    project.packer = Packer(project.root / "_velk" / "prepared" / "tool-enigmavb")
    project.env_extra = {"VELK_STANDIN_SYSTEM": "Windows", **project.packer.environ()}
    project.write("app.py", "print('hello')\n")
    make_tree(project.root / "app", {"data.txt": "d\n", "sub": {"x.txt": "x\n"}})
    make_tree(project.root / "app2", {"other.txt": "o\n"})
    project.sconstruct(SCONSTRUCT)
    return project


def test_build_packs_and_is_then_up_to_date(packed):
    packed.scons()
    exe = packed.path("dist/app.exe")
    dist = packed.path("dist")
    [run] = packed.packer.runs()
    assert run["argv"] == [str(packed.packer.path), str(dist / "config.evb")]
    assert run["cwd"] == str(dist)
    assert b"<InputFile>%s</InputFile>" % str(packed.path("app.py")).encode() in run["config"]
    assert b"<OutputFile>%s</OutputFile>" % str(exe).encode() in run["config"]
    assert os.listdir(dist) == ["app.exe"]
    with zipfile.ZipFile(exe) as zf:
        assert sorted(zf.namelist()) == ["%DEFAULT FOLDER%/data.txt", "%DEFAULT FOLDER%/sub/x.txt",
                                         "program/app.py"]
    assert packed.up_to_date()


# (change, rebuilds, what the executable then carries from the folder)
@pytest.mark.parametrize("change, rebuilds, packed_files", [
    pytest.param(Change(args=("APP=app2",)), True, ["other.txt"], id="options"),
    pytest.param(Change(files={"app.py": "print(2)\n"}), True, ["data.txt", "sub/x.txt"], id="program"),
    pytest.param(Change(args=("APP=app",)), False, ["data.txt", "sub/x.txt"], id="same options"),
    # The files packed from the application folder are dependencies.
    pytest.param(Change(files={"app/data.txt": "changed\n"}), True, ["data.txt", "sub/x.txt"],
                 id="folder content"),
    pytest.param(Change(files={"app/data/y.cfg": "y\n"}), True, ["data.txt", "data/y.cfg", "sub/x.txt"],
                 id="file added"),
    pytest.param(Change(files={"app2/other.txt": "changed\n"}), False, ["data.txt", "sub/x.txt"],
                 id="another folder"),
])
def test_changes_rebuild(packed, change, rebuilds, packed_files):
    packed.scons()
    args = packed.apply(change)
    assert packed.up_to_date(*args) is not rebuilds
    packed.scons(*args)
    assert packed.up_to_date(*args)
    assert len(packed.packer.runs()) == 1 + rebuilds
    with zipfile.ZipFile(packed.path("dist/app.exe")) as zf:
        assert sorted(zf.namelist()) == sorted(["program/app.py"] + ["%DEFAULT FOLDER%/" + f for f in packed_files])
        assert zf.read("program/app.py") == packed.path("app.py").read_bytes()


@pytest.mark.parametrize("folder", ['ARGUMENTS.get("APP", "app")', '__import__("pathlib").Path("app")'],
                         ids=["text", "path object"])
def test_removing_a_packed_file_rebuilds(packed, folder):
    packed.sconstruct(SCONSTRUCT.replace('ARGUMENTS.get("APP", "app")', folder))
    packed.scons()
    packed.path("app/sub/x.txt").unlink()
    assert not packed.up_to_date()
    packed.scons()
    assert packed.up_to_date()
    assert len(packed.packer.runs()) == 2
    with zipfile.ZipFile(packed.path("dist/app.exe")) as zf:
        assert sorted(zf.namelist()) == ["%DEFAULT FOLDER%/data.txt", "program/app.py"]


def test_a_file_another_builder_makes_in_the_folder_is_made_first(packed):
    # "a_out" comes before "app" in the build order of ".": only the
    # dependency makes app/gen.txt before the packer runs.
    packed.write("gen.src", "generated\n")
    packed.sconstruct(SCONSTRUCT.replace('"dist"', '"a_out"')
                      + 'env.Command("app/gen.txt", "gen.src", Copy("$TARGET", "$SOURCE"))\n')
    packed.scons("-j", "1")
    with zipfile.ZipFile(packed.path("a_out/app.exe")) as zf:
        assert zf.read("%DEFAULT FOLDER%/gen.txt") == b"generated\n"
    assert packed.up_to_date()
    packed.write("gen.src", "again\n")
    packed.scons()
    with zipfile.ZipFile(packed.path("a_out/app.exe")) as zf:
        assert zf.read("%DEFAULT FOLDER%/gen.txt") == b"again\n"
    assert len(packed.packer.runs()) == 2


def test_executable_inside_the_folder_after_a_failed_run(packed):
    # The output folder lies inside the application folder: the executable
    # and the project file that a failed run left there are never packed,
    # and neither makes the next run rebuild.
    packed.sconstruct(SCONSTRUCT.replace('"dist"', '"app/out"'))
    result = packed.scons(check=False, env={"FAKE_PACKER_STATUS": "1"})
    assert result.returncode != 0
    assert os.listdir(packed.path("app/out")) == ["config.evb"]
    packed.scons()
    assert os.listdir(packed.path("app/out")) == ["app.exe"]
    assert b"config.evb" not in packed.packer.runs()[1]["config"]
    with zipfile.ZipFile(packed.path("app/out/app.exe")) as zf:
        assert sorted(zf.namelist()) == ["%DEFAULT FOLDER%/data.txt", "%DEFAULT FOLDER%/sub/x.txt",
                                         "program/app.py"]
    assert packed.up_to_date()
    packed.write("app/sub/x.txt", "changed\n")
    assert not packed.up_to_date()


def test_failed_packer_run_fails_the_build_and_keeps_config(packed):
    result = packed.scons(check=False, env={"FAKE_PACKER_STATUS": "1"})
    assert result.returncode != 0
    assert "Failed to generate executed file" in result.stderr
    assert os.listdir(packed.path("dist")) == ["config.evb"]
    assert packed.path("dist/config.evb").read_bytes() == packed.packer.runs()[0]["config"]
    # The next successful run overwrites it and removes it.
    packed.scons()
    assert os.listdir(packed.path("dist")) == ["app.exe"]


@pytest.mark.parametrize("options", ['{"other": 1}', '{"app_entry_dir": None}', None])
def test_options_without_app_entry_dir_stop(packed, options):
    body = SCONSTRUCT.replace('{"app_entry_dir": ARGUMENTS.get("APP", "app")}', str(options))
    if options is None:
        body = body.replace('env["SATCHEL_ISOLATED_EXE_OPTIONS"] = None\n', "")
    packed.sconstruct(body)
    result = packed.scons(check=False)
    assert result.returncode != 0
    assert 'SATCHEL_ISOLATED_EXE_OPTIONS names no application folder: set its key "app_entry_dir"' in result.stderr
    assert packed.packer.runs() == [] and not packed.path("dist/app.exe").exists()


def test_several_sources_in_a_build_stop_before_anything_is_packed(packed):
    packed.write("tool.py", "")
    packed.sconstruct(SCONSTRUCT.replace('"app.py")', '["app.py", "tool.py"])'))
    result = packed.scons(check=False)
    assert result.returncode != 0
    assert "SatchelIsolatedExe packs one program per call, got 2 (app.py, tool.py)" in result.stderr
    assert packed.packer.runs() == [] and not packed.path("dist").exists()


def test_one_target_named_by_two_calls_stops(packed):
    make_tree(packed.root / "other", {"app.py": ""})
    packed.sconstruct(SCONSTRUCT + 'env.SatchelIsolatedExe("dist", "other/app.py")\n')
    result = packed.scons(check=False)
    assert result.returncode != 0
    assert "has 2 programs to pack (app.py, other/app.py)" in result.stderr
    assert packed.packer.runs() == []


def test_without_load_satchel_the_action_fails(packed):
    packed.sconstruct(SCONSTRUCT.replace("env.LoadSatchel()\n", ""))
    result = packed.scons(check=False)
    assert result.returncode != 0 and "SATCHEL_EXECUTABLE" in result.stderr
    assert packed.packer.runs() == [] and not packed.path("dist/config.evb").exists()


def test_parallel_builds_into_one_folder(packed):
    programs = ["one", "two", "three", "four"]
    for name in programs:
        packed.write(name + ".py", name)
    packed.sconstruct(SCONSTRUCT.replace('env.SatchelIsolatedExe("dist", "app.py")\n', "")
                      + "for name in %r:\n    env.SatchelIsolatedExe('dist', name + '.py')\n" % programs)
    packed.scons("-j", "4", env={"FAKE_PACKER_SLEEP": "0.3"})
    assert sorted(os.listdir(packed.path("dist"))) == sorted(name + ".exe" for name in programs)
    assert len(packed.packer.runs()) == 4
    assert packed.up_to_date()


def test_off_windows_a_build_cannot_call_the_builder(packed):
    packed.env_extra["VELK_STANDIN_SYSTEM"] = "Linux"
    result = packed.scons(check=False)
    assert result.returncode != 0 and "LoadSatchel" in result.stderr
    assert sys.platform != "win32"


def test_relative_application_folder_is_taken_from_the_build_folder(packed):
    # The packer runs in dist/, so the folder's files must reach it by full
    # path; the program inside the folder is left out of it.
    packed.write("app/main.py", "print('main')\n")
    packed.sconstruct(SCONSTRUCT.replace('"app.py")', '"app/main.py")'))
    packed.scons()
    [run] = packed.packer.runs()
    assert b"<File>%s</File>" % str(packed.path("app/data.txt")).encode() in run["config"]
    with zipfile.ZipFile(packed.path("dist/main.exe")) as zf:
        assert sorted(zf.namelist()) == ["%DEFAULT FOLDER%/data.txt", "%DEFAULT FOLDER%/sub/x.txt",
                                         "program/main.py"]


def test_dollars_in_names_reach_the_right_executable(packed):
    packed.write("my$app.py", "print('dollar')\n")
    packed.sconstruct(SCONSTRUCT.replace('env.SatchelIsolatedExe("dist", "app.py")',
                                         'env.SatchelIsolatedExe("di$$st", "my$$app.py")'))
    packed.scons("-j", "8")
    [run] = packed.packer.runs()
    assert run["argv"][1] == str(packed.path("di$st/config.evb"))
    assert os.listdir(packed.path("di$st")) == ["my$app.exe"]
    with zipfile.ZipFile(packed.path("di$st/my$app.exe")) as zf:
        assert zf.read("program/my$app.py") == b"print('dollar')\n"
    assert packed.up_to_date("-j", "8")
