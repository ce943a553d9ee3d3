"""Data-file tables (VkInstallFiles) and data-file specifications
(VkInstallDataFiles): rows, exclusions, the source-root filter, links, real builds."""

import os

import pytest

from test_copy_engine import installed, make_tree

SOURCES = ["src/a.txt", "src/b.bak", "src/mod.pyc", "src/__pycache__/m.pyc", "src/sub/c.txt",
           "src/sub/d.bak", "src/sub/e.pyc"]


@pytest.fixture
def env(fresh_env, tmp_path):
    make_tree(str(tmp_path), SOURCES)
    return fresh_env()


def relative(nodes, base="T"):
    base = os.path.abspath(base)
    return [os.path.relpath(n.get_abspath(), base).replace(os.sep, "/") for n in nodes]


# in the order of the core package's Glob (sorted names)
ALL = ["out/__pycache__/m.pyc", "out/a.txt", "out/b.bak", "out/mod.pyc", "out/sub/c.txt",
       "out/sub/d.bak", "out/sub/e.pyc"]


@pytest.mark.parametrize("row, auto_ignore, expected, grown", [
    (["out/", "*"], True, ["out/a.txt", "out/b.bak", "out/sub/c.txt", "out/sub/d.bak"], True),
    (["out/", "*"], False, ALL, False),
    (["out/", ["*"]], True, ["out/a.txt", "out/b.bak", "out/sub/c.txt", "out/sub/d.bak"], True),
    (["out/", "sub/*"], True, ["out/c.txt", "out/d.bak", "out/e.pyc"], False),
    (["out/", "*", "*.bak"], False,
     ["out/__pycache__/m.pyc", "out/a.txt", "out/mod.pyc", "out/sub/c.txt", "out/sub/d.bak",
      "out/sub/e.pyc"], False),
    (["out/", "*", "**/*.bak", ["*.pyc", ["**/__pycache__"]]], False,
     ["out/a.txt", "out/sub/c.txt", "out/sub/e.pyc"], False),
    (["out/", "*", "sub"], False,
     ["out/__pycache__/m.pyc", "out/a.txt", "out/b.bak", "out/mod.pyc"], False),
    (["out/", ["a.txt", "sub/c.txt"], "sub/c.txt"], False, ["out/a.txt"], False),
    (["out/renamed.txt", "a.txt"], True, ["out/renamed.txt"], False),
])
def test_rows(env, row, auto_ignore, expected, grown):
    length = len(row)
    nodes = env.VkInstallFiles([row], "T", "src", auto_ignore=auto_ignore)
    assert relative(nodes) == expected
    assert len(row) == length + (1 if grown else 0)
    if grown:
        import velk.util
        assert row[-1] == velk.util.get_velk_src_filter("src")


def test_each_node_once_in_first_seen_order(env):
    table = [["out/", "sub/*"], ["out/", "*.txt"], ["out/", "sub/*"], ["out/", ["a.txt", "b.bak"]]]
    nodes = env.VkInstallFiles(table, "T", "src")
    assert relative(nodes) == ["out/c.txt", "out/d.bak", "out/e.pyc", "out/a.txt", "out/b.bak"]


def test_rows_that_cannot_grow_and_one_shot_sources(env):
    nodes = env.VkInstallFiles([("out/", "*"), ["more/", (s for s in ["sub/*", "a.txt"])]],
                               "T", "src")
    assert relative(nodes) == ["out/a.txt", "out/b.bak", "out/sub/c.txt", "out/sub/d.bak",
                               "more/c.txt", "more/d.bak", "more/e.pyc", "more/a.txt"]


def test_several_sources_onto_one_file(env):
    nodes = env.VkInstallFiles([["out/one.txt", ["a.txt", "sub/c.txt"]]], "T", "src")
    assert relative(nodes) == ["out/one.txt"]
    assert relative(nodes[0].sources, "src") == ["a.txt", "sub/c.txt"]


@pytest.mark.parametrize("table, message", [
    ([["out/", "a.txt"], ["x"]], "option `datafiles` item length should be >= 2"),
    ([["out/", "a.txt"], []], "option `datafiles` item length should be >= 2"),
    ([["out/", "a.txt"], ["out/", 5]],
     "the second item of datafiles description should be string or list, not `5`"),
    ([["out/", "a.txt"], ["out/", None, "x"]],
     "the second item of datafiles description should be string or list, not `None`"),
])
def test_malformed_rows(env, table, message):
    from velk.exception import VelkException

    with pytest.raises(VelkException) as info:
        env.VkInstallFiles(table, "T", "src")
    assert info.value.message == message
    # the rows before the bad one stay declared
    assert env.fs.Entry(os.path.abspath("T/out/a.txt")).has_builder()


def test_wildcard_onto_a_file_is_refused(env):
    with pytest.raises(Exception) as info:
        env.VkInstallFiles([["lib", "*.txt"]], "T", "src")
    assert type(info.value).__name__ == "UserError"
    assert "VkCopyDataFiles" in str(info.value)


# --- data-file specifications --------------------------------------------------

@pytest.fixture
def spec_tree(fresh_env, tmp_path):
    make_tree(str(tmp_path / "src"), [
        "readme.txt", "p$x.txt", "docs/guide.md", "docs/build.log", "docs/keep.log",
        "docs/build/out.o", "docs/deep/notes.md", ".git/HEAD"])
    (tmp_path / "src" / ".gitignore").write_text("# generated\n*.log\n!keep.log\nbuild/\n")
    os.symlink("../readme.txt", str(tmp_path / "src" / "docs" / "readme.link"))
    os.symlink("deep", str(tmp_path / "src" / "docs" / "deeplink"))
    return fresh_env()


SPEC = ["readme.txt", ("docs", "share/doc"), ("p$x.txt", "etc/")]

# (destination below T, source below src)
README = ("readme.txt", "readme.txt")
DOCS = [("share/doc/build/out.o", "docs/build/out.o"), ("share/doc/build.log", "docs/build.log"),
        ("share/doc/deep/notes.md", "docs/deep/notes.md"),
        ("share/doc/deeplink/notes.md", "docs/deeplink/notes.md"),
        ("share/doc/guide.md", "docs/guide.md"), ("share/doc/keep.log", "docs/keep.log"),
        ("share/doc/readme.link", "docs/readme.link")]
ODD = ("etc/p$x.txt", "p$x.txt")


def docs(*left_out):
    return [pair for pair in DOCS if not any(part in pair[0] for part in left_out)]


@pytest.mark.parametrize("kwargs, pairs, links", [
    ({}, [README] + docs("build") + [ODD], []),
    ({"gitignore": False}, [README] + docs() + [ODD], []),
    ({"ignores": ["*.md", "deep*"]}, [README] + docs("build", ".md") + [ODD], []),
    ({"followlinks": False}, [README] + docs("build", "deeplink") + [ODD], []),
    ({"keeplinks": True, "followlinks": True}, [README] + docs("build", "link") + [ODD],
     [("share/doc/deeplink", "deep"), ("share/doc/readme.link", "../readme.txt")]),
])
def test_data_file_specifications(spec_tree, monkeypatch, kwargs, pairs, links):
    import velk.util

    calls = []
    parse = velk.util.parse_datafiles_spec

    def recording(*args, **kw):
        calls.append(kw)
        return parse(*args, **kw)

    monkeypatch.setattr(velk.util, "parse_datafiles_spec", recording)
    nodes = spec_tree.VkInstallDataFiles(SPEC, "T", "src", **kwargs)
    installs, made_links = nodes[:len(pairs)], nodes[len(pairs):]
    assert [(relative([n])[0], relative(n.sources, "src")[0]) for n in installs] == pairs
    assert [(relative([n])[0], str(n.get_build_env()["SYMCONTENT"])) for n in made_links] == links
    assert all(type(n).__name__ == "File" for n in made_links)

    keep = kwargs.get("keeplinks", False)
    assert calls == [{"ignores": kwargs.get("ignores"), "gitignore": kwargs.get("gitignore", True),
                      "followlinks": kwargs.get("followlinks", True) and not keep,
                      "pickuplinks": [(os.path.abspath("T/" + d), os.path.abspath("src/docs/" + os.path.basename(d))) for d, _ in links] if keep else None}]


@pytest.mark.parametrize("spec, message", [
    (["missing.txt"], "does not exist"),
    ([("a", "b", "c")], "an item must be"),
    ([5], "an item must be"),
])
def test_bad_specifications(spec_tree, spec, message):
    from velk.exception import VelkException

    with pytest.raises(VelkException, match=message):
        spec_tree.VkInstallDataFiles(spec, "T", "src")


# --- real builds -------------------------------------------------------------

def test_table_build_is_up_to_date_on_a_second_run(project):
    make_tree(str(project.root), SOURCES)
    project.sconstruct("""
        env.VkInstallFiles([["include/", "*"], ["doc/", "sub/*.txt"]], "pkg", "src")
    """)
    project.scons()
    assert installed(project.path("pkg")) == ["doc/c.txt", "include/a.txt", "include/b.bak",
                                             "include/sub/c.txt", "include/sub/d.bak"]
    assert project.up_to_date()


def test_specification_build_keeps_links_and_odd_names(project):
    make_tree(str(project.path("src")), ["readme.txt", "a$b.txt",
                                         "${__import__('os').system('touch PWNED')}.txt"])
    os.symlink("readme.txt", str(project.path("src/latest")))
    os.symlink("${__import__('os').system('touch PWNED')}.txt", str(project.path("src/odd$link")))
    project.sconstruct("""
        env.VkInstallDataFiles(["."], "pkg", "src", keeplinks=True)
    """)
    out = project.scons().stdout
    assert installed(project.path("pkg")) == sorted(
        ["readme.txt", "a$b.txt", "${__import__('os').system('touch PWNED')}.txt", "latest",
         "odd$link"])
    assert os.readlink(str(project.path("pkg/latest"))) == "readme.txt"
    assert os.readlink(str(project.path("pkg/odd$link"))) == \
        "${__import__('os').system('touch PWNED')}.txt"
    assert project.read("pkg/odd$link") == "${__import__('os').system('touch PWNED')}.txt"
    assert 'Make symlink: "pkg/latest" -> "readme.txt"' in out
    assert 'Make symlink: "pkg/odd$link" -> "${__import__(\'os\').system(\'touch PWNED\')}.txt"' \
        in out
    assert not os.path.exists(project.path("PWNED"))
    assert project.up_to_date()
