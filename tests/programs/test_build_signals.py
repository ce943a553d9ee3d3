"""`tiller build` asked to end while the build runs (a job runner's SIGTERM,
a closed terminal's SIGHUP) or killed outright: the build runner stops the
build as SCons does on such a signal, the console command waits for it and
gives its status, and nothing builds on unattended."""

import functools
import os
import signal
import subprocess
import time

import pytest

from build_runs import children, descendants, kill_all, wait_for
from program_runs import default_sigint

# The first action stands for a long one: it holds the termination signals
# back, tells the test that it runs (its process id in "running"), and waits
# for one of them; then it notes which one came and hands it to SCons's own
# handler, as if it had come while the action ran. The second target waits
# for the first.
WAITS_FOR_A_SIGNAL = """\
import os, signal

REQUESTS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

def wait_for_a_signal(target, source, env):
    signal.pthread_sigmask(signal.SIG_BLOCK, REQUESTS)
    with open("running.tmp", "w") as fp:
        fp.write(str(os.getpid()))
    os.replace("running.tmp", "running")
    got = signal.sigwait(REQUESTS)
    with open("signalled", "w") as fp:
        fp.write(got.name)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, REQUESTS)
    signal.raise_signal(got)
    with open(str(target[0]), "w") as fp:
        fp.write("first")

Command("first.txt", [], wait_for_a_signal)
Command("second.txt", "first.txt", Copy("$TARGET", "$SOURCE"))
"""


@pytest.fixture
def running_build(programs):
    """`tiller build` of a project whose first action runs until a signal
    comes, started in a session of its own; yields tiller's Popen once the
    action runs. Whatever is left of the session is killed after the test."""
    project = programs.root / "proj"
    programs.write("proj/SConstruct", WAITS_FOR_A_SIGNAL)
    tiller = programs.start("tiller", "build", "proj", start_new_session=True, preexec_fn=default_sigint)
    try:
        deadline = time.monotonic() + 240  # a bound for a hung start, not a measure
        while not (project / "running").exists():
            assert tiller.poll() is None, tiller.communicate()
            assert time.monotonic() < deadline, "the action never ran"
            time.sleep(0.02)
        yield tiller
    finally:
        try:
            os.killpg(tiller.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        tiller.stdout.close()
        tiller.stderr.close()
        tiller.wait()


def assert_stopped(project, signame, err):
    """The build stopped after its first action, which got the signal."""
    assert (project / "signalled").read_text() == signame
    assert "scons: Build interrupted." in err.decode()
    assert (project / "first.txt").exists()
    assert not (project / "second.txt").exists()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_request_to_end_stops_the_build_and_gives_its_status(programs, running_build, signum):
    os.kill(running_build.pid, signum)
    assert running_build.wait(timeout=120) == 2
    _, err = running_build.communicate()
    assert_stopped(programs.root / "proj", signum.name, err)


def test_the_build_runner_ends_with_a_killed_console_command(programs, running_build):
    running_build.kill()
    # the runner keeps the output open until it has ended
    _, err = running_build.communicate(timeout=60)
    assert_stopped(programs.root / "proj", "SIGTERM", err)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_request_to_end_before_a_build_ends_the_command(programs, fake_core, signum):
    # with no child process to wait for, the command ends as the signal would
    statements = "    import os\n    os.kill(os.getpid(), %d)\n    return 0" % signum
    result = programs.run("tiller", env=fake_core.env(statements))
    assert (result.returncode, result.err) == (128 + signum, "")


# A PID namespace of its own that shows the outer /proc, as sandboxes that
# bind it do: tiller is its process 1, and the process ids /proc names are
# not those of its namespace.
OUTER_PROC_NAMESPACE = ["unshare", "--pid", "--fork"]


@functools.lru_cache(maxsize=None)
def _outer_proc_namespace_works():
    try:
        return subprocess.run(OUTER_PROC_NAMESPACE + ["true"], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_a_request_reaches_the_build_from_a_namespace_without_its_own_proc(programs, signum):
    # tiller passes the request on by the process id of the child it
    # started, which a search of that /proc would never find
    if not _outer_proc_namespace_works():
        pytest.skip("no second PID namespace here (unshare --pid failed)")
    project = programs.root / "proj"
    programs.write("proj/SConstruct", WAITS_FOR_A_SIGNAL)
    sandbox = subprocess.Popen([*OUTER_PROC_NAMESPACE, str(programs.path("tiller")), "build", "proj"],
                               cwd=programs.root, env=programs.environ(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True, preexec_fn=default_sigint)
    try:
        wait_for(project / "running", sandbox)
        (tiller,) = children(sandbox.pid)
        os.kill(tiller, signum)
        _, err = sandbox.communicate(timeout=60)
    finally:
        kill_all(descendants(sandbox.pid))
        if sandbox.returncode is None:
            sandbox.kill()
            sandbox.communicate()
    assert sandbox.returncode == 2, err
    assert_stopped(project, signum.name, err)
