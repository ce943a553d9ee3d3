"""The packer's project file config.evb: the golden document for a fixture
application folder, byte for byte as the packer reads it, and the shape of
smaller documents."""

import re
from pathlib import Path

import pytest

from app_folders import make_tree

GOLDEN = Path(__file__).parent / "golden" / "config.evb"

# A file, an empty folder, a folder with two files, a name with "&" and one
# with letters outside ASCII.
APP = {
    "readme.txt": "readme\n",
    "empty": {},
    "docs": {"one.txt": "x\n", "two.txt": "y\n"},
    "R&D.txt": "amp\n",
    "Grüße-ñ.txt": "u\n",
}


def test_golden_config(satchel, packer, sorted_listing, tmp_path, monkeypatch):
    # Relative paths, with the build folder as the working directory, so that
    # the document does not depend on where the test runs.
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path / "app", APP)
    (tmp_path / "app.py").write_text("print(1)\n", encoding="utf-8")
    job = satchel.Satchel("app.py", "app.exe", "app", command=str(packer.path), build_dir=str(tmp_path))
    elements = job.process()

    [run] = packer.runs()
    assert run["config"] == GOLDEN.read_bytes()
    # The whole document after the declaration is one line, and it ends
    # with the end tag of the root.
    assert run["config"].count(b"\n") == 1 and run["config"].endswith(b"</elements>")
    assert elements is job._elements and list(elements) == ["elements"]
    assert elements["elements"] is job._content
    assert not (tmp_path / "config.evb").exists()


def test_golden_names_reach_the_packer_intact(satchel, packer, sorted_listing, tmp_path, monkeypatch):
    import zipfile

    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path / "app", APP)
    (tmp_path / "app.py").write_text("print(1)\n", encoding="utf-8")
    satchel.Satchel("app.py", "app.exe", "app", command=str(packer.path), build_dir=str(tmp_path)).process()
    with zipfile.ZipFile(tmp_path / "app.exe") as packed:
        assert sorted(packed.namelist()) == sorted([
            "program/app.py", "%DEFAULT FOLDER%/readme.txt", "%DEFAULT FOLDER%/docs/one.txt",
            "%DEFAULT FOLDER%/docs/two.txt", "%DEFAULT FOLDER%/R&D.txt", "%DEFAULT FOLDER%/Grüße-ñ.txt"])
        assert packed.read("%DEFAULT FOLDER%/Grüße-ñ.txt") == b"u\n"


def body(text):
    """The document without its declaration line."""
    declaration, rest = text.split("\n", 1)
    assert declaration == '<?xml version="1.0" encoding="utf-8"?>'
    return rest


ROOT_OPEN = ("<File><Type>3</Type><Name>%DEFAULT FOLDER%</Name><Action>0</Action>"
             "<OverwriteDateTime>False</OverwriteDateTime><OverwriteAttributes>False</OverwriteAttributes>"
             "<HideFromDialogs>0</HideFromDialogs>")


def test_empty_application_folder(satchel, tmp_path):
    (tmp_path / "app").mkdir()
    text = satchel.Satchel("in", "out", str(tmp_path / "app"))._get_configuration()
    assert body(text) == (
        "<elements><InputFile>in</InputFile><OutputFile>out</OutputFile>"
        "<Files><Enabled>True</Enabled><DeleteExtractedOnExit>False</DeleteExtractedOnExit>"
        "<CompressFiles>True</CompressFiles><Files>" + ROOT_OPEN + "<Files></Files></File></Files></Files>"
        "<Options><ShareVirtualSystem>False</ShareVirtualSystem>"
        "<MapExecutableWithTemporaryFile>True</MapExecutableWithTemporaryFile>"
        "<AllowRunningOfVirtualExeFiles>True</AllowRunningOfVirtualExeFiles></Options>"
        "<Packaging><Enabled>False</Enabled></Packaging><Registries><Enabled>False</Enabled></Registries>"
        "</elements>")


def test_all_entries_excluded_gives_an_empty_root(satchel, tmp_path):
    app = make_tree(tmp_path / "app", {"prog.py": "", "prog.exe": ""})
    job = satchel.Satchel(str(app / "prog.py"), str(app / "prog.exe"), str(app))
    assert ROOT_OPEN + "<Files></Files></File>" in job._get_configuration()


@pytest.mark.parametrize("count", [1, 3])
def test_entries_in_walk_order(satchel, sorted_listing, tmp_path, count):
    app = make_tree(tmp_path / "app", {"f%d" % i: "" for i in range(count)})
    text = satchel.Satchel("in", "out", str(app))._get_configuration()
    names = re.findall(r"<Type>2</Type><Name>([^<]*)</Name><File>([^<]*)</File>", text)
    assert names == [("f%d" % i, str(app / ("f%d" % i))) for i in range(count)]
    assert text.count("<File>") == count * 2 + 1  # entries, their paths, the root


def test_sections_in_order(satchel, tmp_path):
    satchel_job = satchel.Satchel("in", "out", str(tmp_path))
    satchel_job._get_configuration()
    assert list(satchel_job._content) == ["InputFile", "OutputFile", "Files", "Options", "Packaging",
                                          "Registries"]
    assert type(satchel_job._content) is dict


def test_update_dict_merges_into_the_parent(satchel):
    parent = {"Earlier": 1}
    satchel.Satchel("in", "out", None).update_dict(parent)
    assert list(parent) == ["Earlier", "InputFile", "OutputFile", "Files", "Options", "Packaging",
                            "Registries"]


@pytest.mark.parametrize("base,expected", [
    ("work", "work/config.evb"),
    ("work/", "work/config.evb"),
    ("/abs/dir", "/abs/dir/config.evb"),
])
def test_configuration_path(satchel, base, expected):
    assert satchel.Satchel("in", "out", "app")._get_configuration_path(base) == expected
