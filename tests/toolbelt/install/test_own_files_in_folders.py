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
