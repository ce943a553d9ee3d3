"""Folders that the build makes (a folder target of a builder, a folder below
one, a folder a build step writes into) installed whole: the first build
copies every file and whatever depends on the copy (an archive, a digest)
sees them on that build; the next run is up to date; a change reaches the
copy and the archive; a file the step stops making leaves both; -c removes
the copies."""

import hashlib
import os
import stat
import zipfile

import pytest

from test_copy_engine import installed

# The build step: makes the files that docs.txt lists ("name=text" words)
# in the folder of its first target (below it when it is a folder).
STEP = '''
import os, shutil
def make(target, source, env):
    out = str(target[0]) if isinstance(target[0], type(env.Dir("."))) else os.path.dirname(str(target[0]))
    if os.path.isdir(out):
        shutil.rmtree(out)
    for word in open(str(source[0])).read().split():
        name, _, text = word.partition("=")
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as stream:
            stream.write(text)
    for node in target:
        if not os.path.exists(str(node)):
            with open(str(node), "w") as stream:
                stream.write("declared")
'''

# Per shape: the step's declaration and the folder installed whole.
SHAPES = {
    "folder target": ('env.Command(env.Dir("build/html"), "docs.txt", make)', 'env.Dir("build/html")'),
    "folder below a folder target": ('env.Command(env.Dir("build"), "docs.txt", make)',
                                     'env.Dir("build/html")'),
    "folder a step writes into": ('env.Command("build/html/index.html", "docs.txt", make)',
                                  'env.Dir("build/html")'),
}

# Per method: the call installing the folder as out/pkg/html.
METHODS = {
    "VkInstallAs": 'env.VkInstallAs("out/pkg/html", {folder})',
    "VkInstall": 'env.VkInstall("out/pkg", {folder})',
    "VkPutIntoPackageRoot": 'env.VkPutIntoPackageRoot({folder}, "out/pkg", srcroot=env.Dir("{root}"))',
}

PACKAGE = '''
env.Command("out/pkg/VERSION", [], "echo 1 > $TARGET")
[archive] = env.VkZip("out/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")
env.VkCalcSha1("out/pkg.zip.sha1", archive)
'''


def members(project):
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        return {name: archive.read(name).decode() for name in archive.namelist()
                if not name.endswith("/")}


def write_docs(project, shape, words):
    # Below a folder target the step makes html/ itself.
    prefix = "html/" if shape == "folder below a folder target" else ""
    project.write("docs.txt", " ".join(prefix + word for word in words))


def expected(words, shape):
    files = {word.partition("=")[0]: word.partition("=")[2] for word in words}
    if shape == "folder a step writes into":
        files.setdefault("index.html", "declared")
    return files


def check(project, files):
    assert {name: project.read("out/pkg/html/" + name) for name in installed(project.path("out/pkg/html"))} \
        == files
    assert members(project) == dict({"html/" + name: text for name, text in files.items()},
                                    VERSION="1\n")
    digest = hashlib.sha1(project.path("out/pkg.zip").read_bytes()).hexdigest()
    assert digest in project.read("out/pkg.zip.sha1")


@pytest.mark.parametrize("method", sorted(METHODS))
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_folder_the_build_makes_is_copied_on_the_first_build(project, shape, method):
    step, folder = SHAPES[shape]
    project.sconstruct(STEP + step + "\n" + METHODS[method].format(folder=folder, root="build")
                       + "\n" + PACKAGE)
    words = ["a.txt=A", "_static/s.css=S", "deep/er/d.txt=D"]
    write_docs(project, shape, words)
    project.scons("-j", "8")
    check(project, expected(words, shape))
    assert project.up_to_date()

    # A change of the step's source reaches the copy and the archive; a file
    # the step stops making leaves both.
    words = ["a.txt=A2", "_static/s.css=S", "new/n.txt=N"]
    write_docs(project, shape, words)
    assert not project.up_to_date()
    project.scons("-j", "8")
    check(project, expected(words, shape))
    assert project.up_to_date()

    # -c removes the copies and the archive.
    project.scons("-c")
    assert installed(project.path("out")) == []


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_the_run_after_a_step_dropped_a_file_is_up_to_date(project, shape):
    # The file the step no longer makes was looked at in this build before
    # the step removed it; the step rewrites the files it keeps while the
    # build of -j 8 looks at the folder for what depends on it.
    step, folder = SHAPES[shape]
    project.sconstruct(STEP + step + "\n" + METHODS["VkInstallAs"].format(folder=folder, root="build")
                       + "\n" + PACKAGE)
    write_docs(project, shape, ["a.txt=A", "b.txt=B", "sub/c.txt=C", "sub/d.txt=D"])
    project.scons("-j", "8")
    words = ["a.txt=A", "sub/c.txt=C"]
    write_docs(project, shape, words)
    project.scons("-j", "8")
    check(project, expected(words, shape))
    assert project.up_to_date()


def test_a_step_rewriting_its_folder_while_the_build_looks_at_it(project):
    # The step removes the folder, pauses, and writes it again: meanwhile
    # the build of -j 8 looks at the files the last build left there, which
    # the copy depends on. The pause only widens that window.
    project.sconstruct(STEP.replace("    for word in", "    import time\n    time.sleep(0.5)\n    for word in")
                       + SHAPES["folder a step writes into"][0] + "\n"
                       + METHODS["VkInstallAs"].format(folder='env.Dir("build/html")', root="build") + PACKAGE)
    write_docs(project, "folder a step writes into", ["a.txt=A", "sub/c.txt=C", "sub/d.txt=D"])
    project.scons("-j", "8")
    words = ["a.txt=A2", "sub/c.txt=C", "sub/d.txt=D2"]
    write_docs(project, "folder a step writes into", words)
    project.scons("-j", "8")
    check(project, expected(words, "folder a step writes into"))
    assert project.up_to_date()


def test_the_next_run_after_a_clean_build_copies_nothing(project):
    project.sconstruct(STEP + SHAPES["folder target"][0] + "\n"
                       + METHODS["VkInstallAs"].format(folder='env.Dir("build/html")', root="build") + PACKAGE)
    write_docs(project, "folder target", ["a.txt=A"])
    project.scons()
    second = project.scons()
    assert "Install" not in second.stdout and "Archving" not in second.stdout


def test_a_made_folder_keeps_its_mode_in_the_copy(project):
    project.sconstruct(STEP + '''
def lock(target, source, env):
    os.chmod(os.path.join(str(target[0]), "private"), 0o700)
env.Command(env.Dir("build/html"), "docs.txt", [make, lock])
env.VkInstallAs("out/pkg/html", env.Dir("build/html"))
''')
    write_docs(project, "folder target", ["private/p.txt=P", "a.txt=A"])
    project.scons()
    assert stat.S_IMODE(os.stat(project.path("out/pkg/html/private")).st_mode) == 0o700
    assert project.read("out/pkg/html/private/p.txt") == "P"


def test_a_folder_target_whose_build_failed_is_built_again(project):
    project.sconstruct(STEP + '''
def fail_once(target, source, env):
    if os.path.exists("fail"):
        return 1
env.Command(env.Dir("build/html"), "docs.txt", [make, fail_once, Touch("build/html/done.txt")])
env.VkInstallAs("out/pkg/html", env.Dir("build/html"))
''')
    write_docs(project, "folder target", ["a.txt=A"])
    project.write("fail", "")
    assert project.scons(check=False).returncode != 0
    project.path("fail").unlink()
    assert not project.up_to_date()
    project.scons()
    assert installed(project.path("out/pkg/html")) == ["a.txt", "done.txt"]
    assert project.up_to_date()


# Two folders, at least one of them made by the build, installed into one
# place in either order: a file both hold stops the build, naming it; files
# of their own merge.
FOLDER_KINDS = {
    "made a": 'env.Command(env.Dir("build/a"), [], "mkdir -p $TARGET/sub && echo a > $TARGET/sub/{shared} '
              '&& echo a > $TARGET/a.txt")\nenv.VkInstallAs("out/m", env.Dir("build/a"))',
    "made b": 'env.Command(env.Dir("build/b"), [], "mkdir -p $TARGET/sub && echo b > $TARGET/sub/{shared} '
              '&& echo b > $TARGET/b.txt")\nenv.VkInstallAs("out/m", env.Dir("build/b"))',
    "disk c": 'env.VkInstallAs("out/m", env.Dir("c"))',
}


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("first, second", [("made a", "made b"), ("made b", "made a"),
                                           ("made a", "disk c"), ("disk c", "made a")])
def test_folders_the_build_makes_installed_into_one_place(project, first, second, shared):
    name = "x.txt" if shared else None
    project.write("c/sub/" + ("x.txt" if shared else "c.txt"), "c\n")
    project.write("c/c2.txt", "c\n")
    project.sconstruct("\n".join(FOLDER_KINDS[kind].format(shared=name or kind[-1] + ".txt")
                                 for kind in (first, second)) + "\n")
    result = project.scons("-j", "8", check=None)
    if shared:
        assert result.returncode != 0
        assert "`out/m/sub/x.txt` would be installed from" in result.stderr
        assert "folders installed into one place must not hold the same file" in result.stderr
        assert "Traceback" not in result.stderr
        return
    assert result.returncode == 0, result.stderr
    expected = {"made a": ["a.txt", "sub/a.txt"], "made b": ["b.txt", "sub/b.txt"],
                "disk c": ["c2.txt", "sub/c.txt"]}
    assert installed(project.path("out/m")) == sorted(expected[first] + expected[second])
    assert project.up_to_date()
