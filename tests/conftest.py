"""Fixtures shared by every test: the built tools, the core-package stand-in,
and projects in temporary directories built by a real SCons child process."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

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
    env.pop("VELK_VERBOSE", None)
    env.pop("VELK_SILENT", None)
    if extra:
        env.update(extra)
    return env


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
    they were made with; they are made again for the new one."""
    import SCons.Node.FS
    import SCons.Tool.filesystem
    import SCons.Tool.install

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VELK_PACKAGES_DIR", str(tmp_path / "_velk" / "packages"))
    monkeypatch.setattr(SCons.Node.FS, "default_fs", None)
    for module, names in ((SCons.Tool.install, ("BaseInstallBuilder", "BaseVersionedInstallBuilder")),
                          (SCons.Tool.filesystem, ("copyToBuilder", "copyAsBuilder"))):
        for name in names:
            monkeypatch.setattr(module, name, None)
    from velk.building import make_environment

    def make(**kwargs):
        kwargs.setdefault("tools", [])
        return make_environment(**kwargs)

    return make
