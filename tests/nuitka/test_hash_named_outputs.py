"""Sources and output folders whose names begin with "#", compiled with the
fake compiler by every builder and package compiler: each module or program
lands where the compiler writes it, the project's own file of the misread
name is left alone, nothing else is written, and a second run is up to
date."""

import importlib.machinery

import pytest

from hash_names import build_writes_only
from venvs import prepare_venv

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

HEADER = """\
env["VELK_PROJECT_DIR"] = Dir("#").abspath
env["VELK_FROZEN_PACKAGES"] = {{}}
env["VELK_MAIN_ENV"] = env
env["VELK_PACKAGE_REQUIREMENTS"] = {{}}
env.Tool("nuitka")
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = {log!r}
"""

# (builder, kind of "#" name): the sources, the script's call, the outputs.
CASES = {
    ("NuitkaModule", "file"): (["src/#foo.py"], 'env.NuitkaModule("out", "src/#foo.py")',
                               ["out/#foo" + SUFFIX]),
    ("NuitkaModule", "folder"): (["src/foo.py"], 'env.NuitkaModule(env.Dir("./#out"), "src/foo.py")',
                                 ["#out/foo" + SUFFIX]),
    ("NuitkaExe", "file"): (["src/#app.py"], 'env.NuitkaExe("out", "src/#app.py")', ["out/#app.bin"]),
    ("NuitkaExe", "folder"): (["src/app.py"], 'env.NuitkaExe(env.Dir("./#out"), "src/app.py")',
                              ["#out/app.bin"]),
    ("NuitkaIsolatedExe", "file"): (["src/#app.py"], 'env.NuitkaIsolatedExe("out", "src/#app.py")',
                                    ["out/#app.dist/#app.bin"]),
    ("NuitkaIsolatedExe", "folder"): (["src/app.py"],
                                      'env.NuitkaIsolatedExe(env.Dir("./#out"), "src/app.py")',
                                      ["#out/app.dist/app.bin"]),
    # Package compilers into the project's own folder ("." or ""): the
    # package's names lead the computed output paths.
    ("NuitkaPackage", "file"): (["pkg/#a.py"], 'env.NuitkaPackage(".", "pkg")', ["#a" + SUFFIX]),
    ("NuitkaPackage", "folder"): (["pkg/#sub/a.py"], 'env.NuitkaPackage(".", "pkg")',
                                  ["#sub/a" + SUFFIX]),
    ("NuitkaPackage-empty-dir", "file"): (["pkg/#a.py"], 'env.NuitkaPackage("", "pkg")', ["#a" + SUFFIX]),
    ("NuitkaPackage-empty-dir", "folder"): (["pkg/#sub/a.py"], 'env.NuitkaPackage("", "pkg")',
                                            ["#sub/a" + SUFFIX]),
    ("NuitkaPackage-copied", "file"): (["pkg/#a.py"], 'env.NuitkaPackage("", "pkg", no_compiles=["#a.py"])',
                                       ["#a.py"]),
    ("NuitkaPackage-init", "folder"): (["#pkg/__init__.py"], 'env.NuitkaPackage("nk", "#pkg")',
                                       ["nk/__init__.py", "nk/#pkg_init.py", "nk/#pkg_init" + SUFFIX]),
    ("PydPackage", "file"): (["pkg/#a.py"], 'env.PydPackage(".", "pkg")', ["#a" + SUFFIX]),
    ("PydPackage", "folder"): (["pkg/#sub/a.py"], 'env.PydPackage(".", "pkg")', ["#sub/a" + SUFFIX]),
    ("PydPackage-empty-dir", "folder"): (["pkg/#sub/a.py"], 'env.PydPackage("", "pkg")',
                                         ["#sub/a" + SUFFIX]),
}


@pytest.mark.parametrize("builder, kind", sorted(CASES))
def test_outputs_land_where_the_compiler_writes(project, fake_nuitka_venv, tmp_path, builder, kind):
    sources, call, outputs = CASES[builder, kind]
    prepare_venv(project.root, fake_nuitka_venv)
    for rel in sources:
        project.write(rel, "X = 1\n")
    project.sconstruct(HEADER.format(log=str(tmp_path / "nuitka.log")) + call + "\n")
    build_writes_only(project, {rel: None for rel in outputs})
