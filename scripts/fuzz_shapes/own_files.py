"""A project's own file at a place that a folder installed whole fills
(VkInstallAs of a text or a node, VkInstall, VkPutIntoPackageRoot,
VkCopyDataFiles, Command, InstallAs, CopyAs), declared before or after the
folder's install, for a folder on disk, a package folder and a folder the
build makes; and two folders holding one file, in either order. In a small
project of its own: the place holds the script's bytes, the folder's other
files are copied, the zip of the copy holds the script's bytes, the next run
is up to date; two folders holding one file stop the build (a UserError when
the script is read for folders on disk, a build error for folders the build
makes) naming the place.
"""

import os

from .common import (MAKE_STEP, PROJECT_HEAD, Problem, archive_members, as_copied, checked_project,
                     random_entries, tree_difference, tree_of, write_spec)

NAME = "own-files"

# The script's own file `rel` (below the folder's copy out/share), from
# override/<rel>: as nodes of the file system (the build tool reads a text's
# "$" as an expression), or as texts for names without one.
OWN = {
    "VkInstallAs text": 'env.VkInstallAs("out/share/" + rel, "override/" + rel)',
    "VkInstallAs node": 'env.VkInstallAs(env.fs.File("out/share/" + rel), env.fs.File("override/" + rel))',
    "VkInstall": 'env.VkInstall(env.fs.Dir("out/share/" + os.path.dirname(rel)), env.fs.File("override/" + rel))',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.fs.File("override/" + rel), "out/share", '
                            'srcroot=env.Dir("override"))',
    "VkCopyDataFiles": 'env.VkCopyDataFiles(os.path.dirname(rel) + "/" if os.path.dirname(rel) else "", '
                       'os.path.join("override", rel), "out/share", ".")',
    "Command": 'env.Command(env.fs.File("out/share/" + rel), env.fs.File("override/" + rel), '
               'Copy("$TARGET", "$SOURCE"))',
    "InstallAs": 'env.InstallAs(env.fs.File("out/share/" + rel), env.fs.File("override/" + rel))',
    "CopyAs": 'env.CopyAs(env.fs.File("out/share/" + rel), env.fs.File("override/" + rel))',
}
TEXT_ONLY = ("VkInstallAs text", "VkCopyDataFiles")
# The folder installed whole as out/share.
FOLDERS = {
    "on disk": 'env.VkInstallAs("out/share", env.Dir("{name}"))',
    "package": 'env.VkTag(env.Dir("{name}"), "vkpkg")\nenv.VkInstallAs("out/share", env.Dir("{name}"))',
    "made": 'env.Command(env.Dir("build/{name}"), "{name}.json", make_tree)\n'
            'env.VkInstallAs("out/share", env.Dir("build/{name}"))',
}
ZIP = 'env.VkZip("out/share.zip", env.Dir("out/share"), ziproot="out/share")\n'


def declare(world, rng, work, avoid):
    """A project's own files in a folder installed whole, or two folders
    holding one file, checked in a small project. Returns the calls made."""
    kind = rng.choice(sorted(FOLDERS))
    entries = random_entries(rng)
    files = [entry[1] for entry in entries if entry[0] == "f"]
    if not files:
        return 0
    two_folders = rng.random() < 0.25
    # The build tool reads the check's closure for its signature: every
    # name in it is bound.
    shared = other_entries = order = None
    own = []
    if two_folders:
        shared = rng.choice(files)
        others = [entry for entry in random_entries(rng, tag="other ") if entry[1] != shared]
        # The other folder holds no file where the first holds a folder, nor
        # the reverse: only the shared file clashes.
        kinds = {}
        for kind_of, path, _, _ in entries:
            kinds[path] = kind_of
            while os.path.dirname(path):
                path = os.path.dirname(path)
                kinds[path] = "d"

        def fits(entry):
            path = entry[1]
            if kinds.get(path, entry[0]) != entry[0] or (entry[0] != "d" and path in kinds):
                return False
            while os.path.dirname(path):
                path = os.path.dirname(path)
                if kinds.get(path, "d") != "d":
                    return False
            return True

        other_entries = [entry for entry in others if fits(entry)]
        for parent in (os.path.dirname(shared),):
            if parent:
                other_entries.append(["d", parent, None, 0o755])
        other_entries.append(["f", shared, "other " + shared, 0o644])
        order = rng.sample(["defaults", "more"], 2)
    else:
        for rel in rng.sample(files, rng.choice((1, 2)) if len(files) > 1 else 1):
            methods = sorted(method for method in OWN if "$" not in rel or method not in TEXT_ONLY)
            own.append((rel, rng.choice(methods), rng.random() < 0.5))

    def folder_of(name):
        return ("build/" + name) if kind == "made" else name

    def check(project):
        lines = [PROJECT_HEAD, MAKE_STEP]
        if kind == "made":
            write_spec(project, "defaults.json", entries)
        else:
            from .common import make_entries
            make_entries(project.path("defaults"), entries)
        if two_folders:
            if kind == "made":
                write_spec(project, "more.json", other_entries)
            else:
                from .common import make_entries
                make_entries(project.path("more"), other_entries)
            for name in order:
                lines.append(FOLDERS[kind].format(name=name) + "\n")
            project.write("SConstruct", "".join(lines))
            if kind == "made":
                project.fails(naming=[shared], when="the build of two made folders holding %r" % shared)
            else:
                status, output = project.scons("-n", when="reading two folders holding %r" % shared)
                if status == 0 or "scons: ***" not in output or shared not in output:
                    raise Problem("two folders on disk (%s) holding %r: %s" % (kind, shared, output[-300:]))
            return
        for rel, method, before in own:
            project.write("override/" + rel, "mine: " + rel)
            statement = "rel = %r\n%s\n" % (rel, OWN[method])
            if before:
                lines.append(statement)
        lines.append(FOLDERS[kind].format(name="defaults") + "\n")
        lines.extend("rel = %r\n%s\n" % (rel, OWN[method]) for rel, method, before in own if not before)
        lines.append(ZIP)
        project.write("SConstruct", "".join(lines))
        shown = ", ".join("%s by %s %s" % (rel, method, "before" if before else "after") for rel, method, before in own)
        project.build(when="the build (%s, %s)" % (kind, shown))
        expected = as_copied(tree_of(project.path(folder_of("defaults"))))
        for rel, _, _ in own:
            expected[rel] = (b"mine: " + rel.encode("utf-8", "surrogateescape"), expected[rel][1])
        copy = tree_of(project.path("out/share"))
        # The script's own files keep the modes their builders give them.
        for rel, _, _ in own:
            if rel in copy:
                copy[rel] = (copy[rel][0], expected[rel][1])
        problem = tree_difference(expected, copy)
        if problem:
            raise Problem("a folder %s with own files (%s): %s" % (kind, shown, problem))
        members = archive_members(project.path("out/share.zip"))
        files = {rel: data for rel, (data, _) in expected.items() if data is not None}
        if members != files:
            wrong = sorted(set(members.items()) ^ set(files.items()))
            raise Problem("a folder %s with own files (%s): the zip differs at %r" % (kind, shown, wrong[:3]))
        project.up_to_date(when="the run after the build (%s, %s)" % (kind, shown))

    return checked_project(world, rng, work, NAME, check)
