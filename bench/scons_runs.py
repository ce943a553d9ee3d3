"""What the benchmarks that time SCons child processes share: the
environment those processes get, and pairs of runs started side by side."""

import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child_env():
    """The environment of an SCons run: the core package of the repository
    and the tools of its build/tools."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(REPO, "corepkg")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env.setdefault("VELK_TOOLS_DIR", os.path.join(REPO, "build", "tools"))
    return env


def start_scons(folder, *options):
    """Starts an SCons run in `folder`; its output goes to a file."""
    out = tempfile.TemporaryFile(mode="w+")
    process = subprocess.Popen([sys.executable, "-m", "SCons", "-Q", *options], cwd=folder,
                               env=child_env(), stdout=out, stderr=subprocess.STDOUT, text=True)
    return process, out


def end_of_run(process, out):
    """Waits for a run: (its status, processor seconds of the whole process,
    lines it printed)."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    text = out.read()
    out.close()
    return process.returncode, usage.ru_utime + usage.ru_stime, text.splitlines()


def run_pair(work, sides, finish):
    """Runs the sides (folders of `work`) at the same time, so that all meet
    the same load of the machine; each side's time is its own process's.
    `finish` turns a side's (seconds, lines) into what the benchmark reads.
    Exits, once every side has ended, when one failed."""
    running = {side: start_scons(os.path.join(work, side)) for side in sides}
    ended = {side: end_of_run(*running[side]) for side in sides}
    for side, (status, _, lines) in ended.items():
        if status != 0:
            sys.exit("%s failed:\n%s" % (side, "\n".join(lines)))
    return {side: finish(seconds, lines) for side, (_, seconds, lines) in ended.items()}
