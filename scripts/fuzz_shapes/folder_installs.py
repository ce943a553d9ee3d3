"""Folders installed whole by the three methods that copy folders
(VkInstallAs, VkPutIntoPackageRoot, VkInstall), a package folder entry by
entry among them, each with tags, a nested and an empty folder and names
the build tool reads as expressions: declared in this build, whose jobs
copy them and then compare every copy with its source; and, in a job, a
small project of its own built twice by child `scons -j 8` runs with the
folder's contents changed in between (a file edited, one added in a new
folder, a copy deleted), the second build checked to copy the change and
a third run to find everything up to date.
"""

import os
import random
import subprocess
import sys

from .common import record_fault, shape_root

NAME = "folder-installs"

FOLDER_NAMES = ["a.txt", "b c.txt", "$x.txt", "${TARGET}.txt", "#h.txt", "\udcffbad.txt", "$(y$).txt",
                "two  blanks"]
FOLDER_METHODS = {
    "as": 'env.VkInstallAs({out!r} + "/as", env.Dir({src!r}))',
    "package": 'env.VkTag(env.Dir({src!r}), "vkpkg")\n'
               'env.VkInstallAs({out!r} + "/package", env.Dir({src!r}), explict_entries=True)',
    "root": 'env.VkPutIntoPackageRoot(env.Dir({src!r}), {out!r} + "/root", srcroot={base!r})',
    "flat": 'env.VkInstall({out!r} + "/flat", {src!r})',
}
# Where each method puts the copy of the folder, below the output folder.
FOLDER_COPIES = {"as": "as", "package": "package", "root": "root/src", "flat": "flat/src"}
FOLDER_CHILD = """\
from velk.building import make_environment
env = make_environment()
env.VkTag(env.fs.File({tagged!r}), "fuzz", kind="data")
{installs}
env.VkArchive("all.tar.gz", env.Dir({out!r}))
"""
FOLDER_CHILD_RATE = 0.5


def write_folder_tree(rng, top):
    """Random files (each holding its own relative path) in a folder, a
    nested folder and an empty one; returns the files' relative paths."""
    files = []
    for folder in ("", "nested", "nested/deeper"):
        for name in rng.sample(FOLDER_NAMES, rng.choice((1, 2, 3))):
            files.append(os.path.join(folder, name))
    for rel in files:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", errors="surrogateescape") as stream:
            stream.write(rel)
    os.makedirs(os.path.join(top, "empty", "inner"), exist_ok=True)
    return files


def copies_differ(src, copy):
    """What differs between a source folder and its copy: a file of the
    source missing in the copy or different, or a folder of it missing."""
    wrong = []
    for folder, dirs, names in os.walk(src):
        rel = os.path.relpath(folder, src)
        for name in dirs:
            if not os.path.isdir(os.path.join(copy, rel, name)):
                wrong.append(os.path.join(rel, name) + "/")
        for name in names:
            with open(os.path.join(folder, name), "rb") as stream:
                expected = stream.read()
            try:
                with open(os.path.join(copy, rel, name), "rb") as stream:
                    if stream.read() == expected:
                        continue
            except OSError:
                pass
            wrong.append(os.path.join(rel, name))
    return wrong


def folder_child_builds(work, name, rng):
    """Builds the child project twice with a change in between; returns what
    went wrong, or None."""
    top = os.path.join(work, name)
    src = os.path.join(top, "src")
    files = write_folder_tree(rng, src)
    out = "out"
    installs = "\n".join(FOLDER_METHODS[m].format(out=out, src="src", base=".") for m in FOLDER_METHODS)
    with open(os.path.join(top, "SConstruct"), "w") as stream:
        stream.write(FOLDER_CHILD.format(tagged="src/" + files[0], installs=installs, out=out))

    def scons(*args):
        result = subprocess.run([sys.executable, "-m", "SCons", "-Q", *args], cwd=top, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        return result.returncode, result.stderr.decode(errors="backslashreplace")[-300:]

    def check(when):
        for method, where in FOLDER_COPIES.items():
            wrong = copies_differ(src, os.path.join(top, out, where))
            if wrong:
                return "%s: the copy of %s is not its source: %r" % (when, method, wrong[:3])
        return None

    status, err = scons("-j", "8")
    if status != 0:
        return "the first build failed: %s" % err
    problem = check("after the first build")
    if problem:
        return problem
    # An edit, a file in a new folder, a copy deleted by hand.
    with open(os.path.join(src, files[-1]), "a", errors="surrogateescape") as stream:
        stream.write(" changed")
    os.makedirs(os.path.join(src, "added"), exist_ok=True)
    with open(os.path.join(src, "added", "new $z.txt"), "w") as stream:
        stream.write("new")
    os.remove(os.path.join(top, out, FOLDER_COPIES[rng.choice(sorted(FOLDER_COPIES))], files[0]))
    status, err = scons("-j", "8")
    if status != 0:
        return "the second build failed: %s" % err
    problem = check("after the change")
    if problem:
        return problem
    status, err = scons("-q")
    if status != 0:
        return "not up to date after the second build (%d): %s" % (status, err)
    return None


def declare(world, rng, work, avoid):
    """Folders installed whole, copied by this build's jobs and checked, and
    a child project built twice around a change. Returns the calls made."""
    root = shape_root(world, "folders")
    name = "fuzz-folders-%d" % rng.randrange(1000)
    top = os.path.join(work, name)
    src = os.path.join(top, "src")
    files = write_folder_tree(rng, src)
    out = os.path.join(name, "out")
    made = []
    calls = 0
    root.VkTag(root.Dir(os.path.join(name, "src")), "fuzz", origin="shape")
    for method in rng.sample(sorted(FOLDER_METHODS), rng.choice((1, 2, 4))):
        statements = FOLDER_METHODS[method].format(out=out, src=os.path.join(name, "src"), base=name)
        for statement in statements.split("\n"):
            exec(statement, {"env": root})
            calls += 1
        made.append(method)
    copies = [root.Dir(os.path.join(out, FOLDER_COPIES[method])) for method in made]
    # The copies of the empty folders are no files: the check waits for them too.
    empty = [copy.Dir("empty").Dir("inner") for copy in copies]
    child = rng.random() < FOLDER_CHILD_RATE
    child_rng = random.Random(rng.random())

    def check(target, source, env):
        label = os.path.basename(str(target[0]))
        for method in made:
            wrong = copies_differ(src, os.path.join(work, out, FOLDER_COPIES[method]))
            if wrong:
                record_fault(work, label, "the copy of %s is not its source: %r" % (method, wrong[:3]))
        if child:
            try:
                problem = folder_child_builds(work, name + "-child", child_rng)
            except subprocess.TimeoutExpired:
                problem = "a child build did not finish within 60 s"
            if problem:
                record_fault(work, label, "folders installed in a child project: " + problem)
        with open(str(target[0]), "w") as stream:
            stream.write(label)
        return 0

    root.Command(os.path.join(name, "checked.out"), root.VkEnsureFileNodes(copies) + empty, check)
    return calls + len(files)
