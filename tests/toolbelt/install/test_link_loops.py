"""Symbolic links that lead back into a folder being walked: every walk of
folders (copy engine, data-file tables and lists, archives of folders, the
core package's walks) enters such a folder once; other links are followed."""

import json
import os
import sys

import pytest

from projects import SCONSTRUCT_HEADER

# A child process that would run away without the rule must not take the
# machine with it. (AddressSanitizer maps far more address space than that:
# under scripts/sanitize the limit is left off.)
LIMITED = """import os, resource
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
"""


def make_tree(root, loops):
    """src/a.txt, src/sub/b.txt, and src/lib linked to shared/ (x.txt, and
    back, a link to src); with `loops`, src/up and src/sub/up lead to their
    parents."""
    for rel in ("src/a.txt", "src/sub/b.txt", "shared/x.txt"):
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(rel)
    os.symlink("../shared", root / "src" / "lib")
    os.symlink("../src", root / "shared" / "back")
    if loops:
        os.symlink("..", root / "src" / "up")
        os.symlink("..", root / "src" / "sub" / "up")


EXPECTED = ["a.txt", "lib/x.txt", "sub/b.txt"]

COPY = """
import json, os
found = env.VkCopyDataFiles({target!r}, {source!r}, "T", ".", dummy=True)
print(json.dumps(sorted(os.path.relpath(p, "T") for p in found)))
"""


def run_script(project, body):
    project.write("script.py", LIMITED + SCONSTRUCT_HEADER + body)
    result = project.run([sys.executable, "script.py"], timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("target, source, prefix", [
    ("out/", "src", "out/src/"),
    ("out", "src", "out/"),
    ("out/", "src/*", "out/"),
    ("out/", "src/**/*.txt", "out/"),
])
@pytest.mark.parametrize("loops", [False, True])
def test_copy_engine(project, target, source, prefix, loops):
    make_tree(project.root, loops)
    found = run_script(project, COPY.format(target=target, source=source))
    assert found == [prefix + name for name in EXPECTED]


def make_neighbours(root):
    """src/one/back leads to src, its own grandparent; src/two/one leads to
    src/one, which is no folder above it; src/two/up leads to src."""
    for rel in ("src/one/f.txt", "src/two/g.txt"):
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(rel)
    os.symlink("..", root / "src" / "one" / "back")
    os.symlink("../one", root / "src" / "two" / "one")
    os.symlink("..", root / "src" / "two" / "up")


@pytest.mark.parametrize("target, source, expected", [
    # one listing holding folders of two parents: each is checked against
    # the folders above its own parent
    ("out/", "src/*/*", ["f.txt", "g.txt", "one/f.txt"]),
    ("out/", "src/*/one", ["one/f.txt"]),
    ("out/", "src/**/*.txt", ["one/f.txt", "two/g.txt", "two/one/f.txt"]),
    ("out/", "src/two", ["two/g.txt", "two/one/f.txt"]),
])
def test_copy_engine_folders_of_several_parents(project, target, source, expected):
    make_neighbours(project.root)
    found = run_script(project, COPY.format(target=target, source=source))
    assert found == ["out/" + name for name in expected]


def test_data_file_table(project):
    make_tree(project.root, loops=True)
    found = run_script(project, """
import json, os
nodes = env.VkInstallFiles([["inc/", "*"]], "T", "src", auto_ignore=False)
print(json.dumps(sorted(os.path.relpath(str(n), "T") for n in nodes)))
""")
    assert found == ["inc/" + name for name in EXPECTED]


def test_data_file_list(project):
    make_tree(project.root, loops=True)
    found = run_script(project, """
import json, os
nodes = env.VkInstallDataFiles(["."], "T", "src")
print(json.dumps(sorted(os.path.relpath(str(n), "T") for n in nodes)))
""")
    assert found == EXPECTED


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_archive_of_a_folder(project, jobs):
    make_tree(project.root, loops=True)
    project.write("SConstruct", LIMITED + SCONSTRUCT_HEADER + """
env.VkZip("dist/src.zip", env.Dir("src"), ziproot="src")
""")
    project.scons("-j", jobs)
    import zipfile
    with zipfile.ZipFile(project.path("dist/src.zip")) as archive:
        names = archive.namelist()
    assert {"a.txt", "sub/b.txt"} <= set(names)
    assert not [name for name in names if name.startswith(("up/", "sub/up/"))]
    assert project.up_to_date()


def test_core_package_walks(tmp_path):
    import velk.util

    make_tree(tmp_path, loops=True)
    os.symlink(".", tmp_path / "src" / "sub" / "here")
    files = velk.util.match_files(tmp_path / "src")
    assert [os.path.relpath(p, tmp_path / "src") for p in files] == ["a.txt", "sub/b.txt"]
    # Emptying through links (followlinks) ends, and empties each real folder once.
    velk.util.clean_dir(tmp_path / "src", followlinks=True)
    assert os.listdir(tmp_path / "src") == []
    assert os.listdir(tmp_path / "shared") == []


def test_package_root_walks(fresh_env, tmp_path):
    """Walks of known entries (file nodes below a folder) and of folders
    installed (whole, or entry by entry) leave out a folder that is its own
    ancestor."""
    make_tree(tmp_path, loops=True)
    env = fresh_env()
    for rel in ("src/a.txt", "src/sub/b.txt", "src/up/src/a.txt", "src/sub/up/b.txt"):
        env.File(rel)
    assert sorted(str(n) for n in env.VkEnsureFileNodes(env.Dir("src"))) == ["src/a.txt", "src/sub/b.txt"]
    # Entry by entry, what lies on disk is installed too: the linked folder
    # once, as every walk of folders enters it.
    for target, explicit in (("pkg", True), ("whole", None)):
        installed = env.VkInstallAs(target, env.Dir("src"), explict_entries=explicit)
        assert sorted(str(n) for n in env.VkEnsureFileNodes(installed)) == [
            target + "/" + name for name in EXPECTED]


# Links the build makes inside a folder installed whole that lead to the
# copy, to a folder above it or above the link: refused when the script is
# read (VkSymlink) or when the folder is built (a build step's link), naming
# the link; never a copy of the copy.
@pytest.mark.parametrize("link, content, method", [
    ("out/lnk", "../data", "VkInstallAs"),
    ("out/lnk", "..", "VkInstallAs"),
    ("out/deeper/lnk", "../../data/copy", "VkInstallAs"),
    ("out/self", ".", "VkInstallAs"),
    ("out/lnk", "../data", "VkPutIntoPackageRoot"),
])
def test_a_link_the_build_makes_into_the_copy_is_refused(project, link, content, method):
    project.write("data/keep.txt", "kept")
    call = {"VkInstallAs": 'env.VkInstallAs("data/copy", env.Dir("out"))',
            "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot(env.Dir("out"), "data/copy", ".")'}
    project.write("SConstruct", LIMITED + SCONSTRUCT_HEADER + """
env.Command("out/a.txt", [], "echo a > $TARGET")
env.VkSymlink(%r, %r)
%s
""" % (link, content, call[method]))
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "the link `%s` that the build makes leads to" % link in result.stderr
    assert "Traceback" not in result.stderr
    assert not project.path("data/copy").exists()


def test_a_link_a_build_step_makes_into_the_copy_fails_the_copy(project):
    project.write("data/keep.txt", "kept")
    project.write("SConstruct", LIMITED + SCONSTRUCT_HEADER + """
import os
def make(target, source, env):
    os.makedirs(str(target[0]), exist_ok=True)
    with open(os.path.join(str(target[0]), "a.txt"), "w") as stream:
        stream.write("a")
    if not os.path.lexists(os.path.join(str(target[0]), "lnk")):
        os.symlink("../data", os.path.join(str(target[0]), "lnk"))
env.Command(env.Dir("out"), [], make)
env.VkInstallAs("data/copy", env.Dir("out"))
""")
    result = project.scons("-j", "8", check=False)
    assert result.returncode != 0
    assert "`%s` leads to `%s`, which holds the copy" % (project.path("out/lnk"), project.path("data")) \
        in result.stderr
    assert not project.path("data/copy/lnk").exists()

