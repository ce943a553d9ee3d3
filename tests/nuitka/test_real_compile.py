"""NuitkaModule with the real Nuitka compiler: a fixture project compiles
src/foo.py once per test run (shared by the tests of one xdist group, since a
compile takes about half a minute), and the module it makes is imported."""

import importlib.machinery
import subprocess
import sys

import pytest

from shared_builds import shared_build

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

pytestmark = pytest.mark.real_compile

# The tests that share the compiled project run on one worker.
shares_the_module = pytest.mark.xdist_group("nuitka-real-module")

SCONSTRUCT = """\
env.Tool("nuitka")
env.LoadNuitka()
env["NUITKA_MODULE_OPTION"] = ARGUMENTS.get("OPT", "")
env.NuitkaModule("out", "src/foo.py")
"""

FOO = """\
def hello(name):
    return "hello " + name
"""


@pytest.fixture(scope="session")
def compiled(tmp_path_factory, worker_id):
    """The fixture project after its first build, compiled with the compiler
    installed in the running interpreter's environment (what the stand-in
    prepares for the venv packages when no prepared folder is given). Built
    once per run: the first worker to take the lock builds it."""
    def first_build(project):
        project.write("src/foo.py", FOO)
        project.sconstruct(SCONSTRUCT)
        return project.scons(check=None)

    project = shared_build(tmp_path_factory, worker_id, "nuitka-real-compile", first_build)
    return project


@shares_the_module
def test_compiled_module_imports_and_runs(compiled):
    status, stdout, stderr = compiled.first_build
    assert status == 0, stderr
    assert "Successfully created 'out/foo%s'" % SUFFIX in stdout + stderr
    assert sorted(p.name for p in compiled.path("out").iterdir() if p.name.startswith("foo")) == \
        ["foo" + SUFFIX, "foo.pyi"]
    result = subprocess.run([sys.executable, "-c", "import foo; print(foo.hello('there'), type(foo.hello).__name__)"],
                            cwd=compiled.path("out"), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["hello", "there", "compiled_function"]


@shares_the_module
def test_second_run_up_to_date_and_option_change_rebuilds(compiled):
    assert compiled.first_build[0] == 0
    assert compiled.up_to_date()
    assert not compiled.up_to_date("OPT=--no-pyi-file")


def test_compile_error_stops_the_build(project):
    project.write("src/foo.py", "def hello(:\n    pass\n")
    project.sconstruct(SCONSTRUCT)
    result = project.scons(check=False)
    assert result.returncode == 2
    vector = ["python", "-m", "nuitka", "--module", "src/foo.py", "--output-dir=out", "--nofollow-imports",
              "--remove-output"]
    assert 'scons: *** [out/foo%s] Failed to invoke nuitka cmd "%s"' % (SUFFIX, vector) in result.stderr
    assert "SyntaxError" in result.stdout + result.stderr
    assert not project.path("out/foo" + SUFFIX).exists()
