"""A folder installed whole and another builder that makes the same folder
(SCons's InstallAs or Install of a folder, a step whose target is the
folder): refused with a UserError naming the place when the script is read,
in either order, and for a folder of the copy as for its top. (The
script's own file over one of the copy's files stays allowed: see
test_own_files_in_folders.)"""

import pytest

from test_copy_engine import installed, make_tree

# The folder installed whole at out/pkg, for each method that installs one.
OURS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg", env.Dir("src"))',
    "VkInstallAs of a package": 'env.VkTag(env.Dir("src"), "vkpkg")\n'
                                'env.VkInstallAs("out/pkg", env.Dir("src"))',
    "VkInstall": 'env.VkInstall("out", env.Dir("pkg"))',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.Dir("lay/pkg"), "out", srcroot="lay")',
    "VkInstallAs of a made folder": 'env.Command(env.Dir("gen"), "src", Copy("$TARGET", "$SOURCE"))\n'
                                    'env.VkInstallAs("out/pkg", env.Dir("gen"))',
}
# Another builder making out/pkg, or out/pkg/sub (which the copy fills too).
THEIRS = {
    "InstallAs of a folder": 'env.InstallAs("out/pkg", env.Dir("other"))',
    "Install of a folder": 'env.Install("out", env.Dir("more/pkg"))',
    "a step making the folder": 'env.Command(env.Dir("out/pkg"), "other", '
                                'Copy("$TARGET", "$SOURCE"))',
    "a step making a folder of the copy": 'env.Command(env.Dir("out/pkg/sub"), "other", '
                                          'Copy("$TARGET", "$SOURCE"))',
}

TREE = ["a.txt", "sub/b.txt"]


def make_sources(project):
    for folder in ("src", "pkg", "lay/pkg"):
        make_tree(str(project.path(folder)), TREE)
    make_tree(str(project.root), ["other/a.txt", "other/x.txt", "more/pkg/y.txt"])


# A made folder's own folders are known only once it is built: a step's
# folder there is met by the copy, not when the script is read.
PAIRS = [(ours, theirs) for ours in sorted(OURS) for theirs in sorted(THEIRS)
         if not (ours.endswith("made folder") and theirs.endswith("of the copy"))]


@pytest.mark.parametrize("order", ["ours first", "theirs first"])
@pytest.mark.parametrize("ours,theirs", PAIRS)
def test_a_folder_another_builder_makes_is_refused(project, ours, theirs, order):
    make_sources(project)
    calls = [OURS[ours], THEIRS[theirs]]
    if order == "theirs first":
        calls.reverse()
    project.sconstruct("\n".join(calls) + "\n")
    place = "out/pkg/sub" if theirs.endswith("of the copy") else "out/pkg"
    result = project.scons("-n", check=False)
    assert result.returncode == 2
    assert "scons: *** " in result.stderr
    message = result.stderr.split("scons: *** ", 1)[1].splitlines()[0]
    assert "`%s`" % place in message
    assert "Traceback" not in result.stderr
    assert not project.path("out").exists()

