"""Archives: VkZip and VkArchive with the core package's packer, and the stand-alone tar, zip and zip7 actions."""

import json
import tarfile
import zipfile

import pytest

from projects import SCONSTRUCT_HEADER, Change

FOLDER = {"pkgroot/a.txt": "a", "pkgroot/sub/b.txt": "b", "pkgroot/sub/deeper/c.txt": "c"}

# Replaces the packer (or the probe) inside the loaded toolbelt with recorders.
RECORDING_PACKER = """
import json, SCons.Tool.toolbelt as toolbelt
CALLS = []
class RecordingPacker:
    def __init__(self, *args, **kwargs):
        CALLS.append(["init", list(args), kwargs])
    def __enter__(self):
        CALLS.append(["enter"])
        return self
    def add(self, paths):
        CALLS.append(["add", paths])
        if ARGUMENTS.get("FAIL"):
            raise ValueError("packer failed")
    def __exit__(self, exc_type, exc, tb):
        CALLS.append(["exit", exc_type.__name__ if exc_type else None])
        with open("calls.json", "w") as fp:
            json.dump(CALLS, fp)
toolbelt.FilePacker = RecordingPacker
"""

KEEP_PATH_PROBE = """
import SCons.Tool.toolbelt as toolbelt
toolbelt.probe_archive_path = lambda path, archtype=None, mode="r": (path, archtype or "zip", None)
"""


def zip_members(path):
    with zipfile.ZipFile(path) as archive:
        return sorted(archive.namelist())


def tar_members(path):
    with tarfile.open(path) as archive:
        return sorted(archive.getnames())


@pytest.fixture
def folder(project):
    for rel, text in FOLDER.items():
        project.write(rel, text)
    return project


@pytest.mark.parametrize("ziproot, prefix", [(None, "pkgroot/"), ("pkgroot", "")])
def test_zip_of_a_folder(folder, ziproot, prefix):
    keyword = "" if ziproot is None else ", ziproot=%r" % ziproot
    folder.sconstruct(f"""
        nodes = env.VkZip("dist/pkg.zip", "pkgroot"{keyword})
        print("returned:", [type(n).__name__ + ":" + str(n) for n in nodes])
    """)
    out = folder.scons().stdout
    assert "returned: ['Entry:dist/pkg.zip']" in out or "returned: ['File:dist/pkg.zip']" in out
    assert "Archving dist/pkg.zip ..." in out and "Compressing" not in out
    expected = sorted(prefix + rel[len("pkgroot/"):] for rel in FOLDER)
    assert zip_members(folder.path("dist/pkg.zip")) == expected
    assert folder.up_to_date()
    assert "Archving" not in folder.scons().stdout


@pytest.fixture
def rebuild_project(folder):
    folder.sconstruct("""
        env.VkZip("pkg.zip", "pkgroot", ziproot=ARGUMENTS.get("ROOT", "."))
    """)
    folder.scons()
    return folder


# (change, whether the rebuilt archive holds "a.txt" and "pkgroot/sub/new.txt")
@pytest.mark.parametrize("change, has_a_txt, has_new_txt", [
    pytest.param(Change(args=("ROOT=pkgroot",)), True, False, id="relto"),
    pytest.param(Change(files={"pkgroot/sub/b.txt": "changed"}), False, False,
                 id="file below the folder"),
    pytest.param(Change(files={"pkgroot/sub/new.txt": "new"}), False, True,
                 id="new file in the folder"),
])
def test_changes_rebuild(rebuild_project, change, has_a_txt, has_new_txt):
    args = rebuild_project.apply(change)
    assert not rebuild_project.up_to_date(*args)
    assert "Archving pkg.zip ..." in rebuild_project.scons(*args).stdout
    assert rebuild_project.up_to_date(*args)
    members = zip_members(rebuild_project.path("pkg.zip"))
    assert ("a.txt" in members) is has_a_txt
    assert ("pkgroot/sub/new.txt" in members) is has_new_txt


def test_same_relto_stays_up_to_date(rebuild_project):
    assert rebuild_project.up_to_date("ROOT=.")


def test_a_changed_archive_type_rebuilds(folder):
    # A probe that keeps the path: only ARCHTYPE differs between the runs.
    folder.sconstruct("""
        env.VkArchive("pkg.bin", "pkgroot", relto="pkgroot", archtype=ARGUMENTS.get("TYPE", "zip"))
    """, header=SCONSTRUCT_HEADER + KEEP_PATH_PROBE)
    folder.scons()
    assert zipfile.is_zipfile(folder.path("pkg.bin"))
    assert not folder.up_to_date("TYPE=gztar")
    folder.scons("TYPE=gztar")
    assert tar_members(folder.path("pkg.bin")) == ["a.txt", "sub/b.txt", "sub/deeper/c.txt"]
    assert folder.up_to_date("TYPE=gztar")


@pytest.mark.parametrize("call, archive, kind", [
    ('env.VkArchive("out/arch", "pkgroot")', "out/arch.zip", "zip"),
    ('env.VkArchive("out/arch", "pkgroot", archtype="gztar")', "out/arch.tar.gz", "tar"),
    ('env.VkZip("out/arch.tgz", "pkgroot")', "out/arch.tgz", "tar"),
    ('env.VkZip("out/arch.zip", "pkgroot", ziptype="xztar")', "out/arch.zip.tar.xz", "tar"),
])
def test_the_probe_settles_path_and_type(folder, call, archive, kind):
    folder.sconstruct(f"""
        print("returned:", [str(n) for n in {call}])
    """)
    out = folder.scons().stdout
    assert "returned: [%r]" % archive in out
    members = zip_members(folder.path(archive)) if kind == "zip" else tar_members(folder.path(archive))
    assert members == sorted(FOLDER)
    assert folder.up_to_date()


# (a root given as text reaches the packer as given)
@pytest.mark.parametrize("method, relto", [("VkArchive", None), ("VkZip", "."), ("VkZip", "out/..")])
def test_packer_gets_one_list_of_absolute_paths(folder, method, relto):
    folder.write("b.txt", "b")
    folder.write("c.txt", "c")
    keyword = "" if relto == "." else ", %s=%r" % ("relto" if method == "VkArchive" else "ziproot", relto)
    folder.sconstruct(f"""
        env.{method}("out/arch.zip", ["c.txt", "pkgroot", env.File("b.txt")]{keyword})
        env.{method}("out/empty.zip", []{keyword})
    """, header=SCONSTRUCT_HEADER + RECORDING_PACKER)
    folder.scons("out/arch.zip")
    root = str(folder.root.resolve())
    calls = json.loads(folder.read("calls.json"))
    assert calls == [
        ["init", [root + "/out/arch.zip"], {"archtype": "zip", "relto": relto, "ensure_file_ext": False}],
        ["enter"],
        ["add", [root + "/c.txt", root + "/pkgroot", root + "/b.txt"]],
        ["exit", None],
    ]
    folder.scons("out/empty.zip")
    assert json.loads(folder.read("calls.json"))[2] == ["add", []]


def test_packer_errors_fail_the_target(folder):
    folder.sconstruct("""
        env.VkZip("arch.zip", "pkgroot")
    """, header=SCONSTRUCT_HEADER + RECORDING_PACKER)
    result = folder.scons("FAIL=1", check=False)
    assert result.returncode != 0 and "ValueError : packer failed" in result.stderr
    assert json.loads(folder.read("calls.json"))[-1] == ["exit", "ValueError"]


def test_vkzip_options_without_effect(folder):
    folder.sconstruct("""
        plain = env.VkZip("plain.zip", "pkgroot")[0]
        extra = env.VkZip("extra.zip", "pkgroot", deflated=False, suffix=".x", comstr="Mine $TARGET")[0]
        for node in (plain, extra):
            build_env = node.get_executor().get_build_env()
            print("declared:", node.builder.action.cmdstr, node.builder.action.varlist,
                  build_env["ARCHTYPE"], build_env["RELTO"])
    """)
    out = folder.scons().stdout
    # RELTO is signed through a digest of its text (any folder name has one).
    assert out.count("declared: Archving $TARGET ... ('ARCHTYPE',) zip .") == 2
    assert "Archving extra.zip ..." in out and "Mine" not in out
    assert zip_members(folder.path("extra.zip")) == zip_members(folder.path("plain.zip"))


def test_verbose_command_line_shows_the_function_call(folder):
    folder.sconstruct("""
        env.VkZip("pkg.zip", "pkgroot")
    """)
    out = folder.scons("VELK_VERBOSE=1").stdout
    assert 'archiving(["pkg.zip"], ["pkgroot"])' in out and "Archving" not in out


@pytest.mark.parametrize("layout", ["sub-folder", "variant dir", "dollar in the name"])
def test_node_target_lands_at_its_own_path(folder, layout):
    folder.write("src/data/x.txt", "x")
    variant = ', variant_dir="build", duplicate=0' if layout == "variant dir" else ""
    folder.sconstruct(f"""
        SConscript("src/SConscript", exports="env"{variant})
    """)
    name = "a$$b.zip" if layout == "dollar in the name" else "pack.zip"
    folder.write("src/SConscript", f"""
        Import("env")
        node = env.File("{name}")
        archive = env.VkZip(node, env.Dir("#src/data"), ziproot=env.Dir("#src").abspath)[0]
        print("same node:", archive is node)
    """)
    out = folder.scons().stdout
    assert "same node: True" in out
    expected = {"sub-folder": "src/pack.zip", "variant dir": "build/pack.zip",
                "dollar in the name": "src/a$b.zip"}[layout]
    archives = sorted(str(p.relative_to(folder.root)) for p in folder.root.rglob("*.zip"))
    assert archives == [expected]
    assert zip_members(folder.path(expected)) == ["data/x.txt"]
    assert folder.up_to_date()


def test_node_target_gets_the_probed_extension(folder):
    folder.sconstruct("""
        SConscript("sub/SConscript", exports="env")
    """)
    folder.write("sub/SConscript", """
        Import("env")
        print("returned:", [n.get_abspath() for n in env.VkZip(env.File("pack"), "#pkgroot")])
    """)
    out = folder.scons().stdout
    assert "returned: [%r]" % str(folder.root.resolve() / "sub" / "pack.zip") in out
    assert folder.path("sub/pack.zip").exists()


@pytest.mark.parametrize("body, error", [
    ('env.VkArchive("a", "pkgroot", archtype="rar")', "Unsupported archive type `rar`"),
    ('import SCons.Tool.toolbelt as t\n'
     't.probe_archive_path = lambda path, archtype=None, mode="r": (path, "zip")\n'
     'env.VkArchive("a", "pkgroot")', "ValueError: not enough values to unpack (expected 3, got 2)"),
    ('import SCons.Tool.toolbelt as t\n'
     'env.Command("x.zip", "pkgroot", t.archiving)', "KeyError : 'ARCHTYPE'"),
    ('import SCons.Tool.toolbelt as t\n'
     'env.Command("x.zip", "pkgroot", t.archiving, ARCHTYPE="zip")', "KeyError : 'RELTO'"),
])
def test_errors(folder, body, error):
    folder.sconstruct(body)
    result = folder.scons(check=False)
    assert result.returncode != 0 and error in result.stderr
    assert not folder.path("a.zip").exists() and not folder.path("x.zip").exists()


@pytest.mark.parametrize("call, folder_shown", [
    ('env.VkZip("pkgroot/sub/self.zip", "pkgroot")', "pkgroot"),
    ('env.VkArchive("pkgroot/self.tar.gz", env.Dir("."))', ""),
    ('env.VkZip(env.File("pkgroot/sub/deeper/self.zip"), ["pkgroot/a.txt", "pkgroot/sub"])', "pkgroot/sub"),
])
def test_an_archive_inside_a_folder_it_archives_is_refused(folder, call, folder_shown):
    """It would be a member of itself: the build would stop on a dependency
    cycle (after a report that grows with the square of the tree's depth)."""
    folder.sconstruct(call)
    result = folder.scons(check=False)
    method = call.split("(", 1)[0].split(".")[1]
    where = str(folder.path(folder_shown)).rstrip("/")
    assert result.returncode != 0
    assert "%s: the archive `" % method in result.stderr
    assert "lies in the folder `%s` that it archives" % where in result.stderr
    assert "cycle" not in result.stderr
    assert not list(folder.path("pkgroot").rglob("self.*"))


# ---- stand-alone actions ---------------------------------------------------

@pytest.mark.parametrize("root, sources, expected", [
    ("", '["pkgroot", "top.txt"]',
     ["pkgroot", "pkgroot/a.txt", "pkgroot/sub", "pkgroot/sub/b.txt", "pkgroot/sub/deeper",
      "pkgroot/sub/deeper/c.txt", "top.txt"]),
    ("$ROOT", '["pkgroot/sub", "pkgroot/a.txt"]',
     ["a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.txt"]),
])
def test_tar_action(folder, root, sources, expected):
    folder.write("top.txt", "t")
    folder.sconstruct(f"""
        import SCons.Tool.toolbelt as toolbelt
        env.Command("out/all.tar.gz", {sources}, toolbelt.tar, ZIPROOT="{root}", ROOT="pkgroot")
    """)
    folder.scons()
    assert tar_members(folder.path("out/all.tar.gz")) == expected
    with tarfile.open(folder.path("out/all.tar.gz"), "r:gz") as archive:
        assert archive.extractfile("top.txt" if root == "" else "a.txt").read() in (b"t", b"a")
    assert [p.name for p in folder.path("out").iterdir()] == ["all.tar.gz"]


@pytest.mark.parametrize("compression, method", [
    (None, zipfile.ZIP_STORED), (0, zipfile.ZIP_STORED), (8, zipfile.ZIP_DEFLATED)])
def test_zip_action(folder, compression, method):
    folder.write("top.txt", "t")
    keyword = "" if compression is None else ", ZIPCOMPRESSION=%d" % compression
    folder.sconstruct(f"""
        import SCons.Tool.toolbelt as toolbelt
        if "ZIPCOMPRESSION" in env:  # set by SCons's own zip tool
            del env["ZIPCOMPRESSION"]
        env.Command("out/all.zip", [Dir("pkgroot"), "top.txt"], toolbelt.zip, ZIPROOT="$ROOT",
                    ROOT="."{keyword})
    """)
    folder.scons()
    with zipfile.ZipFile(folder.path("out/all.zip")) as archive:
        assert archive.namelist() == ["pkgroot/a.txt", "pkgroot/sub/b.txt", "pkgroot/sub/deeper/c.txt",
                                      "top.txt"]
        assert {info.compress_type for info in archive.infolist()} == {method}


def test_zip7_action_is_not_available_here(folder):
    folder.sconstruct("""
        import SCons.Tool.toolbelt as toolbelt
        env.Command("all.7z", "pkgroot", toolbelt.zip7, ZIPROOT="pkgroot")
    """)
    result = folder.scons(check=False)
    assert result.returncode != 0
    # A StopError is reported by its message alone; other errors name their type.
    assert "scons: *** [all.7z] 7z archives are not available here (all.7z)" in result.stderr
    assert "VelkException" not in result.stderr


def test_zip7_action_excludes_what_is_not_a_source(folder):
    folder.sconstruct("""
        import json, velk.zip7, SCons.Tool.toolbelt as toolbelt
        class RecordingZip7:
            def __init__(self, path, mode):
                self.call = {"path": path, "mode": mode}
            def write(self, pattern, excludes=None):
                self.call.update(pattern=pattern, excludes=excludes)
                json.dump(self.call, open("zip7.json", "w"))
        velk.zip7.Zip7File = RecordingZip7
        env.Command("out/all.7z", ["pkgroot/a.txt", "pkgroot/sub/deeper/c.txt"], toolbelt.zip7,
                    ZIPROOT="${ROOT}", ROOT="pkgroot")
    """)
    folder.scons()
    root = str(folder.root.resolve() / "pkgroot")
    assert json.loads(folder.read("zip7.json")) == {
        "path": "out/all.7z", "mode": "w", "pattern": root + "/*", "excludes": ["sub/b.txt"]}


# An archive root that is not an ancestor of a source would name members
# "../...": the build stops, naming the source and the root, and writes nothing.
@pytest.mark.parametrize("call, source, root", [
    ('env.VkZip("out/a.zip", "pkgroot/sub", ziproot="other")', "pkgroot/sub", "other"),
    ('env.VkZip("out/a.zip", "pkgroot", ziproot="pkgroot/sub")', "pkgroot", "pkgroot/sub"),
    ('env.VkZip("out/a.zip", ["pkgroot/sub", "pkgroot/a.txt"], ziproot=env.Dir("pkgroot/sub"))',
     "pkgroot/a.txt", "pkgroot/sub"),
    ('env.VkZip("out/a.zip", "pkgroot/a.txt", ziproot="/nowhere")', "pkgroot/a.txt", "/nowhere"),
    ('env.VkArchive("out/a.tar.gz", "pkgroot", relto="other")', "pkgroot", "other"),
    ('import SCons.Tool.toolbelt as t\n'
     'env.Command("out/a.zip", "pkgroot", t.zip, ZIPROOT="other")', "pkgroot", "other"),
    ('import SCons.Tool.toolbelt as t\n'
     'env.Command("out/a.tar.gz", "pkgroot", t.tar, ZIPROOT="pkgroot/sub")', "pkgroot", "pkgroot/sub"),
])
def test_a_source_outside_the_root_stops_the_build(folder, call, source, root):
    folder.write("other/x.txt", "x")
    folder.sconstruct(call)
    result = folder.scons(check=False)
    assert result.returncode == 2
    assert "Archive source `%s` is not below the archive root `%s`" % (source, root) in result.stderr
    assert not folder.path("out").exists() or list(folder.path("out").iterdir()) == []


def test_the_packer_without_a_root_refuses_a_source_outside_its_folder(folder):
    folder.write("../outside.txt", "outside")
    folder.sconstruct("""
        env.VkArchive("out/a.zip", ["pkgroot", "../outside.txt"])
    """)
    result = folder.scons(check=False)
    assert result.returncode == 2
    assert "outside.txt` is not below the archive root `%s`" % folder.root.resolve() in result.stderr
    assert not folder.path("out/a.zip").exists()
