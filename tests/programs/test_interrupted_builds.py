"""Ctrl-C typed at a terminal while `tiller build` runs an action that does
not stop on it: whether the build ends at a second Ctrl-C or when the grace
after the first has run out, it keeps the record of every target it
finished (the next build redoes none of them), leaves no unfinished target
under its final name, and says on the error stream, once, that it was
interrupted, with -Q too."""

import os
import signal
import time

import pytest

from build_runs import GRACE, INTERRUPTED, descendants, still_running
from program_runs import default_sigint

# Thirty quick targets, then one whose action does not stop at Ctrl-C and
# outlasts the grace: a command that ignores it (a compiler cleaning up, a
# nested make waiting for its jobs), an action in Python that writes its
# target slowly (100,100 bytes over 20 s, as a firmware image is written),
# or one that blocks in Python for good (a registry that does not answer).
# Each writes part of its target, then says that it runs. With precious=1
# the target is one SCons was told to keep (as make keeps a .PRECIOUS one).
SCONSTRUCT = """\
import threading, time

QUICK = [Command("out/q%02d.txt" % i, [], "echo %d > $TARGET" % i) for i in range(30)]

def writes_slowly(target, source, env):
    with open(str(target[0]), "wb") as fp:
        for chunk in range(1001):
            fp.write(b"x" * 100)
            fp.flush()
            if chunk == 10:
                open("running", "w").close()
            time.sleep(0.02)

def blocks(target, source, env):
    with open(str(target[0]), "wb") as fp:
        fp.write(b"partial")
    open("running", "w").close()
    threading.Event().wait()

UNFINISHED = {
    "command": "trap '' INT; echo partial > $TARGET; touch running; sleep 60",
    "writer": writes_slowly,
    "blocked": blocks,
}
Command("out/image.bin", QUICK, UNFINISHED[ARGUMENTS["unfinished"]])
if ARGUMENTS.get("precious"):
    Precious("out/image.bin")
"""

QUICK_COMMANDS = ["echo %d > out/q%02d.txt" % (i, i) for i in range(30)]


def type_ctrl_c(build, terminal, end):
    """Ctrl-C once the unfinished action runs; a second one a moment later
    (a habitual double Ctrl-C), or none (the grace runs out). Returns the
    build's status and the seconds from the first Ctrl-C to its end."""
    build.wait_for("running")
    terminal.ctrl_c()
    if end == "second Ctrl-C":
        # later than the moment in which one press's signals count as one
        time.sleep(0.5)
        terminal.ctrl_c()
    return build.end()


@pytest.mark.parametrize("unfinished, end, options", [
    ("command", "second Ctrl-C", "-j1"),
    ("command", "grace", "-j2 -Q"),
    ("writer", "second Ctrl-C", "-j1"),
    ("writer", "second Ctrl-C", "-j2 -Q"),
    ("blocked", "second Ctrl-C", "-j2"),
    ("blocked", "second Ctrl-C", "-j1 -Q"),
    ("writer", "second Ctrl-C", "-j1 precious=1"),
])
def test_an_interrupted_build_keeps_what_it_finished(programs, start_build, terminal, unfinished, end, options):
    argument = "unfinished=" + unfinished
    build = start_build(SCONSTRUCT, argument, *options.split(), **terminal.popen())
    status, took = type_ctrl_c(build, terminal, end)
    assert status == 2, build.err
    if end == "grace":
        assert took > GRACE - 0.5
    assert "Traceback" not in build.out + build.err
    assert still_running(descendants(build.tiller.pid)) == []
    # the next build redoes only the unfinished target
    again = programs.run("tiller", "build", "proj", argument, "-n", "-Q", preexec_fn=default_sigint)
    assert again.returncode == 0, again.err
    assert [line for line in again.out.splitlines() if line in QUICK_COMMANDS] == []
    assert "out/image.bin" in again.out
    # which is not there under its final name, half made, unless it was to
    # be kept
    kept = ["image.bin"] if "precious=1" in options else []
    assert sorted(os.listdir(build.project / "out")) == kept + ["q%02d.txt" % i for i in range(30)]
    # the error stream says once that the build was interrupted: SCons for
    # the action it ended and for the build (the latter not under -Q), or
    # the build's end for the build
    said = [line for line in build.err.splitlines() if line.endswith("Build interrupted.")]
    assert said and len(set(said)) == len(said), build.err
    if "-Q" not in options:
        assert said.count(INTERRUPTED) == 1, build.err
    assert "Build interrupted." not in build.out


# An action that takes no signal at all, as C code that does not return to
# the runtime: every signal is blocked in the only thread of the build.
STUCK = """\
import signal, threading

def stuck(target, source, env):
    signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    open("running", "w").close()
    threading.Event().wait()

Command("stuck.txt", [], stuck)
"""


def test_a_build_stuck_where_no_handler_runs_is_killed_and_says_so(start_build, terminal):
    # The build's end cannot have the stuck build record anything: it kills
    # it a moment later, and says itself that the build was interrupted.
    build = start_build(STUCK, "-j1", "-Q", **terminal.popen())
    status, _ = type_ctrl_c(build, terminal, "second Ctrl-C")
    assert status == 2, build.err
    assert build.err.splitlines().count(INTERRUPTED) == 1, build.err
    assert still_running(descendants(build.tiller.pid)) == []
    assert not (build.project / "stuck.txt").exists()


# An action whose display blocks once "block" exists (one that asks a server
# that does not answer for what it shows, say).
BLOCKING_DISPLAY = """\
import os, threading

def show(target, source, env):
    if os.path.exists("block"):
        open("running", "w").close()
        threading.Event().wait()
    return "copy " + str(target[0])

def copy(target, source, env):
    with open(str(target[0]), "w") as fp:
        fp.write(open(str(source[0])).read())

Command("out.txt", "in.txt", Action(copy, strfunction=show))
"""


def test_an_interrupted_dry_run_leaves_every_target_as_it_was(programs, start_build):
    # A dry run changes no target: the one whose action it was showing when
    # it was ended stays as the last build made it.
    programs.write("proj/in.txt", "old")
    first = start_build(BLOCKING_DISPLAY)
    assert first.end()[0] == 0, first.err
    programs.write("proj/in.txt", "new")
    (first.project / "block").touch()
    build = start_build(BLOCKING_DISPLAY, "-n")
    build.wait_for("running")
    os.kill(build.tiller.pid, signal.SIGTERM)
    time.sleep(0.5)
    os.kill(build.tiller.pid, signal.SIGTERM)
    assert build.end()[0] == 2, build.err
    assert (build.project / "out.txt").read_text() == "old"
