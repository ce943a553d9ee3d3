"""What the benchmarks that time SCons child processes share: the
environment those processes get, and pairs of runs started side by side."""

import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child_env():
    """The environment of an SCons run: the core package of the repository
    and the tools of its build/tools."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(REPO, "corepkg")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env.setdefault("VELK_TOOLS_DIR", os.path.join(REPO, "build", "tools"))
    return env


def start_scons(work, side):
    """Starts an SCons run in the folder `side` of `work`; its output goes to
    a file."""
    out = tempfile.TemporaryFile(mode="w+")
    process = subprocess.Popen([sys.executable, "-m", "SCons", "-Q"], cwd=os.path.join(work, side),
                               env=child_env(), stdout=out, stderr=subprocess.STDOUT, text=True)
    return process, out


def end_of_run(side, process, out, started):
    """Waits for a run: (processor seconds of the whole process, or the
    seconds since `started` where the system does not tell them, lines it
    printed). Exits when the run failed."""
    if hasattr(os, "wait4"):
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        elapsed = usage.ru_utime + usage.ru_stime
    else:
        process.wait()
        elapsed = time.perf_counter() - started
    out.seek(0)
    text = out.read()
    out.close()
    if process.returncode != 0:
        sys.exit("%s failed:\n%s" % (side, text))
    return elapsed, text.splitlines()


def run_pair(work, sides, finish):
    """Runs the sides at the same time, so that all meet the same load of
    the machine; each side's time is its own process's. `finish` turns a
    side's (seconds, lines) into what the benchmark reads."""
    started = time.perf_counter()
    running = {side: start_scons(work, side) for side in sides}
    return {side: finish(*end_of_run(side, *running[side], started)) for side in sides}
