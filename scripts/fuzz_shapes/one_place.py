"""A folder installed whole (VkInstallAs, a package, VkInstall,
VkPutIntoPackageRoot, a folder the build makes) and another builder making
the same folder or a folder of the copy (SCons's InstallAs or Install of a
folder, a step whose target is the folder), in either order. In a small
project of its own: reading the script stops with a UserError naming the
place, no traceback, nothing built.
"""

import os

from .common import PROJECT_HEAD, Problem, checked_project, make_entries, random_entries

NAME = "one-place"

OURS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg", env.Dir("src/pkg"))',
    "package": 'env.VkTag(env.Dir("src/pkg"), "vkpkg")\nenv.VkInstallAs("out/pkg", env.Dir("src/pkg"))',
    "VkInstall": 'env.VkInstall("out", env.Dir("src/pkg"))',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.Dir("src/pkg"), "out", srcroot="src")',
    "made": 'env.Command(env.Dir("gen/pkg"), "src/pkg", Copy("$TARGET", "$SOURCE"))\n'
            'env.VkInstallAs("out/pkg", env.Dir("gen/pkg"))',
}
THEIRS = {
    "InstallAs": 'env.InstallAs(env.fs.Dir(place), env.Dir("other"))',
    "Install": 'env.Install(env.fs.Dir(place).dir, env.fs.Dir("other/" + os.path.basename(place)))',
    "Command": 'env.Command(env.fs.Dir(place), "other", Copy("$TARGET", "$SOURCE"))',
}


def declare(world, rng, work, avoid):
    """Two folders at one place, checked in a small project. Returns the
    calls made."""
    ours = rng.choice(sorted(OURS))
    theirs = rng.choice(sorted(THEIRS))
    entries = random_entries(rng)
    folders = [entry[1] for entry in entries if entry[0] == "d"]
    # A made folder's own folders are known only when it is built.
    below = rng.choice(folders) if folders and ours != "made" and rng.random() < 0.5 else ""
    place = os.path.join("out/pkg", below) if below else "out/pkg"
    order = rng.sample(["ours", "theirs"], 2)
    label = "%s and %s at %r, %s first" % (ours, theirs, place, order[0])

    def check(project):
        make_entries(project.path("src/pkg"), entries)
        make_entries(project.path(os.path.join("other", os.path.basename(place))), [["f", "x.txt", "x", 0o644]])
        make_entries(project.path("other"), [["f", "y.txt", "y", 0o644]])
        calls = {"ours": OURS[ours], "theirs": "place = %r\n%s" % (place, THEIRS[theirs])}
        project.write("SConstruct", PROJECT_HEAD + "".join(calls[side] + "\n" for side in order))
        status, output = project.scons("-n", when="reading %s" % label)
        shown = "`%s`" % place
        if status != 2 or "scons: *** " not in output:
            raise Problem("%s: reading did not stop (%d): %s" % (label, status, output[-300:]))
        message = output.split("scons: *** ", 1)[1].splitlines()[0]
        if shown not in message:
            raise Problem("%s: the error does not name %s: %s" % (label, shown, message[:300]))

    return checked_project(world, rng, work, NAME, check)
