"""FIFOs, sockets and devices met by the walks of folders (archives, the copy
engine, data-file tables, folders as dependencies), and the sources of
VkCalcSha1, are refused with an error naming them, never opened: while the
script is read where the walk runs then, as a failed target where it runs
while building. Each build is bounded in time (a FIFO that is opened waits
for ever)."""

import os
import sys
import tarfile
import textwrap
import zipfile

import pytest

from special_files import BOUND, KINDS, make_special, scons

KIND_IDS = list(KINDS)


@pytest.fixture
def folder(project):
    """pkg/ with a.txt and sub/b.txt."""
    project.write("pkg/a.txt", "a")
    project.write("pkg/sub/b.txt", "b")
    return project


def assert_refused(result, *parts):
    """The run failed with an error that holds every part, without a traceback."""
    assert result.returncode != 0, result.stdout
    assert "scons: *** " in result.stderr
    for part in parts:
        assert part in result.stderr, result.stderr
    assert "Traceback" not in result.stderr


# --- archives -------------------------------------------------------------------

ARCHIVES = [("VkZip", "out/pkg.zip"), ("VkArchive", "out/pkg.tar.gz")]


def members(path):
    if str(path).endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return sorted(archive.namelist())
    with tarfile.open(path) as archive:
        return sorted(m.name for m in archive.getmembers() if not m.isdir())


@pytest.mark.parametrize("method, archive", ARCHIVES, ids=["zip", "tar"])
@pytest.mark.parametrize("kind", KIND_IDS)
def test_archive_of_a_folder_holding_a_special_file(folder, method, archive, kind):
    make_special(folder.path("pkg/sub/special"), kind)
    folder.sconstruct(f"""
        env.{method}("{archive}", "pkg", "pkg")
    """)
    result = scons(folder)
    assert_refused(result, "[%s]" % archive, "`pkg/sub/special` is a %s, not a regular file" % KINDS[kind])
    assert not folder.path(archive).exists()
    # Without it the archive is made, and then up to date.
    os.remove(folder.path("pkg/sub/special"))
    scons(folder, check=True)
    assert members(folder.path(archive)) == ["a.txt", "sub/b.txt"]
    assert scons(folder, "-q").returncode == 0


def test_special_file_that_appears_between_builds(folder):
    folder.sconstruct("""
        env.VkZip("out/pkg.zip", "pkg", "pkg")
    """)
    scons(folder, check=True)
    make_special(folder.path("pkg/pipe"), "fifo")
    assert_refused(scons(folder), "[out/pkg.zip]", "`pkg/pipe` is a FIFO")
    assert members(folder.path("out/pkg.zip")) == ["a.txt", "sub/b.txt"]


@pytest.mark.parametrize("method", ["VkZip", "VkArchive"])
@pytest.mark.parametrize("kind", KIND_IDS)
def test_special_file_named_as_an_archive_source(folder, method, kind):
    special = make_special(folder.path("pkg/special"), kind)
    folder.sconstruct(f"""
        env.{method}("out/pkg.zip", ["pkg/a.txt", "pkg/special"], "pkg")
    """)
    result = scons(folder)
    assert_refused(result, "%s: `%s` is a %s, not a regular file: it cannot be archived"
                   % (method, special, KINDS[kind]), "SConstruct\", line")
    assert not folder.path("out").exists()


# What the core package does for us while building, handed a folder that
# holds a FIFO by a caller that did not look first: (code, what it says).
CORE_WALKS = {
    "packer": ("""
        from velk.unpacker import FilePacker
        with FilePacker("out.zip", relto="pkg") as packer:
            packer.add(["pkg"])
    """, "pkg/pipe` is a FIFO, not a regular file: it cannot be archived"),
    "package digest": ("""
        from velk.core.manager import _content_sha1
        _content_sha1("pkg")
    """, "pkg/pipe` is a FIFO, not a regular file: it cannot be read"),
    "kept copy": ("""
        from velk.core.manager import StockistBase
        StockistBase._keep("pkg", "kept")
    """, "pkg/pipe` is a FIFO, not a regular file: it cannot be copied"),
}


@pytest.mark.parametrize("walk", list(CORE_WALKS))
def test_core_package_refuses_a_special_file_unopened(project, walk):
    code, said = CORE_WALKS[walk]
    make_special(project.path("pkg/pipe"), "fifo")
    project.write("pkg/a.txt", "a")
    project.write("run.py", "from velk.exception import VelkException\ntry:\n"
                  + textwrap.indent(textwrap.dedent(code), "    ")
                  + "except VelkException as error:\n    print(error)\n")
    result = project.run([sys.executable, "run.py"], check=True, timeout=BOUND)
    assert said in result.stdout
    assert not project.path("out.zip").exists()


@pytest.mark.parametrize("action", ["zip", "tar"])
def test_standalone_archive_actions_refuse_a_special_file(folder, action):
    make_special(folder.path("pkg/sub/pipe"), "fifo")
    folder.sconstruct(f"""
        import SCons.Tool.toolbelt as toolbelt
        env.Command("out/pkg.{action}", Dir("pkg"), toolbelt.{action}, ZIPROOT="pkg")
    """)
    assert_refused(scons(folder), "[out/pkg.%s]" % action, "pkg/sub/pipe` is a FIFO")
    assert not folder.path("out/pkg.%s" % action).exists()


def test_folder_source_of_a_one_off_build(folder):
    """Any builder of ours that takes a folder as source depends on its
    files: a special file among them fails that target, the others build."""
    make_special(folder.path("pkg/sock"), "socket")
    folder.sconstruct("""
        def listing(target, source, env):
            with open(str(target[0]), "w") as fp:
                fp.write(" ".join(sorted(os.listdir(str(source[0])))))
        import os
        env.VkEzBuild("out/names.txt", "pkg", listing)
        env.VkWriteFile("out/other.txt", "other")
    """)
    result = scons(folder, "-k")
    assert_refused(result, "[out/names.txt]", "`pkg/sock` is a socket")
    assert not folder.path("out/names.txt").exists()
    assert folder.read("out/other.txt") == "other"


# --- the copy engine and the data-file tables -------------------------------------------

# Declarations that meet pkg/sub/special: (script line, method named)
COPIES = {
    "folder": ('env.VkCopyDataFiles("out/", "pkg", ".", ".")', "VkCopyDataFiles"),
    "wildcard": ('env.VkCopyDataFiles("out/", "*", ".", "pkg/sub")', "VkCopyDataFiles"),
    "recursive": ('env.VkCopyDataFiles("out/", "**/*", ".", "pkg")', "VkCopyDataFiles"),
    "named": ('env.VkCopyDataFiles("out/x", "pkg/sub/special", ".", ".")', "VkCopyDataFiles"),
    "install": ('SCons.Tool.toolbelt._install(env, "out/", "pkg/sub/special")', "_install"),
    "table": ('env.VkInstallFiles([["out/", "*"]], ".", "pkg")', "VkCopyDataFiles"),
    "spec": ('env.VkInstallDataFiles(["pkg"], "out", ".")', "VkInstallDataFiles"),
}


@pytest.mark.parametrize("kind", KIND_IDS)
@pytest.mark.parametrize("way", list(COPIES))
def test_copies_refuse_a_special_file(folder, way, kind):
    line, method = COPIES[way]
    make_special(folder.path("pkg/sub/special"), kind)
    folder.sconstruct("import SCons.Tool.toolbelt\n" + line + "\n")
    result = scons(folder)
    assert_refused(result, "%s: `%s` is a %s, not a regular file: it cannot be copied"
                   % (method, folder.path("pkg/sub/special") if way not in ("install",)
                      else "pkg/sub/special", KINDS[kind]), "SConstruct\", line")
    assert not folder.path("out").exists()


# Declarations that leave pkg/sub/special out: (script line, files installed)
LEFT_OUT = {
    "exclusion": ('env.VkInstallFiles([["out/", "*", "sub/special"]], ".", "pkg")',
                  ["out/a.txt", "out/sub/b.txt"]),
    "exclusion pattern": ('env.VkInstallFiles([["out/", "*", "**/spec*"]], ".", "pkg")',
                          ["out/a.txt", "out/sub/b.txt"]),
    "ignore_sources": ('env.VkCopyDataFiles("out/", "pkg", ".", ".", '
                       'ignore_sources=[os.path.normcase(os.path.abspath("pkg/sub/special"))])',
                       ["out/pkg/a.txt", "out/pkg/sub/b.txt"]),
    "ignore_targets": ('env.VkCopyDataFiles("out/", "pkg/sub/*", ".", ".", '
                       'ignore_targets=[os.path.abspath("out/special")])', ["out/b.txt"]),
    "ignores": ('env.VkInstallDataFiles(["pkg"], "out", ".", ignores=["special"])',
                ["out/pkg/a.txt", "out/pkg/sub/b.txt"]),
    "gitignore": ('env.VkInstallDataFiles(["pkg"], "out", ".")',
                  ["out/pkg/.gitignore", "out/pkg/a.txt", "out/pkg/sub/b.txt"]),
}


@pytest.mark.parametrize("way", list(LEFT_OUT))
def test_a_special_file_left_out_is_no_error(folder, way):
    line, installed = LEFT_OUT[way]
    make_special(folder.path("pkg/sub/special"), "fifo")
    if way == "gitignore":
        folder.write("pkg/.gitignore", "special\n")
    folder.sconstruct("import os\n" + line + "\n")
    scons(folder, check=True)
    found = sorted(os.path.relpath(os.path.join(d, n), folder.root).replace(os.sep, "/")
                   for d, _, names in os.walk(folder.path("out")) for n in names)
    assert found == installed
    assert scons(folder, "-q").returncode == 0


def test_listing_names_a_special_file(folder):
    """The listing mode lists a special file, so that an exclusion can name it."""
    make_special(folder.path("pkg/sub/special"), "fifo")
    folder.sconstruct("""
        print("listed:", sorted(os.path.relpath(p) for p in
                                env.VkCopyDataFiles("out/", "pkg", ".", ".", dump_source=True)))
    """, header="import os\nfrom velk.building import make_environment\nenv = make_environment()\n")
    result = scons(folder, check=True)
    assert "listed: ['pkg/a.txt', 'pkg/sub/b.txt', 'pkg/sub/special']" in result.stdout


@pytest.mark.parametrize("sources", [["pkg/special"], ["pkg/a.txt", "pkg/special"]],
                         ids=["first", "second"])
def test_sha1_of_a_special_file_is_refused(folder, sources):
    """Every source of VkCalcSha1 is read (the first for its digest, each
    for its signature as a dependency)."""
    special = make_special(folder.path("pkg/special"), "fifo")
    folder.sconstruct("env.VkCalcSha1('out/a.sha1', %r)\n" % sources)
    assert_refused(scons(folder), "VkCalcSha1: `%s` is a FIFO, not a regular file: it cannot be digested"
                   % special, "SConstruct\", line")
    assert not folder.path("out").exists()
