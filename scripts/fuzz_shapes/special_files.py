"""A tree holding FIFOs, sockets and links to a character device (at any
depth, among names with "$", "#", blanks and bytes that are not UTF-8),
handed to the copy engine, the data-file tables, the archives, a one-off
build and VkCalcSha1; each either declares (the build then fails that
target) or refuses it with a UserError naming the special file, and never
opens one (a build that does waits for ever: a timeout fault). And a FIFO
made by an action in a folder that an archive packs, after the folder was
scanned.
"""

import os

from .common import checked_declaration, shape_env, shape_tree_root, special_tree

NAME = "special-files"


def declare(world, rng, work, avoid):
    """Walks of a tree holding special files. Returns the calls made."""
    top = shape_tree_root(work, "special")
    specials = special_tree(rng, top, rng.choice((1, 2, 3)))
    out = shape_tree_root(work, "special-out")
    env = shape_env(out)

    def listing(target, source, env):
        with open(str(target[0]), "w") as stream:
            stream.write("listed")
        return 0

    excluded = [os.path.relpath(path, top) for path in specials]
    declarations = [
        ("copy", lambda: env.VkCopyDataFiles(out + "/copy/", top, work, work)),
        ("copy-pattern", lambda: env.VkCopyDataFiles(out + "/pattern/", os.path.join(top, "**", "*"), work, work)),
        ("copy-excluded", lambda: env.VkCopyDataFiles(
            out + "/excluded/", top, work, work,
            ignore_sources=[os.path.normcase(path) for path in specials])),
        ("table", lambda: env.VkInstallFiles([[out + "/table/", "*"]], work, top)),
        ("table-excluded", lambda: env.VkInstallFiles([[out + "/table-x/", "*"] + excluded], work, top)),
        ("spec", lambda: env.VkInstallDataFiles([top], os.path.join(out, "spec"), work)),
        ("zip", lambda: env.VkZip(out + "/tree.zip", top, top)),
        ("tar", lambda: env.VkArchive(out + "/tree.tar.gz", top, top)),
        # Paths to the build tool escaped: a "$" of a name stays itself.
        ("zip-named", lambda: env.VkZip(out + "/named.zip", rng.choice(specials).replace("$", "$$"), top)),
        ("one-off", lambda: env.VkEzBuild(out + "/listed.txt", top, listing)),
        ("sha1", lambda: env.VkCalcSha1(out + "/named.sha1", rng.choice(specials).replace("$", "$$"))),
    ]
    made = 0
    for label, declare in rng.sample(declarations, rng.choice((3, 6, len(declarations)))):
        checked_declaration(work, "special " + label, declare)
        made += 1

    # A FIFO made while building, after the scan of the folder that holds it.
    race = shape_tree_root(work, "race")
    special_tree(rng, race, 0)

    def maker(target, source, env):
        os.mkfifo(os.path.join(race, "late-pipe"))
        with open(str(target[0]), "w") as stream:
            stream.write("made")
        return 0

    env.Command(os.path.join(race, "marker.txt"), [], maker)
    checked_declaration(work, "special race", lambda: env.VkArchive(out + "/race.tar.gz", race, race))
    return made + 2
