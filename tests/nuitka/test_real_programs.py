"""The executable builders and the package compilers with the real Nuitka
compiler: one fixture project builds a program (plain and standalone), a
package through NuitkaPackage and the same package as PydPackage's single
module in one run, shared by every test and test worker (a standalone
compile takes about a minute); the results run and import."""

import importlib.machinery
import json
import os
import shutil
import subprocess
import sys

import pytest

from tool_fixtures import shared_build

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

SCONSTRUCT = """\
env["VELK_PROJECT_DIR"] = Dir("#").abspath
env.Tool("nuitka")
env.LoadNuitka()
exe = env.NuitkaExe("out", "app.py")
iso = env.NuitkaIsolatedExe("dist", "app.py")
pkg = env.NuitkaPackage("build/pkg", "pkg", no_compiles=["settings.py"])
single = env.PydPackage("single/pkg", "pkg", singlefile=True)
Default(exe, iso, pkg, single)
"""

APP = """\
import sys
print("app says", " ".join(sys.argv[1:]))
"""

PACKAGE = {
    "pkg/__init__.py": "from .a import hello\nVERSION = 3\n",
    "pkg/a.py": "def hello(name):\n    return 'hello ' + name\n",
    "pkg/settings.py": "LEVEL = 'plain'\n",
    "pkg/sub/__init__.py": "",
    "pkg/sub/b.py": "def twice(x):\n    return 2 * x\n",
    "pkg/data.json": "{}\n",
}

USE_PACKAGE = """\
import json, pkg, pkg.a, pkg.settings, pkg.sub.b
print(json.dumps({"hello": pkg.hello("you"), "version": pkg.VERSION, "twice": pkg.sub.b.twice(21),
                  "level": pkg.settings.LEVEL, "a": type(pkg.a.hello).__name__,
                  "b": type(pkg.sub.b.twice).__name__, "init": os.path.basename(pkg.__file__)}))
"""


@pytest.fixture(scope="session")
def programs_built(tmp_path_factory, worker_id):
    """The fixture project after its first build (`scons -j 6`). Test workers
    share it: the first to take the lock builds it."""
    def first_build(project):
        project.write("app.py", APP)
        for rel, text in PACKAGE.items():
            project.write(rel, text)
        project.sconstruct(SCONSTRUCT)
        return project.run([sys.executable, "-m", "SCons", "-Q", "-j", "6"], timeout=900)

    project = shared_build(tmp_path_factory, worker_id, "nuitka-real-programs", first_build)
    assert project.first_build[0] == 0, project.first_build[2]
    return project


def run(args, cwd, **kwargs):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120, env=env, **kwargs)


def test_plain_executable_runs(programs_built, tmp_path):
    exe = programs_built.path("out/app.bin")
    assert exe.is_file() and os.access(exe, os.X_OK)
    result = run([str(exe), "one", "two"], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "app says one two\n"), result.stderr


def test_standalone_executable_runs_from_its_folder(programs_built, tmp_path):
    folder = tmp_path / "moved"
    shutil.copytree(programs_built.path("dist/app.dist"), folder, symlinks=True)
    result = run([str(folder / "app.bin"), "alone"], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "app says alone\n"), result.stderr
    # What --remove-output leaves: the ".dist" folder only.
    assert sorted(p.name for p in programs_built.path("dist").iterdir()) == ["app.dist"]


def test_nuitka_package_imports_from_the_build_folder(programs_built, tmp_path):
    build = programs_built.path("build")
    assert sorted(p.name for p in (build / "pkg").iterdir() if not p.name.endswith(".pyi")) == \
        sorted(["__init__.py", "pkg_init.py", "pkg_init" + SUFFIX, "a" + SUFFIX, "settings.py", "sub"])
    assert sorted(p.name for p in (build / "pkg/sub").iterdir() if not p.name.endswith(".pyi")) == \
        sorted(["__init__.py", "b" + SUFFIX])
    assert (build / "pkg/__init__.py").read_text() == "\nfrom .pkg_init import *\n"
    result = run([sys.executable, "-c", "import os\n" + USE_PACKAGE], cwd=build)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"hello": "hello you", "version": 3, "twice": 42, "level": "plain",
                                         "a": "compiled_function", "b": "compiled_function",
                                         "init": "__init__.py"}


def test_pyd_package_single_module_imports(programs_built, tmp_path):
    single = programs_built.path("single")
    assert ("pkg" + SUFFIX) in [p.name for p in single.iterdir()]
    # Only the single module was requested: the per-file declarations under
    # single/pkg stay unbuilt.
    assert not programs_built.path("single/pkg").exists()
    code = "import os\n" + USE_PACKAGE.replace('os.path.basename(pkg.__file__)', '"-"')
    result = run([sys.executable, "-c", code], cwd=single)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"hello": "hello you", "version": 3, "twice": 42, "level": "plain",
                                         "a": "compiled_function", "b": "compiled_function", "init": "-"}


def test_second_run_is_up_to_date(programs_built):
    assert programs_built.up_to_date()
