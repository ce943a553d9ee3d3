"""Projects built once per test run with the real compiler and shared by
the tests of one xdist group."""

import fcntl
import json

from projects import Project


def shared_build(tmp_path_factory, worker_id, name, first_build):
    """A project built once per test run with the real compiler: the first
    worker to take the lock calls `first_build(project)` (it writes the files
    and returns the finished SCons run); any other finds its outcome, after
    waiting while it is made. The tests that share one project carry one
    xdist group (`--dist loadgroup`), so they run on one worker and no worker
    waits for another's compile. The project comes back with `first_build` =
    [status, stdout, stderr]."""
    base = tmp_path_factory.getbasetemp()
    if worker_id != "master":
        base = base.parent
    project = Project(base / name)
    with open(base / (name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        outcome = project.root / "first-build.json"
        if not outcome.exists():
            result = first_build(project)
            outcome.write_text(json.dumps([result.returncode, result.stdout, result.stderr]))
    project.first_build = json.loads(outcome.read_text())
    return project
