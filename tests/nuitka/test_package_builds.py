"""NuitkaPackage and PydPackage in a real SCons build with the fake compiler:
the files the build leaves (copies, init copies, re-exporting __init__.py
texts, modules), the compile runs with the single module's include options,
an up to date second run, a rebuild when a source changes, and a parallel
build whose module compiles run side by side."""

import importlib.machinery
import json

import pytest

from projects import Project
from venvs import prepare_venv
from test_package_compilers import PACKAGE, init_name

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

SCONSTRUCT = """\
env["VELK_PROJECT_DIR"] = Dir("#").abspath
env.Tool("nuitka")
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = {log!r}
env.NuitkaPackage("nk/pkg", "pkg", no_compiles=["settings.py"])
env.PydPackage("pyd/pkg", "pkg", no_compiles=["+<settings.py>"])
env.PydPackage("one/pkg", "pkg", no_compiles=["+<settings.py>"], singlefile=True)
"""


@pytest.fixture
def built(project, fake_nuitka_venv):
    prepare_venv(project.root, fake_nuitka_venv)
    for rel, text in PACKAGE.items():
        project.write(rel, text)
    log = project.root / "nuitka.log"
    project.sconstruct(SCONSTRUCT.format(log=str(log)))
    project.scons()
    project.runs = lambda: [json.loads(line)["argv"] for line in log.read_text().splitlines()]
    return project


def files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_nuitka_package_result(built):
    root = built.path("nk/pkg")
    assert files(root) == sorted(["__init__.py", "pkg_init.py", "pkg_init" + SUFFIX, "a" + SUFFIX, "settings.py",
                                  "sub/__init__.py", "sub/b" + SUFFIX])
    assert (root / "__init__.py").read_text() == "\nfrom .pkg_init import *\n"
    assert (root / "pkg_init.py").read_text() == PACKAGE["pkg/__init__.py"]
    assert (root / ("pkg_init" + SUFFIX)).read_text() == "fake module of nk/pkg/pkg_init.py\n"
    assert (root / "sub/__init__.py").read_text() == ""
    assert (root / "settings.py").read_text() == PACKAGE["pkg/settings.py"]


def test_pyd_package_result(built):
    root = built.path("pyd/pkg")
    top, sub = init_name("__init__.py"), init_name("sub/__init__.py")
    assert files(root) == sorted(["__init__.py", top + ".py", top + SUFFIX, "a" + SUFFIX, "mod.pyd", "settings.py",
                                  "sub/__init__.py", "sub/%s.py" % sub, "sub/" + sub + SUFFIX, "sub/b" + SUFFIX])
    assert (root / "__init__.py").read_text() == "\nfrom .%s import *\n" % top
    assert (root / "sub/__init__.py").read_text() == "\nfrom .%s import *\n" % sub
    assert (root / ("a" + SUFFIX)).read_text() == "fake module of pkg/a.py\n"
    assert (root / "mod.pyd").read_text() == PACKAGE["pkg/mod.pyd"]


def test_single_module_run(built):
    [single] = [argv for argv in built.runs() if argv[argv.index("--module") + 1] == "pkg"]
    assert single[-4:] == ["--include-package=pkg", "--include-package=pkg.a", "--include-package=pkg.sub",
                           "--include-package=pkg.sub.b"]
    assert "--output-dir=one" in single
    assert built.read("one/pkg" + SUFFIX) == "fake module of pkg\n"


def test_second_run_up_to_date_and_a_changed_source_rebuilds(built):
    assert built.up_to_date()
    count = len(built.runs())
    built.write("pkg/sub/b.py", "def twice(x):\n    return x + x\n")
    built.scons()
    again = sorted(argv[argv.index("--module") + 1] for argv in built.runs()[count:])
    # b.py of each per-file tree (the single module's stay declared, and the
    # default target builds them), and the single module, which scans the folder.
    assert again == ["pkg"] + ["pkg/sub/b.py"] * 3
    assert built.up_to_date()


PARALLEL_SCONSTRUCT = """\
env["VELK_PROJECT_DIR"] = Dir("#").abspath
env.Tool("nuitka")
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = {log!r}
env["ENV"]["FAKE_NUITKA_TOGETHER"] = ARGUMENTS.get("TOGETHER", "")
env.NuitkaPackage("nk/pkg", "pkg", no_compiles=["settings.py"])
"""


def package_project(root, venv):
    project = Project(root)
    prepare_venv(project.root, venv)
    for rel, text in PACKAGE.items():
        project.write(rel, text)
    log = project.root / "nuitka.log"
    project.sconstruct(PARALLEL_SCONSTRUCT.format(log=str(log)))
    project.runs = lambda: [json.loads(line) for line in log.read_text().splitlines()]
    return project


def test_package_modules_compile_side_by_side_as_at_one_job(tmp_path, fake_nuitka_venv):
    one = package_project(tmp_path / "one", fake_nuitka_venv)
    one.scons("-j", "1")
    three = package_project(tmp_path / "three", fake_nuitka_venv)
    # Each compile waits until all three have started: one after another,
    # none would meet the others.
    three.scons("-j", "3", "TOGETHER=%s|3" % (tmp_path / "together"))
    runs = three.runs()
    assert sorted(run["argv"][1] for run in runs) == ["nk/pkg/pkg_init.py", "pkg/a.py", "pkg/sub/b.py"]
    assert [run["together"] for run in runs] == [True] * 3
    assert max(run["started"] for run in runs) < min(run["ended"] for run in runs)
    # The same files with the same contents as the build of one job.
    assert files(three.path("nk")) == files(one.path("nk"))
    for rel in files(one.path("nk")):
        assert three.read("nk/" + rel) == one.read("nk/" + rel)
    assert three.up_to_date("-j", "3")
    assert one.up_to_date()
