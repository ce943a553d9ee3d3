"""Files dated before 1980, as reproducible source distributions ship them:
unpacked and zipped again, they keep their names and bytes and take the
earliest time a zip archive holds."""

import io
import os
import tarfile
import zipfile


EPOCH_1980 = 315532800  # 1980-01-01 00:00:00 UTC

SDIST = {  # member: (bytes, modification time)
    "demo-1.0/PKG-INFO": (b"Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n", 0),
    "demo-1.0/setup.py": (b"from setuptools import setup\nsetup()\n", EPOCH_1980),
    "demo-1.0/demo/__init__.py": (b"VERSION = '1.0'\n", 0),
}
WHEEL = {
    "demo/__init__.py": (b"VERSION = '1.0'\n", (1980, 1, 1, 0, 0, 0)),
    "demo-1.0.dist-info/METADATA": (b"Metadata-Version: 2.1\nName: demo\n", (1980, 1, 1, 0, 0, 2)),
    "demo-1.0.dist-info/RECORD": (b"", (1980, 1, 1, 0, 0, 0)),
}


def make_sdist(path):
    with tarfile.open(path, "w:gz") as archive:
        for name, (data, mtime) in SDIST.items():
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            archive.addfile(info, io.BytesIO(data))


def make_wheel(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, (data, date_time) in WHEEL.items():
            archive.writestr(zipfile.ZipInfo(name, date_time), data)


def contents(path, strip=""):
    with zipfile.ZipFile(path) as archive:
        return {os.path.relpath(info.filename, strip or "."): archive.read(info)
                for info in archive.infolist() if not info.is_dir()}


def test_unpack_and_zip_again(project):
    project.root.mkdir(parents=True)
    make_sdist(project.path("demo-1.0.tar.gz"))
    make_wheel(project.path("demo-1.0-py3-none-any.whl"))
    project.sconstruct("""
        env.VkFileUnpack("unpacked/sdist", "demo-1.0.tar.gz")
        env.VkFileUnpack("unpacked/wheel", "demo-1.0-py3-none-any.whl")
        env.VkZip("dist/sdist.zip", env.Dir("unpacked/sdist"), ziproot="unpacked/sdist")
        env.VkZip("dist/wheel.zip", env.Dir("unpacked/wheel"), ziproot="unpacked/wheel")
    """)
    project.scons("-j", "4")
    assert os.stat(project.path("unpacked/sdist/demo-1.0/PKG-INFO")).st_mtime == 0
    assert contents(project.path("dist/sdist.zip")) == {name: data for name, (data, _) in SDIST.items()}
    assert contents(project.path("dist/wheel.zip")) == {name: data for name, (data, _) in WHEEL.items()}
    with zipfile.ZipFile(project.path("dist/sdist.zip")) as archive:
        dates = {info.filename: info.date_time for info in archive.infolist()}
    assert dates["demo-1.0/PKG-INFO"] == (1980, 1, 1, 0, 0, 0)
    assert project.up_to_date()


def test_zip_action(project):
    for rel, (data, mtime) in SDIST.items():
        path = project.write(rel, data)
        os.utime(path, (mtime, mtime))
    project.sconstruct("""
        import SCons.Tool.toolbelt as toolbelt
        env.Command("dist/sdist.zip", Dir("demo-1.0"), toolbelt.zip, ZIPROOT=".")
    """)
    project.scons()
    assert contents(project.path("dist/sdist.zip")) == {name: data for name, (data, _) in SDIST.items()}
