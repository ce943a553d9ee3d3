"""Package roots, install-as, symbolic links and file-node expansion, with the
package tags and the tag dictionary travelling to every copy."""

import os

import pytest

from test_copy_engine import installed, make_tree


@pytest.fixture
def env(fresh_env, tmp_path):
    make_tree(str(tmp_path), ["build/a/b.txt", "src/c.txt", "a/x.txt", "b/x.txt", "in1", "in2",
                              "pkgdir/f.txt", "pkgdir/sub/g.txt", "pkgdir/a$b.txt"])
    env = fresh_env(tools=["filesystem"], VELK_BUILD_DIR="build")
    env.AddMethod(lambda env, node: True, "VkIsSubenvNode")
    return env


@pytest.fixture
def toolbelt(env):
    import SCons.Tool.toolbelt as module
    return module


def plain_tags(node):
    return dict(node._tags or {})


def rel(nodes):
    return [os.path.relpath(n.get_abspath()).replace(os.sep, "/") for n in nodes]


# --- copy_attr ---------------------------------------------------------------

@pytest.mark.parametrize("f1_plain, f1_dict, f2_plain, f2_dict, plain_after, dict_after", [
    ({"VKPKG_MANIFEST": "m", "OTHER": 1, "vkpkg_lower": 2, "VKPKG": 3}, None, {}, None,
     {"VKPKG_MANIFEST": "m"}, None),
    ({"VKPKG_MANIFEST": "new", "VKPKG_SHA1_FILE": "s"}, None, {"VKPKG_MANIFEST": "old", "KEEP": 1},
     None, {"VKPKG_MANIFEST": "new", "VKPKG_SHA1_FILE": "s", "KEEP": 1}, None),
    ({}, {"vkpkg": True, "manifest": "m.json"}, {}, {"manifest": "old", "own": 1},
     {}, {"manifest": "m.json", "own": 1, "vkpkg": True}),
    ({}, {}, {}, None, {}, None),
    ({}, {}, {}, {"own": 1}, {}, {"own": 1}),
    ({"VKPKG_METADATA": {"k": 1}}, {"vkpkg": True}, {}, None,
     {"VKPKG_METADATA": {"k": 1}}, {"vkpkg": True}),
])
def test_copy_attr(env, toolbelt, f1_plain, f1_dict, f2_plain, f2_dict, plain_after, dict_after):
    f1, f2 = env.File("one"), env.File("two")
    for name, value in f1_plain.items():
        f1.Tag(name, value)
    for name, value in f2_plain.items():
        f2.Tag(name, value)
    if f1_dict == {}:
        env.VkTag(f1, "dropped")
        env.VkDelTags(f1)
    elif f1_dict is not None:
        env.VkTag(f1, **f1_dict)
    if f2_dict is not None:
        env.VkTag(f2, **f2_dict)
    assert toolbelt.copy_attr(env, f1, f2) is None
    plain_after = dict(plain_after)
    if dict_after is not None:
        plain_after["VK_TAGS"] = dict_after
    assert plain_tags(f2) == plain_after
    assert env.VkGetAllTags(f2) == dict_after
    if dict_after is not None and f1_dict:
        assert env.VkGetAllTags(f2) is not env.VkGetAllTags(f1)


def test_copy_attr_shares_values(env, toolbelt):
    f1, f2 = env.File("one"), env.File("two")
    value = ["shared"]
    env.VkTag(f1, attachments=value)
    toolbelt.copy_attr(env, f1, f2)
    assert env.VkGetTag(f2, "attachments") is value


@pytest.mark.parametrize("bad", [{5: "number"}, {"env": 1}, {"target": 1}])
def test_copy_attr_checks_keys_before_writing(env, toolbelt, bad):
    f1, f2 = env.File("one"), env.File("two")
    f1.Tag("VKPKG_MANIFEST", "m")
    env.VkTag(f1, "vkpkg")
    env.VkGetAllTags(f1).update(bad)
    env.VkTag(f2, own=1)
    with pytest.raises(TypeError, match="cannot be copied"):
        toolbelt.copy_attr(env, f1, f2)
    assert plain_tags(f2) == {"VK_TAGS": {"own": 1}}


# --- package roots -------------------------------------------------------------

def test_put_into_package_root(env):
    source = env.File("build/a/b.txt")
    source.Tag("VKPKG_MANIFEST", "m")
    env.VkTag(source, "vkpkg", manifest="m.json")
    inside = env.File("out/pkg/already.txt")
    env.VkTag(inside, own=1)

    nodes = env.VkPutIntoPackageRoot([source, inside], "out/pkg")
    assert rel(nodes) == ["out/pkg/a/b.txt", "out/pkg/already.txt"]
    assert nodes[1] is inside and not inside.has_builder()
    assert env.VkGetAllTags(inside) == {"own": 1}
    copy = nodes[0]
    assert copy.builder is env["BUILDERS"]["CopyAs"] and copy.sources == [source]
    assert copy.GetTag("VKPKG_MANIFEST") == "m"
    assert env.VkGetAllTags(copy) == {"vkpkg": True, "manifest": "m.json"}


@pytest.mark.parametrize("srcroot, pkgroot, shown_root, first_copy", [
    (None, "out/pkg", "build", "out/pkg/a/b.txt"),  # src/c.txt would go to out/src/c.txt
    ("build/a", "pkg", "build/a", "pkg/b.txt"),  # ../../src/c.txt: above the project
    ("build", "pkg", "build", "pkg/a/b.txt"),  # ../src/c.txt: the source itself
])
def test_a_source_outside_the_source_root_is_refused(env, srcroot, pkgroot, shown_root,
                                                     first_copy):
    import SCons.Errors

    with pytest.raises(SCons.Errors.UserError) as info:
        env.VkPutIntoPackageRoot(["build/a/b.txt", "src/c.txt"], pkgroot, srcroot)
    assert str(info.value) == (
        "VkPutIntoPackageRoot: the source `src/c.txt` is not below the source root `%s`: its copy "
        "would lie outside the package root `%s`" % (shown_root, pkgroot))
    # Nothing of the call is declared, not even the copy of the source before it.
    assert not env.fs.Entry(first_copy).has_builder()
    assert not env.fs.Entry("out/src/c.txt").has_builder()
    assert not env.File("src/c.txt").has_builder()


def test_put_into_package_root_with_a_source_root(env):
    nodes = env.VkPutIntoPackageRoot("a/x.txt", env.Dir("pkg"), srcroot="a")
    assert rel(nodes) == ["pkg/x.txt"]
    nodes = env.VkPutIntoPackageRoot(env.File("src/c.txt"), "pkg", env.Dir("."))
    assert rel(nodes) == ["pkg/src/c.txt"]


def test_install_flattens_to_base_names(env):
    source = env.File("a/x.txt")
    source.Tag("VKPKG_SHA1_FILE", "x.sha1")
    nodes = env.VkInstall("pkg", [source, "src/c.txt"])
    assert rel(nodes) == ["pkg/x.txt", "pkg/c.txt"]
    assert nodes[0].GetTag("VKPKG_SHA1_FILE") == "x.sha1"
    # a second file of the same name maps to the same target, which the build tool refuses
    with pytest.raises(Exception, match="Multiple ways to build the same target"):
        env.VkInstall("pkg", "b/x.txt")


# --- install-as ----------------------------------------------------------------

def test_install_as_pairs(env):
    assert env.VkInstallAs([], []) == []
    nodes = env.VkInstallAs(["out1", ["out2"]], ["in1", "in2"])
    assert rel(nodes) == ["out1", "out2"]
    assert rel([n.sources[0] for n in nodes]) == ["in1", "in2"]


def test_install_as_lengths_must_match(env):
    with pytest.raises(AssertionError) as info:
        env.VkInstallAs(["o1", "o2"], ["in1"])
    assert str(info.value) == ("env.VkInstallAs(target, source) : the length of target should be "
                               "equal with source")
    assert not env.fs.Entry("o1").has_builder()


def known_package_dir(env):
    directory = env.Dir("pkgdir")
    f = env.File("pkgdir/f.txt")
    f.Tag("VKPKG_MANIFEST", "m")
    env.VkTag(f, "readme_file")
    env.File("pkgdir/sub/g.txt")
    return directory


@pytest.mark.parametrize("tagged, explicit, entries", [
    (True, None, True),
    (False, None, False),
    (False, True, True),
])
def test_install_as_directories(env, tagged, explicit, entries):
    directory = known_package_dir(env)
    if tagged:
        env.VkTag(directory, "vkpkg")
    directory.env = env.Clone()
    nodes = env.VkInstallAs("out", directory, explict_entries=explicit)
    assert rel(nodes) == ["out"]
    out = nodes[0]
    # Whole or entry by entry, the folder is installed file by file into the
    # target's folder node, the files on disk as well as those known.
    assert type(out).__name__ == "Dir" and out.sources == []
    files = ["out/a$b.txt", "out/f.txt", "out/sub/g.txt"]
    assert rel(env.VkEnsureFileNodes(out)) == ["out/f.txt", "out/sub/g.txt", "out/a$b.txt"]
    for name in files:
        copy = env.fs.File(name)  # the name is literal
        assert copy.has_builder() and rel(copy.sources) == ["pkgdir" + name[3:]]
    copied = env.File("out/f.txt")
    assert copied.GetTag("VKPKG_MANIFEST") == "m"
    assert env.VkGetAllTags(copied) == {"readme_file": True}
    assert env.VkGetAllTags(out) == ({"vkpkg": True} if tagged else None)
    # Entry by entry, the folder takes the source's environment.
    assert (out.env is directory.env) == entries


@pytest.mark.parametrize("target", ["pkgdir", "pkgdir/copy", "pkgdir/sub/copy"])
def test_install_as_a_folder_into_itself(env, target):
    import SCons.Errors

    directory = known_package_dir(env)
    with pytest.raises(SCons.Errors.UserError) as info:
        env.VkInstallAs(target, directory, explict_entries=True)
    assert str(info.value) == ("env.VkInstallAs(target, source) : cannot install the folder 'pkgdir' "
                               "into itself ('%s')" % target)


@pytest.mark.parametrize("explicit", [None, True])
def test_install_as_entry_names_are_names(env, explicit):
    directory = env.Dir("pkgdir")
    env.fs.File("pkgdir/a$b.txt")  # known by its literal name
    env["b"] = "SUBSTITUTED"
    env.VkInstallAs("out", directory, explict_entries=explicit)
    assert rel(env.VkEnsureFileNodes(env.Dir("out"))) == ["out/a$b.txt", "out/f.txt",
                                                          "out/sub/g.txt"]


# How a script may have met a folder as a folder before it installs it
# whole: the statements before the call, and the source it passes.
FOLDER_SOURCES = {
    "Dir": ("", 'env.Dir("src/tree")'),
    "Glob": ("", 'env.Glob("src/tr*")'),
    "parent of another install": ('env.Install("elsewhere", "src/tree/sub/g.txt")', '"src/tree"'),
}


@pytest.mark.parametrize("parent_present", [False, True])
@pytest.mark.parametrize("met_as", sorted(FOLDER_SOURCES))
def test_install_as_copies_a_whole_folder(project, met_as, parent_present):
    make_tree(str(project.root), ["src/tree/t.txt", "src/tree/sub/g.txt", "src/tree/#h $x.txt"])
    if parent_present:
        project.path("out").mkdir()
    project.sconstruct("""
        %s
        nodes = env.VkInstallAs("out/tree", %s)
        print("RESULT", [str(n) for n in nodes])
    """ % FOLDER_SOURCES[met_as])
    result = project.scons("-j", "8")
    assert "RESULT ['out/tree']" in result.stdout
    assert installed(project.path("out/tree")) == ["#h $x.txt", "sub/g.txt", "t.txt"]
    assert project.read("out/tree/sub/g.txt") == "src/tree/sub/g.txt"
    assert project.up_to_date()


# --- file nodes ----------------------------------------------------------------

def test_ensure_file_nodes(env, toolbelt):
    known_package_dir(env)
    file_node = env.File("in1")
    empty = env.Dir("empty")
    entry = env.Entry("pkgdir/unresolved")
    alias = env._SConsAlias(env, "files", [file_node, env.Dir("pkgdir/sub")])[0]
    assert env.VkEnsureFileNodes(file_node) == [file_node]
    assert env.VkEnsureFileNodes(empty) == []
    assert rel(env.VkEnsureFileNodes([env.Dir("pkgdir"), env.Dir("pkgdir/sub")])) == [
        "pkgdir/f.txt", "pkgdir/sub/g.txt", "pkgdir/unresolved", "pkgdir/sub/g.txt"]
    assert rel(env.VkEnsureFileNodes([alias, file_node])) == ["in1", "pkgdir/sub/g.txt"]
    assert toolbelt.expand_file_entries(entry) == [entry]
    assert toolbelt.expand_file_entries(empty) == []


# --- symbolic links ------------------------------------------------------------

def test_symlink_declaration(env):
    nodes = env.VkSymlink("out/link", "../target")
    assert rel(nodes) == ["out/link"] and type(nodes[0]).__name__ == "File"
    assert nodes[0].builder.action.varlist == ("SYMCONTENT",)
    assert nodes[0].sources == []


@pytest.mark.parametrize("link", [".", "known", ["first.txt", "known"]])
def test_symlink_at_a_folders_place_declares_nothing(env, link):
    # A folder that became a link's target would hold everything below it
    # as made by the build: every folder installed from there would be
    # copied after a build step that never comes.
    env.Dir("known")
    with pytest.raises(TypeError, match="as a File"):
        env.VkSymlink(link, "x")
    linked = [node for node in (env.Dir("."), env.Dir("known"), env.fs.Entry("first.txt"))
              if node.has_builder() and getattr(node.builder.action, "varlist", None) == ("SYMCONTENT",)]
    assert linked == []


def test_symlink_build(project):
    project.write("target", "pointed at")
    project.write("other", "pointed at next")
    project.sconstruct("""
        env.VkSymlink("out/link", ARGUMENTS.get("CONTENT", "../target"))
    """)
    out = project.scons().stdout
    assert 'Make symlink: "out/link" -> "../target"' in out
    assert os.readlink(str(project.path("out/link"))) == "../target"
    assert project.read("out/link") == "pointed at"
    assert project.up_to_date()

    assert not project.up_to_date("CONTENT=../other")
    out = project.scons("CONTENT=../other").stdout
    assert 'Make symlink: "out/link" -> "../other"' in out
    assert os.readlink(str(project.path("out/link"))) == "../other"
    assert project.up_to_date("CONTENT=../other")


@pytest.mark.parametrize("content", [
    "../missing.txt",  # beside an existing folder
    "/nowhere/at/all/missing.txt",  # absolute, below folders that are not there
    "chain",  # a link the build makes, which itself leads nowhere
    "../missing $dir/x",  # a name with a blank and a "$"
])
def test_a_link_to_nothing_is_up_to_date_until_its_content_changes(project, content):
    project.sconstruct("""
        env.VkSymlink("out/chain", "../nothing")
        env.VkSymlink("out/link", ARGUMENTS.get("CONTENT", %r))
    """ % content)
    project.scons()
    assert os.readlink(str(project.path("out/link"))) == content
    assert not project.path("out/link").exists()  # it leads nowhere
    assert project.up_to_date()
    assert "Make symlink" not in project.scons().stdout

    assert not project.up_to_date("CONTENT=../other")
    assert 'Make symlink: "out/link" -> "../other"' in project.scons("CONTENT=../other").stdout
    assert os.readlink(str(project.path("out/link"))) == "../other"
    assert project.up_to_date("CONTENT=../other")

    # A link that is gone is made again; one whose file appears stays as it is.
    project.path("out/link").unlink()
    assert not project.up_to_date("CONTENT=../other")
    project.scons("CONTENT=../other")
    project.write("other", "now here")
    assert project.up_to_date("CONTENT=../other")
    assert project.read("out/link") == "now here"


def test_symlink_content_is_never_evaluated(project):
    content = "${__import__('os').system('touch PWNED')}$(x$)"
    project.write(content, "odd target")
    project.sconstruct("""
        env.VkSymlink("link", %r)
    """ % content)
    out = project.scons().stdout
    assert 'Make symlink: "link" -> "%s"' % content in out
    assert os.readlink(str(project.path("link"))) == content
    assert not os.path.exists(project.path("PWNED"))
    assert project.up_to_date()


# Contents of links: names whose bytes are not UTF-8 (as os.fsdecode gives
# them), beside texts that differ from them only where those stand, or only
# in white space the build tool's signature folds.
LINK_CONTENTS = {
    "undecodable": "\udcff",
    "undecodable with $ and blanks": "../x \udcfe$y  z",
    "escaped look-alike": "\\udcff",
    "two blanks": "a  b",
    "one blank": "a b",
}


@pytest.mark.parametrize("first, second", [
    ("undecodable", "escaped look-alike"),
    ("escaped look-alike", "undecodable"),
    ("undecodable with $ and blanks", "undecodable"),
    ("two blanks", "one blank"),
])
def test_a_link_is_made_with_its_exact_content(project, first, second):
    project.sconstruct("""
        CONTENTS = %r
        env.VkSymlink("out/link", CONTENTS[ARGUMENTS["CONTENT"]])
    """ % LINK_CONTENTS)
    for key in (first, second):
        arg = "CONTENT=" + key
        assert not project.up_to_date(arg)
        result = project.scons("-j", "8", arg)
        assert "Make symlink" in result.stdout
        assert os.readlink(os.fsencode(project.path("out/link"))) == os.fsencode(LINK_CONTENTS[key])
        assert project.up_to_date(arg)


# --- a package root assembled in a real build -------------------------------

def test_package_root_build(project):
    make_tree(str(project.root), ["build/bin/tool.txt", "build/doc/guide.txt", "data/pkg/a.txt",
                                  "data/pkg/sub/b.txt"])
    project.sconstruct("""
        env["VELK_BUILD_DIR"] = "build"
        tool = env.File("build/bin/tool.txt")
        tool.Tag("VKPKG_MANIFEST", "manifest.json")
        env.VkTag(tool, "vkpkg", version="1.0")
        data = env.Dir("data/pkg")
        env.VkTag(data, "vkpkg")
        for name in ("a.txt", "sub/b.txt"):
            env.VkTag(data.File(name), kind="data")
        nodes = env.VkPutIntoPackageRoot([tool, "build/doc/guide.txt"], "out/root")
        nodes += env.VkInstall("out/root/flat", tool)
        nodes += env.VkInstallAs("out/root/data", data)
        nodes += env.VkEnsureFileNodes(nodes[-1])
        for node in nodes:
            print("TAGS", node, node.GetTag("VKPKG_MANIFEST"), env.VkGetAllTags(node))
    """)
    out = project.scons().stdout
    tags = sorted(line for line in out.splitlines() if line.startswith("TAGS"))
    assert tags == sorted([
        "TAGS out/root/bin/tool.txt manifest.json {'vkpkg': True, 'version': '1.0'}",
        "TAGS out/root/doc/guide.txt None None",
        "TAGS out/root/flat/tool.txt manifest.json {'vkpkg': True, 'version': '1.0'}",
        "TAGS out/root/data None {'vkpkg': True}",
        "TAGS out/root/data/a.txt None {'kind': 'data'}",
        "TAGS out/root/data/sub/b.txt None {'kind': 'data'}",
    ])
    assert installed(project.path("out/root")) == ["bin/tool.txt", "data/a.txt", "data/sub/b.txt",
                                                  "doc/guide.txt", "flat/tool.txt"]
    assert project.read("out/root/data/sub/b.txt") == "data/pkg/sub/b.txt"
    assert project.up_to_date()


@pytest.mark.parametrize("srcroot, pkgroot, escaped_to", [
    ("src/a", "pkg", "../other/o.txt"),  # above the project, over a file of the user's
    ("src", "out/pkg", "out/other/o.txt"),  # beside the package root
    ("src", "pkg", "other/o.txt"),  # the source itself
])
def test_no_copy_lands_outside_the_package_root(project, srcroot, pkgroot, escaped_to):
    make_tree(str(project.root), ["src/a/in.txt", "other/o.txt"])
    users_file = project.path(escaped_to)
    if not users_file.exists():
        make_tree(str(project.root), [escaped_to])
    users_text = users_file.read_text()
    project.sconstruct("""
        env.VkPutIntoPackageRoot(["src/a/in.txt", "other/o.txt"], env.Dir(%r), srcroot=%r)
    """ % (pkgroot, srcroot))
    before = project.snapshot()
    result = project.scons(check=False)
    assert result.returncode != 0
    assert ("scons: *** VkPutIntoPackageRoot: the source `other/o.txt` is not below the source "
            "root `%s`: its copy would lie outside the package root `%s`" % (srcroot, pkgroot)
            in result.stderr)
    assert "Traceback" not in result.stderr
    assert users_file.read_text() == users_text
    assert not project.path(pkgroot).exists()
    assert project.snapshot() == before
