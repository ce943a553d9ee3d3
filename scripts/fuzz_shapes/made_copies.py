"""What reads and what changes a folder the build makes, installed whole: a
digest or a command reading one file of the copy (named before or after the
copy is declared); the script's own file at a place of the copy, taken out
of the script and put back; the folder's files rewritten with the same size
and a fixed time (of the last hour, or older than the build tool's allowed
drift); the project moved or renamed between two builds; a name the step
makes as a file, then as a folder, and back; the copy (or its zip) built at
once, or what of it is out of date listed, while the script is read; a step
of the script that makes a folder of the copy. In a small project of its
own, built at `-j 8`: after each build the copy is the folder (the script's
file where it claims a place), what reads a file of the copy read its
current bytes, the zip of the copy holds it (names that are UTF-8), and the
next run is up to date; a reading of an up-to-date copy builds nothing and
lists nothing; a step's folder where the folder copied holds one stops the
build naming it, with nothing of both mixed there, and one where it holds
none is the script's own.
"""

import hashlib
import os
import shutil
import time

from .common import (MAKE_STEP, PROJECT_HEAD, Problem, archive_members, as_copied, checked_project,
                     random_entries, tree_difference, tree_of, write_spec)

NAME = "made-copies"

STEP = 'env.Command(env.Dir("build/html"), "gen.json", make_tree)\n'
COPY = 'env.VkInstallAs("out/pkg/html", env.Dir("build/html"))\n'
ZIP = 'env.VkZip("out/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")\n'
# What reads the copy's file `rel`: its digest, or a command writing its bytes.
READERS = {
    "VkCalcSha1": 'env.VkCalcSha1("out/read.out", env.fs.File("out/pkg/html/" + rel))\n',
    "Command": ('def read_copy(target, source, env):\n'
                '    with open(source[0].get_abspath(), "rb") as stream:\n'
                '        data = stream.read()\n'
                '    with open(target[0].get_abspath(), "wb") as stream:\n'
                '        stream.write(data)\n'
                'env.Command("out/read.out", env.fs.File("out/pkg/html/" + rel), read_copy)\n'),
}
# The script's own file at the copy's place `rel`, while the file "own" exists.
OWN = {
    "VkInstallAs": 'env.VkInstallAs(env.fs.File("out/pkg/html/" + rel), env.fs.File("mine.txt"))',
    "Command": 'env.Command(env.fs.File("out/pkg/html/" + rel), "mine.txt", Copy("$TARGET", "$SOURCE"))',
    "InstallAs": 'env.InstallAs(env.fs.File("out/pkg/html/" + rel), env.fs.File("mine.txt"))',
}
# What the script asks for while it is read, of the copy or of its zip.
AT_ONCE = {
    "VkBuildNow of the copy": "env.VkBuildNow(copy)\n",
    "VkBuildNow of the zip": "env.VkBuildNow(archive)\n",
    "VkChanged of the copy": 'print("CHANGED", len(env.VkChanged(copy)))\n',
}
# The script's own step making the copy's folder `sub`.
OWN_FOLDER = ('def own_folder(target, source, env):\n'
              '    os.makedirs(target[0].get_abspath(), exist_ok=True)\n'
              '    with open(os.path.join(target[0].get_abspath(), "mine.own"), "w") as stream:\n'
              '        stream.write("mine")\n'
              'env.Command(env.fs.Dir("out/pkg/html/" + sub), "mine.txt", own_folder)\n')
SHAPES = ("reader", "given back", "fixed time", "moved", "kind change", "at once", "own folder")


def files_of(entries):
    return [entry for entry in entries if entry[0] == "f"]


def same_size_change(entries):
    """`entries` with each file's text changed, its length kept."""
    entries = [list(entry) for entry in entries]
    for entry in files_of(entries):
        text = entry[2]
        entry[2] = text[:-1] + ("x" if text[-1:] != "x" else "y")
    return entries


def kind_changed(entries, rel):
    """`entries` with the file `rel` made a folder holding a file."""
    entries = [list(entry) for entry in entries if entry[1] != rel
               and not (entry[0] == "l" and os.path.join(os.path.dirname(entry[1]), entry[2]) == rel)]
    return entries + [["d", rel, None, 0o755], ["f", os.path.join(rel, "inner.txt"), "inner", 0o644]]


def declare(world, rng, work, avoid):
    """One shape of a made folder's copy, checked in a small project.
    Returns the calls made."""
    shape = rng.choice(SHAPES)
    raw = rng.random() < 0.2
    entries = random_entries(rng, raw=raw, links=shape != "kind change")
    files = [entry[1] for entry in files_of(entries)]
    if not files:
        return 0
    rel = rng.choice(files)
    reader = rng.choice(sorted(READERS))
    own = rng.choice(sorted(OWN))
    reader_first = rng.random() < 0.5
    fixed = rng.choice((-3600, 1000000000))
    zipped = not raw
    at_once = rng.choice(sorted(AT_ONCE) if zipped else sorted(AT_ONCE)[::2])
    folders = [entry[1] for entry in entries if entry[0] == "d"]
    sub = rng.choice(folders) if folders and rng.random() < 0.7 else "own dir"

    def check(project):
        head = PROJECT_HEAD + MAKE_STEP + "rel = %r\n" % rel
        body = STEP + COPY + (ZIP if zipped else "")
        if shape == "reader":
            body = (READERS[reader] + body) if reader_first else (body + READERS[reader])
        if shape == "given back":
            project.write("mine.txt", "mine")
            body += 'if os.path.exists("own"):\n    ' + OWN[own] + "\n"
        if shape == "at once":
            body = STEP + "copy = " + COPY + ("archive = " + ZIP if zipped else "") + AT_ONCE[at_once]
        if shape == "own folder":
            project.write("mine.txt", "mine")
            head += "sub = %r\n" % sub
            body += OWN_FOLDER
        project.write("SConstruct", head + body)
        when_fixed = (int(time.time()) + fixed) if fixed < 0 else fixed

        def compare(when, claimed=False):
            made = as_copied(tree_of(project.path("build/html")))
            copy = tree_of(project.path("out/pkg/html"))
            if shape == "own folder":
                # The script's own folder, where the folder copied holds none.
                copy = {name: value for name, value in copy.items()
                        if name != sub + "/" and not name.startswith(sub + "/")}
            if claimed:
                made[rel] = (b"mine", copy.get(rel, (None, None))[1])
            problem = tree_difference(made, copy)
            if problem:
                raise Problem("%s (%s of %r), %s" % (when, shape, rel, problem))
            if zipped:
                files = {"html/" + name: data for name, (data, _) in copy.items() if data is not None}
                members = archive_members(project.path("out/pkg.zip"))
                if shape == "own folder":
                    members = {name: data for name, data in members.items()
                               if not name.startswith("html/%s/" % sub)}
                if members != files:
                    raise Problem("%s (%s of %r), the zip holds %r, not %r"
                                  % (when, shape, rel, sorted(members)[:6], sorted(files)[:6]))
            if shape == "reader":
                with open(project.path("out/pkg/html/" + rel), "rb") as stream:
                    data = stream.read()
                with open(project.path("out/read.out"), "rb") as stream:
                    read = stream.read()
                wanted = hashlib.sha1(data).hexdigest().encode() if reader == "VkCalcSha1" else data
                if read.strip() != wanted.strip():
                    raise Problem("%s (%s %s of %r), it read %r, not %r"
                                  % (when, reader, "before the copy" if reader_first else "after the copy",
                                     rel, read[:60], wanted[:60]))

        def build(spec, when, claimed=False, stamp=None):
            write_spec(project, "gen.json", spec, time=stamp)
            project.build(when=when)
            compare("after " + when, claimed)
            project.up_to_date(when="the run after " + when)

        if shape == "reader":
            later = [list(entry) for entry in entries]
            for entry in files_of(later):
                entry[2] += " changed"
            build(entries, "the clean build")
            build(later, "a change")
        elif shape == "given back":
            for claimed in (True, False, True):
                if claimed:
                    project.write("own", "")
                elif os.path.exists(project.path("own")):
                    os.remove(project.path("own"))
                build(entries, "a build with %s own file" % ("the script's" if claimed else "no"), claimed)
        elif shape == "fixed time":
            build(entries, "the clean build", stamp=when_fixed)
            build(same_size_change(entries), "a rewrite of the same size and time", stamp=when_fixed)
        elif shape == "moved":
            build(entries, "the clean build")
            records = sorted(os.listdir(project.path(".velk-copies")))
            moved = project.top + "-moved"
            shutil.move(project.top, moved)
            project.top = moved
            project.up_to_date(when="the run after the move")
            later = [entry for entry in entries if entry[1] != rel
                     and not (entry[0] == "l" and os.path.join(os.path.dirname(entry[1]), entry[2]) == rel)]
            build(later, "a file dropped after the move")
            if sorted(os.listdir(project.path(".velk-copies"))) != records:
                raise Problem("the records after the move are %r, not %r"
                              % (sorted(os.listdir(project.path(".velk-copies"))), records))
        elif shape == "kind change":
            build(entries, "the clean build")
            build(kind_changed(entries, rel), "a file made a folder")
            build(entries, "the folder made a file again")
        elif shape == "at once":
            later = [list(entry) for entry in entries]
            for entry in files_of(later):
                entry[2] += " changed"
            for spec, when in ((entries, "the clean build"), (later, "a change")):
                build(spec, "%s (%s)" % (when, at_once))
                output = project.build(when="a build of nothing new (%s)" % at_once)
                for built in ("make_tree(", "Install folder", "Archving"):
                    if built in output:
                        raise Problem("a build of nothing new (%s) ran %r: %s"
                                      % (at_once, built, output[-400:]))
                if at_once.startswith("VkChanged") and "CHANGED 0" not in output:
                    raise Problem("%s of an up-to-date copy listed nodes: %s" % (at_once, output[-400:]))
                project.up_to_date(when="the run after a build of nothing new (%s)" % at_once)
        else:
            write_spec(project, "gen.json", entries)
            if sub == "own dir":
                project.build(when="a build with a folder of the script's own in the copy")
                compare("a build with a folder of the script's own in the copy")
                project.up_to_date(when="the run after a folder of the script's own in the copy")
            else:
                place = "out/pkg/html/" + sub
                naming = ["is made by another builder"] + ([place] if not raw else [])
                project.fails(naming=naming, when="a build with a step making the copy's folder %r" % sub)
                held = os.listdir(project.path(place)) if os.path.isdir(project.path(place)) else []
                if "mine.own" in held and len(held) > 1:
                    raise Problem("the step's folder %r and the copy's are mixed: %r" % (sub, held[:6]))
        project.scons("-c", when="the clean run")
        left = [name for name, (data, _) in tree_of(project.path("out/pkg/html"), follow=False).items()
                if data is not None and not (shape == "given back" and name == rel)
                and not (shape == "own folder" and name.startswith(sub + "/"))]
        if left:
            raise Problem("-c left the copied files %r (%s)" % (left[:4], shape))

    return checked_project(world, rng, work, NAME, check)
