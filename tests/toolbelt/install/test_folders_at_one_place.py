"""A folder installed whole and another builder that makes the same folder
(SCons's InstallAs or Install of a folder, a step whose target is the
folder): refused with a UserError naming the place when the script is read,
in either order, and for a folder of the copy as for its top; a folder of a
made folder's copy, which the script cannot see when it is read, stops the
build when the copy is made, with nothing of both folders mixed. (The
script's own file over one of the copy's files stays allowed: see
test_own_files_in_folders and test_made_folder_copies.)"""

import os

import pytest

from test_copy_engine import installed, make_tree
from test_made_folder_copies import STEP, spec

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



# gen/pkg is made by a step from spec.txt; the script's own step makes
# out/pkg/sub, where the copy of gen/pkg puts its folder sub when it has one.
MADE_COPY = STEP + 'env.Command(env.Dir("gen/pkg"), "spec.txt", make)\n' \
    'env.VkInstallAs("out/pkg", env.Dir("gen/pkg"))\n'
OWN_FOLDER = 'env.Command(env.Dir("out/pkg/sub"), "mine.txt", ' \
    '"mkdir -p $TARGET && cp $SOURCE $TARGET/mine.txt")\n'

# Builds in turn: whether gen/pkg holds sub, whether the script has its step.
HISTORIES = {
    "the made folder holds it from the start": [(True, True)],
    "the made folder holds it later": [(False, True), (True, True)],
    "the step comes later": [(True, False), (True, True)],
}


@pytest.mark.parametrize("flags", [["-j", "1"], ["-j", "8"], ["-j", "8", "-k"]],
                         ids=["j1", "j8", "j8 keep going"])
@pytest.mark.parametrize("history", sorted(HISTORIES))
def test_a_step_making_a_folder_of_a_made_folders_copy_stops_the_build(project, history, flags):
    project.write("mine.txt", "mine")
    *good, last = HISTORIES[history]
    for holds_sub, step in good:
        spec(project, {"a.txt": "A", **({"sub/b.txt": "B"} if holds_sub else {})})
        project.sconstruct(MADE_COPY + (OWN_FOLDER if step else ""))
        project.scons(*flags)
        # The script's own folder where the made folder holds none is no
        # clash.
        expected = ["a.txt"] + (["sub/b.txt"] if holds_sub else ["sub/mine.txt"])
        assert installed(project.path("out/pkg")) == expected
        assert project.up_to_date()
    holds_sub, step = last
    spec(project, {"a.txt": "A2", "sub/b.txt": "B2"})
    project.sconstruct(MADE_COPY + OWN_FOLDER)
    result = project.scons(*flags, check=False)
    assert result.returncode == 2
    assert "`out/pkg/sub` is made by another builder" in result.stderr
    assert "Traceback" not in result.stderr
    sub = project.path("out/pkg/sub")
    held = set(os.listdir(sub)) if sub.is_dir() else set()
    assert not {"b.txt", "mine.txt"} <= held
    assert not project.up_to_date()
