"""Builder calls at a file of a folder installed whole (on disk or a
package) that SCons refuses: a single-source builder given two sources,
targets shared with another builder's, with another environment's, with a
multi builder's, or a builder without an action (refused after SCons's
check); each inside try/except UserError, and now and then the script's own
file at the same place after it. In a small project of its own: the copy
holds the folder's file (or the script's), the zip of the copy too, the
next run is up to date.
"""

from .common import PROJECT_HEAD, Problem, archive_members, as_copied, checked_project, make_entries, \
    random_entries, tree_difference, tree_of

NAME = "refused-calls"

# Each refused call at the place `place` (a file node of the copy).
REFUSED = {
    "two sources": 'env.Append(BUILDERS={"One": Builder(action=Copy("$TARGET", "$SOURCE"), single_source=True)})\n'
                   'env.One(place, ["x.txt", "y.txt"])',
    "another target's sources": 'env.Command("other.txt", "x.txt", Copy("$TARGET", "$SOURCE"))\n'
                                'env.Command([place, "other.txt"], "y.txt", Copy("$TARGET", "$SOURCE"))',
    "another environment": 'env.Clone(FOO=1).Command("other.txt", "x.txt", "cp $SOURCE $TARGET")\n'
                           'env.Command([place, "other.txt"], "x.txt", "cat $SOURCE > $TARGET")',
    "multi": 'env.Append(BUILDERS={"Many": Builder(action=Copy("$TARGET", "$SOURCE"), multi=1)})\n'
             'env.Command("other.txt", "x.txt", Copy("$TARGET", "$SOURCE"))\n'
             'env.Many([place, "other.txt"], "y.txt")',
    "no action": 'env.Append(BUILDERS={"Nothing": Builder()})\nenv.Nothing(place, "x.txt")',
}
FOLDERS = {
    "on disk": 'env.VkInstallAs("out/share", env.Dir("defaults"))',
    "package": 'env.VkTag(env.Dir("defaults"), "vkpkg")\nenv.VkInstallAs("out/share", env.Dir("defaults"))',
}
ZIP = 'env.VkZip("out/share.zip", env.Dir("out/share"), ziproot="out/share")\n'


def declare(world, rng, work, avoid):
    """Refused calls at a folder's files, checked in a small project.
    Returns the calls made."""
    kind = rng.choice(sorted(FOLDERS))
    entries = random_entries(rng)
    files = [entry[1] for entry in entries if entry[0] == "f"]
    if not files:
        return 0
    rel = rng.choice(files)
    refused = rng.choice(sorted(REFUSED))
    own = rng.random() < 0.5
    label = "%s at %r in a folder %s%s" % (refused, rel, kind, ", then the script's own file" if own else "")

    def check(project):
        make_entries(project.path("defaults"), entries)
        for name in ("x.txt", "y.txt"):
            project.write(name, name)
        project.write("override/own", "mine")
        lines = [PROJECT_HEAD, "import SCons.Errors\n", FOLDERS[kind] + "\n",
                 "place = env.fs.File(%r)\n" % ("out/share/" + rel), "try:\n"]
        lines.extend("    %s\n" % line for line in REFUSED[refused].splitlines())
        lines.append("    print('ACCEPTED')\nexcept SCons.Errors.UserError:\n    print('REFUSED')\n")
        if own:
            lines.append('env.Command(place, "override/own", Copy("$TARGET", "$SOURCE"))\n')
        lines.append(ZIP)
        project.write("SConstruct", "".join(lines))
        output = project.build(when="the build (%s)" % label)
        if "REFUSED" not in output or "ACCEPTED" in output:
            raise Problem("%s: the call was not refused: %s" % (label, output[-300:]))
        expected = as_copied(tree_of(project.path("defaults")))
        copy = tree_of(project.path("out/share"))
        if own:
            expected[rel] = (b"mine", copy.get(rel, (None, None))[1])
        problem = tree_difference(expected, copy)
        if problem:
            raise Problem("%s: %s" % (label, problem))
        files = {name: data for name, (data, _) in expected.items() if data is not None}
        members = archive_members(project.path("out/share.zip"))
        if members != files:
            raise Problem("%s: the zip differs at %r" % (label, sorted(set(members.items()) ^ set(files.items()))[:3]))
        project.up_to_date(when="the run after the build (%s)" % label)

    return checked_project(world, rng, work, NAME, check)
