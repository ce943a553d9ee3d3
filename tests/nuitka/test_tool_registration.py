"""Loading the nuitka tool: its module attributes in order, the signatures of
its functions, the builders and methods that generate installs, and the
compiler's own package staying importable beside it."""

import importlib
import json
import os
import subprocess
import sys

import pytest

from build_paths import COREPKG, TOOLS_DIR
from inspection import is_folder_scanner, signature

ATTRIBUTES = [
    "os", "shlex", "SCons", "Errors", "util", "exception", "StockistFactory", "PY2", "PY3",
    "PACKAGES", "VENV_NUITKA_NAME", "VENV_PYTHON_NAME",
    "LoadNuitka", "run_nuitka", "modify_module_targets", "build_module", "modify_exe_targets",
    "modify_exe_targets_for_isolated_exe", "_fixup_winexe_verinfo", "do_build_exe", "build_exe",
    "NuitkaPackage", "build_isolated_exe", "PydPackage", "exists", "generate",
]

SIGNATURES = {
    "LoadNuitka": "env",
    "run_nuitka": "env, cmd",
    "modify_module_targets": "target, source, env",
    "build_module": "target, source, env",
    "modify_exe_targets": "target, source, env",
    "modify_exe_targets_for_isolated_exe": "target, source, env",
    "_fixup_winexe_verinfo": "env, winexe, winexe_verinfo",
    "do_build_exe": "command_base, build_dir, includes, excludes, plugins, extra_commands, source, env, "
                    "is_isolated=False, winexe_verinfo=None",
    "build_exe": "target, source, env",
    "NuitkaPackage": "env, build_dir, package_dir, init_module_name=None, no_compiles=None",
    "build_isolated_exe": "target, source, env",
    "PydPackage": "env, target_dir, source_dir, source=None, init_module_name=None, src_filter=None, "
                  "no_compiles=None, singlefile=False",
    "exists": "env",
    "generate": "env",
}

BUILDERS = {
    "NuitkaModule": ("build_module", ("NUITKA_MODULE_OPTION",), "modify_module_targets"),
    "NuitkaExe": ("build_exe", ("NUITKA_EXE_OPTIONS", "WINEXE_VERINFO"), "modify_exe_targets"),
    "NuitkaIsolatedExe": ("build_isolated_exe", ("NUITKA_ISOLATED_EXE_OPTIONS", "WINEXE_VERINFO"),
                          "modify_exe_targets_for_isolated_exe"),
}
METHODS = ["NuitkaPackage", "PydPackage", "LoadNuitka"]


def test_attributes_in_order(tool):
    import SCons
    import SCons.Errors
    import velk.core.manager
    import velk.exception
    import velk.util

    names = [name for name in vars(tool) if not name.startswith("__")]
    assert names == ATTRIBUTES
    assert tool.os is os and tool.SCons is SCons and tool.Errors is SCons.Errors
    assert tool.util is velk.util and tool.exception is velk.exception
    assert tool.StockistFactory is velk.core.manager.StockistFactory
    assert (tool.PY2, tool.PY3) == (False, True)
    assert not hasattr(tool, "__all__")


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures(tool, name):
    assert signature(getattr(tool, name)) == SIGNATURES[name]


def test_exists_always(tool):
    assert tool.exists(None) is True


def test_generate_installs_builders_and_methods(nuitka_env, tool):
    import SCons.Node.FS

    env = nuitka_env
    for name, (action, varlist, emitter) in BUILDERS.items():
        builder = env["BUILDERS"][name]
        assert builder.action.execfunction is getattr(tool, action)
        assert builder.action.varlist == varlist
        assert builder.emitter is getattr(tool, emitter)
        assert builder.multi == 1
        assert builder.source_factory is SCons.Node.FS.Entry
        assert builder.target_factory is SCons.Node.FS.Entry
        assert is_folder_scanner(builder.source_scanner)
        assert builder.prefix == "" and builder.suffix == "" and builder.src_suffix == []
    assert [m.name for m in env.added_methods if m.name in METHODS] == METHODS
    for name in METHODS:
        assert getattr(env, name).method is getattr(tool, name)
    # Loading prepares nothing.
    assert "NUITKA_EXECUTABLE" not in env


def test_generate_twice_keeps_one_of_each(nuitka_env, tool):
    env = nuitka_env
    first = {name: env["BUILDERS"][name] for name in BUILDERS}
    assert tool.generate(env) is None
    assert sorted(name for name in env["BUILDERS"].keys() if name.startswith("Nuitka")) == sorted(BUILDERS)
    for name in BUILDERS:
        assert env["BUILDERS"][name] is not first[name]  # replaced, not added
        assert getattr(env, name) is not None
    clone = env.Clone()
    for name in METHODS:
        assert getattr(clone, name).method is getattr(tool, name) and getattr(clone, name).object is clone
    assert sorted(name for name in clone["BUILDERS"].keys() if name.startswith("Nuitka")) == sorted(BUILDERS)


def test_builder_before_load_nuitka_fails_in_its_action(nuitka_env, tool):
    with pytest.raises(KeyError):
        tool.run_nuitka(nuitka_env, "nuitka.bat a.py")


def test_tool_leaves_the_compiler_package_importable(tmp_path):
    """Loading our tool neither hides the compiler's package nor puts the
    tool directory on the search path; it lives among the build tool's tools."""
    script = (
        "import sys\n"
        "from velk.building import make_environment\n"
        "env = make_environment(tools=[])\n"
        "env.Tool('nuitka')\n"
        "import nuitka, nuitka.Version\n"
        "ours = sys.modules['SCons.Tool.nuitka']\n"
        "print(nuitka.__file__)\n"
        "print(ours.__file__)\n"
        "print(any(p and p.rstrip('/') == %r for p in sys.path))\n" % str(TOOLS_DIR))
    env = dict(os.environ, PYTHONPATH=str(COREPKG), VELK_TOOLS_DIR=str(TOOLS_DIR))
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    compiler, ours, on_path = result.stdout.split()
    assert compiler == importlib.util.find_spec("nuitka").origin
    assert os.path.dirname(ours) == str(TOOLS_DIR)
    assert on_path == "False"


# The module loaded a second time from its file, besides the tool: by its own
# name (the tool folder first on the search path) before or after the tool,
# or under another name.
SECOND_LOADS = {
    "by name before the tool": (True, "import nuitka as second\n"),
    "by name after the tool": (False, "import nuitka as second\n"),
    "under another name after the tool": (
        False,
        "spec = importlib.util.spec_from_file_location('vendored.nuitka', tool.__file__)\n"
        "second = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(second)\n"),
}


@pytest.mark.parametrize("load", sorted(SECOND_LOADS))
def test_loaded_again_the_tool_prepares_the_one_table(tmp_path, load):
    """The requirement table that LoadNuitka prepares is the one table of the
    process: a row added through the module loaded first reaches LoadNuitka
    of the environment and of either module."""
    first, statements = SECOND_LOADS[load]
    script = (
        "import importlib.util, json, sys\n"
        "from velk.building import register_tools_dir, tools_dir\n"
        "register_tools_dir()\n"
        "sys.path.insert(0, tools_dir())\n"
        + (statements if first else "")
        + "from SCons.Environment import Environment\n"
        "env = Environment(tools=[])\n"
        "env.Tool('nuitka')\n"
        "tool = sys.modules['SCons.Tool.nuitka']\n"
        + ("" if first else statements)
        + "loaded_first = second if %r else tool\n" % first
        + "loaded_first.PACKAGES['tool-extra'] = {'version': '1.0.0', 'system': 'linux_x86_64', "
        "'type': 'tool'}\n"
        "seen = []\n"
        "def VkPreparePackages(env, reqs, *args, **kwargs):\n"
        "    seen.append('tool-extra' in reqs)\n"
        "    return []\n"
        "env.AddMethod(VkPreparePackages)\n"
        "for load in (env.LoadNuitka, lambda: tool.LoadNuitka(env), lambda: second.LoadNuitka(env)):\n"
        "    try:\n"
        "        load()\n"
        "    except Exception:\n"
        "        pass\n"
        "print(json.dumps([seen, second.PACKAGES is tool.PACKAGES, second is tool]))\n")
    env = dict(os.environ, PYTHONPATH=str(COREPKG), VELK_TOOLS_DIR=str(TOOLS_DIR))
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    seen, same_table, same_module = json.loads(result.stdout.splitlines()[-1])
    assert seen == [True, True, True]
    assert same_table and not same_module
