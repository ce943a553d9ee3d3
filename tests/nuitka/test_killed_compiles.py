"""A compile that did not finish (the build killed or stopped during it, or
the compile failed): the work folders that the compiler left in its output
folder, here inside a package root that is archived, are gone before the
next build looks at that folder, so that the next build's package root and
release are a clean build's and the build after is up to date; the work
folders of a compile that runs meanwhile stay: its build holds its sign
locked, and the lock tells, not the process id in the sign's name (ids
repeat, and mean nothing in another PID namespace). With the fake compiler
of tests/fakes, which works in folders as the compiler does."""

import importlib.machinery
import json
import os
import signal
import subprocess
import sys
import time
import zipfile

import pytest

from lock_holders import pid_namespace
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
env.Command("pkg/notes.txt", "src/notes.txt", Copy("$TARGET", "$SOURCE"))
{compile}
env.VkZip("dist/release.zip", env.Dir("pkg"), ziproot="pkg")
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
