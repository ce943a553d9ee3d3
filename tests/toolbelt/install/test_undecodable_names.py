"""File names that are not UTF-8 (Latin-1 bytes, which the runtime hands over
surrogate-escaped) are file names like any other for the template builder and
the archive actions."""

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
