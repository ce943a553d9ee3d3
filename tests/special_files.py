"""Special files for the tests of walks of folders: a FIFO, a Unix socket
and a symbolic link to a character device, made in a folder; and builds
bounded in time, so that a walk that opens one (a FIFO waits for a writer
for ever) fails its test instead of hanging the suite."""

import os
import socket
import sys

# What each kind is called in messages (a link is followed to its device).
KINDS = {"fifo": "FIFO", "socket": "socket", "device": "character device"}

# Seconds a build that meets a special file may take: such a build ends at
# once when the file is refused.
BOUND = 90


def make_special(path, kind):
    """Makes the special file `path` (a pathlib.Path) of kind "fifo",
    "socket" or "device"; returns it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        # A socket's path must be short: it is bound by its name from its own folder.
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        here = os.getcwd()
        try:
            os.chdir(path.parent)
            sock.bind(path.name)
        finally:
            os.chdir(here)
            sock.close()
    elif kind == "device":
        os.symlink(os.devnull, path)
    else:
        raise ValueError(kind)
    return path


def scons(project, *args, check=None, env=None):
    """project.scons, bounded: a run that takes longer than BOUND fails."""
    return project.run([sys.executable, "-m", "SCons", "-Q", *args], check=check, env=env,
                       timeout=BOUND)
