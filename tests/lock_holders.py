"""Writers at work, as other processes: a child process that holds an
exclusive flock(2) on files and folders (as a writer holds its temporary
file, a compile its sign, an install or a publish its folder), and the
command prefix that runs a program in a PID namespace of its own (as every
build of a kept workspace runs in a fresh container)."""

import functools
import os
import subprocess
import sys

import pytest

# Locks each path read from standard input (one a line, as bytes) and says
# "held" once it holds it; holds them all until its input ends.
HOLDER = r"""
import fcntl, os, sys
held = []
for line in sys.stdin.buffer:
    fd = os.open(line.rstrip(b"\n"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    held.append(fd)
    sys.stdout.write("held\n")
    sys.stdout.flush()
"""


class LockHolder:
    """A live process that holds locks; `pid` is its process id (in the
    test's PID namespace)."""

    def __init__(self):
        self.child = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=False)
        self.pid = self.child.pid

    def hold(self, path):
        """Locks the file or folder path; returns once the lock is held."""
        self.child.stdin.write(os.fsencode(path) + b"\n")
        self.child.stdin.flush()
        assert self.child.stdout.readline() == b"held\n", "the holder could not lock %s" % path
        return path

    def release(self):
        """Ends the holder (its locks go with it) and waits for it."""
        if self.child.returncode is None:
            self.child.stdin.close()
            self.child.wait(timeout=60)
            self.child.stdout.close()


@functools.lru_cache(maxsize=None)
def _pid_namespace_works():
    try:
        return subprocess.run(PID_NAMESPACE + ["true"], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# A program run in a PID namespace of its own (with /proc showing that
# namespace): process ids of this one mean nothing there.
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def pid_namespace():
    """The command prefix of PID_NAMESPACE; skips the test where the machine
    does not allow a new PID namespace (no privilege, no unshare)."""
    if not _pid_namespace_works():
        pytest.skip("no second PID namespace here (unshare --pid failed)")
    return list(PID_NAMESPACE)
