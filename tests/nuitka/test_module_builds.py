"""NuitkaModule in real SCons builds, with the fake compiler of tests/fakes
installed as the package `nuitka` of the prepared venv: what the compiler is
run with, rebuilds, failures, parallel builds and awkward paths."""

import importlib.machinery
import json
import os
import sys

import pytest

from build_paths import TOOLS_DIR
from venvs import prepare_venv

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
SITE = "lib/python%d.%d/site-packages" % sys.version_info[:2]

HEADER = """\
env.Tool("nuitka")
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = {log!r}
env["ENV"]["FAKE_NUITKA_TOGETHER"] = ARGUMENTS.get("TOGETHER", "")
env["NUITKA_MODULE_OPTION"] = ARGUMENTS.get("OPT", "")
"""


@pytest.fixture
def build(project, fake_nuitka_venv):
    """The project with the fake compiler's venv prepared; `build.log()` gives
    the compiler runs so far, `build.sconstruct(body)` writes the script."""
    prepare_venv(project.root, fake_nuitka_venv)
    log = project.root / "nuitka.log"

    def sconstruct(body):
        project.sconstruct(HEADER.format(log=str(log)) + body)

    def runs():
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    project.write_script = sconstruct
    project.runs = runs
    project.venv = fake_nuitka_venv
    return project


def test_compiles_with_the_venvs_interpreter_then_up_to_date(build):
    build.write("src/foo.py", "def hello():\n    return 'hi'\n")
    build.write_script('env.NuitkaModule("out", "src/foo.py")\n')
    result = build.scons()
    assert "build_module([\"out/foo%s\"], [\"src/foo.py\"])" % SUFFIX in result.stdout
    assert build.read("out/foo" + SUFFIX) == "fake module of src/foo.py\n"
    [run] = build.runs()
    assert run["argv"] == ["--module", "src/foo.py", "--output-dir=out", "--nofollow-imports",
                           "--remove-output"]
    # "python" is the prepared venv's interpreter: its script folder leads PATH,
    # its site-packages leads PYTHONPATH, and the tool directory is on neither.
    assert run["executable"] == str(build.root / "_velk/prepared/venv-python37-linux/bin/python")
    assert run["PATH"].split(os.pathsep)[0] == str(build.root / "_velk/prepared/venv-python37-linux/bin")
    python_path = run["PYTHONPATH"].split(os.pathsep)
    assert python_path[0] == str(build.root / "_velk/prepared/venv-nuitka-linux-py3" / SITE)
    assert str(TOOLS_DIR) not in python_path + run["PATH"].split(os.pathsep)
    assert run["cwd"] == str(build.root)
    assert build.up_to_date()
    assert len(build.runs()) == 1


def test_option_change_rebuilds(build):
    build.write("src/foo.py", "X = 1\n")
    build.write_script('env.NuitkaModule("out", "src/foo.py")\n')
    build.scons()
    assert not build.up_to_date("OPT=--include-module=json --no-pyi-file")
    build.scons("OPT=--include-module=json --no-pyi-file")
    runs = build.runs()
    assert len(runs) == 2
    assert runs[1]["argv"][-2:] == ["--include-module=json", "--no-pyi-file"]
    assert build.up_to_date("OPT=--include-module=json --no-pyi-file")
    assert not build.up_to_date()


def test_source_change_rebuilds_and_package_directory_contents_count(build):
    build.write("src/foo.py", "X = 1\n")
    build.write("src/pkg/__init__.py", "")
    build.write("src/pkg/a.py", "A = 1\n")
    build.write_script('env.NuitkaModule("out", "src/foo.py")\nenv.NuitkaModule("out", "src/pkg")\n')
    build.scons()
    assert build.read("out/pkg" + SUFFIX) == "fake module of src/pkg\n"
    assert build.up_to_date()
    build.write("src/pkg/a.py", "A = 2\n")
    assert not build.up_to_date("out/pkg" + SUFFIX)
    assert build.up_to_date("out/foo" + SUFFIX)
    build.write("src/foo.py", "X = 2\n")
    assert not build.up_to_date("out/foo" + SUFFIX)


def test_failed_compile_stops_the_build(build):
    build.write("src/bad.py", "def broken(:\n")
    build.write_script('env.NuitkaModule("out", "src/bad.py")\n')
    result = build.scons(check=False)
    assert result.returncode == 2
    vector = ["python", "-m", "nuitka", "--module", "src/bad.py", "--output-dir=out", "--nofollow-imports",
              "--remove-output"]
    assert 'scons: *** [out/bad%s] Failed to invoke nuitka cmd "%s"' % (SUFFIX, vector) in result.stderr
    assert not build.path("out/bad" + SUFFIX).exists()


def test_several_sources_stop_the_build(build):
    build.write_script('env.NuitkaModule("out", ["src/a.py", "src/b.py"])\n')
    result = build.scons(check=False)
    assert result.returncode == 2
    assert "NuitkaModule compiles one source into one module: `out` has 2 sources (src/a.py, src/b.py)" \
        in result.stderr
    assert build.runs() == []


def test_paths_with_blanks_stay_one_word(build):
    build.write("my src/foo.py", "X = 1\n")
    build.write_script('env.NuitkaModule("my out", "my src/foo.py")\n')
    build.scons()
    assert build.read("my out/foo" + SUFFIX) == "fake module of my src/foo.py\n"
    assert build.runs()[0]["argv"][:3] == ["--module", "my src/foo.py", "--output-dir=my out"]
    assert build.up_to_date()


PARALLEL = """\
import os
modules = [env.NuitkaModule("out", "src/m%d.py" % i) for i in range(3)]
before = os.environ.get("PYTHONPATH")


def report(target, source, env):
    with open(str(target[0]), "w") as fp:
        fp.write("%s|%s" % (before, os.environ.get("PYTHONPATH")))


env.Command("environ.txt", modules, report)
"""


def test_parallel_builds_compile_side_by_side(build):
    for i in range(3):
        build.write("src/m%d.py" % i, "X = %d\n" % i)
    build.write_script(PARALLEL)
    # Each run waits until all three have started: one after another, none
    # would meet the others.
    build.scons("-j", "4", "TOGETHER=%s|3" % (build.root / "together"))
    runs = build.runs()
    assert len(runs) == 3
    assert [run["together"] for run in runs] == [True] * 3
    assert max(run["started"] for run in runs) < min(run["ended"] for run in runs)
    # Every run was given the same environment, the build's search path in it.
    assert len({run["PYTHONPATH"] for run in runs}) == 1
    assert [build.read("out/m%d%s" % (i, SUFFIX)) for i in range(3)] == \
        ["fake module of src/m%d.py\n" % i for i in range(3)]
    # The build process's environment is what it was before the compiles.
    before, after = build.read("environ.txt").split("|")
    assert before == after
    assert build.up_to_date("-j", "4")


def test_module_before_load_nuitka_fails_in_its_action(project):
    """Loading the tool prepares nothing: without LoadNuitka there is no
    interpreter to run the compiler with."""
    project.write("src/foo.py", "X = 1\n")
    project.sconstruct('env.Tool("nuitka")\nenv.NuitkaModule("out", "src/foo.py")\n')
    result = project.scons(check=False)
    assert result.returncode == 2
    assert "KeyError" in result.stderr and "NUITKA_EXECUTABLE" in result.stderr
