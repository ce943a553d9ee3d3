"""The kickoff build script: run through VkLaunchScript with the platform's
exported framework, it loads the framework's tool and calls framework_main;
errors of the core package and of the system become StopError, others pass."""

import importlib.machinery
import importlib.util
import os

import pytest

from build_paths import FAKES, TOOLS_DIR

import SCons.Errors
from velk.exception import VelkException

# --- the module run directly, with a recording environment -----------------------


class Framework:
    def __init__(self, name="fw", directory="/opt/fw"):
        self.name = name
        self.directory = directory
        self.get_dir_calls = 0

    def get_dir(self):
        self.get_dir_calls += 1
        return self.directory


class Env:
    def __init__(self, main=None):
        self.tool_calls = []
        self.main = main
        self.main_calls = 0

    def Tool(self, *args, **kwargs):
        self.tool_calls.append((args, kwargs))

    def framework_main(self):
        self.main_calls += 1
        if self.main is not None:
            return self.main()
        return "ignored"


def run_kickoff(env, framework, provide_import=True):
    """Executes a fresh kickoff module whose Import binds env and framework;
    returns the module."""
    spec = importlib.machinery.PathFinder.find_spec("kickoff", [str(TOOLS_DIR)])
    module = importlib.util.module_from_spec(spec)
    exported = {"env": env, "framework": framework}

    def Import(*names):
        assert names == ("env", "framework")
        for name in names:
            module.__dict__[name] = exported[name]

    if provide_import:
        module.Import = Import
    spec.loader.exec_module(module)
    return module


def test_loads_the_tool_from_the_framework_dir_and_calls_main():
    env, framework = Env(), Framework("N", "/D")
    module = run_kickoff(env, framework)
    assert env.tool_calls == [(("N",), {"toolpath": [os.path.join("/D", "velk", "builder")]})]
    assert framework.get_dir_calls == 1 and env.main_calls == 1
    names = {k for k in vars(module) if not k.startswith("__")}
    assert names == {"join", "VelkException", "Errors", "env", "framework", "Import"}
    assert module.join is os.path.join and module.VelkException is VelkException
    assert module.Errors is SCons.Errors and module.env is env and module.framework is framework


def raise_(error):
    def main():
        raise error
    return main


@pytest.mark.parametrize("error", [
    FileNotFoundError(2, "No such file", "x"), PermissionError(13, "denied"), OSError("plain"),
    VelkException("core failed"),
])
def test_core_and_system_errors_stop_the_build(error):
    with pytest.raises(SCons.Errors.StopError) as info:
        run_kickoff(Env(raise_(error)), Framework())
    assert info.value.args == (error,)
    assert info.value.__context__ is error and info.value.__cause__ is None


@pytest.mark.parametrize("error", [KeyError("k"), AttributeError("a"), ValueError("v"),
                                   SCons.Errors.UserError("u")])
def test_other_errors_pass_unchanged(error):
    with pytest.raises(type(error)) as info:
        run_kickoff(Env(raise_(error)), Framework())
    assert info.value is error


def test_missing_framework_main_passes_as_attribute_error():
    class Bare:
        def Tool(self, *args, **kwargs):
            pass

    with pytest.raises(AttributeError, match="framework_main"):
        run_kickoff(Bare(), Framework())


def test_errors_while_loading_the_tool_are_not_converted():
    class Failing(Env):
        def Tool(self, *args, **kwargs):
            raise VelkException("tool failed")

    env = Failing()
    with pytest.raises(VelkException, match="tool failed"):
        run_kickoff(env, Framework())
    assert env.main_calls == 0


def test_without_import_a_name_error(monkeypatch):
    import builtins

    monkeypatch.delattr(builtins, "Import", raising=False)
    with pytest.raises(NameError, match="name 'Import' is not defined"):
        run_kickoff(Env(), Framework(), provide_import=False)


def test_import_from_the_builtin_names(monkeypatch):
    import builtins

    seen = []
    monkeypatch.setattr(builtins, "Import", lambda *names: seen.append(names), raising=False)
    monkeypatch.setattr(builtins, "env", Env(), raising=False)
    monkeypatch.setattr(builtins, "framework", Framework(), raising=False)
    run_kickoff(None, None, provide_import=False)
    assert seen == [("env", "framework")] and builtins.env.main_calls == 1


# --- real builds through VkLaunchScript ---------------------------------------------

FRAMEWORK_TOOL = (FAKES / "framework_builder.py").read_text(encoding="utf-8")

LAUNCH = """
    import os
    from velk.core.platform import Framework, PlatformBase
    env.Replace(MODE=ARGUMENTS.get("MODE", "ok"))
    platform = PlatformBase("demo", [Framework("demofw", os.path.abspath("fw"))])
    if ARGUMENTS.get("CATCH"):
        try:
            platform.launch_framework(env, "demofw")
        except Exception as e:
            print("CAUGHT", type(e).__name__, type(e.args[0]).__name__ if e.args else None,
                  e.__context__ is (e.args[0] if e.args else None), e.__cause__ is None)
    else:
        platform.launch_framework(env, "demofw")
        platform.launch_framework(env, "demofw")
"""


@pytest.fixture
def framework_project(project):
    project.write("fw/velk/builder/demofw.py", FRAMEWORK_TOOL)
    project.sconstruct(LAUNCH)
    return project


def test_framework_main_runs_each_time_it_is_launched(framework_project):
    out = framework_project.scons("out.txt").stdout
    assert out.count("FRAMEWORK_MAIN ok") == 2
    assert framework_project.path("out.txt").is_file()
    assert framework_project.up_to_date("out.txt")


def test_a_framework_folder_with_a_dollar_is_the_one_searched(project):
    # The build tool expands a tool path: "f$w" must not become "f".
    project.write("f$w/velk/builder/demofw.py", FRAMEWORK_TOOL)
    project.write("f/velk/builder/demofw.py", "raise RuntimeError('the wrong framework folder')\n")
    project.sconstruct(LAUNCH.replace('os.path.abspath("fw")', 'os.path.abspath("f$w")'))
    assert project.scons("out.txt").stdout.count("FRAMEWORK_MAIN ok") == 2
    assert project.up_to_date("out.txt")


@pytest.mark.parametrize("mode, caught", [
    ("oserror", "CAUGHT StopError FileNotFoundError True True"),
    ("velk", "CAUGHT StopError VelkException True True"),
    ("keyerror", "CAUGHT KeyError str False True"),
])
def test_errors_of_framework_main_in_a_build(framework_project, mode, caught):
    assert caught in framework_project.scons("MODE=" + mode, "CATCH=1").stdout
    result = framework_project.scons("MODE=" + mode, check=False)
    assert result.returncode != 0
    if mode == "keyerror":
        assert "KeyError" in result.stderr
    else:
        assert "scons: *** " in result.stderr and "Stop." in result.stderr
    assert not framework_project.path("out.txt").exists()
