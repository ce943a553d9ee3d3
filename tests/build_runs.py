"""`tiller build` runs that a test interrupts: the process table as /proc
shows it, a `Build` started in a session of its own (the `start_build`
fixture of tests/programs/conftest.py makes them), and a pseudo-terminal
whose Ctrl-C reaches the build as a user's does."""

import fcntl
import json
import os
import signal
import termios
import time
from pathlib import Path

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
