"""Links that the build makes (VkSymlink, or a step making links) inside a
folder installed whole, leading to the copy, above it, to the link's own
folder, or elsewhere. In a small project of its own: a link to the copy or
above it stops the build (a UserError or a build error naming the link); no
path repeats the copy below itself; a link leading elsewhere is followed
(the copy holds what it leads to); a link to its own folder makes no copy
of the folder inside itself.
"""

import os

from .common import PROJECT_HEAD, Problem, checked_project, tree_of

NAME = "build-links"

# Where the link out/<place>lnk leads, from the folder it lies in, by the
# depth of that folder below out.
LEADS = {
    "the copy": lambda depth: "../" * (depth + 1) + "data/copy",
    "above the copy": lambda depth: "../" * (depth + 1) + "data",
    "its own folder": lambda depth: ".",
    "elsewhere": lambda depth: "../" * (depth + 1) + "elsewhere",
}
MAKERS = {
    "VkSymlink": 'env.Command("out/a.txt", [], "echo a > $TARGET")\nenv.VkSymlink("out/{place}lnk", {lead!r})',
    "step": 'env.Command(env.Dir("out"), [], "mkdir -p $TARGET/{place} && echo a > $TARGET/a.txt && '
            'ln -s {lead} $TARGET/{place}lnk")',
}


def declare(world, rng, work, avoid):
    """A link made by the build inside a folder installed whole, checked in
    a small project. Returns the calls made."""
    lead = rng.choice(sorted(LEADS))
    maker = rng.choice(sorted(MAKERS))
    place = rng.choice(("", "sub/"))
    target = LEADS[lead](place.count("/"))
    label = "a link made by %s at out/%slnk leading to %s (%s)" % (maker, place, lead, target)

    def check(project):
        project.write("data/d.txt", "d")
        project.write("elsewhere/e.txt", "e")
        project.write("SConstruct", PROJECT_HEAD + MAKERS[maker].format(place=place, lead=target) +
                      '\nenv.VkInstallAs("data/copy", env.Dir("out"))\n')
        status, output = project.scons("-j", "8", when="the build (%s)" % label)
        copy = project.path("data/copy")
        for folder, dirs, _ in os.walk(copy):
            if os.path.relpath(folder, copy).count("/") > 4:
                raise Problem("%s: the copy holds itself: %s" % (label, os.path.relpath(folder, project.top)))
        if lead in ("the copy", "above the copy"):
            if status == 0 or "lnk" not in output:
                raise Problem("%s: the build %s: %s" % (label, "did not fail" if status == 0 else "did not name the link",
                                                        output[-300:]))
            return
        if status != 0:
            if "lnk" not in output:
                raise Problem("%s: the build failed without naming the link: %s" % (label, output[-300:]))
            return
        found = tree_of(copy)
        if lead == "elsewhere" and found.get(place + "lnk/e.txt", (None,))[0] != b"e":
            raise Problem("%s: the copy does not hold what the link leads to: %r" % (label, sorted(found)[:6]))
        project.up_to_date(when="the run after the build (%s)" % label)

    return checked_project(world, rng, work, NAME, check)
