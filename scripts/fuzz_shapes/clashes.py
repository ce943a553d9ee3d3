"""Clashes after a good build of a folder installed whole (VkInstallAs,
VkInstall, VkPutIntoPackageRoot): a source file becomes a folder, or a copy
is replaced by a folder. In a small project of its own: the build fails
with a message naming the path to delete, never a traceback; -c exits 0 and
removes the other copies.
"""

import os
import shutil

from .common import PROJECT_HEAD, Problem, checked_project, make_entries, random_entries, tree_of

NAME = "clashes"

METHODS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg/tree", env.Dir("src/tree"))',
    "VkInstall": 'env.VkInstall("out/pkg", env.Dir("src/tree"))',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.Dir("src/tree"), "out/pkg", srcroot=env.Dir("src"))',
}


def declare(world, rng, work, avoid):
    """A clash left by a good build, checked in a small project. Returns the
    calls made."""
    method = rng.choice(sorted(METHODS))
    entries = random_entries(rng)
    files = [entry[1] for entry in entries if entry[0] == "f"]
    if not files:
        return 0
    rel = rng.choice(files)
    how = rng.choice(("source", "copy"))
    label = "%s, then %s %r replaced by a folder" % (method, "the source file" if how == "source" else "the copy of",
                                                      rel)

    def check(project):
        make_entries(project.path("src/tree"), entries)
        project.write("SConstruct", PROJECT_HEAD + METHODS[method] + "\n")
        project.build(when="the first build (%s)" % method)
        place = project.path(("src/tree/" if how == "source" else "out/pkg/tree/") + rel)
        os.remove(place)
        os.makedirs(os.path.join(place, "inner"))
        with open(os.path.join(place, "inner", "x.txt"), "w") as stream:
            stream.write("x")
        shown = "out/pkg/tree/" + rel
        output = project.fails(when="the build after a clash (%s)" % label)
        if "delete" not in output or shown not in output:
            raise Problem("%s: the build failed without naming %r to delete: %s" % (label, shown, output[-300:]))
        status, output = project.scons("-c", when="the clean run after a clash (%s)" % label)
        if status != 0:
            raise Problem("%s: -c failed (%d): %s" % (label, status, output[-300:]))
        left = [name for name, (data, _) in tree_of(project.path("out/pkg/tree"), follow=False).items()
                if data is not None and not name.startswith(rel + "/") and name != rel]
        if left:
            raise Problem("%s: -c left the copies %r" % (label, left[:4]))

    return checked_project(world, rng, work, NAME, check)
