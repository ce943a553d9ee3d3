"""The copy engine: targets and sources, directories and "**" mirroring, exclusions,
listing and dry runs, the multi-file refusal, and real builds of installed trees."""

import os

import pytest

MULTI_FILE = ('VkCopyDataFiles: Can\'t install multi files to same point, make sure target '
              'endswith "/"')

TREE = ["a.txt", "b.txt", "docs/d1.txt", "docs/inner/d2.txt", "src/x.h", "src/n.c",
        "src/sub/y.h", "src/sub/deep/z.h", "src/other/w.h"]


def make_tree(root, names):
    for name in names:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fp:
            fp.write(name)


@pytest.fixture
def env(fresh_env, tmp_path):
    make_tree(str(tmp_path), TREE)
    return fresh_env()


def below(base, *names):
    return [os.path.join(os.path.abspath(base), name) for name in names]


@pytest.mark.parametrize("target, source, expected", [
    ("", "a.txt", ["a.txt"]),
    ("/", "a.txt", ["a.txt"]),
    ("\\", "a.txt", ["a.txt"]),
    ("/\\", "a.txt", ["a.txt"]),
    ("out/b.txt", "a.txt", ["out/b.txt"]),
    ("out/", ["a.txt", "b.txt"], ["out/a.txt", "out/b.txt"]),
    ("out/", "*.txt", ["out/a.txt", "out/b.txt"]),
    ("out/", [], []),
    ("out", [], []),
    ("out", "docs", ["out/d1.txt", "out/inner/d2.txt"]),
    ("out/", "docs", ["out/docs/d1.txt", "out/docs/inner/d2.txt"]),
    ("out/", "docs/*", ["out/d1.txt", "out/inner/d2.txt"]),
    # subdirectories first, one after another and each completely, then the prefix level
    ("inc/", "src/**/*.h", ["inc/other/w.h", "inc/sub/deep/z.h", "inc/sub/y.h", "inc/x.h"]),
    ("inc/", "src/sub/**/*.h", ["inc/deep/z.h", "inc/y.h"]),
    ("inc/", "src/**/y.h", ["inc/sub/y.h"]),
    ("inc/", "src/**/**/*.h", []),
    ("out/", "missing.txt", []),
    ("inc/", "missing/**/*.h", []),
    ("out/", "src/*.c", ["out/n.c"]),
])
def test_destinations(env, target, source, expected):
    result = env.VkCopyDataFiles(target, source, "T", ".", dummy=True)
    assert result == below("T", *expected)


@pytest.mark.parametrize("target, source, expected", [
    ("out/", "kinds/*", ["out/folder/inner.txt", "out/plain.txt", "out/to_file.txt",
                         "out/to_folder/far.txt"]),
    ("out/", "kinds", ["out/kinds/folder/inner.txt", "out/kinds/plain.txt",
                       "out/kinds/to_file.txt", "out/kinds/to_folder/far.txt"]),
    ("out/", "kinds/**/*.txt", ["out/folder/inner.txt", "out/to_folder/far.txt",
                                "out/plain.txt", "out/to_file.txt"]),
    ("out/", ["kinds/to_file.txt", "kinds/dangling"], ["out/to_file.txt"]),
])
def test_entries_of_every_kind(fresh_env, tmp_path, target, source, expected):
    """One folder holding a file, a folder, links to each and a dangling link:
    links count as what they lead to, a dangling one gives nothing. (Special
    files are refused: test_special_files.)"""
    make_tree(str(tmp_path), ["kinds/plain.txt", "kinds/folder/inner.txt", "elsewhere/far.txt"])
    os.symlink("plain.txt", tmp_path / "kinds" / "to_file.txt")
    os.symlink("../elsewhere", tmp_path / "kinds" / "to_folder")
    os.symlink("missing", tmp_path / "kinds" / "dangling")
    env = fresh_env()
    assert env.VkCopyDataFiles(target, source, "T", ".", dummy=True) == below("T", *expected)


def test_backslash_names_a_directory_target(env):
    result = env.VkCopyDataFiles("out\\", "a.txt", "T", ".", dummy=True)
    assert result == [os.path.join(os.path.abspath("T/out\\"), "a.txt")]


def test_absolute_paths_ignore_the_bases(env, tmp_path):
    result = env.VkCopyDataFiles(str(tmp_path / "abs") + "/", str(tmp_path / "docs" / "d1.txt"),
                                 "T", "elsewhere", dummy=True)
    assert result == [str(tmp_path / "abs" / "d1.txt")]


def test_caller_texts_are_substituted(env):
    env["OUT"], env["SRCDIR"], env["TB"] = "o", "src", "T"
    result = env.VkCopyDataFiles("$OUT/", "${SRCDIR}/sub/*.h", "$TB", ".", dummy=True)
    assert result == below("T", "o/y.h")


def test_listing_mode_returns_sources_and_ignores_exclusions(env):
    excluded = [os.path.normcase(os.path.abspath("src/sub/y.h"))]
    result = env.VkCopyDataFiles("inc/", "src/**/*.h", "T", ".", dump_source=True,
                                 ignore_sources=excluded)
    assert result == below(".", "src/other/w.h", "src/sub/deep/z.h", "src/sub/y.h", "src/x.h")
    assert not env.fs.Entry(os.path.abspath("T/inc/x.h")).has_builder()


@pytest.mark.parametrize("target, source, excluded, expected", [
    ("inc/", "src/**/*.h", ["src/sub/y.h"], ["inc/other/w.h", "inc/sub/deep/z.h", "inc/x.h"]),
    ("inc/", "src/**/*.h", ["src/sub/deep/z.h", "src/x.h"], ["inc/other/w.h", "inc/sub/y.h"]),
    ("out/", "docs", ["docs/inner/d2.txt"], ["out/docs/d1.txt"]),
    ("out", "docs", [["docs/d1.txt"], [["docs/inner/d2.txt"]]], []),
    ("out/", "*.txt", ["a.txt"], ["out/b.txt"]),
    ("out/", "*.txt", ["A.TXT"], ["out/a.txt", "out/b.txt"]),
])
def test_exclusions_apply_at_every_level(env, target, source, excluded, expected):
    def normcased(item):
        if isinstance(item, list):
            return [normcased(i) for i in item]
        return os.path.normcase(os.path.abspath(item))

    result = env.VkCopyDataFiles(target, source, "T", ".", dummy=True,
                                 ignore_sources=normcased(excluded))
    assert result == below("T", *expected)


def test_skipped_targets(env):
    skip = below("T", "out/a.txt")
    assert env.VkCopyDataFiles("out/", "*.txt", "T", ".", dummy=True,
                               ignore_targets=skip) == below("T", "out/b.txt")
    nodes = env.VkCopyDataFiles("out/", "*.txt", "T", ".", ignore_targets=skip)
    assert [n.get_abspath() for n in nodes] == below("T", "out/b.txt")
    assert not env.fs.Entry(skip[0]).has_builder()


@pytest.mark.parametrize("source", [["a.txt", "b.txt"], "*.txt", ["docs/*", "a.txt"]])
def test_a_file_target_refuses_several_files(env, source):
    with pytest.raises(Exception) as info:
        env.VkCopyDataFiles("out", source, "T", ".")
    assert type(info.value).__name__ == "UserError"
    assert str(info.value) == MULTI_FILE
    assert not env.fs.Entry(os.path.abspath("T/out")).has_builder()
    assert env.VkCopyDataFiles("out/", source, "T", ".", dummy=True)


def spy(env, name, calls):
    original = getattr(env, name)

    def wrapper(env, target, source):
        calls.append((name, target, source))
        return original(target, source)

    env.AddMethod(wrapper, name)


def test_declares_with_install_into_directories_and_install_as_onto_files(env):
    calls = []
    spy(env, "Install", calls)
    spy(env, "InstallAs", calls)
    nodes = env.VkCopyDataFiles("out/", ["a.txt", "docs"], "T", ".")
    assert [n.get_abspath() for n in nodes] == below("T", "out/a.txt", "out/docs/d1.txt",
                                                      "out/docs/inner/d2.txt")
    assert [str(n.sources[0]) for n in nodes] == ["a.txt", "docs/d1.txt", "docs/inner/d2.txt"]
    assert {name for name, _, _ in calls} == {"Install"}

    calls.clear()
    nodes = env.VkCopyDataFiles("out/renamed.txt", "a.txt", "T", ".")
    assert calls == [("InstallAs", below("T", "out/renamed.txt")[0], os.path.abspath("a.txt"))]
    assert [n.get_abspath() for n in nodes] == below("T", "out/renamed.txt")


def test_deeper_levels_go_through_the_environment(env, tmp_path):
    import SCons.Tool.toolbelt as toolbelt

    make_tree(str(tmp_path), ["src/d$x/w.h"])
    calls = []

    def recording(env, target, source, target_base, source_base, **kw):
        calls.append((target, source))
        return toolbelt.VkCopyDataFiles(env, target, source, target_base, source_base, **kw)

    env.AddMethod(recording, "VkCopyDataFiles")
    result = env.VkCopyDataFiles("inc/", "src/**/*.h", "T", ".", dummy=True)
    assert result == below("T", "inc/d$x/w.h", "inc/other/w.h", "inc/sub/deep/z.h", "inc/sub/y.h",
                           "inc/x.h")
    src, inc = os.path.abspath("src"), os.path.abspath("T/inc")
    # what one level hands on is escaped for the next level's substitution
    assert (inc + "/d$$x/", src + "/d$$x/**/*.h") in calls
    assert (inc + "/sub/deep/", src + "/sub/deep/**/*.h") in calls
    assert (inc + "/", src + "/*.h") == calls[-1]


@pytest.mark.parametrize("source, expected", [
    ("live/*", ["out/a/x.txt", "out/b.txt/c.txt"]),
    ("live", ["out/live/a/x.txt", "out/live/b.txt/c.txt"]),
    # the folder b.txt is met below "**" and again as a match of "*.txt"
    ("live/**/*.txt", ["out/a/x.txt", "out/b.txt/c.txt", "out/b.txt/c.txt"]),
])
def test_entries_changed_by_a_deeper_level(env, tmp_path, source, expected):
    """A deeper level that turns a later file of the same folder into a folder:
    that entry is taken as what it is when the walk reaches it."""
    import shutil

    import SCons.Tool.toolbelt as toolbelt

    make_tree(str(tmp_path), ["live/a/x.txt", "live/b.txt"])

    def changing(env, target, source, target_base, source_base, **kw):
        if "/a" in str(source) and os.path.isfile("live/b.txt"):
            os.remove("live/b.txt")
            make_tree(str(tmp_path), ["live/b.txt/c.txt"])
        return toolbelt.VkCopyDataFiles(env, target, source, target_base, source_base, **kw)

    env.AddMethod(changing, "VkCopyDataFiles")
    try:
        result = env.VkCopyDataFiles("out/", source, "T", ".", dummy=True)
    finally:
        shutil.rmtree("live")
    assert result == below("T", *expected)


@pytest.mark.parametrize("target, expected", [
    ("d/", "d/a.txt"),
    ("f.txt", "f.txt"),
])
def test_install_one_file(env, target, expected):
    import SCons.Tool.toolbelt as toolbelt

    destination = os.path.abspath(expected)
    assert toolbelt._install(env, target, "a.txt", dummy=True) == [destination]
    assert toolbelt._install(env, target, "a.txt", dummy=True, ignore_targets=[destination]) == []
    assert toolbelt._install(env, target, "a.txt", ignore_targets=[destination]) == []
    assert not env.fs.Entry(destination).has_builder()
    nodes = toolbelt._install(env, target, "a.txt", ignore_targets=[])
    assert [n.get_abspath() for n in nodes] == [destination]
    assert str(nodes[0].sources[0]) == "a.txt"


@pytest.mark.parametrize("call", [
    lambda env: env.VkCopyDataFiles("out/", [3], ".", "."),
    lambda env: env.VkCopyDataFiles(None, "a.txt", ".", "."),
    lambda env: env.VkCopyDataFiles("out/", "a.txt", ".", None),
])
def test_texts_are_required(env, call):
    with pytest.raises(TypeError, match="path text"):
        call(env)


# --- real builds -------------------------------------------------------------

INSTALL_TREE = """
    env.VkCopyDataFiles("pkg/", ["docs", "src/**/*.h"], ".", ".")
"""


def installed(root):
    found = []
    for folder, _, names in os.walk(root):
        found.extend(os.path.relpath(os.path.join(folder, n), root).replace(os.sep, "/")
                     for n in names)
    return sorted(found)


def test_build_installs_the_tree_and_recopies_only_what_changed(project):
    make_tree(str(project.root), TREE)
    project.sconstruct(INSTALL_TREE)
    out = project.scons().stdout
    assert installed(project.path("pkg")) == ["docs/d1.txt", "docs/inner/d2.txt", "other/w.h",
                                             "sub/deep/z.h", "sub/y.h", "x.h"]
    assert project.read("pkg/sub/deep/z.h") == "src/sub/deep/z.h"
    assert out.count("Install file:") == 6
    assert project.up_to_date()

    project.write("src/sub/y.h", "changed")
    out = project.scons().stdout
    assert [line for line in out.splitlines() if line.startswith("Install")] == [
        'Install file: "src/sub/y.h" as "pkg/sub/y.h"']
    assert project.read("pkg/sub/y.h") == "changed"
    assert project.up_to_date()


ODD_NAMES = ["a$b.txt", "${__import__('os').system('touch PWNED')}.txt", "x[1].txt", "q?.txt",
             "star*.txt", "two  spaces $X.txt", "$(paren$).txt", "d$HOME/${X}[a].txt",
             "a**b/in.txt"]


@pytest.mark.parametrize("source, target", [
    ("tree/**/*.txt", "pkg/"),
    ("tree", "pkg"),
    ("tree/*", "pkg/"),
])
def test_found_names_are_names_not_expressions(project, source, target):
    make_tree(str(project.path("tree")), ODD_NAMES + ["x1.txt"])
    project.sconstruct("""
        env["X"] = "evaluated"
        env.VkCopyDataFiles(%r, %r, ".", ".")
    """ % (target, source))
    project.scons()
    assert installed(project.path("pkg")) == sorted(ODD_NAMES + ["x1.txt"])
    for name in ODD_NAMES:
        assert project.read("pkg/" + name) == name
    assert not os.path.exists(project.path("PWNED"))
    assert not os.path.exists("PWNED")
    assert project.up_to_date()
