"""The copy of a folder the build makes, as what reads it and what changes in
it see it: a step that reads a file of the copy (a digest, a command) sees its
current content on every build at any number of jobs; a place the script gives
back gets the folder's file, and the script's own file when it claims the
place again; a file rewritten with the same size and a fixed time reaches the
copy and the archive; a moved or renamed project builds as if it had stayed; a
name that changes kind is replaced. Each case builds again up to date and
agrees with -q."""

import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile

import pytest

from projects import child_env
from test_copy_engine import installed

# The build step: writes what spec.txt lists into the folder of its first
# target (below it when it is a folder), after emptying it. A line
# "f <name> <text>" is a file, "d <name>" a folder; names are read with the
# runtime's surrogate escapes, so they may hold any byte but "/", NUL and
# the tab between the fields.
# With FIXED_TIME in the environment every file gets that time.
STEP = '''
import os, shutil
def make(target, source, env):
    out = str(target[0]) if isinstance(target[0], type(env.Dir("."))) else os.path.dirname(str(target[0]))
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    for line in open(str(source[0]), encoding="utf-8", errors="surrogateescape").read().splitlines():
        kind, name, *text = line.split("\t", 2)
        path = os.path.join(out, name)
        if kind == "d":
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as stream:
            stream.write(text[0] if text else "")
        fixed = os.environ.get("FIXED_TIME")
        if fixed:
            os.utime(path, (int(fixed), int(fixed)))
    for node in target:
        if not os.path.exists(str(node)):
            with open(str(node), "w") as stream:
                stream.write("declared")
'''

# How the folder gen/pkg is made: a folder target, or a folder a File-target
# step writes into.
MAKERS = {
    "folder target": 'env.Command(env.Dir("gen/pkg"), "spec.txt", make)',
    "step writing into it": 'env.Command("gen/pkg/index.html", "spec.txt", make)',
}

COPY = 'env.VkInstallAs("out/pkg", env.Dir("gen/pkg"))\n'
ARCHIVE = 'env.VkZip("out/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")\n'


def spec(project, files, folders=()):
    text = ("".join("d\t%s\n" % name for name in folders)
            + "".join("f\t%s\t%s\n" % (name, text) for name, text in files.items()))
    project.write("spec.txt", text.encode("utf-8", "surrogateescape"))


def members(project):
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        return {name: archive.read(name).decode() for name in archive.namelist() if not name.endswith("/")}


def copied(project, skip=("index.html",)):
    return {name: project.read("out/pkg/" + name) for name in installed(project.path("out/pkg"))
            if name not in skip}


def clean(project):
    """scons -c, its output read as bytes (it names files that are not UTF-8)."""
    subprocess.run([sys.executable, "-m", "SCons", "-Q", "-c"], cwd=project.root, check=True,
                   env=child_env(project.root, project.env_extra), capture_output=True)


def sha1_of(project, rel):
    return hashlib.sha1(project.path(rel).read_bytes()).hexdigest()


# Steps that read out/pkg/a.txt: a digest, and a command that copies it.
READERS = {
    "VkCalcSha1": ('env.VkCalcSha1("out/a.sha", {file})',
                   lambda project: project.read("out/a.sha") == sha1_of(project, "out/pkg/a.txt")),
    "Command": ('env.Command("out/a.seen", {file}, Copy("$TARGET", "$SOURCE"))',
                lambda project: project.read("out/a.seen") == project.read("out/pkg/a.txt")),
}

# How the script names the file: a text, or a node made before the copy is
# declared.
NAMINGS = {"text": '"out/pkg/a.txt"', "node": 'env.File("out/pkg/a.txt")'}


@pytest.mark.parametrize("order", ["reader after the copy", "reader before the copy"])
@pytest.mark.parametrize("naming", sorted(NAMINGS))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_step_reading_a_file_of_the_copy_sees_its_current_content(project, reader, naming, order):
    declare, right = READERS[reader]
    read = declare.format(file=NAMINGS[naming]) + "\n"
    calls = [COPY, read] if order == "reader after the copy" else [read, COPY]
    project.sconstruct(STEP + MAKERS["folder target"] + "\n" + "".join(calls))
    for version, jobs in (("v1", "8"), ("v2", "8"), ("v3", "1"), ("v4", "8")):
        spec(project, {"a.txt": version})
        project.scons("-j", jobs)
        assert project.read("out/pkg/a.txt") == version
        assert right(project)
        assert project.up_to_date()
    project.scons("-c")
    assert installed(project.path("out")) == []


def test_a_file_of_the_copy_named_in_a_subfolder_waits_for_the_copy(project):
    # The folder made by a step writing into it; the file lies two levels
    # below the copy and is named before the copy is declared.
    project.sconstruct(STEP + 'env.VkCalcSha1("out/deep.sha", "out/pkg/sub/deep/d.txt")\n'
                       + MAKERS["step writing into it"] + "\n" + COPY + ARCHIVE)
    for version in ("v1", "v2"):
        spec(project, {"sub/deep/d.txt": version})
        project.scons("-j", "8")
        assert project.read("out/deep.sha") == sha1_of(project, "out/pkg/sub/deep/d.txt")
        assert members(project)["sub/deep/d.txt"] == version
        assert project.up_to_date()


def test_a_file_of_a_copy_onto_the_project_top_waits_for_the_copy(project):
    # Every file of the project lies below such a copy; those the folder is
    # made from do not wait for it.
    project.sconstruct(STEP + MAKERS["folder target"] + "\n"
                       + 'env.VkInstallAs(".", env.Dir("gen/pkg"))\n'
                       + 'env.VkCalcSha1("out/a.sha", "a.txt")\n')
    for version in ("v1", "v2"):
        spec(project, {"a.txt": version})
        project.scons("-j", "8")
        assert project.read("a.txt") == version
        assert project.read("out/a.sha") == sha1_of(project, "a.txt")
        assert project.up_to_date()


def test_a_copy_onto_the_project_top_leaves_a_variant_folder_its_sources(project):
    # The variant folder duplicates its sources: they are no files of the copy.
    project.write("src/x.txt", "x\n")
    project.write("src/SConscript", 'Import("env")\n'
                  'env.Command("out.txt", "x.txt", Copy("$TARGET", "$SOURCE"))\n')
    project.sconstruct(STEP + MAKERS["folder target"] + "\n"
                       + 'env.VkInstallAs(".", env.Dir("gen/pkg"))\n'
                       + 'SConscript("src/SConscript", variant_dir="bld", duplicate=1, exports="env")\n')
    spec(project, {"a.txt": "v1"})
    project.scons("-j", "8")
    assert project.read("bld/out.txt") == "x\n"
    assert project.read("a.txt") == "v1"
    assert project.up_to_date()


def test_an_immediate_build_of_a_reader_sees_the_copy(project):
    project.sconstruct(STEP + 'sha = env.VkCalcSha1("out/a.sha", "out/pkg/a.txt")\n'
                       + MAKERS["step writing into it"] + "\n" + COPY
                       + 'env.VkBuildNow(sha)\nprint("READ " + open("out/a.sha").read())\n')
    for version in ("v1", "v2"):
        spec(project, {"a.txt": version})
        result = project.scons("-j", "8")
        assert "READ " + sha1_of(project, "out/pkg/a.txt") in result.stdout
        assert project.read("out/pkg/a.txt") == version
        assert project.up_to_date()


# Ways the script puts its own a.txt at out/pkg/a.txt, while own.txt exists.
OWN_FILE = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg/a.txt", "mine.txt")',
    "Command": 'env.Command("out/pkg/a.txt", "mine.txt", Copy("$TARGET", "$SOURCE"))',
    "InstallAs": 'env.InstallAs("out/pkg/a.txt", "mine.txt")',
}


@pytest.mark.parametrize("own", sorted(OWN_FILE))
def test_a_place_given_back_gets_the_folders_file_and_taken_again_the_scripts(project, own):
    project.sconstruct(STEP + MAKERS["folder target"] + "\n" + COPY + ARCHIVE
                       + 'import os\nif os.path.exists("own.txt"):\n    ' + OWN_FILE[own] + "\n")
    project.write("mine.txt", "mine")
    spec(project, {"a.txt": "folder's", "b.txt": "B"})
    expected = {
        True: {"a.txt": "mine", "b.txt": "B"},
        False: {"a.txt": "folder's", "b.txt": "B"},
    }
    for claimed in (True, False, True, False):
        if claimed:
            project.write("own.txt", "")
        elif project.path("own.txt").exists():
            project.path("own.txt").unlink()
        project.scons("-j", "8")
        assert copied(project) == expected[claimed]
        assert members(project) == expected[claimed]
        assert project.up_to_date()


# A step that gives the folder's files a fixed time, v1 then v2 of the same
# size: a time of the last hour, and one older than the build tool's allowed
# drift (two days), whose signature it would take from its records.
FIXED_TIMES = {"this hour": -1800, "in 2001": 1000000000}


@pytest.mark.parametrize("maker", sorted(MAKERS))
@pytest.mark.parametrize("when", sorted(FIXED_TIMES))
def test_a_rewrite_with_the_same_size_and_time_reaches_the_copy(project, when, maker):
    fixed = FIXED_TIMES[when]
    if fixed < 0:
        fixed = int(time.time()) + fixed
    project.env_extra = {"FIXED_TIME": str(fixed)}
    project.sconstruct(STEP + MAKERS[maker] + "\n" + COPY + ARCHIVE
                       + 'env.VkCalcSha1("out/a.sha", "out/pkg/a.txt")\n')
    for version in ("v1", "v2", "v3"):
        spec(project, {"a.txt": version, "b.txt": "B"})
        project.scons("-j", "8")
        assert project.read("gen/pkg/a.txt") == version
        assert os.stat(project.path("gen/pkg/a.txt")).st_mtime == fixed
        assert copied(project) == {"a.txt": version, "b.txt": "B"}
        assert members(project)["a.txt"] == version
        assert project.read("out/a.sha") == sha1_of(project, "out/pkg/a.txt")
        assert project.up_to_date()


@pytest.mark.parametrize("move", ["moved", "renamed"])
def test_a_moved_project_builds_as_if_it_had_stayed(project, tmp_path, move):
    project.sconstruct(STEP + MAKERS["folder target"] + "\n" + COPY + ARCHIVE)
    spec(project, {"a.txt": "A", "sub/b.txt": "B", "c.txt": "C"})
    project.scons("-j", "8")
    records = sorted(os.listdir(project.path(".velk-copies")))

    place = tmp_path / "elsewhere" / "project" if move == "moved" else tmp_path / "renamed"
    place.parent.mkdir(parents=True, exist_ok=True)
    shutil.move(str(project.root), str(place))
    project.root = place
    assert project.up_to_date()

    # What the step makes no more leaves the copy and the archive.
    spec(project, {"a.txt": "A2"})
    project.scons("-j", "8")
    assert copied(project) == {"a.txt": "A2"}
    assert members(project) == {"a.txt": "A2"}
    assert project.up_to_date()
    assert sorted(os.listdir(project.path(".velk-copies"))) == records


def test_a_record_under_its_former_name_is_read_and_removed(project):
    # Records were named by a digest of the folders' absolute paths; the
    # first build after that name changed still knows what the copy made.
    project.sconstruct(STEP + MAKERS["folder target"] + "\n" + COPY + ARCHIVE)
    spec(project, {"a.txt": "A", "gone.txt": "G"})
    project.scons()
    key = "%s\n%s" % (project.path("gen/pkg"), project.path("out/pkg"))
    former = hashlib.sha1(key.encode("utf-8", "surrogateescape")).hexdigest()
    [record] = [name for name in os.listdir(project.path(".velk-copies")) if "." not in name]
    os.rename(project.path(".velk-copies/" + record), project.path(".velk-copies/" + former))

    spec(project, {"a.txt": "A"})
    project.scons()
    assert copied(project) == {"a.txt": "A"}
    assert not project.path(".velk-copies/" + former).exists()
    assert project.up_to_date()


# A name the step makes as a file, then as a folder, and back; names of every
# kind (blanks, "$", "#", bytes that are not UTF-8).
KIND_NAMES = ["x", "a $b #c", os.fsdecode(b"n\xffm")]


@pytest.mark.parametrize("jobs", ["1", "8"])
@pytest.mark.parametrize("name", KIND_NAMES, ids=["plain", "marks", "bytes"])
@pytest.mark.parametrize("first", ["file", "folder"])
def test_a_name_that_changes_kind_is_replaced(project, first, name, jobs):
    # A zip names its members in UTF-8 only.
    archive = ARCHIVE if "\udcff" not in name else ""
    project.sconstruct(STEP + MAKERS["folder target"] + "\n" + COPY + archive)
    shapes = {
        "file": ({name: "F", "keep.txt": "K"}, ()),
        "folder": ({name + "/a.txt": "A", "keep.txt": "K"}, (name + "/empty",)),
    }
    second = "folder" if first == "file" else "file"
    for kind in (first, second, first):
        files, folders = shapes[kind]
        spec(project, files, folders)
        project.scons("-j", jobs)
        assert copied(project) == files
        assert os.path.isdir(project.path("out/pkg/" + name)) == (kind == "folder")
        if archive:
            assert members(project) == files
        assert project.up_to_date()
    clean(project)
    assert installed(project.path("out")) == []


@pytest.mark.parametrize("first", ["file", "folder"])
def test_what_the_copy_did_not_make_still_stops_it(project, first):
    project.sconstruct(STEP + MAKERS["folder target"] + "\n" + COPY)
    shapes = {"file": {"x": "F"}, "folder": {"x/a.txt": "A"}}
    second = "folder" if first == "file" else "file"
    spec(project, shapes[first])
    project.scons()
    spec(project, shapes[second])
    project.scons()
    assert copied(project) == shapes[second]
    # Something the copy did not make, of the other kind, in the way.
    if second == "folder":
        shutil.rmtree(project.path("out/pkg/x"))
        project.write("out/pkg/x", "stray")
        spec(project, {"x/a.txt": "A2"})
    else:
        project.path("out/pkg/x").unlink()
        project.write("out/pkg/x/stray.txt", "stray")
        spec(project, {"x": "F2"})
    result = project.scons(check=False)
    assert "delete `" in result.stderr and "out/pkg/x" in result.stderr
    if second == "folder":
        assert project.read("out/pkg/x") == "stray"
    else:
        assert project.read("out/pkg/x/stray.txt") == "stray"


@pytest.mark.parametrize("duplicate", ["0", "1"])
def test_a_step_reading_the_copy_in_a_variant_folder(project, duplicate):
    # In a variant folder that duplicates its sources, a file that no
    # builder makes is taken for a source: the copy's file is the copy's.
    project.sconstruct('SConscript("src/SConscript", variant_dir="bld", duplicate=%s, exports="env")\n'
                       % duplicate)
    project.write("src/SConscript", "Import('env')\n" + STEP + MAKERS["folder target"] + "\n" + '''
env.VkCalcSha1("out/a.sha", "out/pkg/a.txt")
env.VkInstallAs("out/pkg", env.Dir("gen/pkg"))
env.Command("out/b.seen", "out/pkg/#b c.txt", Copy("$TARGET", "$SOURCE"))
env.VkZip("out/pkg.zip", env.Dir("out/pkg"))
''')
    for version in ("v1", "v2"):
        project.write("src/spec.txt", "f\ta.txt\t%s\nf\t#b c.txt\tB%s\n" % (version, version))
        project.scons("-j", "8")
        assert project.read("bld/out/a.sha") == sha1_of(project, "bld/out/pkg/a.txt")
        assert project.read("bld/out/pkg/a.txt") == version
        assert project.read("bld/out/b.seen") == "B" + version
        with zipfile.ZipFile(project.path("bld/out/pkg.zip")) as archive:
            assert sorted(archive.namelist()) == ["bld/out/pkg/#b c.txt", "bld/out/pkg/a.txt"]
        assert project.up_to_date()
    assert not project.path("src/out").exists() and not project.path("out").exists()
