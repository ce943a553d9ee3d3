"""Folders of other modes (0500 to 0777, read-only ones among them) and
files of other modes, on disk or made by a build step, installed whole by
VkInstallAs, VkInstall, VkPutIntoPackageRoot or as a package. In a small
project of its own: each folder of the copy has its source folder's mode
with the owner's rights added, each file its source file's mode with the
owner's write right added; the next run is up to date. The owner's rights
come back on every folder afterwards, so that the work folder can be
removed.
"""

from .common import (MAKE_STEP, PROJECT_HEAD, Problem, as_copied, checked_project, make_entries,
                     random_entries, tree_difference, tree_of, write_spec)

NAME = "folder-modes"

METHODS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg/tree", folder)',
    "VkInstall": 'env.VkInstall("out/pkg", folder)',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(folder, "out/pkg", srcroot=folder.dir)',
    "package": 'env.VkTag(folder, "vkpkg")\nenv.VkInstallAs("out/pkg/tree", folder)',
}


def declare(world, rng, work, avoid):
    """A folder of random modes installed whole, checked in a small project.
    Returns the calls made."""
    method = rng.choice(sorted(METHODS))
    made = rng.random() < 0.4
    entries = random_entries(rng, modes=True)
    top_mode = rng.choice((0o500, 0o550, 0o700, 0o750, 0o755, 0o777))

    def check(project):
        lines = PROJECT_HEAD + MAKE_STEP
        if made:
            write_spec(project, "tree.json", entries + [["d", "", None, top_mode]])
            lines += 'env.Command(env.Dir("build/tree"), "tree.json", make_tree)\nfolder = env.Dir("build/tree")\n'
        else:
            make_entries(project.path("src/tree"), entries + [["d", "", None, top_mode]])
            lines += 'folder = env.Dir("src/tree")\n'
        project.write("SConstruct", lines + METHODS[method] + "\n")
        where = "%s of a folder %s" % (method, "made by a step" if made else "on disk")
        project.build(when="the build (%s)" % where)
        source = project.path("build/tree" if made else "src/tree")
        problem = tree_difference(as_copied(tree_of(source)), tree_of(project.path("out/pkg/tree")))
        if problem:
            raise Problem("%s: %s" % (where, problem))
        import os
        import stat

        mode = stat.S_IMODE(os.stat(project.path("out/pkg/tree")).st_mode)
        if mode != top_mode | 0o700:
            raise Problem("%s: the copy's folder has the mode %o, not %o" % (where, mode, top_mode | 0o700))
        project.up_to_date(when="the run after the build (%s)" % where)

    return checked_project(world, rng, work, NAME, check)
