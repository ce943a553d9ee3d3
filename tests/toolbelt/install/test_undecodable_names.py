"""File names that are not UTF-8 (Latin-1 bytes, which the runtime hands over
surrogate-escaped) are file names like any other for the template builder,
the archive actions, the archive roots of VkZip and the members of a tar; a
zip, which names its members in UTF-8, refuses them with an error naming
them."""

import os
import tarfile
import zipfile

import pytest

NAME = os.fsdecode(b"caf\xe9")  # "caf\udce9"
HEADER = "import os\nNAME = os.fsdecode(b'caf\\xe9')\n"


@pytest.fixture
def project(project):
    """The build tool prints these names as they are: its output is read
    with their bytes escaped."""
    project.env_extra["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    return project


def test_file_from_template(project):
    project.write(NAME + ".tmpl", "hello $who\n")
    project.sconstruct(HEADER + """
env.VkFileGen("out/" + NAME + ".txt", NAME + ".tmpl", FILE_TEMPLATE_VALUES={"who": "world"})
""")
    project.scons()
    assert project.path("out/" + NAME + ".txt").read_bytes() == b"hello world\n"
    assert os.listdir(project.path("out")) == [NAME + ".txt"]
    assert project.up_to_date()


def test_tar_action(project):
    project.write("pkg/" + NAME + ".txt", "accent")
    project.write("pkg/plain.txt", "plain")
    project.sconstruct(HEADER + """
import SCons.Tool.toolbelt as toolbelt
env.Command("out/" + NAME + ".tar.gz", Dir("pkg"), toolbelt.tar, ZIPROOT="pkg")
""")
    project.scons()
    with tarfile.open(project.path("out/" + NAME + ".tar.gz")) as archive:
        assert sorted(archive.getnames()) == [".", "./" + NAME + ".txt", "./plain.txt"]
        assert archive.extractfile("./" + NAME + ".txt").read() == b"accent"
    assert os.listdir(project.path("out")) == [NAME + ".tar.gz"]
    assert project.up_to_date()


def test_zip_action_into_such_a_folder(project):
    project.write(NAME + "/plain.txt", "plain")
    project.sconstruct(HEADER + """
import SCons.Tool.toolbelt as toolbelt
env.Command("out/" + NAME + ".zip", Dir(NAME), toolbelt.zip, ZIPROOT=NAME)
""")
    project.scons()
    with zipfile.ZipFile(project.path("out/" + NAME + ".zip")) as archive:
        assert archive.namelist() == ["plain.txt"]
    assert os.listdir(project.path("out")) == [NAME + ".zip"]
    assert project.up_to_date()


# A root given as text or as a folder node, named with bytes that are not
# UTF-8; each run names the root through ROOT ("" for the folder itself).
@pytest.mark.parametrize("as_node", [False, True], ids=["text", "node"])
def test_zip_with_such_a_folder_as_root(project, as_node):
    project.write(NAME + "/sub/a.txt", "a")
    project.write(NAME + "/sub/deeper/b.txt", "b")
    root = "env.Dir(root)" if as_node else "root"
    project.sconstruct(HEADER + f"""
root = os.path.join(NAME, ARGUMENTS.get("ROOT", ""))
env.VkZip("out/pkg.zip", os.path.join(NAME, "sub"), ziproot={root})
""")
    project.scons()
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        assert sorted(archive.namelist()) == ["sub/a.txt", "sub/deeper/b.txt"]
    assert project.up_to_date()
    # Another root rebuilds; the same one again is up to date.
    assert not project.up_to_date("ROOT=sub")
    project.scons("ROOT=sub")
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        assert sorted(archive.namelist()) == ["a.txt", "deeper/b.txt"]
    assert project.up_to_date("ROOT=sub")


# --- zip members must be UTF-8; a tar keeps the bytes ---------------------------------

def test_zip_of_a_folder_holding_such_a_name_fails_naming_it(project):
    project.write("pkg/plain.txt", "plain")
    project.write("pkg/sub/" + NAME + ".txt", "accent")
    project.sconstruct(HEADER + """
env.VkZip("out/pkg.zip", "pkg", "pkg")
""")
    result = project.scons(check=False)
    assert result.returncode != 0
    assert ("scons: *** [out/pkg.zip] VkArchive: `sub/caf\\xe9.txt` cannot be a member of the zip "
            "archive") in result.stderr
    assert "Traceback" not in result.stderr and "UnicodeEncodeError" not in result.stderr
    assert not project.path("out/pkg.zip").exists()
    # Renamed, the folder is archived.
    os.rename(project.path("pkg/sub/" + NAME + ".txt"), project.path("pkg/sub/cafe.txt"))
    project.scons()
    with zipfile.ZipFile(project.path("out/pkg.zip")) as archive:
        assert sorted(archive.namelist()) == ["plain.txt", "sub/cafe.txt"]
    assert project.up_to_date()


@pytest.mark.parametrize("method", ["VkZip", "VkArchive"])
def test_zip_of_such_a_file_named_in_the_script(project, method):
    project.write("pkg/" + NAME + ".txt", "accent")
    project.sconstruct(HEADER + f"""
env.{method}("out/one.zip", ["pkg/" + NAME + ".txt"], "pkg")
""")
    result = project.scons(check=False)
    assert result.returncode != 0
    assert ("scons: *** %s: `caf\\xe9.txt` cannot be a member of the zip archive `out/one.zip`"
            % method) in result.stderr
    assert 'SConstruct", line' in result.stderr
    assert "Traceback" not in result.stderr
    assert not project.path("out").exists()


def test_tar_keeps_such_names_as_they_are(project):
    project.write("pkg/" + NAME + ".txt", "accent")
    project.write("pkg/" + NAME + "/inner.txt", "inner")
    project.sconstruct(HEADER + """
env.VkArchive("out/pkg.tar.gz", ["pkg"], "pkg")
env.VkArchive("out/one.tar.gz", ["pkg/" + NAME + ".txt"], "pkg")
""")
    project.scons()
    with tarfile.open(project.path("out/pkg.tar.gz")) as archive:
        assert sorted(archive.getnames()) == [NAME + ".txt", NAME + "/inner.txt"]
        assert archive.extractfile(NAME + ".txt").read() == b"accent"
    with tarfile.open(project.path("out/one.tar.gz")) as archive:
        assert archive.getnames() == [NAME + ".txt"]
    assert project.up_to_date()
