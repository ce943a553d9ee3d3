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
