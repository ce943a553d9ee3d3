"""The executable builders and the package compilers with the real Nuitka
compiler: four fixture projects, each built once per test run and shared by
the tests that look at it (a standalone compile takes about a minute): a
plain program, a standalone program whose file name holds dots, a package
through NuitkaPackage and the same package as PydPackage's single module.
The results run and import, and a second run of each is up to date. Each
project is an xdist group of its own, so the compiles run side by side on
different workers."""

import importlib.machinery
import json
import os
import shutil
import subprocess
import sys

import pytest

from shared_builds import shared_build

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

pytestmark = pytest.mark.real_compile

HEADER = """\
env["VELK_PROJECT_DIR"] = Dir("#").abspath
env.Tool("nuitka")
env.LoadNuitka()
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

# name: (files, what the SConstruct builds). The tests below come longest
# compile first: xdist hands the groups out in that order.
PROJECTS = {
    "standalone": ({"app.main.py": APP}, 'Default(env.NuitkaIsolatedExe("dist", "app.main.py"))\n'),
    "package": (PACKAGE, 'Default(env.NuitkaPackage("build/pkg", "pkg", no_compiles=["settings.py"]))\n'),
    "plain": ({"app.py": APP}, 'Default(env.NuitkaExe("out", "app.py"))\n'),
    "single": (PACKAGE, 'Default(env.PydPackage("single/pkg", "pkg", singlefile=True))\n'),
}


def group(name):
    """The xdist group of the tests that share the project `name`: they run
    on one worker, which builds the project once."""
    return pytest.mark.xdist_group("nuitka-real-" + name)


def real_project(name):
    """A session fixture: the project `name` after its first build."""
    files, body = PROJECTS[name]

    @pytest.fixture(scope="session")
    def built(tmp_path_factory, worker_id):
        def first_build(project):
            for rel, text in files.items():
                project.write(rel, text)
            project.sconstruct(HEADER + body)
            return project.run([sys.executable, "-m", "SCons", "-Q", "-j", "4"], timeout=900)

        project = shared_build(tmp_path_factory, worker_id, "nuitka-real-" + name, first_build)
        assert project.first_build[0] == 0, project.first_build[2]
        return project

    return built


standalone_built = real_project("standalone")
package_built = real_project("package")
plain_built = real_project("plain")
single_built = real_project("single")


def run(args, cwd, **kwargs):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120, env=env, **kwargs)


@group("standalone")
def test_standalone_executable_runs_from_its_folder(standalone_built, tmp_path):
    # The compiler names the folder and the executable after the file name
    # without its ".py" suffix, dots and all.
    assert "Successfully created '%s'" % standalone_built.path("dist/app.main.dist/app.main.bin") in \
        standalone_built.first_build[1] + standalone_built.first_build[2]
    folder = tmp_path / "moved"
    shutil.copytree(standalone_built.path("dist/app.main.dist"), folder, symlinks=True)
    result = run([str(folder / "app.main.bin"), "alone"], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "app says alone\n"), result.stderr
    # What --remove-output leaves: the ".dist" folder only.
    assert sorted(p.name for p in standalone_built.path("dist").iterdir()) == ["app.main.dist"]


@group("package")
def test_nuitka_package_imports_from_the_build_folder(package_built, tmp_path):
    build = package_built.path("build")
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


@group("plain")
def test_plain_executable_runs(plain_built, tmp_path):
    exe = plain_built.path("out/app.bin")
    assert exe.is_file() and os.access(exe, os.X_OK)
    result = run([str(exe), "one", "two"], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "app says one two\n"), result.stderr


@group("single")
def test_pyd_package_single_module_imports(single_built, tmp_path):
    single = single_built.path("single")
    assert ("pkg" + SUFFIX) in [p.name for p in single.iterdir()]
    # Only the single module was requested: the per-file declarations under
    # single/pkg stay unbuilt.
    assert not single_built.path("single/pkg").exists()
    code = "import os\n" + USE_PACKAGE.replace('os.path.basename(pkg.__file__)', '"-"')
    result = run([sys.executable, "-c", code], cwd=single)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"hello": "hello you", "version": 3, "twice": 42, "level": "plain",
                                         "a": "compiled_function", "b": "compiled_function", "init": "-"}


@pytest.mark.parametrize("name", [pytest.param(name, marks=group(name)) for name in PROJECTS])
def test_second_run_is_up_to_date(request, name):
    assert request.getfixturevalue(name + "_built").up_to_date()
