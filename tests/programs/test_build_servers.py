"""A server that a build's action starts and that leaves the build's
session (a compiler cache, a device or debug server) is no part of the
build: whether the build is asked to end, ends at a second Ctrl-C, loses its
worker or ends by itself, the server gets no signal from it and runs on, as
it does under plain SCons and make. The build's own commands still end."""

import os
import signal
import sys
import time

import pytest

from build_paths import FAKES
from build_runs import alive, descendants, still_running
from program_runs import default_sigint

# The first action starts the server and waits until it is ready; with
# slow=1 a command follows that does not end at Ctrl-C (it ignores it) and
# outlasts the test.
SCONSTRUCT = """\
Command("server.started", [], '%s --fork "%s" "%s" server </dev/null >/dev/null 2>&1 && '
        'while [ ! -e server.pid ]; do sleep 0.02; done && touch $TARGET')
if ARGUMENTS.get("slow"):
    Command("slow.txt", "server.started", "trap '' INT; touch running; sleep 60")
"""


def server_build():
    return SCONSTRUCT % ("setsid", sys.executable, FAKES / "detached_server.py")


@pytest.mark.parametrize("end", ["second Ctrl-C", "SIGTERM", "killed worker", "by itself"])
def test_a_server_the_build_started_is_left_alone(start_build, terminal, end):
    build = start_build(server_build(), *(["slow=1"] if end != "by itself" else []), **terminal.popen())
    project = build.project
    if end == "by itself":
        status, _ = build.end()
    else:
        build.wait_for("running")
    server = int((project / "server.pid").read_text())
    build.pids = {"server": server}  # killed after the test
    if end == "by itself":
        assert status == 0, build.err
    else:
        command = [pid for pid in descendants(build.tiller.pid) if pid != server]
        if end == "second Ctrl-C":
            terminal.ctrl_c()
            time.sleep(0.5)
            terminal.ctrl_c()
        elif end == "SIGTERM":
            os.kill(build.tiller.pid, signal.SIGTERM)
        else:
            os.kill(build.runner()[1], signal.SIGKILL)
        status, _ = build.end()
        assert status == (128 + signal.SIGKILL if end == "killed worker" else 2), build.err
        # the build's own processes ended
        assert still_running(command) == []
    assert alive(server)
    assert not (project / "server.got").exists()
