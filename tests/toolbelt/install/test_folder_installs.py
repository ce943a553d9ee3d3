"""Folders installed whole (VkInstallAs, VkPutIntoPackageRoot, VkInstall) are
copied file by file: the copy, and an archive of the package root, follow
every change of the source folder from the first build on, stay up to date,
and -c removes them; folders merge, clashes and special files stop the
script when it is read."""

import os
import socket
import stat
import zipfile

import pytest

from test_copy_engine import installed, make_tree

# Each method installing the folder src/docs as out/pkg/docs.
METHODS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg/docs", env.Dir("src/docs"))',
    "VkInstallAs of a text": 'env.VkInstallAs("out/pkg/docs", "src/docs")',
    "VkInstallAs of a package": 'env.VkTag(env.Dir("src/docs"), "vkpkg")\n'
                                'env.VkInstallAs("out/pkg/docs", env.Dir("src/docs"))',
    "VkInstallAs explict_entries": 'env.VkInstallAs(env.Dir("out/pkg/docs"), env.Dir("src/docs"), '
                                   'explict_entries=True)',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.Dir("src/docs"), "out/pkg", srcroot="src")',
    "VkPutIntoPackageRoot of a text": 'env.VkPutIntoPackageRoot("src/docs", env.Dir("out/pkg"), "src")',
    "VkInstall": 'env.VkInstall("out/pkg", env.Dir("src/docs"))',
}

DOCS = ["src/docs/a.txt", "src/docs/sub/b.txt", "src/docs/#h $x.txt"]
ARCHIVE = 'env.VkZip("out/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")\n'


def members(project):
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        return {name: archive.read(name).decode() for name in archive.namelist()
                if not name.endswith("/")}


def build(project):
    project.scons("-j", "8")
    assert project.up_to_date()


@pytest.mark.parametrize("method", sorted(METHODS))
def test_a_folder_installed_whole_follows_its_source(project, method):
    make_tree(str(project.root), DOCS)
    project.path("src/docs/empty/deeper").mkdir(parents=True)
    project.sconstruct(METHODS[method] + "\n" + ARCHIVE)
    # The first build copies everything; the archive knows its members at
    # once, so the second run is up to date.
    build(project)
    assert installed(project.path("out/pkg/docs")) == ["#h $x.txt", "a.txt", "sub/b.txt"]
    assert project.path("out/pkg/docs/empty/deeper").is_dir()
    assert members(project) == {"docs/" + name[9:]: name for name in DOCS}

    # A file changed, a file and a folder added: copied, and archived.
    project.write("src/docs/sub/b.txt", "changed")
    project.write("src/docs/new.txt", "new")
    project.write("src/docs/more/c.txt", "c")
    assert not project.up_to_date()
    build(project)
    assert project.read("out/pkg/docs/sub/b.txt") == "changed"
    assert project.read("out/pkg/docs/more/c.txt") == "c"
    assert members(project)["docs/new.txt"] == "new"
    assert members(project)["docs/sub/b.txt"] == "changed"

    # A copy deleted by hand is made again.
    project.path("out/pkg/docs/a.txt").unlink()
    assert not project.up_to_date()
    build(project)
    assert project.read("out/pkg/docs/a.txt") == "src/docs/a.txt"

    # -c removes the copies, the empty folder's copy and the archive.
    project.scons("-c")
    assert installed(project.path("out")) == []
    assert not project.path("out/pkg/docs/empty/deeper").exists()
    build(project)
    assert installed(project.path("out/pkg/docs")) == ["#h $x.txt", "a.txt", "more/c.txt",
                                                      "new.txt", "sub/b.txt"]

    # A file removed from the source stays in the copy, as a file does.
    project.path("src/docs/new.txt").unlink()
    build(project)
    assert project.read("out/pkg/docs/new.txt") == "new"


# Targets of a folder: (target expression, folder made beforehand, where the
# files land).
TARGETS = {
    "in the top folder": ('"pout"', None, "pout"),
    "an existing empty folder": ('"out/made"', "out/made", "out/made"),
    "a Dir node": ('env.Dir("out/asdir")', None, "out/asdir"),
    "a Dir node of an existing folder": ('env.Dir("out/made")', "out/made", "out/made"),
    "a Dir node in the top folder": ('env.Dir("pout")', "pout", "pout"),
}


@pytest.mark.parametrize("case", sorted(TARGETS))
def test_folder_targets(project, case):
    target, made, lands = TARGETS[case]
    make_tree(str(project.root), ["pk/p.txt", "pk/sub/q.txt"])
    if made:
        project.path(made).mkdir(parents=True)
    project.sconstruct("""
        [node] = env.VkInstallAs(%s, env.Dir("pk"))
        print("RESULT", type(node).__name__, node)
    """ % target)
    result = project.scons("-j", "8")
    assert "RESULT Dir %s" % lands in result.stdout
    assert installed(project.path(lands)) == ["p.txt", "sub/q.txt"]
    assert project.up_to_date()
    # Cleaned and built again: the folder left behind does not stop the copy.
    project.scons("-c")
    assert installed(project.path(lands)) == []
    project.scons("-j", "8")
    assert installed(project.path(lands)) == ["p.txt", "sub/q.txt"]


@pytest.mark.parametrize("duplicate", [0, 1])
def test_a_variant_folder_reads_the_source_folder(project, duplicate):
    make_tree(str(project.root), ["src/docs/a.txt", "src/docs/sub/b.txt"])
    project.sconstruct("""
        env.VariantDir("build", "src", duplicate=%d)
        env.VkInstallAs("out/docs", env.Dir("build/docs"))
    """ % duplicate)
    build(project)
    assert installed(project.path("out/docs")) == ["a.txt", "sub/b.txt"]
    project.write("src/docs/sub/b.txt", "changed")
    project.write("src/docs/c.txt", "c")
    build(project)
    assert installed(project.path("out/docs")) == ["a.txt", "c.txt", "sub/b.txt"]
    assert project.read("out/docs/sub/b.txt") == "changed"


def test_folders_installed_into_one_target_merge(project):
    make_tree(str(project.root), ["a/x.txt", "a/sub/1.txt", "b/y.txt", "b/sub/2.txt",
                                  "b/e/z.txt"])
    project.path("a/e").mkdir()  # empty in one, not in the other
    project.sconstruct("""
        env.VkInstallAs("out/m", env.Dir("a"))
        env.VkInstallAs("out/m", env.Dir("b"))
        env.VkInstall("out", env.Dir("a"))  # the same folder twice: nothing new
        env.VkInstallAs("out/a", env.Dir("a"))
    """)
    build(project)
    assert installed(project.path("out/m")) == ["e/z.txt", "sub/1.txt", "sub/2.txt", "x.txt",
                                                "y.txt"]
    assert installed(project.path("out/a")) == ["sub/1.txt", "x.txt"]


# Two folders holding the same file, installed in either order.
TWO_FOLDERS = [
    ('env.VkInstallAs("out/m", env.Dir("a"))', 'env.VkInstallAs("out/m", env.Dir("b"))',
     "VkInstallAs: `out/m/sub/x.txt` would be installed from `b/sub/x.txt` and from `a/sub/x.txt`"),
    ('env.VkInstallAs("out/m", env.Dir("b"))', 'env.VkInstallAs("out/m", env.Dir("a"))',
     "VkInstallAs: `out/m/sub/x.txt` would be installed from `a/sub/x.txt` and from `b/sub/x.txt`"),
    ('env.VkInstallAs("out/m", env.Dir("a"))', 'env.VkInstall("out", env.Dir("b/m"))',
     "VkInstall: `out/m/x.txt` would be installed from `b/m/x.txt` and from `a/x.txt`"),
    ('env.VkInstall("out", env.Dir("b/m"))', 'env.VkInstallAs("out/m", env.Dir("a"))',
     "VkInstallAs: `out/m/x.txt` would be installed from `a/x.txt` and from `b/m/x.txt`"),
]


@pytest.mark.parametrize("first, second, message", TWO_FOLDERS)
def test_the_same_file_from_two_folders_stops_the_script(project, first, second, message):
    make_tree(str(project.root), ["a/x.txt", "a/sub/x.txt", "b/sub/x.txt", "b/m/x.txt"])
    project.sconstruct(first + "\n" + second)
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "scons: *** %s: folders installed into one place must not hold the same file" % message \
        in result.stderr
    assert "Traceback" not in result.stderr
    assert not project.path("out").exists()


def test_files_another_builder_makes_in_the_folder_are_installed(project):
    make_tree(str(project.root), ["src/docs/a.txt", "gen.in"])
    project.sconstruct('env.Command("src/docs/gen/made.txt", "gen.in", Copy("$TARGET", "$SOURCE"))\n'
                       'env.VkInstallAs("out/pkg/docs", env.Dir("src/docs"))\n' + ARCHIVE)
    build(project)
    assert installed(project.path("out/pkg/docs")) == ["a.txt", "gen/made.txt"]
    assert members(project)["docs/gen/made.txt"] == "gen.in"
    project.write("gen.in", "changed")
    build(project)
    assert members(project)["docs/gen/made.txt"] == "changed"


def make_special(path, kind):
    if kind == "FIFO":
        os.mkfifo(path)
    else:
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        server.close()


@pytest.mark.parametrize("kind", ["FIFO", "socket"])
@pytest.mark.parametrize("method", ["VkInstallAs", "VkInstallAs of a package", "VkInstall"])
def test_a_special_file_in_the_folder_stops_the_script(project, kind, method):
    make_tree(str(project.root), ["src/docs/a.txt"])
    project.path("src/docs/sub").mkdir()
    make_special(project.path("src/docs/sub/special"), kind)
    project.sconstruct(METHODS[method])
    result = project.scons(check=False)
    assert result.returncode != 0
    assert ("scons: *** %s: `%s` is a %s, not a regular file"
            % (method.split()[0], project.path("src/docs/sub/special"), kind)) in result.stderr
    assert "Traceback" not in result.stderr
    assert not project.path("out").exists()


# Names as the disk holds them: build-tool characters, blanks, bytes that are
# not UTF-8; links to a file and to a folder are followed, links that lead
# nowhere or back to a folder above are passed over.
ODD_NAMES = [b"$x.txt", b"${TARGET}.txt", b"#top.txt", b"two  blanks.txt", b"bad\xff.txt",
             b"sub$/#in \xfe.txt"]


def test_names_on_disk_are_copied_as_they_stand(project):
    project.env_extra["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    source = os.fsencode(project.path("src"))
    for name in ODD_NAMES:
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as stream:
            stream.write(name)
    os.symlink(b"$x.txt", os.path.join(source, b"link.txt"))
    os.symlink(b"sub$", os.path.join(source, b"linked"))
    os.symlink(b"nowhere", os.path.join(source, b"dangling"))
    os.symlink(b"..", os.path.join(source, b"sub$", b"up"))
    project.sconstruct("""
        env.VkInstallAs("out", env.Dir("src"))
    """)
    build(project)
    copied = set()
    for folder, _, names in os.walk(os.fsencode(project.path("out"))):
        copied.update(os.path.relpath(os.path.join(folder, n), os.fsencode(project.path("out")))
                      for n in names)
    assert copied == set(ODD_NAMES) | {b"link.txt", b"linked/#in \xfe.txt"}
    with open(os.path.join(os.fsencode(project.path("out")), b"bad\xff.txt"), "rb") as stream:
        assert stream.read() == b"bad\xff.txt"
    assert not project.path("PWNED").exists()


def test_an_empty_folder_copy_holding_a_users_file_stays_on_clean(project):
    project.path("src/docs/empty").mkdir(parents=True)
    make_tree(str(project.root), ["src/docs/a.txt"])
    project.sconstruct("""
        env.VkInstallAs("out/docs", env.Dir("src/docs"))
    """)
    build(project)
    assert project.path("out/docs/empty").is_dir()
    project.write("out/docs/empty/mine.txt", "mine")
    assert project.up_to_date()
    project.scons("-c")
    assert project.read("out/docs/empty/mine.txt") == "mine"
    assert not project.path("out/docs/a.txt").exists()


# --- when the script is read ------------------------------------------------

@pytest.fixture
def env(fresh_env, tmp_path):
    make_tree(str(tmp_path), ["src/docs/a.txt", "src/docs/sub/b.txt", "src/f.txt"])
    (tmp_path / "src/docs/empty").mkdir()
    return fresh_env(tools=["filesystem"], VELK_BUILD_DIR="src")


def rel(nodes):
    return [os.path.relpath(n.get_abspath()).replace(os.sep, "/") for n in nodes]


@pytest.mark.parametrize("call, copy", [
    ('env.VkInstallAs("out/docs", env.Dir("src/docs"))', "out/docs"),
    ('env.VkPutIntoPackageRoot("src/docs", "out")', "out/docs"),
    ('env.VkInstall("out", "src/docs")', "out/docs"),
])
def test_the_copy_is_the_targets_folder_node(env, call, copy):
    source = env.Dir("src/docs")
    source.Tag("VKPKG_MANIFEST", "m")
    env.VkTag(source, "vkpkg_own", folder=1)
    env.VkTag(env.File("src/docs/sub/b.txt"), kind="data")
    [node] = eval(call)
    assert type(node).__name__ == "Dir" and rel([node]) == [copy]
    # In the order of the source's entries: "sub" was looked up first.
    assert rel(env.VkEnsureFileNodes(node)) == [copy + "/sub/b.txt", copy + "/a.txt"]
    assert list(node.entries) == [".", "..", "sub", "a.txt", "empty"]
    # The folder's tags go onto its copy, each file's onto the file's copy.
    assert node.GetTag("VKPKG_MANIFEST") == "m"
    assert env.VkGetAllTags(node) == {"vkpkg_own": True, "folder": 1}
    assert env.VkGetAllTags(env.File(copy + "/sub/b.txt")) == {"kind": "data"}
    assert env.VkGetAllTags(env.File(copy + "/a.txt")) is None
    # The empty folder's copy is made by a builder of its own.
    assert env.Dir(copy + "/empty").has_builder()
    assert not env.Dir(copy + "/sub").has_builder() or \
        env.Dir(copy + "/sub").builder.get_name(env) == "MkdirBuilder"


def test_a_replaced_install_as_sees_the_entries_on_disk(env):
    calls = []
    own = env.VkInstallAs.method

    def replaced(env, target, source, explict_entries=None):
        calls.append(os.path.relpath(str(target)))
        return own(env, target, source, explict_entries)

    env.AddMethod(replaced, "VkInstallAs")
    env.VkInstallAs("out", env.Dir("src/docs"), explict_entries=True)
    assert calls == ["out", "out/a.txt", "out/empty", "out/sub", "out/sub/b.txt"]
    assert env.Dir("out/empty").has_builder()


@pytest.mark.parametrize("call, message", [
    ('env.VkPutIntoPackageRoot(env.Dir("src/docs"), "out/pkg", srcroot="src/docs")',
     "VkPutIntoPackageRoot: the source `src/docs` is the source root itself: its copy would be "
     "the package root `out/pkg` itself"),
    ('env.VkPutIntoPackageRoot(["src/f.txt"], "out/pkg", srcroot="src/f.txt")',
     "VkPutIntoPackageRoot: the source root `src/f.txt` is a file, not a folder"),
    ('env.File("src/f.txt")\nenv.VkPutIntoPackageRoot("src/docs/a.txt", "out/pkg", "src/f.txt")',
     "VkPutIntoPackageRoot: the source root `src/f.txt` is a file, not a folder"),
    ('env.VkInstall("out/pkg", env.Dir("."))',
     "VkInstall: the source `.` has no name of its own: its copy would be the package root "
     "`out/pkg` itself"),
    ('env.VkPutIntoPackageRoot(env.Dir("src"), "src/docs/pkg", ".")',
     "VkPutIntoPackageRoot: cannot install the folder 'src' into itself ('src/docs/pkg/src')"),
    ('env.VkInstallAs("src/docs/copy", env.Dir("src"))',
     "env.VkInstallAs(target, source) : cannot install the folder 'src' into itself "
     "('src/docs/copy')"),
    ('env.File("out/file")\nenv.VkInstallAs("out/file", env.Dir("src/docs"))',
     "VkInstallAs: the folder `src/docs` cannot be installed as `out/file`, which is not a folder"),
    ('env.File("out/docs/sub")\nenv.VkInstallAs("out/docs", env.Dir("src/docs"))',
     "VkInstallAs: `out/docs/sub` is a file, not a folder: the folder `src/docs/sub` cannot be "
     "installed there"),
    ('env.Dir("out/docs/a.txt")\nenv.VkInstallAs("out/docs", env.Dir("src/docs"))',
     "VkInstallAs: `out/docs/a.txt` is a folder, not a file: the file `src/docs/a.txt` cannot be "
     "installed there"),
    ('os.makedirs("out/pkg/docs/a.txt")\nenv.VkInstall("out/pkg", env.Dir("src/docs"))',
     "VkInstall: `out/pkg/docs/a.txt` is a folder, not a file: the file `src/docs/a.txt` cannot be "
     "installed there: delete `out/pkg/docs/a.txt` if an earlier build left it there"),
])
def test_a_copy_that_cannot_be_is_refused_when_the_script_is_read(env, call, message):
    import SCons.Errors

    *before, last = call.split("\n")
    for statement in before:
        exec(statement)
    with pytest.raises(SCons.Errors.UserError) as info:
        exec(last)
    assert str(info.value) == message


# --- modes, paths, clashes left by an earlier build ---------------------------

# Per method: the call installing src/docs whole and where its copy lands.
MODE_METHODS = {
    "VkInstallAs": ('env.VkInstallAs("out/docs", env.Dir("src/docs"))', "out/docs"),
    "VkInstallAs of a package": ('env.VkTag(env.Dir("src/docs"), "vkpkg")\n'
                                 'env.VkInstallAs("out/docs", env.Dir("src/docs"))', "out/docs"),
    "VkInstall": ('env.VkInstall("out/pkg", env.Dir("src/docs"))', "out/pkg/docs"),
    "VkPutIntoPackageRoot": ('env.VkPutIntoPackageRoot(env.Dir("src/docs"), "out/pkg", "src")',
                             "out/pkg/docs"),
}

# Folders of the source (below src/docs) with their modes, and the mode each
# copy gets: the source's, with the owner's rights added.
FOLDER_MODES = {".": (0o750, 0o750), "private": (0o700, 0o700), "shared": (0o755, 0o755),
                "private/inner": (0o711, 0o711), "readonly": (0o555, 0o755), "empty": (0o705, 0o705)}


@pytest.mark.parametrize("method", sorted(MODE_METHODS))
def test_each_folder_of_the_copy_takes_its_source_folders_mode(project, method):
    call, copy = MODE_METHODS[method]
    make_tree(str(project.root), ["src/docs/a.txt", "src/docs/private/p.txt",
                                  "src/docs/shared/s.txt", "src/docs/private/inner/i.txt",
                                  "src/docs/readonly/r.txt"])
    project.path("src/docs/empty").mkdir()
    os.chmod(project.path("src/docs/private/p.txt"), 0o600)
    for folder, (mode, _) in sorted(FOLDER_MODES.items(), key=lambda item: -len(item[0])):
        os.chmod(project.path("src/docs/" + folder), mode)
    project.sconstruct(call)
    build(project)
    for folder, (_, expected) in FOLDER_MODES.items():
        assert stat.S_IMODE(os.stat(project.path(copy + "/" + folder)).st_mode) == expected, folder
    assert stat.S_IMODE(os.stat(project.path(copy + "/private/p.txt")).st_mode) == 0o600
    assert installed(project.path(copy)) == ["a.txt", "private/inner/i.txt", "private/p.txt",
                                             "readonly/r.txt", "shared/s.txt"]


# Each method given pathlib paths where it takes texts, against the same
# calls with texts.
PATH_CALLS = [
    ('env.VkInstallAs(Path("out/a/docs"), env.Dir("src/docs"))',
     'env.VkInstallAs("out/a/docs", env.Dir("src/docs"))'),
    ('env.VkInstallAs(Path("out/b/docs"), Path("src/docs"))',
     'env.VkInstallAs("out/b/docs", "src/docs")'),
    ('env.VkInstallAs([Path("out/c/f.txt"), Path("out/c/d")], [Path("src/f.txt"), Path("src/docs")])',
     'env.VkInstallAs(["out/c/f.txt", "out/c/d"], ["src/f.txt", "src/docs"])'),
    ('env.VkInstall(Path("out/d"), [Path("src/docs"), Path("src/f.txt")])',
     'env.VkInstall("out/d", ["src/docs", "src/f.txt"])'),
    ('env.VkPutIntoPackageRoot(Path("src/docs"), Path("out/e"), Path("src"))',
     'env.VkPutIntoPackageRoot("src/docs", "out/e", "src")'),
    ('env.VkPutIntoPackageRoot([Path("src/f.txt")], env.Dir("out/f"), srcroot=Path("src"))',
     'env.VkPutIntoPackageRoot(["src/f.txt"], env.Dir("out/f"), srcroot="src")'),
]


@pytest.mark.parametrize("with_paths, with_texts", PATH_CALLS)
def test_path_objects_are_taken_as_texts(project, with_paths, with_texts):
    make_tree(str(project.root), ["src/docs/a.txt", "src/docs/sub/b.txt", "src/f.txt"])
    project.sconstruct("from pathlib import Path\n"
                       "print('RESULT', [str(n) for n in %s])\n" % with_paths)
    result = project.scons()
    assert project.up_to_date()
    made = {rel: data for rel, data in project.snapshot().items() if rel.startswith("out/")}
    shown = [line for line in result.stdout.splitlines() if line.startswith("RESULT")]
    project.scons("-c")
    project.sconstruct("print('RESULT', [str(n) for n in %s])\n" % with_texts)
    result = project.scons()
    assert shown == [line for line in result.stdout.splitlines() if line.startswith("RESULT")]
    assert {rel: data for rel, data in project.snapshot().items() if rel.startswith("out/")} == made
    assert made


# After a good build, a source file becomes a folder, or a copy is replaced
# by a folder: building stops, naming the path to delete; -c runs and removes
# the copies it knows.
@pytest.mark.parametrize("change, place", [
    ("source file becomes a folder", "out/docs/a.txt"),
    ("copy replaced by a folder", "out/docs/b.txt"),
])
@pytest.mark.parametrize("method", sorted(MODE_METHODS))
def test_a_clash_left_by_an_earlier_build(project, method, change, place):
    call, copy = MODE_METHODS[method]
    place = place.replace("out/docs", copy)
    make_tree(str(project.root), ["src/docs/a.txt", "src/docs/b.txt", "src/docs/sub/c.txt"])
    project.sconstruct(call)
    build(project)
    if change == "source file becomes a folder":
        project.path("src/docs/a.txt").unlink()
        make_tree(str(project.root), ["src/docs/a.txt/in.txt"])
    else:
        project.path(place).unlink()
        project.path(place).mkdir()
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "delete `%s` if an earlier build left it there" % place in result.stderr
    assert "Traceback" not in result.stderr
    project.scons("-c")
    left = installed(project.path("out"))
    assert left == ([place[len("out/"):]] if change == "source file becomes a folder" else [])


@pytest.mark.parametrize("onto_top", ['env.VkInstallAs(".", "missing.txt")', 'env.InstallAs(".", "missing.txt")'])
def test_an_install_onto_the_top_leaves_the_folders_below_alone(project, onto_top):
    # The top is no folder a build step makes: the folders below it are
    # installed from the disk, and only the install onto the top fails.
    make_tree(project.path("src"), ["a.txt", "sub/b.txt"])
    project.sconstruct(onto_top + '\nenv.VkInstallAs("out/as", env.Dir("src"))\n')
    result = project.scons("-k", "out", check=None)
    assert "cycle" not in result.stderr and "Traceback" not in result.stderr
    assert result.returncode == 0, result.stderr
    assert installed(project.path("out/as")) == ["a.txt", "sub/b.txt"]
    result = project.scons("-k", ".", check=None)
    assert "cycle" not in result.stderr and "missing.txt" in result.stderr
