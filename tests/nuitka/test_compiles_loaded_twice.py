"""The nuitka tool loaded again beside SCons's tool loading (imported by name
before or after the tool, and a third time under another package name):
compiles started through either loaded module, side by side at -j 8, run
with the one replacement of subprocess.Popen that ties the compiler to the
build (put in place once per process, over the runtime's own class), and
the next run is up to date."""

import importlib.machinery
import json

import pytest

from projects import Project
from venvs import prepare_venv

SCRIPT = """\
import atexit, importlib.util, json, subprocess, sys
from velk.building import make_environment, tools_dir

def by_name():
    sys.path.insert(0, tools_dir())
    try:
        import nuitka
    finally:
        sys.path.remove(tools_dir())
    return nuitka

def other_name():
    spec = importlib.util.spec_from_file_location(
        "vendored.nuitka", sys.modules["SCons.Tool.nuitka"].__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

loaded = [%(before)s]
env = make_environment()
env.Tool("nuitka")
loaded = [sys.modules["SCons.Tool.nuitka"]] + loaded + [%(after)s]
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = "nuitka.log"
for number, module in enumerate(loaded):
    clone = env.Clone()
    module.generate(clone)
    clone.NuitkaModule("pkg%%d" %% number, "src/greeting%%d.py" %% number)

def report():
    marked = [cls.__qualname__ for cls in subprocess.Popen.__mro__
              if "_vk_tied_children" in vars(cls)]
    print("POPEN", json.dumps([marked, subprocess.Popen.__mro__[-2].__module__,
                               len({id(module) for module in loaded})]))
atexit.register(report)
"""

# The loads besides SCons's tool loading: before make_environment, after it.
LOADS = {
    "by name before the tool": ("by_name()", ""),
    "by name after the tool": ("", "by_name()"),
    "by name, then under another name": ("by_name()", "other_name()"),
}


@pytest.mark.parametrize("loads", sorted(LOADS))
def test_compiles_through_either_loaded_module_are_tied_once(tmp_path, fake_nuitka_venv, loads):
    before, after = LOADS[loads]
    project = Project(tmp_path / "p")
    prepare_venv(project.root, fake_nuitka_venv)
    count = 3 if before and after else 2
    for number in range(count):
        project.write("src/greeting%d.py" % number, "def hello():\n    return %d\n" % number)
    project.write("SConstruct", SCRIPT % {"before": before, "after": after})
    result = project.scons("-j", "8")
    assert "Traceback" not in result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith("POPEN "))
    marked, base_module, modules = json.loads(line[len("POPEN "):])
    # One class over the runtime's own, however many loaded modules compiled.
    assert marked == ["Popen"] and base_module == "subprocess"
    assert modules == count
    runs = [json.loads(l) for l in project.read("nuitka.log").splitlines()]
    assert len(runs) == count
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    for number in range(count):
        assert project.read("pkg%d/greeting%d%s" % (number, number, suffix)).startswith(
            "fake module of ")
    assert project.up_to_date()
