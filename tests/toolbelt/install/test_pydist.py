"""Python source distributions (VkPydist) and InstallPypkg's package-manager and pip installs."""

import io
import json
import subprocess
import sys
import tarfile
import zipfile

import pytest

from build_paths import FAKES

FAKE_PYTHON = str(FAKES / "fake-python")

SETUP_PY = """\
from setuptools import setup
setup(name="demo", version="1.2.3", packages=["demo"])
"""

# pip without network: no index, no build isolation (setuptools comes from
# the interpreter's own site-packages), no cache outside the test.
OFFLINE_PIP = {"PIP_NO_INDEX": "1", "PIP_NO_BUILD_ISOLATION": "0", "PIP_NO_CACHE_DIR": "1",
               "PIP_DISABLE_PIP_VERSION_CHECK": "1"}


def fake_python(project, exit=0, uninstall_exit=None):
    """Runs builds with the fake interpreter; returns a reader of its log."""
    log = project.root / "fake-python.log"
    project.env_extra.update(PYTHONEXEPATH=FAKE_PYTHON, FAKE_PYTHON_LOG=str(log), FAKE_PYTHON_EXIT=str(exit))
    if uninstall_exit is not None:
        project.env_extra["FAKE_PYTHON_UNINSTALL_EXIT"] = str(uninstall_exit)
    return lambda: log.read_text().splitlines() if log.exists() else []


# ---- VkPydist ---------------------------------------------------------------

@pytest.fixture
def pydist(project):
    project.write("pkg/setup.py", SETUP_PY)
    project.write("pkg/demo/__init__.py", "VALUE = 42\n")
    project.sconstruct("""
        env["VELK_BUILD_OPTIONS"] = {"name": "demo", "version": "1.2.3"}
        nodes = env.VkPydist("pkg", ["pkg/setup.py", Dir("pkg/demo")])
        print("targets:", [str(n) for n in nodes])
    """)
    project.env_extra["PYTHONEXEPATH"] = sys.executable
    return project


def test_sdist_makes_the_named_archive(pydist):
    out = pydist.scons().stdout
    assert "targets: ['pkg/dist/demo-1.2.3.tar.gz']" in out
    assert "Distributing... pkg/dist/demo-1.2.3.tar.gz" in out
    with tarfile.open(pydist.path("pkg/dist/demo-1.2.3.tar.gz")) as archive:
        names = archive.getnames()
    assert "demo-1.2.3/setup.py" in names and "demo-1.2.3/demo/__init__.py" in names
    assert pydist.up_to_date()
    pydist.write("pkg/demo/__init__.py", "VALUE = 43\n")
    assert not pydist.up_to_date()
    assert "Distributing..." in pydist.scons().stdout
    assert pydist.up_to_date()


def test_failing_sdist_stops_the_build(pydist):
    fake_python(pydist, exit=1)
    result = pydist.scons(check=False)
    assert result.returncode != 0
    assert "scons: *** [pkg/dist/demo-1.2.3.tar.gz] PydistBuilder FAILED!" in result.stderr


@pytest.mark.parametrize("sources, ran_in", [
    (["doc/readme.txt", "missing/setup.py", "pkg/setup.py", "other/setup.py"], "pkg"),
    (["pkg/mysetup.py"], "pkg"),
    (["missing/setup.py"], None),
    (["setup.py"], None),
    (["pkg/SETUP.PY"], None),
])
def test_the_first_existing_setup_py_decides(project, sources, ran_in):
    for rel in ["doc/readme.txt", "pkg/setup.py", "pkg/mysetup.py", "other/setup.py", "setup.py", "pkg/SETUP.PY"]:
        project.write(rel, "")
    read_log = fake_python(project)
    project.sconstruct(f"""
        env["VELK_BUILD_OPTIONS"] = {{"name": "demo", "version": "1.2.3"}}
        # A declared source that does not exist when the action runs.
        env.Command("missing/setup.py", [], lambda target, source, env: None)
        env.VkPydist("pkg", {sources!r})
    """)
    result = project.scons(check=None)
    if ran_in is None:
        assert result.returncode != 0 and "PydistBuilder Not found setup.py" in result.stderr
        assert read_log() == []
    else:
        assert result.returncode == 0, result.stderr
        assert read_log() == ["%s|setup.py sdist --formats=gztar" % project.path(ran_in).resolve()]


@pytest.mark.parametrize("options, changelog, targets, expected", [
    ({"name": "demo", "version": "1.2.3"}, None, '"pkg"', "pkg/dist/demo-1.2.3.tar.gz"),
    ({"name": "demo", "version": "1.2.3-beta.1"}, None, '"pkg"', "pkg/dist/demo-1.2.3b1.tar.gz"),
    ({"name": "demo", "version": "dev"}, "# Changes\n\n## 1.2.0\n- first\n", '"pkg"',
     "pkg/dist/demo-1.2.0+dev.tar.gz"),
    ({"name": "demo", "version": "1.0.0"}, None, '["pkg", "other"]', "pkg/dist/demo-1.0.0.tar.gz"),
    ({"name": "demo", "version": "dev"}, None, '"pkg"', "VelkException: No changelog found"),
    ({"name": "demo", "version": "dev"}, "## 1.2\n", '"pkg"', "VelkException: No version found"),
    ({"name": "demo", "version": "dev"}, "## 1.2.0-x.y\n", '"pkg"', "ValueError: Pre-release `x.y`"),
    ({"version": "1.2.3"}, None, '"pkg"', "KeyError: 'name'"),
    ({"name": "demo"}, "## 1.2.0\n", '"pkg"', "KeyError: 'version'"),
    (None, None, '"pkg"', "KeyError: 'VELK_BUILD_OPTIONS'"),
])
def test_emitted_archive_name(project, options, changelog, targets, expected):
    if changelog is not None:
        project.write("CHANGELOG.md", changelog)
    project.write("pkg/setup.py", SETUP_PY)
    setting = "" if options is None else "env['VELK_BUILD_OPTIONS'] = %r" % options
    project.sconstruct(f"""
        {setting}
        print("targets:", [str(n) for n in env.VkPydist({targets}, "pkg/setup.py")])
        Exit(0)
    """)
    result = project.scons(check=None)
    if expected.startswith("pkg/"):
        assert "targets: [%r]" % expected in result.stdout
    else:
        assert result.returncode != 0 and expected in result.stderr


# ---- InstallPypkg -----------------------------------------------------------

def make_sdist(name="demo", version="1.2.3", setup=None):
    """A source archive that pip can build offline with setuptools."""
    files = {"setup.py": setup or SETUP_PY.replace("demo", name).replace("1.2.3", version),
             "%s/__init__.py" % name: "VALUE = 42\n"}
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as archive:
        for rel, text in files.items():
            info = tarfile.TarInfo("%s-%s/%s" % (name, version, rel))
            info.size = len(text.encode())
            archive.addfile(info, io.BytesIO(text.encode()))
    return data.getvalue()


def make_package_file(path, name="demo", version="1.2.3", archives=None):
    """A package file for the stand-in's package manager: a manifest and the
    files that land in the package's directory."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as package:
        package.writestr("manifest.json", json.dumps({"name": name, "version": version}))
        for archive, data in (archives if archives is not None
                              else {"%s-%s.tar.gz" % (name, version): make_sdist(name, version)}).items():
            package.writestr(archive, data)
    return path


def metadata(name, version="1.2.3", package_file=None):
    return {"manifest": {"name": name, "version": version, "packer": "pip-packer"},
            "package_info": {"package_target": package_file or "packages/%s.zip" % name}}


def install_sconstruct(project, tags):
    """Package nodes carrying the given VKPKG_METADATA values, installed by one
    command whose action is InstallPypkg."""
    project.sconstruct(f"""
        nodes = []
        for name, tag in {tags!r}:
            node = env.File("packages/%s.zip" % name)
            if tag is not None:
                node.Tag("VKPKG_METADATA", tag)
            nodes.append(node)
        env.Command("installed.txt", nodes, [env.InstallPypkg, Touch("$TARGET")])
    """)


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A throwaway virtual environment that sees this interpreter's packages."""
    path = tmp_path_factory.mktemp("venv") / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(path)],
                   check=True)
    return path / "bin" / "python"


def test_installs_the_source_archive_into_the_interpreter(project, venv):
    make_package_file(project.path("packages/demo.zip"))
    install_sconstruct(project, [("demo", metadata("demo"))])
    project.env_extra.update(PYTHONEXEPATH=str(venv), **OFFLINE_PIP)
    out = project.scons().stdout
    assert "Installing python package demo @ 1.2.3 , may need some time, please wait... \n" in out
    package_dir = project.path("_velk/packages/demo/1.2.3")
    assert (package_dir / "demo-1.2.3.tar.gz").is_file()
    imported = subprocess.run([str(venv), "-c", "import demo; print(demo.VALUE, demo.__file__)"],
                              capture_output=True, text=True, cwd=str(project.root.parent))
    assert imported.returncode == 0, imported.stderr
    assert imported.stdout.startswith("42 " + str(venv.parent.parent))
    assert project.up_to_date()


def test_pip_runs_in_each_package_directory_in_order(project):
    read_log = fake_python(project, uninstall_exit=1)  # a failed uninstall is ignored
    make_package_file(project.path("packages/alpha.zip"), "alpha")
    make_package_file(project.path("packages/beta.zip"), "beta", archives={"--upgrade.tar.gz": make_sdist("beta")})
    install_sconstruct(project, [("alpha", metadata("alpha")), ("beta", metadata("beta"))])
    out = project.scons().stdout
    assert out.index("package alpha @ 1.2.3") < out.index("package beta @ 1.2.3")
    alpha = project.path("_velk/packages/alpha/1.2.3").resolve()
    beta = project.path("_velk/packages/beta/1.2.3").resolve()
    assert read_log() == [
        "%s|-m pip uninstall -y ./alpha-1.2.3.tar.gz" % alpha,
        "%s|-m pip install ./alpha-1.2.3.tar.gz" % alpha,
        "%s|-m pip uninstall -y ./--upgrade.tar.gz" % beta,
        "%s|-m pip install ./--upgrade.tar.gz" % beta,
    ]


def test_failed_pip_install_stops_before_the_next_package(project):
    read_log = fake_python(project, exit=1)
    make_package_file(project.path("packages/alpha.zip"), "alpha")
    make_package_file(project.path("packages/beta.zip"), "beta")
    install_sconstruct(project, [("alpha", metadata("alpha")), ("beta", metadata("beta"))])
    result = project.scons(check=False)
    assert result.returncode != 0 and "scons: *** [installed.txt] InstallPypkg FAILED!" in result.stderr
    assert len(read_log()) == 2
    assert project.path("_velk/packages/alpha/1.2.3").is_dir()
    assert not project.path("_velk/packages/beta").exists()
    assert not project.path("installed.txt").exists()


@pytest.mark.parametrize("case, error", [
    ("no metadata", "TypeError : 'NoneType' object is not subscriptable"),
    ("no package_info", "KeyError : 'package_info'"),
    ("manager fails", "PackageError : Package file not found"),
    ("other package in the file", "AssertionError"),
    ("no source archive", "IndexError : list index out of range"),
])
def test_failures(project, case, error):
    read_log = fake_python(project)
    tag = metadata("demo")
    if case == "no metadata":
        tag = None
    elif case == "no package_info":
        del tag["package_info"]
    elif case == "manager fails":
        tag["package_info"]["package_target"] = "packages/missing.zip"
    make_package_file(project.path("packages/demo.zip"), "other" if "other" in case else "demo",
                      archives={"README.txt": "no archive"} if "archive" in case else None)
    install_sconstruct(project, [("demo", tag)])
    result = project.scons(check=False)
    assert result.returncode != 0 and error in result.stderr
    assert "StopError" not in result.stderr
    assert read_log() == []
    assert project.path("_velk/packages/demo/1.2.3").is_dir() is (case == "no source archive")
