"""`tiller build` runs that a test interrupts: the process table as /proc
shows it, a `Build` started in a session of its own (the `start_build`
fixture of tests/programs/conftest.py makes them), a `SandboxedBuild` in a
PID namespace of its own, and a pseudo-terminal whose Ctrl-C reaches the
build as a user's does."""

import fcntl
import functools
import json
import os
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

from program_runs import default_sigint

INTERRUPTED = "scons: Build interrupted."
# The supervisor of the build runner ends a build that has not stopped this
# long after a request.
GRACE = 4.0


def stat_fields(pid):
    """The fields after the program name in /proc/<pid>/stat (state first),
    or None when the process is gone."""
    try:
        return Path("/proc/%d/stat" % pid).read_bytes().rpartition(b")")[2].split()
    except OSError:
        return None


def alive(pid):
    """True while the process runs (an ended one not yet waited for counts
    as gone)."""
    fields = stat_fields(pid)
    return bool(fields) and fields[0] not in (b"Z", b"X")


def program_name(pid):
    try:
        return Path("/proc/%d/comm" % pid).read_text(errors="replace").strip()
    except OSError:
        return ""


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields and len(fields) > 1 and int(fields[1]) == pid:
                found.append(int(entry))
    return found


def descendants(pid):
    found, stack = [], [pid]
    while stack:
        for child in children(stack.pop()):
            found.append(child)
            stack.append(child)
    return found


def still_running(pids, within=5.0):
    """The processes among `pids` that still run after `within` seconds."""
    deadline = time.monotonic() + within
    while True:
        running = [pid for pid in pids if alive(pid)]
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.05)


def wait_for(path, process, bound=120):
    deadline = time.monotonic() + bound  # a bound for a hung start, not a measure
    while not path.exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "never came: %s" % path.name
        time.sleep(0.02)


# Prefixes that run a program in a PID namespace of its own whose /proc is
# the outer one (unshare mounts nothing), none (HIDE_PROC, run by a shell
# there, puts an empty folder in its place, in a mount namespace of its
# own), or its own: as job runners' sandboxes start builds.
NAMESPACES = {
    "outer /proc": ["unshare", "--pid", "--fork"],
    "no /proc": ["unshare", "--pid", "--fork", "--mount"],
    "own /proc": ["unshare", "--pid", "--fork", "--mount-proc"],
}
HIDE_PROC = "mount -t tmpfs none /proc && "
# Whether the programs run against the sanitizer build (scripts/sanitize).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@functools.lru_cache(maxsize=None)
def namespaces_work():
    """True where this process may make the namespaces of NAMESPACES."""
    try:
        return subprocess.run(NAMESPACES["no /proc"] + ["sh", "-c", HIDE_PROC + "true"], capture_output=True,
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


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Build:
    """A `tiller build` of proj/ in a session of its own, and what the
    family of its first command (tests/fakes/process_family.py) noted."""

    def __init__(self, programs, tiller):
        self.project = programs.root / "proj"
        self.tiller = tiller
        self.pids = {}
        self.out = self.err = ""

    def wait_for_family(self):
        wait_for(self.project / "first.pids", self.tiller)
        self.pids = json.loads((self.project / "first.pids").read_text())
        return self.pids

    def wait_for(self, name):
        wait_for(self.project / name, self.tiller)

    def got(self, member):
        """The requests a member of the family noted, in order."""
        path = self.project / ("first.%s.got" % member)
        return path.read_text().split() if path.exists() else []

    def end(self, timeout=60):
        """Waits for tiller; returns its status and the seconds it took."""
        start = time.monotonic()
        out, err = self.tiller.communicate(timeout=timeout)
        self.out, self.err = out.decode(errors="replace"), err.decode(errors="replace")
        return self.tiller.returncode, time.monotonic() - start

    def interrupted_lines(self):
        return (self.out + self.err).splitlines().count(INTERRUPTED)

    def runner(self):
        """The build runner's supervisor (tiller's child) and its worker: the
        supervisor's child in the build's session (a server the build
        started comes to the supervisor too once its parent has ended)."""
        (supervisor,) = children(self.tiller.pid)
        session = stat_fields(supervisor)[3]
        (worker,) = [pid for pid in children(supervisor) if (stat_fields(pid) or [b""] * 4)[3] == session]
        return supervisor, worker


# tiller started by a shell that goes on once it has ended (the next step of
# a job), until the test lets it end: it notes tiller's status.
BELOW_A_SHELL = '"$0" "$@"; echo $? > tiller.status.part && mv tiller.status.part tiller.status; while [ ! -e release ]; do sleep 0.05; done'


class SandboxedBuild:
    """`tiller build proj ARGS` in a PID namespace of its own, in a session
    of its own, shaped by `proc` (NAMESPACES) and `tiller` ("first": the
    namespace's first process; "below a shell": started by a shell that
    goes on, and keeps the namespace, until the test lets it end); skips
    the test where such namespaces cannot be made. `env`: variables of the
    test's own for tiller."""

    def __init__(self, programs, proc, tiller, *args, env=None):
        if not namespaces_work():
            pytest.skip("no second PID namespace here (unshare --pid failed)")
        if proc == "no /proc" and SANITIZED:
            pytest.skip("the sanitizers read their options from /proc/self/environ: without /proc "
                        "they run their leak check at every exit, which fails there")
        self.root = programs.root
        self.project = programs.root / "proj"
        self.shell = tiller == "below a shell"
        script = (HIDE_PROC if proc == "no /proc" else "") + (BELOW_A_SHELL if self.shell else 'exec "$0" "$@"')
        self.sandbox = subprocess.Popen(
            [*NAMESPACES[proc], "sh", "-c", script, str(programs.path("tiller")), "build", "proj", *args],
            cwd=programs.root, env=programs.environ(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=default_sigint)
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

    def interrupted_lines(self):
        return (self.out + self.err).splitlines().count(INTERRUPTED)

    def got(self, member):
        """The requests a member of the family noted, in order."""
        path = self.project / ("first.%s.got" % member)
        return path.read_text().split() if path.exists() else []

    def end(self):
        """Ends whatever of it still runs."""
        (self.root / "release").touch()
        kill_all([*self.pids.values(), *descendants(self.sandbox.pid)])
        if self.sandbox.returncode is None:
            self.sandbox.kill()
            self.sandbox.communicate()


class Terminal:
    """A pseudo-terminal that a build started in a session of its own takes
    as its controlling terminal: the build's process group is its foreground
    group, and Ctrl-C typed at it reaches every process of that group, as a
    user's does. Its output is not read: the build's goes to pipes."""

    def __init__(self):
        self.controller, self.terminal = os.openpty()

    def popen(self):
        """The Popen arguments of a build started at this terminal (with
        start_new_session)."""

        def take_the_terminal():
            default_sigint()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        return {"stdin": self.terminal, "preexec_fn": take_the_terminal}

    def ctrl_c(self):
        os.write(self.controller, b"\x03")

    def close(self):
        os.close(self.terminal)
        os.close(self.controller)
