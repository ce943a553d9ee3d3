"""VkFileUnpack: archives unpacked with every member declared as a target of its own."""

import io
import tarfile
import zipfile

import pytest


def make_zip(path, members):
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members:
            archive.writestr(name, data)


def make_tar(path, members):
    path.parent.mkdir(parents=True, exist_ok=True)
    with tarfile.open(path, "w:gz") as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data.encode()))


def printed_targets(out):
    line = next(l for l in out.splitlines() if l.startswith("targets: "))
    return eval(line[len("targets: "):])


@pytest.fixture
def two_archives(project):
    make_zip(project.path("first.zip"), [("top.txt", "zip top"), ("sub/deep/inner.txt", "zip inner"),
                                         ("both.txt", "from zip")])
    make_tar(project.path("second.tar.gz"), [("b/one.txt", "tar one"), ("both.txt", "from tar")])
    project.write("unpacked/keep.txt", "not a member")
    project.sconstruct("""
        nodes = env.VkFileUnpack("unpacked", ["first.zip", "second.tar.gz"])
        print("targets:", [str(n) for n in nodes])
    """)
    return project


def test_members_in_order_at_their_paths(two_archives):
    out = two_archives.scons().stdout
    assert printed_targets(out) == ["unpacked/top.txt", "unpacked/sub/deep/inner.txt", "unpacked/both.txt",
                                    "unpacked/b/one.txt", "unpacked/both.txt"]
    assert "Unpacking first.zip ..." in out
    assert two_archives.read("unpacked/sub/deep/inner.txt") == "zip inner"
    assert two_archives.read("unpacked/b/one.txt") == "tar one"
    assert two_archives.read("unpacked/both.txt") == "from tar"  # the later archive wins
    assert two_archives.up_to_date()


def test_display_string_also_when_verbose(two_archives):
    assert "Unpacking first.zip ..." in two_archives.scons("VELK_VERBOSE=1").stdout


def test_clean_removes_exactly_the_members(two_archives):
    two_archives.scons()
    two_archives.scons("-c")
    files = sorted(str(p.relative_to(two_archives.root)) for p in two_archives.path("unpacked").rglob("*")
                   if p.is_file())
    assert files == ["unpacked/keep.txt"]
    assert two_archives.path("first.zip").exists() and two_archives.path("second.tar.gz").exists()


def test_a_changed_archive_unpacks_again(two_archives):
    two_archives.scons()
    make_zip(two_archives.path("first.zip"), [("top.txt", "new top"), ("sub/deep/inner.txt", "zip inner"),
                                              ("both.txt", "from zip")])
    assert not two_archives.up_to_date()
    assert "Unpacking" in two_archives.scons().stdout
    assert two_archives.read("unpacked/top.txt") == "new top"


def test_only_the_first_target_names_the_directory(project):
    make_zip(project.path("a.zip"), [("x.txt", "x")])
    project.sconstruct("""
        print("targets:", [str(n) for n in env.VkFileUnpack(["one", "two"], "a.zip")])
    """)
    assert printed_targets(project.scons().stdout) == ["one/x.txt"]
    assert project.read("one/x.txt") == "x" and not project.path("two").exists()


def test_empty_archive_gives_no_targets(project):
    make_zip(project.path("empty.zip"), [])
    project.sconstruct("""
        print("targets:", [str(n) for n in env.VkFileUnpack("out", "empty.zip")])
        Default(".")
    """)
    out = project.scons().stdout
    assert printed_targets(out) == [] and "Unpacking" not in out
    assert not project.path("out").exists()


def test_member_names_are_file_names(project):
    make_zip(project.path("a.zip"), [("cost$NAME.txt", "dollar"), ("#top.txt", "hash"), ("$$.txt", "two")])
    project.sconstruct("""
        env["NAME"] = "substituted"
        print("targets:", [str(n) for n in env.VkFileUnpack("out", "a.zip")])
    """)
    assert printed_targets(project.scons().stdout) == ["out/cost$NAME.txt", "out/#top.txt", "out/$$.txt"]
    assert project.read("out/cost$NAME.txt") == "dollar"
    assert project.read("out/#top.txt") == "hash" and project.read("out/$$.txt") == "two"
    assert not project.path("out/costsubstituted.txt").exists() and not project.path("top.txt").exists()
    assert project.up_to_date()


def test_called_from_a_script_in_a_sub_folder(project):
    make_zip(project.path("sub/a.zip"), [("m/x.txt", "x")])
    project.sconstruct("""
        SConscript("sub/SConscript", exports="env")
    """)
    project.write("sub/SConscript", """
        Import("env")
        print("targets:", [str(n) for n in env.VkFileUnpack("out", "a.zip")])
    """)
    assert printed_targets(project.scons().stdout) == ["out/m/x.txt"]  # relative to sub/
    assert project.read("sub/out/m/x.txt") == "x"
    assert project.up_to_date()


@pytest.mark.parametrize("kind, member", [
    ("zip", "../evil.txt"),
    ("zip", "safe/../../evil.txt"),
    ("zip", "/tmp/evil.txt"),
    ("zip", "..\\evil.txt"),
    ("zip", "C:/evil.txt"),
    ("tar", "../evil.txt"),
    ("tar", "/tmp/evil.txt"),
])
def test_unsafe_members_are_refused_while_reading(project, kind, member):
    members = [("fine.txt", "fine"), (member, "evil")]
    if kind == "zip":
        make_zip(project.path("in/bad.zip"), members)
    else:
        make_tar(project.path("in/bad.tar"), members)
    archive = "in/bad.zip" if kind == "zip" else "in/bad.tar"
    project.sconstruct(f"""
        env.VkFileUnpack("in/out", "{archive}")
        print("declared")
    """)
    result = project.scons(check=False)
    assert result.returncode != 0 and "declared" not in result.stdout
    assert "Refusing to unpack member `%s` of archive `%s`" % (member, archive) in result.stderr
    assert not project.path("in/out").exists()
    assert not project.path("evil.txt").exists() and not project.path("in/evil.txt").exists()


def test_unsafe_members_are_refused_when_unpacking(project):
    # The archive is replaced after the build scripts were read: the action
    # checks the members again before it writes anything.
    make_zip(project.path("a.zip"), [("fine.txt", "fine"), ("also.txt", "also")])
    project.sconstruct("""
        import zipfile
        def replace_archive(target, source, env):
            with zipfile.ZipFile("a.zip", "w") as archive:
                archive.writestr("fine.txt", "changed")
                archive.writestr("../evil.txt", "evil")
            open(str(target[0]), "w").write("done")
        swap = env.Command("swap.stamp", [], replace_archive)
        members = env.VkFileUnpack("out/deep", "a.zip")
        env.Depends(members, swap)
    """)
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "Refusing to unpack member `../evil.txt` of archive `a.zip`" in result.stderr
    assert not project.path("out/evil.txt").exists() and not project.path("out/deep/fine.txt").exists()


def test_unpack_action_needs_the_emitter(project):
    make_zip(project.path("a.zip"), [("x.txt", "x")])
    project.sconstruct("""
        import SCons.Tool.toolbelt as toolbelt
        env.Command("x.txt", "a.zip", toolbelt.file_unpack)
    """)
    result = project.scons(check=False)
    assert result.returncode != 0 and "No unpack directory recorded for `x.txt`" in result.stderr


def test_missing_archive_fails_while_reading(project):
    project.sconstruct("""
        env.VkFileUnpack("out", "missing.zip")
    """)
    result = project.scons(check=False)
    assert result.returncode != 0 and "missing.zip" in result.stderr
