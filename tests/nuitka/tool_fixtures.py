"""Fixtures of the compilation tool's in-process tests: the tool loaded into
a fresh environment, and the stand-in's answers switched per test."""

import sys

import pytest


@pytest.fixture
def nuitka_env(fresh_env):
    """An environment with the toolbelt and the nuitka tool loaded."""
    env = fresh_env()
    env.Tool("nuitka")
    return env


@pytest.fixture
def tool(nuitka_env):
    """The loaded tool module (it lives among the build tool's tools, never
    as the top-level `nuitka`, which is the compiler's package)."""
    return sys.modules["SCons.Tool.nuitka"]


@pytest.fixture
def configure(monkeypatch, tool):
    """Switches the system ("Linux", "Windows", ...) and the Python major
    version ("2" or "3") that the stand-in and the tool answer for."""
    import velk.util

    def switch(system="Linux", python="3"):
        monkeypatch.setattr(velk.util, "SYSTEM", system)
        monkeypatch.setattr(tool, "PY2", python == "2")
        monkeypatch.setattr(tool, "PY3", python == "3")

    return switch


@pytest.fixture
def calls(monkeypatch):
    """Records the stand-in's call_command: each run's argument vector and
    environment; it answers `calls.failed` (False: success)."""
    import velk.util

    class Recorder(list):
        failed = False

        def __call__(self, args, env=None, cwd=None):
            self.append((list(args), env))
            return self.failed

    recorder = Recorder()
    monkeypatch.setattr(velk.util, "call_command", recorder)
    return recorder


def shared_build(tmp_path_factory, worker_id, name, first_build):
    """A project built once per test run with the real compiler: the first
    worker to take the lock calls `first_build(project)` (it writes the files
    and returns the finished SCons run); any other finds its outcome, after
    waiting while it is made. The tests that share one project carry one
    xdist group (`--dist loadgroup`), so they run on one worker and no worker
    waits for another's compile. The project comes back with `first_build` =
    [status, stdout, stderr]."""
    import fcntl
    import json

    from conftest import Project

    base = tmp_path_factory.getbasetemp()
    if worker_id != "master":
        base = base.parent
    project = Project(base / name)
    with open(base / (name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        outcome = project.root / "first-build.json"
        if not outcome.exists():
            result = first_build(project)
            outcome.write_text(json.dumps([result.returncode, result.stdout, result.stderr]))
    project.first_build = json.loads(outcome.read_text())
    return project
