"""A file the script installs or builds itself at a place that a folder
installed whole also fills: the script's file wins in either order of the
calls, whatever puts it there, the folder's other files are installed, an
archive of the copy holds the script's file, and the next run is up to date;
for a folder on disk and for one the build makes."""

import zipfile

import pytest

from test_copy_engine import installed, make_tree

# Ways the script puts its own a.txt at out/share/a.txt.
OWN_FILE = {
    "VkInstallAs": 'env.VkInstallAs("out/share/a.txt", "override/a.txt")',
    "VkInstallAs of a node": 'env.VkInstallAs("out/share/a.txt", env.File("override/a.txt"))',
    "VkInstall": 'env.VkInstall("out/share", env.File("override/a.txt"))',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.File("override/a.txt"), "out/share", '
                            'srcroot="override")',
    "VkCopyDataFiles": 'env.VkCopyDataFiles("", "a.txt", "out/share", "override")',
    "Command": 'env.Command("out/share/a.txt", "override/a.txt", Copy("$TARGET", "$SOURCE"))',
    "InstallAs": 'env.InstallAs("out/share/a.txt", "override/a.txt")',
}

# The folder installed whole as out/share: on disk, or made by a build step.
FOLDERS = {
    "on disk": 'env.VkInstallAs("out/share", env.Dir("defaults"))',
    "package": 'env.VkTag(env.Dir("defaults"), "vkpkg")\n'
               'env.VkInstallAs("out/share", env.Dir("defaults"))',
    "made by the build": 'env.Command(env.Dir("made"), "defaults", Copy("$TARGET", "$SOURCE"))\n'
                         'env.VkInstallAs("out/share", env.Dir("made"))',
}

ARCHIVE = 'env.VkZip("out/share.zip", env.Dir("out/share"), ziproot="out/share")\n'


def members(project):
    with zipfile.ZipFile(project.path("out/share.zip")) as archive:
        return {name: archive.read(name).decode() for name in archive.namelist()
                if not name.endswith("/")}


@pytest.mark.parametrize("order", ["folder first", "file first"])
@pytest.mark.parametrize("folder", sorted(FOLDERS))
@pytest.mark.parametrize("own", sorted(OWN_FILE))
def test_the_scripts_own_file_wins(project, own, folder, order):
    make_tree(str(project.root), ["defaults/a.txt", "defaults/b.txt", "defaults/sub/c.txt"])
    project.write("override/a.txt", "mine")
    calls = [FOLDERS[folder], OWN_FILE[own]]
    if order == "file first":
        calls.reverse()
    project.sconstruct("\n".join(calls) + "\n" + ARCHIVE)
    result = project.scons("-j", "8")
    assert "Traceback" not in result.stderr
    assert installed(project.path("out/share")) == ["a.txt", "b.txt", "sub/c.txt"]
    assert project.read("out/share/a.txt") == "mine"
    assert project.read("out/share/b.txt") == "defaults/b.txt"
    assert members(project)["a.txt"] == "mine"
    assert project.up_to_date()

    # A change of the script's file reaches the copy and the archive.
    project.write("override/a.txt", "mine, changed")
    project.scons("-j", "8")
    assert project.read("out/share/a.txt") == "mine, changed"
    assert members(project)["a.txt"] == "mine, changed"
    assert project.up_to_date()


def test_the_folders_file_keeps_no_tags_of_its_own(fresh_env, tmp_path):
    make_tree(str(tmp_path), ["defaults/a.txt", "override/a.txt"])
    env = fresh_env()
    env.VkTag(env.File("defaults/a.txt"), kind="default")
    env.File("defaults/a.txt").Tag("VKPKG_MANIFEST", "default")
    env.VkInstallAs("out", env.Dir("defaults"))
    copy = env.File("out/a.txt")
    assert env.VkGetAllTags(copy) == {"kind": "default"}
    env.VkTag(env.File("override/a.txt"), own=1)
    env.VkInstallAs("out/a.txt", env.File("override/a.txt"))
    assert env.VkGetAllTags(copy) == {"own": 1}
    assert copy.GetTag("VKPKG_MANIFEST") is None
    assert [str(s) for s in copy.sources] == ["override/a.txt"]


# Builder calls at out/share/a.txt, a folder's file, that SCons refuses: in
# its check of the call's targets, or after it (a builder without an action).
ONE = 'env.Append(BUILDERS={"One": Builder(action=Copy("$TARGET", "$SOURCE"), single_source=True)})\n'
REFUSED = {
    "single source, two sources": ONE + 'env.One("out/share/a.txt", ["x.txt", "y.txt"])',
    "another target built from other sources":
        'env.Command("other.txt", "x.txt", Copy("$TARGET", "$SOURCE"))\n'
        'env.Command(["out/share/a.txt", "other.txt"], "y.txt", Copy("$TARGET", "$SOURCE"))',
    "another target of another environment":
        'env.Clone(FOO=1).Command("other.txt", "x.txt", "cp $SOURCE $TARGET")\n'
        'env.Command(["out/share/a.txt", "other.txt"], "x.txt", "cat $SOURCE > $TARGET")',
    "multi, another builder's target":
        'env.Append(BUILDERS={"Many": Builder(action=Copy("$TARGET", "$SOURCE"), multi=1)})\n'
        'env.Command("other.txt", "x.txt", Copy("$TARGET", "$SOURCE"))\n'
        'env.Many(["out/share/a.txt", "other.txt"], "y.txt")',
    "no action, refused after the check":
        'env.Append(BUILDERS={"Nothing": Builder()})\n'
        'env.Nothing("out/share/a.txt", "x.txt")',
}


def refused(statements):
    return ("try:\n" + "".join("    %s\n" % line for line in statements.splitlines())
            + "    print('ACCEPTED')\n"
            + "except SCons.Errors.UserError as error:\n"
            + "    print('REFUSED', error)\n")


# A folder the build makes has no file declared at a.txt when the script is
# read: its copy meets no call there.
@pytest.mark.parametrize("then", ["nothing more", "the script's own file"])
@pytest.mark.parametrize("folder", ["on disk", "package"])
@pytest.mark.parametrize("call", sorted(REFUSED))
def test_a_call_that_scons_refuses_changes_nothing(project, call, folder, then):
    make_tree(str(project.root), ["defaults/a.txt", "defaults/b.txt", "x.txt", "y.txt"])
    project.write("override/a.txt", "mine")
    body = ("import SCons.Errors\n"
            + 'env.VkTag(env.File("defaults/a.txt"), kind="default")\n'
            + FOLDERS[folder] + "\n" + refused(REFUSED[call])
            + 'print("TAGS", env.VkGetAllTags(env.File("out/share/a.txt")))\n')
    if then == "the script's own file":
        body += OWN_FILE["Command"] + "\n"
    project.sconstruct(body + ARCHIVE)
    result = project.scons("-j", "8")
    assert "REFUSED" in result.stdout and "ACCEPTED" not in result.stdout
    assert "Traceback" not in result.stderr
    assert installed(project.path("out/share")) == ["a.txt", "b.txt"]
    expected = "mine" if then == "the script's own file" else "defaults/a.txt"
    assert project.read("out/share/a.txt") == expected
    assert members(project)["a.txt"] == expected
    assert "TAGS {'kind': 'default'}" in result.stdout
    assert project.up_to_date()
