"""Deep trees for the tests of walks: a chain of folders made level by level
(the runtime's own os.makedirs calls itself once per level), and a build
whose one job runs a walk and records what it gave, run at -j 1 (the walk
in the main thread) and at -j 8 (in a job thread with SCons's 256 KiB
stack)."""

import json
import os

# Folder names stay short: 1000 levels of "d/" keep a path well below the
# system's limit of 4096 bytes.
LEVEL = "d"

# The body of a SConstruct whose job "walked.json" records what `walk(env)`
# (defined before it) returns, or the RecursionError it raises, as JSON.
RECORD = """
import json
import os

def record(target, source, env):
    try:
        found = walk(env)
    except RecursionError as error:
        found = "RecursionError: %s" % error
    with open(str(target[0]), "w") as stream:
        json.dump(found, stream)

def relative(paths):
    return sorted(os.path.relpath(str(path), Dir("#").abspath) for path in paths)

env.Command("walked.json", [], record)
"""


def make_chain(root, depth, files=("f.txt",)):
    """Makes `depth` levels of folders below root (root/d/d/...), the given
    files in the deepest one and "top.txt" in root; returns the deepest."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "top.txt").write_text("top\n")
    path = root
    for _ in range(depth):
        path = path / LEVEL
        path.mkdir()
    for name in files:
        (path / name).write_text(name + "\n")
    return path


def remove_tree(root):
    """Removes root and everything below it, deepest first, without the
    runtime's recursive removal (which stops at its recursion limit)."""
    pending = [(str(root), False)]
    while pending:
        path, emptied = pending.pop()
        if emptied:
            os.rmdir(path)
            continue
        pending.append((path, True))
        with os.scandir(path) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    pending.append((entry.path, False))
                else:
                    os.unlink(entry.path)


def chain(depth, *names):
    """The relative path of `depth` levels of folders and then names."""
    return "/".join([LEVEL] * depth + list(names))


def walked_both_ways(project, *args):
    """Builds walked.json at -j 1 and then at -j 8; returns both records.
    Neither build may die by a signal, nor fail."""
    records = []
    out = project.path("walked.json")
    for jobs in ("1", "8"):
        if out.exists():
            out.unlink()
        run = project.scons("-j", jobs, *args, "walked.json", check=None)
        assert run.returncode >= 0, "scons -j %s died by signal %d" % (jobs, -run.returncode)
        assert run.returncode == 0, run.stderr[-3000:]
        records.append(json.loads(out.read_text()))
    return records
