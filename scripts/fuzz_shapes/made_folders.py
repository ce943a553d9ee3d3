"""Folders that the build makes, installed whole: a step writing a random
tree (names the build tool reads as expressions or top-relative paths,
blanks, names that are not UTF-8, links to files and links that loop) as a
folder target, below a folder target, or beside the file target it writes;
installed by VkInstallAs, VkInstall, VkPutIntoPackageRoot or as a package,
then archived (VkZip, or VkArchive where a name is no UTF-8) and the zip's
digest taken (VkCalcSha1). In a small project of its own: after a clean
`-j 8` build the copy is its folder (files, bytes, modes), the archive holds
the copy and the digest is the archive's; the next run is up to date; after
a change of the step's source the copy and the archive follow it, files the
step dropped gone; `-c` leaves no copied file.
"""

import hashlib
import os

from .common import (MAKE_STEP, PROJECT_HEAD, Problem, archive_members, changed_entries, checked_project,
                     random_entries, tree_difference, tree_of, as_copied, write_spec)

NAME = "made-folders"

# Per shape: the step's declaration, the folder installed whole, the folder
# below the step's output where the tree goes, and the source root of
# VkPutIntoPackageRoot.
STEPS = {
    "folder target": ('env.Command(env.Dir("build/html"), "gen.json", make_tree)', "build/html", ""),
    "below a folder target": ('env.Command(env.Dir("build"), "gen.json", make_tree)', "build/html", "html"),
    "beside a file target": ('env.Command("build/html/index.html", "gen.json", make_tree)', "build/html", ""),
}
METHODS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg/html", folder)',
    "VkInstall": 'env.VkInstall("out/pkg", folder)',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(folder, "out/pkg", srcroot=env.Dir("build"))',
    "package": 'env.VkTag(folder, "vkpkg")\nenv.VkInstallAs("out/pkg/html", folder)',
    "explict_entries": 'env.VkInstallAs("out/pkg/html", folder, explict_entries=True)',
}
ZIP = """\
archive = env.VkZip("out/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")
env.VkCalcSha1("out/pkg.zip.sha1", archive)
"""
TAR = 'archive = env.VkArchive("out/pkg.tar.gz", env.Dir("out/pkg"), "out/pkg")\n'


def declare(world, rng, work, avoid):
    """A made folder installed whole, checked in a small project. Returns
    the calls made."""
    step = rng.choice(sorted(STEPS))
    method = rng.choice(sorted(METHODS))
    raw = rng.random() < 0.3
    entries = random_entries(rng, raw=raw, modes=rng.random() < 0.3, links=True)
    later = changed_entries(rng, entries)
    declaration, folder, below = STEPS[step]
    archive = "out/pkg.tar.gz" if raw else "out/pkg.zip"

    def check(project):
        write_spec(project, "gen.json", entries, below)
        project.write("SConstruct", PROJECT_HEAD + MAKE_STEP + declaration + "\n" +
                      "folder = env.Dir(%r)\n" % folder + METHODS[method] + "\n" + (TAR if raw else ZIP))

        def compare(when):
            made = tree_of(project.path(folder))
            copy = tree_of(project.path("out/pkg/html"))
            problem = tree_difference(as_copied(made), copy)
            if problem:
                raise Problem("%s with %s of a folder made %s, %s" % (when, method, step, problem))
            files = {"html/" + rel: data for rel, (data, _) in copy.items() if data is not None}
            members = archive_members(project.path(archive))
            if members != files:
                raise Problem("%s with %s of a folder made %s, the archive holds %r, not %r"
                              % (when, method, step, sorted(members)[:6], sorted(files)[:6]))
            if not raw:
                with open(project.path(archive), "rb") as stream:
                    digest = hashlib.sha1(stream.read()).hexdigest()
                with open(project.path(archive + ".sha1")) as stream:
                    if stream.read().strip() != digest:
                        raise Problem("%s with %s of a folder made %s, the digest is not the zip's"
                                      % (when, method, step))

        project.build(when="the clean build")
        compare("after the clean build")
        project.up_to_date(when="the run after the clean build")
        write_spec(project, "gen.json", later, below)
        project.build(when="the build after a change")
        compare("after a change")
        project.up_to_date(when="the run after the change")
        project.scons("-c", when="the clean run")
        left = [rel for rel, (data, _) in tree_of(project.path("out/pkg"), follow=False).items() if data is not None]
        if left:
            raise Problem("-c left the copied files %r (%s of a folder made %s)" % (left[:4], method, step))

    return checked_project(world, rng, work, NAME, check)
