"""Fixtures shared by every test: the built tools, the core-package stand-in,
and projects in temporary directories built by a real SCons child process.
Plain helpers live in modules named for what they hold (build_paths,
projects, inspection, program_runs, venvs, lock_holders); a folder's own
fixtures live in its own conftest.py."""

import os
import subprocess
import sys

import pytest

from build_paths import BIN_DIR, COREPKG, TOOLS_DIR
from deep_trees import make_chain, remove_tree
from lock_holders import LockHolder
from program_runs import FakeCore, Programs
from projects import Project
from venvs import FAKE_NUITKA, make_venv

# The stand-in and the built tools for in-process tests.
if str(COREPKG) not in sys.path:
    sys.path.insert(0, str(COREPKG))
os.environ["VELK_TOOLS_DIR"] = str(TOOLS_DIR)


def pytest_sessionstart(session):
    if not any(TOOLS_DIR.glob("toolbelt*.so")):
        pytest.exit("the toolbelt module is not built in %s: run `make test`" % TOOLS_DIR, returncode=2)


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


@pytest.fixture
def ended_pid():
    """The process id of a child process that has ended and been waited
    for: the writer named in what a killed build left behind."""
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


@pytest.fixture
def unreaped():
    """Starts a child process (the arguments of subprocess.Popen) and waits
    until it has ended without reaping it, as a writer that was killed while
    its parent did not wait for it yet; returns its process id. The children
    are reaped after the test."""
    children = []

    def start(args, **popen):
        child = subprocess.Popen(args, **popen)
        children.append(child)
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        return child.pid

    yield start
    for child in children:
        child.wait()


@pytest.fixture
def lock_holder():
    """Starts a process that holds flock(2) locks, as a writer at work holds
    its temporary names (a LockHolder of lock_holders: `pid`, `hold(path)`,
    `release()`); the holders end after the test."""
    holders = []

    def start():
        holders.append(LockHolder())
        return holders[-1]

    yield start
    for holder in holders:
        holder.release()


@pytest.fixture
def deep_chain():
    """make_chain of deep_trees: folder chains deeper than the runtime's
    recursive removal goes, removed again after the test."""
    made = []

    def make(root, depth, files=("f.txt",)):
        made.append(root)
        return make_chain(root, depth, files)

    yield make
    for root in made:
        if root.exists():
            remove_tree(root)


@pytest.fixture
def programs(tmp_path):
    for name in ("tiller", "stoker"):
        if not Programs.path(name).is_file():
            pytest.fail("%s is not built in %s: run `make test`" % (name, BIN_DIR))
    return Programs(tmp_path / "run")


@pytest.fixture
def fake_core(tmp_path):
    return FakeCore(tmp_path / "fakecore")


@pytest.fixture(scope="session")
def fake_nuitka_venv(tmp_path_factory):
    """A venv whose `python -m nuitka` is the fake compiler of tests/fakes:
    fast, and it logs how it was run ($FAKE_NUITKA_LOG)."""
    return make_venv(tmp_path_factory.mktemp("fake-nuitka") / "venv", compiler=FAKE_NUITKA)
