"""`tiller build` in a PID namespace of its own, as sandboxes of job runners
run it: with the /proc of the outer namespace (whose process ids name other
processes than the build's), with no /proc at all, and with a /proc of its
own; `tiller` the namespace's first process, or started by a shell that goes
on after it. Wherever /proc does not show the build's processes, a request
to end still reaches the build's commands at once, the build stops at once,
and nothing of the build runs on once it has ended (a server that left the
build's session is no part of it); a killed runner takes its build with it."""

import functools
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from build_paths import FAKES
from build_runs import GRACE, INTERRUPTED, alive, children, descendants, kill_all, program_name, still_running, wait_for
from program_runs import default_sigint

FAMILY = FAKES / "process_family.py"

# The first target's command starts a family of processes (the fake of
# tests/fakes) and never ends by itself; the second target waits for it.
FAMILY_BUILD = """\
Command("first.txt", [], '"%s" "%s" first && echo built > $TARGET')
Command("second.txt", "first.txt", Copy("$TARGET", "$SOURCE"))
""" % (sys.executable, FAMILY)

# The namespace's /proc: the outer one (unshare mounts nothing), none (an
# empty folder in its place, in a mount namespace of its own), or its own.
PROCS = {
    "outer /proc": ["unshare", "--pid", "--fork"],
    "no /proc": ["unshare", "--pid", "--fork", "--mount"],
    "own /proc": ["unshare", "--pid", "--fork", "--mount-proc"],
}
HIDE_PROC = "mount -t tmpfs none /proc && "

# tiller started by a shell that goes on once it has ended (the next step
# of a job), until the test lets it end: it notes tiller's status.
BELOW_A_SHELL = '"$0" build proj; echo $? > tiller.status; while [ ! -e release ]; do sleep 0.05; done'


@functools.lru_cache(maxsize=None)
def _namespaces_work():
    try:
        return subprocess.run(PROCS["no /proc"] + ["sh", "-c", HIDE_PROC + "true"], capture_output=True,
                              timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def outer_pid(inner, among):
    """The process id, in this namespace, of the process among `among` whose
    id in its own (innermost) PID namespace is `inner`."""
    for pid in among:
        try:
            status = Path("/proc/%d/status" % pid).read_text()
        except OSError:
            continue
        for line in status.splitlines():
            if line.startswith("NSpid:") and int(line.split()[-1]) == inner:
                return pid
    raise AssertionError("no process %d in the namespace" % inner)


class SandboxedBuild:
    """`tiller build proj` of a SConstruct in a PID namespace of its own,
    shaped by `proc` (PROCS) and `tiller` ("first": the namespace's first
    process; "below a shell": started by a shell that waits for the test)."""

    def __init__(self, programs, sconstruct, proc, tiller):
        if not _namespaces_work():
            pytest.skip("no second PID namespace here (unshare --pid failed)")
        self.root = programs.root
        self.project = programs.root / "proj"
        self.shell = tiller == "below a shell"
        programs.write("proj/SConstruct", sconstruct)
        script = (HIDE_PROC if proc == "no /proc" else "") + (BELOW_A_SHELL if self.shell else 'exec "$0" build proj')
        self.sandbox = subprocess.Popen([*PROCS[proc], "sh", "-c", script, str(programs.path("tiller"))],
                                        cwd=programs.root, env=programs.environ(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True,
                                        preexec_fn=default_sigint)
        self.out = self.err = ""
        self.pids = {}

    def wait_for_family(self):
        """The processes of the first command's family (process_family.py),
        by their ids in this namespace, once they all run."""
        wait_for(self.project / "first.pids", self.sandbox)
        inner = json.loads((self.project / "first.pids").read_text())
        among = descendants(self.sandbox.pid)
        self.pids = {member: outer_pid(pid, among) for member, pid in inner.items()}
        return self.pids

    def tiller(self):
        (found,) = [pid for pid in descendants(self.sandbox.pid) if program_name(pid) == "tiller"]
        return found

    def runner(self):
        """The build runner's supervisor (tiller's child) and its worker."""
        (supervisor,) = children(self.tiller())
        (worker,) = [pid for pid in children(supervisor) if program_name(pid) == "stoker"]
        return supervisor, worker

    def wait_for_tiller(self, bound=120):
        """Waits for tiller to end; returns its status and the seconds it
        took. Below a shell, the namespace and the shell still run then."""
        start = time.monotonic()
        if self.shell:
            wait_for(self.root / "tiller.status", self.sandbox, bound=bound)
            status = int((self.root / "tiller.status").read_text())
        else:
            self.finish(timeout=bound)
            status = self.sandbox.returncode
        return status, time.monotonic() - start

    def finish(self, timeout=60):
        """Lets the shell end; waits for the namespace to end."""
        (self.root / "release").touch()
        if self.sandbox.returncode is not None:
            return
        out, err = self.sandbox.communicate(timeout=timeout)
        self.out, self.err = out.decode(errors="replace"), err.decode(errors="replace")

    def got(self, member):
        path = self.project / ("first.%s.got" % member)
        return path.read_text().split() if path.exists() else []

    def end(self):
        (self.root / "release").touch()
        kill_all([*self.pids.values(), *descendants(self.sandbox.pid)])
        if self.sandbox.returncode is None:
            self.sandbox.kill()
            self.sandbox.communicate()


@pytest.fixture
def sandboxed_build(programs):
    builds = []

    def start(sconstruct, proc, tiller):
        builds.append(SandboxedBuild(programs, sconstruct, proc, tiller))
        return builds[-1]

    yield start
    for build in builds:
        build.end()


SHAPES = [(proc, tiller) for proc in PROCS for tiller in ("first", "below a shell")]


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
    assert (build.out + build.err).splitlines().count(INTERRUPTED) == 1, build.out + build.err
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
