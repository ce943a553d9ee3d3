"""A request to end `tiller build` removes exactly the targets whose own
build action the run began and did not finish: never a source or a target
-c keeps, nothing under -n, and under -c and -q only what an immediate
build while the scripts were read left half written; and whatever SCons says of the
failure, however the build runner's worker ends (ended by the request,
killed at last, interrupted while the scripts are read), no half-written
target passes as built on the next build. An interrupted build says so,
once, on the error stream, and ends with 2."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from build_paths import REPO
from build_runs import INTERRUPTED, alive, stat_fields, wait_for
from program_runs import default_sigint
from projects import child_env

WORKER = REPO / "programs" / "host" / "worker.py"

# A command that writes its target in two pieces: while "hold" exists in the
# project it stops between them (it notes that it runs in
# "started.<name>") until a request ends it. The text of the command is the
# same either way, so SCons's records of a build made without "hold" match.
PIECES = ("cat $SOURCE > $TARGET; if [ -e hold ]; then touch started.${TARGET.filebase}; sleep 60; fi; "
          "cat $SOURCE >> $TARGET")


def build(programs, *args):
    """A `tiller build proj` run to its end."""
    return programs.run("tiller", "build", "proj", "-Q", *args, preexec_fn=default_sigint, timeout=120)


def up_to_date(programs, *args):
    return build(programs, "-q", *args).returncode == 0


def wait_for_all(build_run, names):
    for name in names:
        build_run.wait_for(name)


def assert_none_half_written(project, names, full):
    """Each target is either gone or whole."""
    for name in names:
        path = project / name
        assert not path.exists() or path.read_text() == full, "%s is half written" % name


def assert_next_build_is_a_clean_one(programs, project, names, full, *args):
    """Nothing half written passes as built: the next build makes every
    target whole, and a question after it finds them all up to date."""
    again = build(programs, *args)
    assert again.returncode == 0, again.err
    for name in names:
        assert (project / name).read_text() == full, name
    assert up_to_date(programs, *args)


# Eight commands that write their targets in pieces. With late_handler=1
# SCons's own handler of the request runs only once SCons has taken the ends
# of the eight commands the request ended: each fails with "Error -2", as
# when the command's end reaches SCons first.
EIGHT_COMMANDS = """\
import time
import SCons.Script.Main
import SCons.Taskmaster.Job

PIECES = %r
for i in range(8):
    Command("out/t%%d.txt" %% i, "src.txt", PIECES)

if ARGUMENTS.get("late_handler"):
    set_interrupted = SCons.Taskmaster.Job.InterruptState.set

    def once_the_commands_have_ended(self):
        while len(SCons.Script.Main.GetBuildFailures()) < 8:
            time.sleep(0.01)
        set_interrupted(self)

    SCons.Taskmaster.Job.InterruptState.set = once_the_commands_have_ended
""" % PIECES

EIGHT_TARGETS = ["out/t%d.txt" % i for i in range(8)]


def test_commands_the_request_ended_before_scons_took_it_leave_no_half_written_target(
        programs, start_build, terminal):
    project = programs.root / "proj"
    programs.write("proj/src.txt", "data\n")
    programs.write("proj/SConstruct", EIGHT_COMMANDS)
    # built once, then its outputs removed: SCons's records still match
    assert build(programs, "-j8").returncode == 0
    assert build(programs, "-c").returncode == 0
    (project / "hold").touch()
    running = start_build(EIGHT_COMMANDS, "-j8", "late_handler=1", **terminal.popen())
    wait_for_all(running, ["started.t%d" % i for i in range(8)])
    terminal.ctrl_c()
    status, _ = running.end()
    assert status == 2, running.err
    assert "Error -2" in running.err  # the order the test is about
    assert_none_half_written(project, EIGHT_TARGETS, "data\ndata\n")
    (project / "hold").unlink()
    assert not up_to_date(programs, "-j8")
    assert_next_build_is_a_clean_one(programs, project, EIGHT_TARGETS, "data\ndata\n", "-j8")


# A target kept across -c (NoClean: a download, say) with what was unpacked
# from it cleaned, and a source file with a folder cleaned beside it. Under
# -c the removal of a file named "hold" stops (it notes "running") until the
# build ends.
CLEANED = """\
import os
import threading

keep = Command("out/keep.bin", "src/in.txt", Copy("$TARGET", "$SOURCE"))
NoClean(keep)
Clean(keep, "cache")
Clean("src/in2.txt", "cache2")

if GetOption("clean"):
    unlink = os.unlink

    def unlink_holding(path, *args, **kw):
        if os.path.basename(path) == "hold":
            open("running", "w").close()
            threading.Event().wait()
        return unlink(path, *args, **kw)

    os.unlink = unlink_holding
"""


@pytest.mark.parametrize("folder, end", [("cache", "second Ctrl-C"), ("cache2", "second Ctrl-C"),
                                         ("cache2", "SIGTERM to the group")])
def test_an_interrupted_clean_removes_no_source_and_no_target_it_keeps(
        programs, start_build, terminal, folder, end):
    project = programs.root / "proj"
    programs.write("proj/src/in.txt", "in")
    programs.write("proj/src/in2.txt", "in2")
    programs.write("proj/SConstruct", CLEANED)
    assert build(programs).returncode == 0
    for name in ("cache", "cache2"):
        for i in range(20):
            programs.write("proj/%s/f%02d" % (name, i), "unpacked")
    (project / folder / "hold").touch()
    running = start_build(CLEANED, "-c", **terminal.popen())
    running.wait_for("running")
    if end == "second Ctrl-C":
        terminal.ctrl_c()
        time.sleep(0.5)
        terminal.ctrl_c()
    else:
        # one request, whose grace the clean outlasts
        os.killpg(running.tiller.pid, signal.SIGTERM)
    status, _ = running.end()
    assert status == 2, running.err
    assert (project / "src/in.txt").read_text() == "in"
    assert (project / "src/in2.txt").read_text() == "in2"
    assert (project / "out/keep.bin").read_text() == "in"
    assert running.err.splitlines().count(INTERRUPTED) == 1, running.err
    assert "Traceback" not in running.err


# A Python action that writes half its target, then, while "stick" exists,
# waits where no handler of Python runs: with every signal blocked (as in a
# C call that waits) in the only thread of a -j1 build, or in a job thread
# that holds the interpreter lock (a long call into C) at -j2.
STUCK_HALFWAY = """\
import os, signal, threading

def writes_then_sticks(target, source, env):
    data = open(str(source[0])).read()
    with open(str(target[0]), "w") as fp:
        fp.write(data)
        fp.flush()
        if os.path.exists("stick"):
            how = open("stick").read()
            open("running", "w").close()
            if how == "signals":
                signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
                threading.Event().wait()
            sum(range(10 ** 15))
        fp.write(data)

Command("out/image.bin", "src.txt", writes_then_sticks)
"""


@pytest.mark.parametrize("how, jobs", [("signals", "-j1"), ("lock", "-j2")])
def test_a_killed_worker_leaves_no_half_written_target(programs, start_build, terminal, how, jobs):
    project = programs.root / "proj"
    programs.write("proj/src.txt", "image\n")
    programs.write("proj/SConstruct", STUCK_HALFWAY)
    assert build(programs).returncode == 0
    assert build(programs, "-c").returncode == 0
    programs.write("proj/stick", how)
    running = start_build(STUCK_HALFWAY, jobs, **terminal.popen())
    running.wait_for("running")
    terminal.ctrl_c()
    time.sleep(0.5)
    terminal.ctrl_c()
    status, _ = running.end()
    assert status == 2, running.err
    assert running.err.splitlines().count(INTERRUPTED) == 1, running.err
    (project / "stick").unlink()
    assert not (project / "out/image.bin").exists()
    assert not up_to_date(programs)
    assert_next_build_is_a_clean_one(programs, project, ["out/image.bin"], "image\nimage\n")


ONE_COMMAND = "Command('out/image.bin', 'src.txt', %r)\n" % PIECES


def test_a_worker_killed_from_outside_leaves_no_half_written_target(programs, start_build):
    # as by the out-of-memory killer: no request came, and the worker wrote
    # nothing more
    project = programs.root / "proj"
    programs.write("proj/src.txt", "image\n")
    programs.write("proj/SConstruct", ONE_COMMAND)
    assert build(programs).returncode == 0
    assert build(programs, "-c").returncode == 0
    (project / "hold").touch()
    running = start_build(ONE_COMMAND)
    running.wait_for("started.image")
    _, worker = running.runner()
    os.kill(worker, signal.SIGKILL)
    running.end()
    (project / "hold").unlink()
    assert not (project / "out/image.bin").exists()
    assert not up_to_date(programs)
    assert_next_build_is_a_clean_one(programs, project, ["out/image.bin"], "image\nimage\n")


# Four steps the request ends halfway: one with a side effect (a log the
# step appends to), one whose target SCons was told to keep (Precious), one
# that makes a folder, and a plain one.
SPARED = """\
PIECES = %r
image = Command("out/image.bin", "src.txt", "echo image >> build.log; " + PIECES)
SideEffect("build.log", image)
kept = Command("out/kept.bin", "src.txt", PIECES)
Precious(kept)
Command(Dir("out/folder"), "src.txt",
        "mkdir -p $TARGET; cp $SOURCE $TARGET/a.txt; if [ -e hold ]; then touch started.folder; sleep 60; fi")
""" % PIECES


def test_a_request_spares_side_effects_precious_targets_and_folders(programs, start_build, terminal):
    project = programs.root / "proj"
    programs.write("proj/src.txt", "one\n")
    programs.write("proj/SConstruct", SPARED)
    assert build(programs, "-j4").returncode == 0
    programs.write("proj/src.txt", "two\n")
    shutil.rmtree(project / "out/folder")  # SCons judges a folder by what it holds
    (project / "hold").touch()
    running = start_build(SPARED, "-j4", **terminal.popen())
    wait_for_all(running, ["started.image", "started.kept", "started.folder"])
    terminal.ctrl_c()
    status, _ = running.end()
    assert status == 2, running.err
    assert not (project / "out/image.bin").exists()
    assert (project / "build.log").read_text() == "image\nimage\n"
    assert (project / "out/kept.bin").read_text() == "two\n"  # as make keeps a .PRECIOUS one
    assert (project / "out/folder/a.txt").read_text() == "two\n"


# A step that VkBuildNow builds while the scripts are read, writing its
# target in pieces; a copy of it built in the build phase.
BUILT_NOW = """\
from velk.building import make_environment

env = make_environment()
now = env.Command("out/now.txt", "src.txt", %r)
env.VkBuildNow(now)
env.Command("out/copy.txt", now, Copy("$TARGET", "$SOURCE"))
""" % PIECES


# (an immediate build writes its targets under -c and -q too)
@pytest.mark.parametrize("presses, options", [(1, ""), (2, ""), (1, "-c"), (1, "-q")])
def test_a_target_built_while_the_scripts_are_read_is_not_left_half_written(
        programs, start_build, terminal, presses, options):
    project = programs.root / "proj"
    programs.write("proj/src.txt", "now\n")
    programs.write("proj/SConstruct", BUILT_NOW)
    assert build(programs).returncode == 0
    assert build(programs, "-c").returncode == 0
    (project / "hold").touch()
    running = start_build(BUILT_NOW, *options.split(), **terminal.popen())
    running.wait_for("started.now")
    for press in range(presses):
        if press:
            time.sleep(0.5)
        terminal.ctrl_c()
    status, _ = running.end()
    assert status == 2, running.err
    assert not (project / "out/now.txt").exists()
    assert not (project / "out/copy.txt").exists()
    (project / "hold").unlink()
    assert not up_to_date(programs)
    assert_next_build_is_a_clean_one(programs, project, ["out/now.txt", "out/copy.txt"], "now\nnow\n")


# A step whose first build fails after writing its target (an immediate
# build while the scripts are read, whose failure the script takes), then
# builds whole in the build phase; a step after it waits for the test.
FAILED_ONCE = """\
import os, time
from velk.building import make_environment

env = make_environment()

def fails_once(target, source, env):
    with open(str(target[0]), "w") as fp:
        fp.write("whole")
    if os.path.exists("failed.once"):
        return 0
    open("failed.once", "w").close()
    return 1

def waits(target, source, env):
    open("running", "w").close()
    while not os.path.exists("go"):
        time.sleep(0.01)
    with open(str(target[0]), "w") as fp:
        fp.write("done")

first = env.Command("out/first.txt", [], fails_once)
try:
    env.VkBuildNow(first)
except Exception as error:
    print("FAILED AT ONCE", error)
env.Command("out/second.txt", first, waits)
"""


def test_a_target_built_again_after_a_failed_action_stays_when_the_build_is_stopped(
        programs, start_build, terminal):
    running = start_build(FAILED_ONCE, **terminal.popen())
    running.wait_for("running")
    terminal.ctrl_c()
    status, _ = running.end()
    assert status == 2, running.err
    assert "FAILED AT ONCE" in running.out
    assert (running.project / "out/first.txt").read_text() == "whole"
    assert not (running.project / "out/second.txt").exists()
    assert up_to_date(programs, "out/first.txt")


# A Python step that ends by itself once SCons has taken the request, and a
# step after it that the request keeps from running.
ENDS_BY_ITSELF = """\
import os, time
import SCons.Taskmaster.Job

set_interrupted = SCons.Taskmaster.Job.InterruptState.set

def noting(self):
    open("interrupted", "w").close()
    set_interrupted(self)

SCons.Taskmaster.Job.InterruptState.set = noting

def ends_by_itself(target, source, env):
    open("running", "w").close()
    while not os.path.exists("interrupted"):
        time.sleep(0.01)
    with open(str(target[0]), "w") as fp:
        fp.write("done")

Command("first.txt", [], ends_by_itself)
Command("second.txt", "first.txt", Copy("$TARGET", "$SOURCE"))
"""


@pytest.mark.parametrize("options", ["-Q", "-s", ""])
def test_a_build_a_request_stopped_says_so_whatever_its_options(programs, start_build, terminal, options):
    running = start_build(ENDS_BY_ITSELF, *options.split(), **terminal.popen())
    running.wait_for("running")
    terminal.ctrl_c()
    status, _ = running.end()
    assert status == 2, running.err
    assert running.err.splitlines().count(INTERRUPTED) == 1, running.err
    assert INTERRUPTED not in running.out
    # what finished stays, what the request kept from running was not run
    assert (running.project / "first.txt").read_text() == "done"
    assert not (running.project / "second.txt").exists()
    assert up_to_date(programs, "first.txt")


# The last step, which ends as soon as "go" exists. "scons.interrupted"
# notes that SCons itself took a request.
LAST_STEP = """\
import os, time
import SCons.Taskmaster.Job

set_interrupted = SCons.Taskmaster.Job.InterruptState.set

def noting(self):
    open("scons.interrupted", "w").close()
    set_interrupted(self)

SCons.Taskmaster.Job.InterruptState.set = noting

def last(target, source, env):
    open("running", "w").close()
    while not os.path.exists("go"):
        time.sleep(0.01)
    with open(str(target[0]), "w") as fp:
        fp.write("done")

Command("last.txt", [], last)
"""


def taken(pid, signum):
    """True once the process has taken the signal sent to it (a signal that
    a process reads through a signalfd waits in its pending set till then)."""
    for line in open("/proc/%d/status" % pid):
        if line.startswith("ShdPnd:"):
            return not int(line.split()[1], 16) & (1 << (signum - 1))
    return True


def test_a_request_while_the_last_step_runs_ends_the_build_as_interrupted(programs, start_build):
    # A job runner's SIGTERM to the build runner alone, which hands it to the
    # build a moment later (the build's processes may have it from the
    # runner's group already): the last step ends meanwhile, and the build
    # with it, before the request has reached SCons. The test stops the
    # runner within that moment; a test process held up longer than it lets
    # the request reach SCons first, and the case is tried again.
    for _ in range(3):
        for name in ("go", "running", "last.txt", "scons.interrupted"):
            (programs.root / "proj" / name).unlink(missing_ok=True)
        running = start_build(LAST_STEP)
        running.wait_for("running")
        supervisor, worker = running.runner()
        os.kill(supervisor, signal.SIGTERM)
        deadline = time.monotonic() + 60  # a bound for a hung runner, not a measure
        while not taken(supervisor, signal.SIGTERM):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        # the runner is slow to hand the request on (a busy machine)
        os.kill(supervisor, signal.SIGSTOP)
        try:
            (running.project / "go").touch()
            while alive(worker):
                assert time.monotonic() < deadline
                time.sleep(0.01)
        finally:
            os.kill(supervisor, signal.SIGCONT)
        status, _ = running.end()
        assert status == 2, running.err
        assert running.err.splitlines().count(INTERRUPTED) == 1, running.err
        assert (running.project / "last.txt").read_text() == "done"
        if not (running.project / "scons.interrupted").exists():
            return
    pytest.skip("the request reached SCons before the last step ended in every try")


# The project of the table of moments below: a step VkBuildNow builds while
# the scripts are read, eight commands, and a last step in Python that needs
# them all; each writes its target in pieces. hold(place) stops where a file
# "hold.<place>" exists (it notes "running.<place>") until SCons has taken
# the request (or, while the scripts are read, the request interrupts it):
# there, the scripts are read; the commands write their targets; the last
# step writes its own (and then fails); -n shows the last step; -c removes
# the folder the last step is cleaned with; -q decides whether a source
# changed.
MOMENTS = """\
import os, threading
import SCons.Taskmaster.Job
from velk.building import make_environment

interrupted = threading.Event()
set_interrupted = SCons.Taskmaster.Job.InterruptState.set

def noting(self):
    interrupted.set()
    set_interrupted(self)

SCons.Taskmaster.Job.InterruptState.set = noting

def hold(place):
    if not os.path.exists("hold." + place):
        return False
    open("running." + place, "w").close()
    interrupted.wait()
    return True

hold("reading")
env = make_environment()
read = []
env.Decider(lambda dependency, target, prev_ni, repo_node=None:
            read and hold("decide") or dependency.changed_content(target, prev_ni, repo_node))
PIECES = %r.replace("hold", "hold.${TARGET.filebase}").replace("started.", "running.")
now = env.Command("out/now.txt", "src/a.txt", PIECES)
env.NoClean(now)
env.VkBuildNow(now)
parts = [env.Command("out/p%%d.txt" %% i, "src/b.txt", PIECES) for i in range(8)]

def last(target, source, env):
    texts = [open(str(s)).read() for s in source]
    with open(str(target[0]), "w") as fp:
        fp.write("".join(texts[:4]))
        fp.flush()
        if hold("last"):
            raise RuntimeError("stopped halfway")
        fp.write("".join(texts[4:]))

def show(target, source, env):
    hold("show")
    return "last " + str(target[0])

env.Clean(env.Command("out/last.txt", parts + ["src/b.txt"], env.Action(last, strfunction=show)), "cache")

if GetOption("clean"):
    unlink = os.unlink

    def unlink_holding(path, *args, **kw):
        if os.path.basename(path) == "stop":
            hold("clean")
        return unlink(path, *args, **kw)

    os.unlink = unlink_holding
read.append(True)
""" % PIECES

PARTS = ["out/p%d.txt" % i for i in range(8)]
TARGETS = ["out/now.txt", *PARTS, "out/last.txt"]


def contents(project):
    """What a clean build makes of the sources as they are."""
    a, b = (project / "src/a.txt").read_text(), (project / "src/b.txt").read_text()
    made = {"out/now.txt": a * 2, **{part: b * 2 for part in PARTS}}
    made["out/last.txt"] = b * 2 * 8 + b
    return made


# moment: SCons's options, whether the outputs are removed (-c) before the
# interrupted run (SCons's records still match them), where it holds, and
# the targets that run finished before the request (they stay).
TABLE = {
    "while the scripts are read": ("-j1", False, ["reading"], []),
    "in VkBuildNow": ("-j1", True, ["now"], []),
    "in the build phase at -j1": ("-j1", True, ["p3"], ["out/now.txt", *PARTS[:3]]),
    "in the build phase at -j8": ("-j8", True, ["p%d" % i for i in range(8)], ["out/now.txt"]),
    "at the last step": ("-j8", True, ["last"], ["out/now.txt", *PARTS]),
    "under -c": ("-c", False, ["clean"], []),
    "under -n": ("-n", False, ["show"], []),
    "under -q": ("-q", False, ["decide"], []),
}


@pytest.mark.parametrize("moment", list(TABLE))
def test_a_request_at_any_moment_removes_only_what_it_left_half_written(
        programs, start_build, terminal, moment):
    options, cleaned, places, finished = TABLE[moment]
    project = programs.root / "proj"
    programs.write("proj/src/a.txt", "a\n")
    programs.write("proj/src/b.txt", "b\n")
    programs.write("proj/SConstruct", MOMENTS)
    assert build(programs, "-j8").returncode == 0
    for i in range(5):
        programs.write("proj/cache/f%d" % i, "unpacked")
    programs.write("proj/cache/stop", "unpacked")
    if cleaned:
        assert build(programs, "-c").returncode == 0
        (project / "out/now.txt").unlink()  # which -c keeps
    if options == "-n":
        programs.write("proj/src/b.txt", "b2\n")  # the dry run has work to show
    sources = {name: (project / name).read_text() for name in ("src/a.txt", "src/b.txt")}
    before = {name: (project / name).read_text() for name in TARGETS if (project / name).exists()}
    for place in places:
        (project / ("hold." + place)).touch()
    running = start_build(MOMENTS, options, **terminal.popen())
    wait_for_all(running, ["running." + place for place in places])
    terminal.ctrl_c()
    status, _ = running.end()
    for place in places:
        (project / ("hold." + place)).unlink()
    assert status == 2, running.err
    assert running.err.splitlines().count(INTERRUPTED) == 1, running.err
    assert "Traceback" not in running.out + running.err
    # nothing removed but what this run left half written: the sources stay,
    # and so does every target this run did not write (under -c, each the
    # clean had not reached yet, and the one it keeps)
    assert {name: (project / name).read_text() for name in sources} == sources
    after = {name: (project / name).read_text() for name in TARGETS if (project / name).exists()}
    if options in ("-n", "-q") or not cleaned and options != "-c":
        assert after == before
    elif options == "-c":
        assert after["out/now.txt"] == before["out/now.txt"]
    # what this run finished before the request stays, whole
    made = contents(project)
    assert {name: after.get(name) for name in finished} == {name: made[name] for name in finished}
    # what stays is whole: as the last build made it, or as this one did
    for name, text in after.items():
        assert text in (made[name], before.get(name)), "%s is half written" % name
    # the next build equals a clean one, and a question after it finds it
    # up to date
    again = build(programs, "-j8")
    assert again.returncode == 0, again.err
    assert {name: (project / name).read_text() for name in TARGETS} == made
    assert up_to_date(programs, "-j8")


# The build runner's worker module run where there is no supervisor (a
# system without one, or where the runner could not split): the worker
# removes the unfinished targets itself once the statements have ended, as
# the runner's host does.
WITHOUT_A_SUPERVISOR = """\
import importlib.util, sys
spec = importlib.util.spec_from_file_location("worker", sys.argv[1])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)
worker.track_actions(-1)
sys.argv[1:] = ["-Q"]
import SCons.Script
try:
    SCons.Script.main()
finally:
    worker.statements_ended(False)
"""

# A step VkBuildNow builds while the scripts are read, which writes half its
# target and is then stopped by a request.
STOPPED_WHILE_READ = """\
from velk.building import make_environment

env = make_environment()

def half(target, source, env):
    with open(str(target[0]), "w") as fp:
        fp.write("half")
    raise KeyboardInterrupt

env.VkBuildNow(env.Command("out/now.txt", [], half))
"""


def test_without_a_supervisor_the_worker_removes_what_a_stopped_reading_left(tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    (project / "SConstruct").write_text(STOPPED_WHILE_READ)
    (tmp_path / "run.py").write_text(WITHOUT_A_SUPERVISOR)
    ran = subprocess.run([sys.executable, str(tmp_path / "run.py"), str(WORKER)], cwd=project,
                         env=child_env(tmp_path), capture_output=True, text=True, timeout=120)
    assert ran.returncode == 2, ran.stdout + ran.stderr
    assert INTERRUPTED in ran.stderr
    assert not (project / "out/now.txt").exists()
