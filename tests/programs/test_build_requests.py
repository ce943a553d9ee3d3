"""`tiller build` asked to end while its build runs commands that started
processes of their own: the request reaches each of them once (also when a
terminal's Ctrl-C reached them itself), the build stops at once with
"scons: Build interrupted." and status 2, nothing of the build runs on (a
server that left the build's session is no part of it: it is left alone),
an action that blocks holds the build a few seconds at most, a second
request ends everything at once, and a killed runner takes its build with
it."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import termios
import time

import pytest

from build_paths import COREPKG, FAKES
from build_runs import GRACE, INTERRUPTED, alive, children, descendants, program_name, still_running, wait_for
from program_runs import default_sigint
from projects import SCONSTRUCT_HEADER

FAMILY = FAKES / "process_family.py"

# The first target's command starts a family of processes (the fake of
# tests/fakes) and never ends by itself; the second target waits for it.
FAMILY_BUILD = """\
Command("first.txt", [], '"%s" "%s" first && echo built > $TARGET')
Command("second.txt", "first.txt", Copy("$TARGET", "$SOURCE"))
"""

# An action that blocks in Python for good (a registry that does not
# answer): no signal ends it.
BLOCKED_ACTION = """\
import threading

def blocked(target, source, env):
    open("blocked.running", "w").close()
    threading.Event().wait()

Command("blocked.txt", [], blocked)
"""


def family_build():
    return FAMILY_BUILD % (sys.executable, FAMILY)


def of_the_build(pids):
    """The family's processes that belong to the build: all but the detached
    server, which left the build's session."""
    return [pid for member, pid in pids.items() if member != "detached"]


def assert_left_alone(build, pids):
    """The detached server got no request and still runs."""
    assert build.got("detached") == []
    assert alive(pids["detached"])


def send(build, signum, to):
    """Sends the signal to tiller, to its whole process group, to both, as
    `timeout` does (to the command it runs, then to its group; here with
    time enough between them for tiller to pass on each), or to the build
    runner's worker alone (found as the biggest process, say)."""
    if to == "worker":
        os.kill(build.runner()[1], signum)
    if to in ("tiller", "timeout"):
        os.kill(build.tiller.pid, signum)
    if to == "timeout":
        time.sleep(0.03)
    if to in ("group", "timeout"):
        os.killpg(build.tiller.pid, signum)


REQUESTS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("to", ["tiller", "group", "worker"])
@pytest.mark.parametrize("signum", REQUESTS, ids=lambda s: s.name)
def test_a_request_reaches_every_process_of_the_build(start_build, signum, to):
    build = start_build(family_build())
    pids = build.wait_for_family()
    send(build, signum, to)
    status, took = build.end()
    assert status == 2, build.err
    assert build.interrupted_lines() == 1, build.out + build.err
    # at once: the build stopped with its command, not after a grace period
    assert took < GRACE - 0.5
    assert build.got("child") == [signum.name]
    if to == "group":
        assert set(build.got("grandchild")) == {signum.name}
    else:
        assert build.got("grandchild") == [signum.name]
    # the grandchild outlives a request: it was killed once the build had
    # stopped
    assert still_running(of_the_build(pids)) == []
    assert_left_alone(build, pids)
    assert not (build.project / "second.txt").exists()


def test_a_ctrl_c_at_a_terminal_counts_once(start_build):
    # The terminal sends SIGINT to its whole foreground process group, and
    # tiller passes it on to the runner too: each process gets it once.
    controller, terminal = os.openpty()

    def in_a_terminal():
        default_sigint()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    try:
        build = start_build(family_build(), stdin=terminal, preexec_fn=in_a_terminal)
        pids = build.wait_for_family()
        os.write(controller, b"\x03")
        status, took = build.end()
    finally:
        os.close(terminal)
        os.close(controller)
    assert status == 2, build.err
    assert build.interrupted_lines() == 1, build.out + build.err
    assert took < GRACE - 0.5
    assert [build.got(member) for member in ("child", "grandchild")] == [["SIGINT"]] * 2
    assert still_running(of_the_build(pids)) == []
    assert_left_alone(build, pids)


def test_a_ctrl_c_waiting_when_the_runner_starts_reaches_its_build(programs):
    # The terminal's Ctrl-C came while the runner's caller held SIGINT back
    # across its start: it waits in the runner from its first instruction,
    # and reaches the worker, which did not exist when the terminal sent it.
    controller, terminal = os.openpty()
    programs.write("proj/SConstruct", family_build())

    def pressed_before_the_start():
        default_sigint()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        os.write(controller, b"\x03")
        while signal.SIGINT not in signal.sigpending():
            time.sleep(0.001)

    try:
        runner = programs.start("stoker", str(COREPKG / "velk" / "scripts" / "scons_build.py"), "proj",
                                stdin=terminal, start_new_session=True, preexec_fn=pressed_before_the_start)
        try:
            out, err = runner.communicate(timeout=60)
        finally:
            for pid in descendants(runner.pid):
                os.kill(pid, signal.SIGKILL)
            if runner.returncode is None:
                runner.kill()
                runner.communicate()
    finally:
        os.close(terminal)
        os.close(controller)
    # it came before the runtime was there: the worker ends quietly
    assert (runner.returncode, err) == (2, b"")
    assert not (programs.root / "proj" / "first.pids").exists()


# A build runner that reports which signals it started with held back.
REPORTS_ITS_HOLD = """\
#!%s
for line in open("/proc/self/status"):
    if line.startswith("SigBlk:"):
        print("HELD %%d" %% int(line.split()[1], 16))
"""

# tiller's command line starts the runner beside tiller, then another program
# (by a bare name, found on the search path, when tiller was started so).
STARTS_THE_RUNNER = """\
    import os, subprocess, sys
    for program in ("stoker", "other"):
        subprocess.run([os.path.join(os.path.dirname(sys.argv[0]), program)], check=True)
    return 0
"""


@pytest.mark.parametrize("started_as", ["path", "bare name"])
def test_the_runner_starts_with_the_requests_held_and_no_other_program(programs, fake_core, started_as):
    # Held from before the fork: one that came before the exec waits in the
    # runner. Any other program the command line starts holds nothing back.
    folder = programs.root / "bin $x #1"
    folder.mkdir()
    (folder / "tiller").write_bytes(programs.path("tiller").read_bytes())
    for program in ("stoker", "other"):
        (folder / program).write_text(REPORTS_ITS_HOLD % sys.executable)
    for program in ("tiller", "stoker", "other"):
        (folder / program).chmod(0o755)
    env = programs.environ(fake_core.env(STARTS_THE_RUNNER))
    env["PATH"] = os.pathsep.join([str(folder), env["PATH"]])
    argv0 = str(folder / "tiller") if started_as == "path" else "tiller"
    result = subprocess.run([argv0], env=env, cwd=programs.root, capture_output=True, text=True, timeout=60,
                            preexec_fn=default_sigint)
    assert result.returncode == 0, result.stderr
    held = [int(line.split()[1]) for line in result.stdout.splitlines() if line.startswith("HELD ")]
    requests = (1 << signal.SIGINT - 1) | (1 << signal.SIGTERM - 1) | (1 << signal.SIGHUP - 1)
    assert [mask & requests for mask in held] == [requests, 0]


def test_a_killed_console_command_ends_the_build(start_build):
    build = start_build(family_build())
    pids = build.wait_for_family()
    runner = build.runner()
    build.tiller.kill()
    # the runner holds tiller's output open until it has ended
    status, took = build.end()
    assert status == -signal.SIGKILL
    assert took < GRACE - 0.5
    assert build.interrupted_lines() == 1, build.out + build.err
    assert build.got("child") == ["SIGTERM"]
    assert still_running([*of_the_build(pids), *runner]) == []
    assert_left_alone(build, pids)


@pytest.mark.parametrize("victim", ["worker", "supervisor"])
def test_a_killed_runner_ends_everything_it_started(start_build, victim):
    # The out-of-memory killer ends the biggest process (the worker) with
    # SIGKILL; the supervisor ends what it started. One that ends the
    # supervisor (the runner as its caller knows it) ends the worker, and
    # the worker everything it started.
    build = start_build(family_build())
    pids = build.wait_for_family()
    supervisor, worker = build.runner()
    os.kill(worker if victim == "worker" else supervisor, signal.SIGKILL)
    status, took = build.end()
    # the runner ended as its worker did, by the signal
    assert status == 128 + signal.SIGKILL, build.err
    assert took < GRACE - 0.5
    assert still_running([*of_the_build(pids), supervisor, worker]) == []
    assert [build.got(member) for member in ("child", "grandchild")] == [[], []]
    assert_left_alone(build, pids)


@pytest.mark.parametrize("jobs, to", [("-j1", "tiller"), ("-j2", "tiller"), ("-j2", "group"), ("-j2", "timeout"),
                                      ("-Q", "tiller")])
def test_an_action_blocked_in_python_holds_the_build_a_few_seconds_at_most(start_build, jobs, to):
    # At -j1 the action blocks SCons's own thread, at -j2 one of its job
    # threads while a command runs beside it. Sent to the group, the request
    # reaches the runner also through tiller, and as `timeout` sends it,
    # twice through tiller: one request, no second. With -Q (as with -s) too
    # the error stream says that the build was stopped.
    build = start_build((family_build() if jobs == "-j2" else "") + BLOCKED_ACTION, jobs)
    build.wait_for("blocked.running")
    pids = build.wait_for_family() if jobs == "-j2" else {}
    send(build, signal.SIGTERM, to)
    status, took = build.end()
    assert status == 2, build.err
    assert GRACE - 0.5 < took < GRACE + 4
    assert build.interrupted_lines() == 1, build.out + build.err
    assert still_running(of_the_build(pids)) == []
    assert build.got("child") == (["SIGTERM"] if pids else [])


@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGTERM),
                                           (signal.SIGHUP, signal.SIGINT)], ids=lambda s: s.name)
def test_a_second_request_ends_everything_at_once(start_build, first, second):
    build = start_build(family_build() + BLOCKED_ACTION, "-j2")
    build.wait_for("blocked.running")
    pids = build.wait_for_family()
    runner = build.runner()
    os.kill(build.tiller.pid, first)
    time.sleep(0.5)
    os.kill(build.tiller.pid, second)
    status, took = build.end()
    assert status == 2, build.err
    assert took < GRACE - 1.5
    assert build.interrupted_lines() == 1, build.out + build.err
    assert still_running([*of_the_build(pids), *runner]) == []
    assert_left_alone(build, pids)


# Build scripts that stand for SCons stopping a build: they say so on
# SIGTERM and end; one then hangs while the runtime finishes, the other
# waits for the test before it says so and ends with 3.
HANGS_AFTER_SAYING_IT = """\
import atexit, signal, sys, threading

def stop(signum, frame):
    print("scons: Build interrupted.", file=sys.stderr, flush=True)
    sys.exit(2)

signal.signal(signal.SIGTERM, stop)
atexit.register(lambda: threading.Event().wait())
open("running", "w").close()
threading.Event().wait()
"""

ENDS_WHEN_TOLD = """\
import os, signal, sys, time

signal.signal(signal.SIGTERM, lambda signum, frame: None)
open("running", "w").close()
while not os.path.exists("end"):
    time.sleep(0.01)
print("scons: Build interrupted.", file=sys.stderr, flush=True)
sys.exit(3)
"""


def start_runner(programs, script):
    programs.write("build.py", script)
    runner = programs.start("stoker", "build.py", start_new_session=True, preexec_fn=default_sigint)
    wait_for(programs.root / "running", runner)
    (worker,) = children(runner.pid)
    return runner, worker


def test_a_worker_killed_after_it_said_it_stopped_is_not_said_again(programs):
    runner, _ = start_runner(programs, HANGS_AFTER_SAYING_IT)
    try:
        start = time.monotonic()
        runner.send_signal(signal.SIGTERM)
        out, err = runner.communicate(timeout=60)
        took = time.monotonic() - start
    finally:
        runner.kill()
        runner.communicate()
    assert runner.returncode == 2, err
    assert GRACE - 0.5 < took < GRACE + 4
    assert (out + err).decode().splitlines().count(INTERRUPTED) == 1


def test_a_second_request_after_the_worker_ended_leaves_its_status(programs):
    # The supervisor takes the second request and the worker's end together.
    runner, worker = start_runner(programs, ENDS_WHEN_TOLD)
    try:
        runner.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        runner.send_signal(signal.SIGSTOP)
        (programs.root / "end").touch()
        deadline = time.monotonic() + 60
        while alive(worker):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        runner.send_signal(signal.SIGTERM)
        runner.send_signal(signal.SIGCONT)
        out, err = runner.communicate(timeout=60)
    finally:
        runner.kill()
        runner.communicate()
    assert runner.returncode == 3, err
    assert (out + err).decode().splitlines().count(INTERRUPTED) == 1


def test_a_request_while_the_scripts_are_read_ends_the_build(start_build):
    # The build script blocks on a FIFO that nobody writes, before SCons has
    # put its own handlers in place.
    build = start_build("open('reading', 'w').close()\nopen('fifo').read()\n")
    os.mkfifo(build.project / "fifo")
    build.wait_for("reading")
    os.kill(build.tiller.pid, signal.SIGTERM)
    status, took = build.end()
    assert status == 2, build.err
    assert took < GRACE - 0.5
    assert build.interrupted_lines() == 1, build.out + build.err
    assert "Traceback" not in build.out + build.err


def test_ctrl_c_at_any_moment_of_the_start_stops_the_build(start_build):
    # A terminal's Ctrl-C (SIGINT to the whole group) while tiller starts
    # and while stoker starts: between tiller's fork and exec, between the
    # exec and stoker's handlers, while the scripts are read. Each build
    # must end, with the status of an interrupted build; none may run on.
    # tiller starts with SIGINT held, as by a parent that does not lose it
    # either: between tiller's own exec and its main nothing else could.
    def held_from_the_start():
        default_sigint()
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

    bound = time.monotonic() + 120
    for step in range(20):
        build = start_build(family_build(), preexec_fn=held_from_the_start)
        time.sleep(step * 0.025)
        os.killpg(build.tiller.pid, signal.SIGINT)
        status, _ = build.end(timeout=30)
        pids_file = build.project / "first.pids"
        pids = build.pids = json.loads(pids_file.read_text()) if pids_file.exists() else {}
        assert (step, status) == (step, 2), build.err
        assert build.interrupted_lines() <= 1, build.out + build.err
        # (a command of the build that the Ctrl-C caught while its own
        # runtime started may print its traceback)
        assert 'File "<tiller>"' not in build.err and 'File "<stoker>"' not in build.err
        assert still_running(of_the_build(pids)) == []
        assert not (build.project / "first.txt").exists()
        for name in os.listdir(build.project):
            if name != "SConstruct":
                os.unlink(build.project / name)
        assert time.monotonic() < bound


# An action in Python and a command beside it (at -j2) that both wait for
# the test's word. The command's own command (grep) notes the signals it
# started with ignored and held back.
WAITS_FOR_GO = """\
import os, time

def wait_for_go(target, source, env):
    open("waiting", "w").close()
    while not os.path.exists("go"):
        time.sleep(0.02)
    with open(str(target[0]), "w") as fp:
        fp.write("built")

Command("done.txt", [], wait_for_go)
Command("shell.txt", [], "grep -E '^Sig(Ign|Blk)' /proc/self/status > signals.txt && touch shell.waiting && "
                         "while [ ! -e go ]; do sleep 0.02; done && echo built > $TARGET")
"""


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGINT], ids=["nohup", "a script's background job"])
def test_a_request_ignored_from_the_start_stays_ignored(start_build, signum):
    # nohup ignores SIGHUP, a non-interactive shell SIGINT for `cmd &`: that
    # signal to tiller, to the runner, to its worker and to the whole group
    # changes nothing anywhere in the build, commands included (as with
    # make), and the build goes on to its end.
    def ignoring():
        default_sigint()
        signal.signal(signum, signal.SIG_IGN)

    build = start_build(WAITS_FOR_GO, "-j2", preexec_fn=ignoring)
    build.wait_for("waiting")
    build.wait_for("shell.waiting")
    supervisor, worker = build.runner()
    for pid in (build.tiller.pid, supervisor, worker):
        os.kill(pid, signum)
    os.killpg(build.tiller.pid, signum)
    time.sleep(0.3)
    (build.project / "go").touch()
    status, _ = build.end()
    assert status == 0, build.err
    assert (build.project / "shell.txt").read_text() == "built\n"
    assert (build.project / "done.txt").read_text() == "built"
    assert build.interrupted_lines() == 0
    # every command starts with it ignored (which survives exec), not held
    # back (which a command would take for its own)
    fields = dict(line.split(":") for line in (build.project / "signals.txt").read_text().splitlines())
    bit = 1 << (signum - 1)
    assert (int(fields["SigIgn"], 16) & bit, int(fields["SigBlk"], 16) & bit) == (bit, 0)


REAL_COMPILE = SCONSTRUCT_HEADER + """\
env.Tool("nuitka")
env.LoadNuitka()
env.NuitkaModule("out", "src/foo.py")
"""


@pytest.mark.real_compile
def test_a_request_during_a_real_compile_ends_the_compiler(start_build):
    # The compiler runs its own build tool and C compilers below it: all of
    # them end with the build, and none writes a crash report.
    build = start_build(REAL_COMPILE)
    (build.project / "src").mkdir()
    (build.project / "src" / "foo.py").write_text("".join("def f%d(x):\n    return x * %d\n" % (i, i)
                                                          for i in range(300)))
    deadline = time.monotonic() + 240
    while not any(program_name(pid) in ("scons", "gcc", "cc1", "ccache", "clang")
                  for pid in descendants(build.tiller.pid)):
        assert build.tiller.poll() is None, build.tiller.communicate()
        assert time.monotonic() < deadline, "the compiler never ran its C compile"
        time.sleep(0.1)
    started = descendants(build.tiller.pid)
    os.kill(build.tiller.pid, signal.SIGTERM)
    status, took = build.end()
    assert status == 2, build.err
    assert took < GRACE + 2
    assert build.interrupted_lines() == 1, build.out + build.err
    assert still_running(started) == []
    assert not (build.project / "nuitka-crash-report.xml").exists()
