"""`tiller build` in a PID namespace of its own, as sandboxes of job runners
run it: with the /proc of the outer namespace (whose process ids name other
processes than the build's), with no /proc at all, and with a /proc of its
own; `tiller` the namespace's first process, or started by a shell that goes
on after it. Wherever /proc does not show the build's processes, a request
to end still reaches the build's commands at once, the build stops at once,
and nothing of the build runs on once it has ended (a server that left the
build's session is no part of it); a killed runner takes its build with it."""

import os
import signal
import sys

import pytest

from build_paths import FAKES
from build_runs import GRACE, NAMESPACES, SandboxedBuild, alive, still_running

FAMILY = FAKES / "process_family.py"

# The first target's command starts a family of processes (the fake of
# tests/fakes) and never ends by itself; its shell writes the target once
# the family's child has ended, unless the request ended the shell too. The
# second target waits for the first.
FAMILY_BUILD = """\
Command("first.txt", [], '"%s" "%s" first; echo late > $TARGET')
Command("second.txt", "first.txt", Copy("$TARGET", "$SOURCE"))
""" % (sys.executable, FAMILY)


@pytest.fixture
def sandboxed_build(programs):
    """Starts `tiller build proj` of the given SConstruct in a namespace
    (build_runs.SandboxedBuild); whatever is left of it is killed after the
    test."""
    builds = []

    def start(sconstruct, proc, tiller):
        programs.write("proj/SConstruct", sconstruct)
        builds.append(SandboxedBuild(programs, proc, tiller))
        return builds[-1]

    yield start
    for build in builds:
        build.end()


SHAPES = [(proc, tiller) for proc in NAMESPACES for tiller in ("first", "below a shell")]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
@pytest.mark.parametrize("proc, tiller", SHAPES)
def test_a_request_reaches_the_commands_in_any_namespace(sandboxed_build, proc, tiller, signum):
    build = sandboxed_build(FAMILY_BUILD, proc, tiller)
    pids = build.wait_for_family()
    os.kill(build.tiller(), signum)
    status, took = build.wait_for_tiller()
    # nothing of the build runs on once tiller has ended (below a shell, the
    # namespace still runs then), the server that left the build aside
    running = still_running([pids["child"], pids["grandchild"]])
    detached_alive = alive(pids["detached"])
    build.finish()
    assert status == 2, build.err
    assert build.interrupted_lines() == 1, build.out + build.err
    # at once: the commands got the request, not only a kill after the grace
    assert [build.got("child"), build.got("grandchild")] == [[signum.name]] * 2
    assert took < GRACE - 0.5
    assert running == []
    assert build.got("detached") == []
    if build.shell:
        assert detached_alive
    assert not (build.project / "first.txt").exists()
    assert not (build.project / "second.txt").exists()


@pytest.mark.parametrize("victim", ["worker", "supervisor"])
@pytest.mark.parametrize("proc", ["outer /proc", "no /proc"])
def test_a_killed_runner_ends_its_commands_in_any_namespace(sandboxed_build, proc, victim):
    # tiller below a shell: the namespace outlives the build
    build = sandboxed_build(FAMILY_BUILD, proc, "below a shell")
    pids = build.wait_for_family()
    supervisor, worker = build.runner()
    os.kill(worker if victim == "worker" else supervisor, signal.SIGKILL)
    status, took = build.wait_for_tiller()
    running = still_running([pids["child"], pids["grandchild"], supervisor, worker])
    detached_alive = alive(pids["detached"])
    build.finish()
    assert status == 128 + signal.SIGKILL, build.err
    assert took < GRACE - 0.5
    assert running == []
    assert [build.got(member) for member in ("child", "grandchild", "detached")] == [[], [], []]
    assert detached_alive


# Children that an action starts with code of its own to run first: one
# that makes itself a session of its own (a server's usual start), one that
# stays in the build's session; each notes its session and group.
OWN_START = """\
import os, subprocess

def start(target, source, env):
    note = 'import os; print(os.getsid(0) == os.getpid(), os.getpgid(0) == os.getpid())'
    with open(str(target[0]), "w") as out:
        for first in (os.setsid, lambda: None):
            subprocess.run(["python3", "-c", note], preexec_fn=first, stdout=out, check=True)

Command("started.txt", [], start)
"""


@pytest.mark.parametrize("proc", ["outer /proc", "no /proc"])
def test_a_child_with_code_of_its_own_to_run_first_starts_as_it_asked(sandboxed_build, proc):
    build = sandboxed_build(OWN_START, proc, "first")
    status, _ = build.wait_for_tiller()
    assert status == 0, build.err
    # the server leads its session; the other child leads a group of its
    # own in the build's session, as every command there
    assert (build.project / "started.txt").read_text().splitlines() == ["True True", "False True"]
