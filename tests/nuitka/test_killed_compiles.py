"""A compile that did not finish (the build killed or stopped during it, or
the compile failed): the work folders that the compiler left in its output
folder, here inside a package root that is archived, are gone before the
next build looks at that folder, so that the next build's package root and
release are a clean build's and the build after is up to date; the work
folders of a compile that runs meanwhile stay: its build and its compiler
hold its sign locked, and the lock tells, not the process id in the sign's
name (ids repeat, and mean nothing in another PID namespace). A compile
whose build runner is killed ends with it, and what it started with it. With
the fake compiler of tests/fakes, which works in folders as the compiler
does."""

import importlib.machinery
import json
import os
import signal
import subprocess
import sys
import time
import zipfile

import pytest

from build_paths import BIN_DIR
from build_runs import SandboxedBuild, outer_pid
from lock_holders import pid_namespace
from program_runs import default_sigint
from projects import Project, child_env
from venvs import prepare_venv

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

SCRIPT = """\
env.Tool("nuitka")
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = {log!r}
env["ENV"]["FAKE_NUITKA_KILL"] = ARGUMENTS.get("KILL", "")
env["ENV"]["FAKE_NUITKA_EXIT"] = ARGUMENTS.get("EXIT", "")
env["ENV"]["FAKE_NUITKA_GATE"] = ARGUMENTS.get("GATE", "")
env["ENV"]["FAKE_NUITKA_CHILD"] = ARGUMENTS.get("CHILD", "")
env["ENV"]["FAKE_NUITKA_SERVER"] = ARGUMENTS.get("SERVER", "")
env.Command("pkg/notes.txt", "src/notes.txt", Copy("$TARGET", "$SOURCE"))
{compile}
env.VkZip("dist/release.zip", env.Dir("pkg"), ziproot="pkg")
if ARGUMENTS.get("BESIDE"):
    import sys
    env.Command("beside.txt", [], [[sys.executable, "beside.py", "$TARGET", ARGUMENTS["BESIDE"]]])
"""

# The command of beside.txt, which another job runs while a compile runs
# (once the path given exists): it notes the open files it was given.
BESIDE = """\
import json, os, sys, time
deadline = time.monotonic() + 300
while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
    time.sleep(0.02)
opened = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        opened[fd] = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        pass
with open(sys.argv[1], "w") as fp:
    json.dump(opened, fp)
"""

# The compile of each builder, and the output folder the compiler works in.
COMPILES = {
    "module": ('env.NuitkaModule("pkg/python", "src/greeting.py")', "pkg/python"),
    "program": ('env.NuitkaExe("pkg/bin", "src/greeting.py")', "pkg/bin"),
    "standalone program": ('env.NuitkaIsolatedExe("pkg/app", "src/greeting.py")', "pkg/app"),
}


def make_project(root, venv, kind):
    project = Project(root)
    prepare_venv(project.root, venv)
    project.write("src/greeting.py", "def hello():\n    return 'hi'\n")
    project.write("src/notes.txt", "notes")
    project.write("beside.py", BESIDE)
    project.sconstruct(SCRIPT.format(log=str(project.root / "nuitka.log"), compile=COMPILES[kind][0]))
    project.runs = lambda: [json.loads(line) for line in project.read("nuitka.log").splitlines()]
    return project


def release(project):
    with zipfile.ZipFile(project.path("dist/release.zip")) as zf:
        return {name: zf.read(name) for name in zf.namelist()}


def package_root(project):
    return {rel: content for rel, content in project.snapshot().items() if rel.startswith("pkg/")}


@pytest.mark.parametrize("kind, stop, status", [
    # the build's process group killed during each kind of compile
    ("module", "KILL=KILL", -signal.SIGKILL),
    ("program", "KILL=KILL", -signal.SIGKILL),
    ("standalone program", "KILL=KILL", -signal.SIGKILL),
    # stopped as a job runner stops it: the build ends on its own
    ("module", "KILL=TERM", 2),
    # a compile that fails
    ("module", "EXIT=1", 2),
])
def test_the_build_after_a_stopped_compile_is_a_clean_one(tmp_path, fake_nuitka_venv, kind, stop,
                                                           status):
    clean = make_project(tmp_path / "clean", fake_nuitka_venv, kind)
    clean.scons()
    stopped = make_project(tmp_path / "stopped", fake_nuitka_venv, kind)
    result = subprocess.run([sys.executable, "-m", "SCons", "-Q", stop], cwd=stopped.root,
                            env=child_env(stopped.root), capture_output=True, start_new_session=True,
                            timeout=300)
    assert result.returncode == status
    work = stopped.path(COMPILES[kind][1]) / "greeting.build"
    assert work.is_dir()

    stopped.scons()
    assert not work.exists()
    assert package_root(stopped) == package_root(clean)
    assert release(stopped) == release(clean)
    assert stopped.up_to_date()


def sign(folder, pid, random=0):
    """A sign that the process pid compiles greeting into folder, as a
    compile makes it."""
    path = folder / (".greeting.build.%08x%08x.tmp" % (pid, random))
    path.write_text("")
    return path


def test_a_compile_running_meanwhile_keeps_its_work_folder(tmp_path, fake_nuitka_venv, lock_holder):
    project = make_project(tmp_path / "p", fake_nuitka_venv, "module")
    folder = project.path("pkg/python")
    work = folder / "greeting.build"
    work.mkdir(parents=True)
    (work / "module.c").write_text("/* another build's */")
    # a killed build whose process has ended, though not yet been waited for
    killed = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    killed.kill()
    os.waitid(os.P_PID, killed.pid, os.WEXITED | os.WNOWAIT)
    gone = sign(folder, killed.pid)
    # another build compiles meanwhile and holds its sign, whose id names no
    # process here (it runs in a PID namespace of its own)
    compiling = lock_holder()
    running = compiling.hold(sign(folder, killed.pid, 1))
    project.scons()
    # the folder was there when the compiler started; the signs stay
    assert project.runs()[-1]["found"] == ["module.c"]
    assert gone.exists() and running.exists()

    # that build is killed too; a sign naming a running process (this test)
    # that holds no lock was left by a killed build whose id was given again
    compiling.release()
    taken_again = sign(folder, os.getpid())
    work.mkdir()
    (work / "module.c").write_text("/* a killed build's */")
    project.write("src/greeting.py", "def hello():\n    return 'hello'\n")
    # a dry run changes nothing
    project.scons("-n")
    assert (work / "module.c").exists() and gone.exists() and running.exists() and taken_again.exists()
    project.scons()
    killed.wait()
    assert project.runs()[-1]["found"] is None
    # the killed builds' folder and signs are gone: the module alone is left
    assert os.listdir(folder) == ["greeting" + SUFFIX]


def test_a_build_in_another_pid_namespace_keeps_a_running_compile(tmp_path, fake_nuitka_venv):
    """A compile at work in this PID namespace while a build of the same
    project runs in another, where the compiling build's process id names no
    process: the other build leaves the work folder alone, and the compile
    succeeds."""
    other_namespace = pid_namespace()
    project = make_project(tmp_path / "p", fake_nuitka_venv, "module")
    gate = project.path("gate")
    work = project.path("pkg/python/greeting.build")
    first = subprocess.Popen([sys.executable, "-m", "SCons", "-Q", "GATE=%s" % gate], cwd=project.root,
                             env=child_env(project.root), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 240  # a bound for a hung build, not a measure
        while not project.path("gate.waiting").exists():
            assert first.poll() is None, first.communicate()[0]
            assert time.monotonic() < deadline, "the compile never started"
            time.sleep(0.02)
        project.run(other_namespace + [sys.executable, "-m", "SCons", "-Q", "pkg/notes.txt"], check=True)
        assert (work / "module.c").is_file()
    finally:
        gate.write_text("")
        try:
            output = first.communicate(timeout=300)[0]
        except subprocess.TimeoutExpired:
            first.kill()
            first.communicate()
            raise
    assert first.returncode == 0, output
    assert sorted(os.listdir(project.path("pkg/python"))) == ["greeting" + SUFFIX]
    assert project.up_to_date()



def process_state(pid):
    """The state letter of a process ("R", "S", "T", "Z", ...), or None when
    it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as fp:
            return fp.read().rpartition(b")")[2].split()[0].decode()
    except (OSError, IndexError):
        return None


def descendants(pid):
    """The processes below pid (children first)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as fp:
                    fields = fp.read().rpartition(b")")[2].split()
            except OSError:
                continue
            parents.setdefault(int(fields[1]), []).append(int(entry))
    found, stack = [], [pid]
    while stack:
        for child in parents.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


def wait_until(condition, what, bound=240):
    deadline = time.monotonic() + bound  # a bound for a hung build, not a measure
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.02)


def running(pids):
    """The processes among pids that still run (one that ended, waited for
    or not, does not)."""
    return [pid for pid in pids if process_state(pid) not in (None, "Z", "X")]


def send(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def kill_at_once(pids):
    """SIGKILL to each process, as `kill -9 $(pgrep ...)` sends it: each is
    stopped first, so that none acts on the end of another before its own
    (one that has ended meanwhile is passed over)."""
    for pid in pids:
        send(pid, signal.SIGSTOP)
    for pid in pids:
        wait_until(lambda: process_state(pid) in ("T", "t", "Z", "X", None), "%d never stopped" % pid,
                   bound=60)
    for pid in pids:
        send(pid, signal.SIGKILL)


class GatedBuild:
    """A build of the module project that waits in its compile (the fake
    compiler with a child of its own, held at a gate), run by `tiller build`
    (the build runner stoker: a supervisor and its worker) or by plain SCons;
    `runner` are the processes of the build runner, `compile` the compiler
    and its child, `server` a server that the compiler started in a session
    of its own."""

    def __init__(self, programs, venv, runner):
        self.project = make_project(programs.root / "proj", venv, "module")
        self.programs = programs
        self.runner_kind = runner
        self.velk_dirs = {key: value for key, value in child_env(self.project.root).items()
                          if key.startswith("VELK_")}
        self.gate = self.project.path("gate")
        # another job runs a command of its own meanwhile
        args = ["-j2", "GATE=%s" % self.gate, "CHILD=1", "SERVER=1", "BESIDE=%s.waiting" % self.gate]
        if runner == "stoker":
            self.build = programs.start("tiller", "build", "proj", *args, env=self.velk_dirs,
                                        start_new_session=True, preexec_fn=default_sigint)
        else:
            self.build = subprocess.Popen([sys.executable, "-m", "SCons", "-Q", *args],
                                          cwd=self.project.root, env=child_env(self.project.root),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          start_new_session=True)
        self.compile = self.seen = []
        self.server = None
        waiting = self.project.path("gate.waiting")
        wait_until(lambda: waiting.exists() or self.build.poll() is not None, "the compile never started")
        assert self.build.poll() is None, self.build.communicate()
        started = json.loads(waiting.read_text())
        self.compile = [started["pid"], started["child"]]
        self.server = started["server"]
        if runner == "stoker":
            (supervisor,) = descendants(self.build.pid)[:1]
            self.runner = [supervisor, descendants(supervisor)[0]]
        else:
            self.runner = [self.build.pid]
        self.seen = self.runner + descendants(self.runner[0])

    def again(self, *args):
        """Runs the build again, the same way, to its end."""
        if self.runner_kind == "stoker":
            return self.programs.run("tiller", "build", "proj", *args, env=self.velk_dirs)
        return self.project.scons(*args, check=None)

    def end(self):
        """Ends whatever of it still runs."""
        self.gate.write_text("")
        for pid in running([pid for pid in self.seen + [self.server] if pid]):
            send(pid, signal.SIGKILL)
        if self.build.returncode is None:
            self.build.kill()
        self.build.communicate(timeout=60)


@pytest.fixture
def gated_build(programs, fake_nuitka_venv):
    builds = []

    def start(runner):
        builds.append(GatedBuild(programs, fake_nuitka_venv, runner))
        return builds[-1]

    yield start
    for build in builds:
        build.end()


@pytest.mark.parametrize("runner", ["stoker", "scons"])
def test_a_killed_runner_takes_its_compile_along(gated_build, runner):
    """Both processes of the build runner killed at once during a compile (or
    the one process of a plain SCons build): the compiler and the process it
    started end with them, and a build started at once does not take their
    work folder for what a killed compile left while they still run in it."""
    gated = gated_build(runner)
    project = gated.project
    kill_at_once(gated.runner)
    # (its output stays open while anything it started runs)
    gated.build.wait(timeout=60)
    rebuilt = gated.again()
    assert rebuilt.returncode == 0, rebuilt.stderr
    wait_until(lambda: not running(gated.compile), "the killed build's compile runs on", bound=60)
    # what left the build's session is not the compile's to end
    assert running([gated.server]) == [gated.server]
    # nothing took the work folder while the compile ran in it
    assert not project.path("gate.lost").exists()
    # the command that ran beside it was given none of the compile's files
    wait_until(lambda: project.path("beside.txt").exists(), "the command beside never ran")
    opened = json.loads(project.read("beside.txt"))
    assert [link for link in opened.values() if "pkg/python" in link] == [], opened
    assert project.read("pkg/python/greeting" + SUFFIX) == "fake module of src/greeting.py\n"
    # a later build finds nothing left to do, and clears what was left
    project.scons()
    assert os.listdir(project.path("pkg/python")) == ["greeting" + SUFFIX]
    assert project.up_to_date()


@pytest.mark.parametrize("runner", ["stoker", "scons"])
def test_a_compile_that_outlives_its_runner_keeps_its_work_folder(gated_build, runner):
    """Everything of the build killed at once but the compiler and its child,
    whose guard is stopped and cannot end them (a guard that ends takes the
    compiler along): they hold the compile's sign themselves, so a build
    started meanwhile leaves their work folder alone."""
    gated = gated_build(runner)
    project = gated.project
    guard = the_guard(gated)
    send(guard, signal.SIGSTOP)
    kill_at_once([pid for pid in gated.runner + descendants(gated.runner[0])
                  if pid not in gated.compile + [gated.server, guard]])
    gated.build.wait(timeout=60)
    project.scons("pkg/notes.txt")
    assert running(gated.compile) == gated.compile
    assert (project.path("pkg/python/greeting.build") / "module.c").is_file()
    assert not project.path("gate.lost").exists()
    gated.gate.write_text("")
    wait_until(lambda: not running(gated.compile), "the compile never ended")
    assert project.read("pkg/python/greeting" + SUFFIX) == "fake module of src/greeting.py\n"
    # the guard, free again, finds nothing left to end, and lets the sign go
    send(guard, signal.SIGCONT)
    wait_until(lambda: not running([guard]), "the guard never ended")
    project.scons()
    assert os.listdir(project.path("pkg/python")) == ["greeting" + SUFFIX]
    assert project.up_to_date()


def command_line(pid):
    """What /proc shows of the process's command line (b"" when it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as fp:
            return fp.read()
    except OSError:
        return b""


def the_guard(gated):
    """The compile's guard: the process below the runner named for it."""
    found = []
    for pid in descendants(gated.runner[0]):
        try:
            with open("/proc/%d/comm" % pid) as fp:
                if fp.read().strip() == "compile-guard":
                    found.append(pid)
        except OSError:
            pass
    (guard,) = found
    return guard


# What `pkill -f` is given to end a runner: a text of its command line.
RUNNER_PATTERNS = {"stoker": str(BIN_DIR / "stoker"), "scons": "-m SCons"}


@pytest.mark.parametrize("runner", ["stoker", "scons"])
def test_a_kill_by_the_runners_command_line_leaves_the_guard_to_end_the_compile(gated_build, runner):
    """`pkill -9 -f <runner>` during a compile: the guard shows a command
    line of its own, so it is not among what the pattern finds; it ends the
    compile, and a build started at once finds the folder the compile's."""
    gated = gated_build(runner)
    project = gated.project
    guard = the_guard(gated)
    assert command_line(guard) == b"compile-guard\0"
    pattern = RUNNER_PATTERNS[runner].encode()
    victims = [pid for pid in [gated.build.pid] + descendants(gated.build.pid)
               if pattern in command_line(pid).replace(b"\0", b" ")]
    assert guard not in victims and set(gated.runner) <= set(victims)
    kill_at_once(victims)
    gated.build.wait(timeout=60)
    rebuilt = gated.again()
    assert rebuilt.returncode == 0, rebuilt.stderr
    wait_until(lambda: not running(gated.compile + [guard]), "the killed build's compile runs on", bound=60)
    assert running([gated.server]) == [gated.server]
    assert not project.path("gate.lost").exists()
    assert not project.path("nuitka-crash-report.xml").exists()
    assert project.read("pkg/python/greeting" + SUFFIX) == "fake module of src/greeting.py\n"
    project.scons()
    assert os.listdir(project.path("pkg/python")) == ["greeting" + SUFFIX]
    assert project.up_to_date()


@pytest.mark.parametrize("runner", ["stoker", "scons"])
def test_a_killed_guard_takes_the_compiler_along(gated_build, runner):
    """The guard killed alone (SIGKILL) during a compile: the compiler ends
    with it (the compile fails, the build with it), and the next build is a
    clean one."""
    gated = gated_build(runner)
    project = gated.project
    os.kill(the_guard(gated), signal.SIGKILL)
    wait_until(lambda: not running(gated.compile[:1]), "the compiler runs on without its guard", bound=60)
    assert gated.build.wait(timeout=60) == 2
    rebuilt = gated.again()
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert project.read("pkg/python/greeting" + SUFFIX) == "fake module of src/greeting.py\n"
    assert os.listdir(project.path("pkg/python")) == ["greeting" + SUFFIX]
    assert project.up_to_date()


@pytest.mark.parametrize("proc", ["outer /proc", "no /proc"])
def test_a_killed_runner_takes_its_compile_along_where_proc_does_not_show_it(programs, fake_nuitka_venv, proc):
    """Both processes of the build runner killed at once during a compile in
    a PID namespace whose /proc does not show the build: the guard cannot
    look for the compiler there, but the compiler leads a process group of
    its own there, and that group (its child too) ends with the guard; the
    server it started in a session of its own is left alone."""
    project = make_project(programs.root / "proj", fake_nuitka_venv, "module")
    velk_dirs = {key: value for key, value in child_env(project.root).items() if key.startswith("VELK_")}
    gate = project.path("gate")
    build = SandboxedBuild(programs, proc, "below a shell", "GATE=%s" % gate, "CHILD=1", "SERVER=1", env=velk_dirs)
    try:
        waiting = project.path("gate.waiting")
        wait_until(lambda: waiting.exists() or build.sandbox.poll() is not None, "the compile never started")
        started = json.loads(waiting.read_text())
        among = descendants(build.sandbox.pid)
        compile, server = [outer_pid(started["pid"], among), outer_pid(started["child"], among)], \
            outer_pid(started["server"], among)
        kill_at_once(list(build.runner()))
        wait_until(lambda: not running(compile), "the killed build's compile runs on", bound=60)
        assert running([server]) == [server]
        status, _ = build.wait_for_tiller()
        assert status == 128 + signal.SIGKILL
    finally:
        gate.write_text("")
        build.end()
