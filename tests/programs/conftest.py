"""Fixtures of the programs' tests: `tiller build` runs that a test
interrupts (tests/build_runs.py), and the terminal they are started at."""

import os
import signal

import pytest

from build_runs import Build, Terminal, descendants, kill_all
from program_runs import default_sigint


@pytest.fixture
def start_build(programs):
    """Starts `tiller build proj` of the given SConstruct in a session of
    its own (SCons arguments after it); everything left of it is killed
    after the test, the processes of `Build.pids` among it."""
    builds = []

    def start(sconstruct, *args, **popen):
        programs.write("proj/SConstruct", sconstruct)
        popen.setdefault("preexec_fn", default_sigint)
        tiller = programs.start("tiller", "build", "proj", *args, start_new_session=True, **popen)
        builds.append(Build(programs, tiller))
        return builds[-1]

    yield start
    for build in builds:
        kill_all([*build.pids.values(), *descendants(build.tiller.pid)])
        try:
            os.killpg(build.tiller.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if build.tiller.returncode is None:
            build.tiller.communicate()


@pytest.fixture
def terminal():
    """A pseudo-terminal to start a build at (build_runs.Terminal)."""
    made = Terminal()
    yield made
    made.close()
