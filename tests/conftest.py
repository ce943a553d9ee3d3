"""Fixtures shared by every test: the built tools, the core-package stand-in,
and projects in temporary directories built by a real SCons child process."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import NamedTuple

import pytest

REPO = Path(__file__).resolve().parents[1]
COREPKG = REPO / "corepkg"
BUILD = Path(os.environ.get("VK_BUILD_DIR", REPO / "build")).resolve()
TOOLS_DIR = Path(os.environ.get("VELK_TOOLS_DIR") or BUILD / "tools").resolve()
BIN_DIR = BUILD / "bin"
FAKES = REPO / "tests" / "fakes"

# The stand-in and the built tools for in-process tests.
if str(COREPKG) not in sys.path:
    sys.path.insert(0, str(COREPKG))
os.environ["VELK_TOOLS_DIR"] = str(TOOLS_DIR)

# The header of every project's SConstruct: an environment as the platform
# makes it, with the toolbelt loaded.
SCONSTRUCT_HEADER = "from velk.building import make_environment\nenv = make_environment()\n"


def pytest_sessionstart(session):
    if not any(TOOLS_DIR.glob("toolbelt*.so")):
        pytest.exit("the toolbelt module is not built in %s: run `make test`" % TOOLS_DIR, returncode=2)


def child_env(tmp, extra=None):
    """Process environment for a child build: the stand-in on PYTHONPATH, the
    tool directory, and a package-manager directory of the test's own."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(COREPKG)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env["VELK_TOOLS_DIR"] = str(TOOLS_DIR)
    env["VELK_PACKAGES_DIR"] = str(Path(tmp) / "_velk" / "packages")
    env["VELK_PACKAGE_REPOSITORY"] = str(Path(tmp) / "_velk" / "repository")
    env["VELK_REGISTRY_DIR"] = str(Path(tmp) / "_velk" / "registry")
    env["VELK_PREPARED_PACKAGES_DIR"] = str(Path(tmp) / "_velk" / "prepared")
    env.pop("VELK_VERBOSE", None)
    env.pop("VELK_SILENT", None)
    if extra:
        env.update(extra)
    return env


class Change(NamedTuple):
    """One change to a built project, for tables of (change, expected rebuild):
    the command-line arguments of the next run and the files to write first."""

    args: tuple = ()
    files: dict = {}


def signature(function):
    """The parameter list of a native function, from the first line of its
    docstring, without types: "env, target, source=None, **kwargs". Each
    module's tests pin their Python-visible signatures with it."""
    lines = function.__doc__.splitlines()
    assert "Overloaded function" not in lines[0], function.__name__
    match = re.match(r"^\w+\((.*)\) -> ", lines[0])
    assert match, lines[0]
    return re.sub(r": [\w.\[\], ]+?( = |,|$)", lambda m: "=" if m.group(1) == " = " else m.group(1),
                  match.group(1))


class Project:
    """A build project in a temporary directory."""

    def __init__(self, root):
        self.root = Path(root)
        self.env_extra = {}

    def path(self, rel):
        return self.root / rel

    def write(self, rel, text="", mode="w"):
        """Writes a file below the project (text is dedented); returns its path."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    def read(self, rel):
        return (self.root / rel).read_text(encoding="utf-8")

    def sconstruct(self, body, header=SCONSTRUCT_HEADER):
        """Writes the SConstruct: the standard header, then body."""
        return self.write("SConstruct", header + textwrap.dedent(body))

    def run(self, args, check=None, env=None, cwd=None, timeout=300):
        """Runs a command in the project; returns the CompletedProcess (text)."""
        result = subprocess.run(
            args, cwd=cwd or self.root, env=child_env(self.root, {**self.env_extra, **(env or {})}),
            capture_output=True, text=True, timeout=timeout)
        if check is True and result.returncode != 0:
            raise AssertionError("%s failed (%d)\nstdout:\n%s\nstderr:\n%s"
                                 % (args, result.returncode, result.stdout, result.stderr))
        if check is False and result.returncode == 0:
            raise AssertionError("%s unexpectedly succeeded\nstdout:\n%s" % (args, result.stdout))
        return result

    def scons(self, *args, check=True, env=None):
        """A real SCons run of the project (quiet reading messages)."""
        return self.run([sys.executable, "-m", "SCons", "-Q", *args], check=check, env=env)

    def up_to_date(self, *args, env=None):
        """True when `scons -q` says every requested target is up to date."""
        return self.run([sys.executable, "-m", "SCons", "-q", *args], env=env).returncode == 0

    def apply(self, change):
        """Makes a Change: writes its files; returns its arguments for the
        next run."""
        for rel, text in change.files.items():
            self.write(rel, text)
        return list(change.args)


def is_folder_scanner(scanner):
    """True for the directory scanner of every builder here: the build tool's
    DirScanner, but leaving out files being written and folders that links
    make their own ancestors."""
    return scanner.name == "DirScanner" and scanner.function.__name__ == "scan_folder"


@pytest.fixture
def project(tmp_path):
    return Project(tmp_path / "project")


@pytest.fixture
def fresh_env(monkeypatch, tmp_path):
    """Makes in-process environments with the toolbelt loaded, for
    declaration-time checks; the test's working directory is a temporary one,
    and the build tool's file system (its node tree, with the nodes' tags) is a
    new one rooted there, so that no node is left over from another test. The
    build tool's shared install and copy builders are bound to the file system
    they were made with; they are made again for the new one. The main
    builder with its target tables is a new one too."""
    import SCons.Node.FS
    import SCons.Tool.filesystem
    import SCons.Tool.install

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VELK_PACKAGES_DIR", str(tmp_path / "_velk" / "packages"))
    monkeypatch.setenv("VELK_REGISTRY_DIR", str(tmp_path / "_velk" / "registry"))
    monkeypatch.setenv("VELK_PACKAGE_REPOSITORY", str(tmp_path / "_velk" / "repository"))
    monkeypatch.setenv("VELK_PREPARED_PACKAGES_DIR", str(tmp_path / "_velk" / "prepared"))
    monkeypatch.setattr(SCons.Node.FS, "default_fs", None)
    for module, names in ((SCons.Tool.install, ("BaseInstallBuilder", "BaseVersionedInstallBuilder")),
                          (SCons.Tool.filesystem, ("copyToBuilder", "copyAsBuilder"))):
        for name in names:
            monkeypatch.setattr(module, name, None)
    import velk.building
    from velk.building import make_environment

    # A main builder of the test's own: empty target tables, no requested targets.
    monkeypatch.setattr(velk.building, "_MAIN_BUILDER", None)

    def make(**kwargs):
        kwargs.setdefault("tools", [])
        return make_environment(**kwargs)

    return make


# The variables the programs and their runtime read; a run sets only those
# its test gives.
PROGRAM_VARIABLES = ("PYTHONIOENCODING", "PYTHONEXEPATH", "__VELK_PROJECT_DATA__", "VELK_EXECUTABLE_PATH",
                     "TCL_LIBRARY", "TK_LIBRARY", "VELK_STANDIN_SYSTEM", "PYTHONDONTWRITEBYTECODE",
                     "PYTHONOPTIMIZE", "PYTHONNOUSERSITE", "PYTHONUSERBASE", "PYTHONUTF8", "PYTHONVERBOSE",
                     "PYTHONINSPECT", "PYTHONHOME")


class Programs:
    """Runs the built programs of bin/ (tiller, stoker) as child processes in
    a temporary directory, with the stand-in's call log."""

    def __init__(self, root):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.log = self.root / "_calls.jsonl"

    @staticmethod
    def path(name):
        return BIN_DIR / name

    def write(self, rel, text):
        """Writes a file below the run directory (text is dedented); returns its path."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    def run(self, name, *args, env=None, argv0=None, cwd=None, timeout=300, **popen):
        """Runs bin/<name> with args (argv0 in place of its full path when
        given, found on the PATH when bare); returns the CompletedProcess with
        bytes output, `out` and `err` as text, and the stand-in's `calls`."""
        from velk import _calllog

        environ = child_env(self.root, {_calllog.ENV_VAR: str(self.log)})
        environ["PATH"] = os.pathsep.join([str(BIN_DIR), environ.get("PATH", "")])
        for key in PROGRAM_VARIABLES:
            environ.pop(key, None)
        environ.update(env or {})
        self.log.unlink(missing_ok=True)
        result = subprocess.run([argv0 or str(self.path(name)), *args], executable=self.path(name),
                                cwd=cwd or self.root, env=environ, capture_output=True, timeout=timeout,
                                **popen)
        result.out = result.stdout.decode("utf-8", "replace")
        result.err = result.stderr.decode("utf-8", "replace")
        result.calls = _calllog.read(self.log)
        return result


@pytest.fixture
def programs(tmp_path):
    for name in ("tiller", "stoker"):
        if not Programs.path(name).is_file():
            pytest.fail("%s is not built in %s: run `make test`" % (name, BIN_DIR))
    return Programs(tmp_path / "run")


# The fake command line interface reports what it finds in the process, then
# runs the statements a test gives (indented into its `main`).
FAKE_CLI = """\
import json
import json
import os
import re
import sys


def report():
    print("REPORT " + json.dumps({
        "argv": sys.argv,
        "path": sys.path[:2],
        "executable": sys.executable,
        "environ": {key: os.environ.get(key)
                    for key in ("VELK_EXECUTABLE_PATH", "TCL_LIBRARY", "TK_LIBRARY")},
    }))
    sys.stdout.flush()


def main():
    report()
%s
"""


class FakeCore:
    """A core package of a test's own for tiller: `velk.cli.main` reports the
    process that tiller prepared, then runs the statements the test gives."""

    def __init__(self, root):
        self.root = Path(root)

    def env(self, statements="    return 0"):
        """Writes the package; returns the environment that makes tiller load it."""
        files = {
            "velk/__init__.py": "",
            "velk/util/__init__.py": "def copy_pythonpath_to_osenv():\n    pass\n",
            "velk/util/monkey.py": "def patch_all(*flags):\n    pass\n",
            "velk/cli.py": FAKE_CLI % statements,
        }
        for rel, text in files.items():
            path = self.root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return {"PYTHONPATH": str(self.root)}

    @staticmethod
    def report(result):
        """What the fake command line interface found in a finished run."""
        for line in result.out.splitlines():
            if line.startswith("REPORT "):
                return json.loads(line[len("REPORT "):])
        raise AssertionError("no report; status %d\n%s" % (result.returncode, result.err))


@pytest.fixture
def fake_core(tmp_path):
    return FakeCore(tmp_path / "fakecore")


def run_python(tmp, code, core=True, tools=False, env=None):
    """Runs Python statements (dedented) in a fresh interpreter in tmp and
    returns the last line it prints, read as JSON. The stand-in is on its
    search path unless core is false, the tool folder too when tools is true
    (the stand-in then after it); a failing run fails the test."""
    environ = child_env(tmp, env)
    path = ([str(TOOLS_DIR)] if tools else []) + ([str(COREPKG)] if core else [])
    environ["PYTHONPATH"] = os.pathsep.join(path)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environ,
                            capture_output=True, text=True, cwd=tmp)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


# --- Python environments for the compilation tool ---------------------------

FAKE_NUITKA = FAKES / "fake_nuitka"
# The prepared packages that the compilation tool picks on Linux under Python 3.
LINUX_VENV_PACKAGES = ("venv-nuitka-linux-py3", "venv-python37-linux")


def make_venv(path, compiler=None):
    """A virtual environment of the running interpreter at path (without pip);
    with `compiler`, that folder becomes its package `nuitka`."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True,
                   capture_output=True, timeout=120)
    if compiler is not None:
        site = path / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages"
        shutil.copytree(compiler, site / "nuitka")
    return path


def prepare_venv(project_root, venv):
    """Makes the project's prepared venv packages links to `venv`."""
    prepared = Path(project_root) / "_velk" / "prepared"
    prepared.mkdir(parents=True, exist_ok=True)
    for name in LINUX_VENV_PACKAGES:
        (prepared / name).symlink_to(venv, target_is_directory=True)


@pytest.fixture(scope="session")
def fake_nuitka_venv(tmp_path_factory):
    """A venv whose `python -m nuitka` is the fake compiler of tests/fakes:
    fast, and it logs how it was run ($FAKE_NUITKA_LOG)."""
    return make_venv(tmp_path_factory.mktemp("fake-nuitka") / "venv", compiler=FAKE_NUITKA)
