"""Package attachments: how they are recorded on package nodes, how their
built form is declared in the attachment folder, and attachment information."""

import os
import zipfile

import pytest


@pytest.fixture
def env(fresh_env):
    return fresh_env()


def package(env, path):
    node = env.File(path)
    env.VkTag(node, "vkpkg")
    return node


def entries(env, pkg):
    """The package's attachments as (path text, tags) pairs."""
    return [(str(node), tags) for entry in env.VkGetPackageAttachments(pkg) for node, tags in entry.items()]


def test_make_attachment_names_the_node_and_replaces_earlier_information(env):
    node = env.File("docs/manual.pdf")
    assert env.VkGetAttachInfo(node) is None
    env.VkMakeAttachment(node, "public")
    assert env.VkGetAttachInfo(node) == {"public": True, "name": "manual.pdf"}
    env.VkMakeAttachment(node, "public", public=False, name="Manual", lang="en")
    assert env.VkGetAttachInfo(node) == {"public": False, "lang": "en", "name": "Manual"}
    env.VkMakeAttachment(node)
    assert env.VkGetAttachInfo(node) == {"name": "manual.pdf"}


def test_untagged_node_is_no_package_and_has_no_attachments(env):
    node = env.File("plain.bin")
    assert env.VkIsPackage(node) is None
    first = env.VkGetPackageAttachments(node)
    first.append("x")
    assert env.VkGetPackageAttachments(node) == []
    assert env.VkGetTag(node, "attachments") is None


def test_attach_records_flags_and_keywords_once_per_node(env):
    pkg = package(env, "dist/app.zip")
    env.VkPackageAttach(pkg, ["notes.txt", "notes.txt", env.Dir("docs")], "public", autozip=False,
                        public="yes")
    env.VkPackageAttach(pkg, "notes.txt", "private")
    env.VkPackageAttach(pkg, env.File("extra.txt"), "private")
    assert entries(env, pkg) == [
        ("notes.txt", {"public": "yes", "autozip": False}),
        ("docs", {"public": "yes", "autozip": False}),
        ("extra.txt", {"private": True}),
    ]
    tags = [tags for _, tags in entries(env, pkg)]
    assert tags[0] is not tags[1], "every attachment has its own tag mapping"


def test_attach_without_attachments_still_creates_the_record(env):
    pkg = package(env, "dist/app.zip")
    env.VkPackageAttach(pkg, [])
    assert env.VkGetTag(pkg, "attachments") == []


@pytest.mark.parametrize("tags", [None, {"vkpkg": False}, {"other": 1}])
def test_attach_to_a_non_package_is_refused_and_changes_nothing(env, tags):
    import SCons.Errors

    node = env.File("dist/app.zip")
    if tags is not None:
        env.VkTag(node, **tags)
    before = env.VkGetAllTags(node)
    before = dict(before) if before is not None else None
    with pytest.raises(SCons.Errors.StopError) as raised:
        env.VkPackageAttach(node, "notes.txt", "public")
    assert str(raised.value) == "Try to add attachments to non-package node `dist/app.zip` "
    assert env.VkGetAllTags(node) == before


def test_path_text_where_a_node_is_required_fails(env):
    with pytest.raises(AttributeError):
        env.VkPackageAttach("dist/app.zip", "notes.txt")
    with pytest.raises(AttributeError):
        env.VkMakeAttachment("docs/manual.pdf")


def builder_of(node):
    return node.get_builder().action.execfunction.__name__ if node.has_builder() else None


@pytest.mark.parametrize("kind, tags, built, source_is_dir", [
    # a folder is zipped, named after its last component, rooted at itself
    ("dir", {}, "dist/app.zip.attachments/html.zip", True),
    ("dir", {"autozip": True}, "dist/app.zip.attachments/html.zip", True),
    # unless autozip is false: then it is copied as a folder
    ("dir", {"autozip": False}, "dist/app.zip.attachments/html", True),
    ("dir", {"autozip": 0}, "dist/app.zip.attachments/html", True),
    ("dir", {"autozip": ""}, "dist/app.zip.attachments/html", True),
    # a file is installed as it is, whatever autozip says
    ("file", {"autozip": True}, "dist/app.zip.attachments/html", False),
    ("file", {}, "dist/app.zip.attachments/html", False),
])
def test_build_attachments_table(env, tmp_path, kind, tags, built, source_is_dir):
    if kind == "dir":
        (tmp_path / "docs" / "html").mkdir(parents=True)
        (tmp_path / "docs" / "html" / "index.html").write_text("<p/>")
        attachment = env.Dir("docs/html")
    else:
        (tmp_path / "docs").mkdir()
        (tmp_path / "docs" / "html").write_text("not a folder")
        attachment = env.Entry("docs/html")
    pkg = package(env, "dist/app.zip")
    env.VkPackageAttach(pkg, attachment, **tags)
    nodes = env.VkBuildPackageAttachments(pkg)
    assert str(nodes[0]) == built
    assert nodes[0].sources == [attachment]
    if built.endswith(".zip"):
        assert nodes[0].get_build_env()["RELTO"] is attachment
    [(key, stored)] = entries(env, pkg)
    assert key == built and stored == tags


def test_build_attachments_of_several_packages(env, tmp_path):
    (tmp_path / "a.txt").write_text("a")
    (tmp_path / "b.txt").write_text("b")
    first, second = package(env, "dist/one.zip"), package(env, "dist/two.zip")
    plain = env.File("dist/plain.zip")
    empty = package(env, "dist/empty.zip")
    env.VkPackageAttach(first, ["a.txt", "b.txt"], "x")
    env.VkPackageAttach(second, "a.txt")
    built = env.VkBuildPackageAttachments([first, plain, "dist/empty.zip", second])
    assert [str(n) for n in built] == [
        "dist/one.zip.attachments/a.txt", "dist/one.zip.attachments/b.txt",
        "dist/two.zip.attachments/a.txt"]
    assert env.VkGetTag(plain, "attachments") is None and env.VkGetAllTags(plain) is None
    assert env.VkGetTag(empty, "attachments") == []
    assert entries(env, first) == [("dist/one.zip.attachments/a.txt", {"x": True}),
                                   ("dist/one.zip.attachments/b.txt", {"x": True})]

    # with a destination folder, every package's attachments go there
    third = package(env, "dist/three.zip")
    env.VkPackageAttach(third, "b.txt")
    built = env.VkBuildPackageAttachments([third, package(env, "dist/four.zip")], dest_dir="out/att")
    assert [str(n) for n in built] == ["out/att/b.txt"]


def test_built_record_keeps_the_tag_objects_and_a_copy_keeps_the_unbuilt_one(env, tmp_path):
    (tmp_path / "a.txt").write_text("a")
    pkg = package(env, "dist/app.zip")
    env.VkPackageAttach(pkg, "a.txt", "x")
    old_list = env.VkGetPackageAttachments(pkg)
    old_tags = list(old_list[0].values())[0]
    # a copy of the package node sharing the same list, as an install makes it
    copy = env.File("stage/app.zip")
    env.VkTag(copy, **env.VkGetAllTags(pkg))
    assert env.VkGetPackageAttachments(copy) is old_list

    env.VkBuildPackageAttachments(pkg)
    new_list = env.VkGetPackageAttachments(pkg)
    assert new_list is not old_list
    assert [str(k) for k in old_list[0]] == ["a.txt"], "the old record is left as it was"
    assert list(new_list[0].values())[0] is old_tags

    env.VkBuildPackageAttachments(copy)
    assert entries(env, copy) == [("stage/app.zip.attachments/a.txt", {"x": True})]
    assert entries(env, pkg) == [("dist/app.zip.attachments/a.txt", {"x": True})]


def test_attachments_build_for_real(project):
    """The zipped folder holds its files relative to itself; a second run is up to date."""
    project.write("docs/html/index.html", "<p>index</p>")
    project.write("docs/html/img/logo.svg", "<svg/>")
    project.write("notes.txt", "notes")
    project.sconstruct("""
        pkg = env.File("dist/app.zip")
        env.VkTag(pkg, "vkpkg")
        env.VkPackageAttach(pkg, ["docs/html", "notes.txt"])
        env.VkPackageAttach(pkg, "docs", autozip=False)
        env.VkBuildPackageAttachments(pkg)
    """)
    project.scons("dist")
    folder = project.path("dist/app.zip.attachments")
    with zipfile.ZipFile(folder / "html.zip") as zf:
        assert sorted(zf.namelist()) == ["img/logo.svg", "index.html"]
    assert (folder / "notes.txt").read_text() == "notes"
    assert (folder / "docs" / "html" / "index.html").read_text() == "<p>index</p>"
    assert project.up_to_date("dist")


# Folder names as they come from the file system: plain, with blanks and a
# "$", and with bytes that are not UTF-8 (surrogate-escaped by the runtime).
@pytest.mark.parametrize("name", ["manual", "my $docs", os.fsdecode(b"caf\xe9")],
                         ids=["plain", "blank and dollar", "not utf-8"])
def test_an_attachment_folder_of_any_name_is_zipped(project, name):
    project.env_extra["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    project.write(name + "/index.html", "<p>index</p>")
    project.write(name + "/img/logo.svg", "<svg/>")
    project.sconstruct("""
        import os
        pkg = env.File("dist/app.zip")
        env.VkTag(pkg, "vkpkg")
        env.VkPackageAttach(pkg, env.fs.Dir(os.fsdecode(%r)))
        env.VkBuildPackageAttachments(pkg)
    """ % os.fsencode(name))
    project.scons("dist")
    archive = project.path("dist/app.zip.attachments") / (name + ".zip")
    with zipfile.ZipFile(archive) as zf:
        assert sorted(zf.namelist()) == ["img/logo.svg", "index.html"]
    assert project.up_to_date("dist")
