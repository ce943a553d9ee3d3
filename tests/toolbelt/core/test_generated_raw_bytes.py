"""Generated files whose content holds bytes that are not UTF-8 (file names
as the runtime hands them over, surrogate-escaped): a text file gets the bytes
as they are, a JSON file JSON's escapes of them; each is then up to date and
follows a changed content. An encoding that cannot hold such bytes is refused
with an error naming VkWriteFile, never a traceback."""

import json
import os

import pytest

NAME = os.fsdecode(b"caf\xe9")  # "caf\udce9"

# The content of the file: the bytes of BYTE (hexadecimal, e9 by default)
# as a name read from the disk gives them; TEXT replaces it whole.
HEADER = """\
import os
NAME = os.fsdecode(b"caf" + bytes.fromhex(ARGUMENTS.get("BYTE", "e9")))
CONTENT = ARGUMENTS.get("TEXT") or "dollar $X, " + NAME + "\\n"
env["X"] = ARGUMENTS.get("X", "x")
"""


@pytest.fixture
def project(project):
    project.env_extra["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    return project


def failed(result, *parts):
    assert result.returncode != 0, result.stdout
    for part in parts:
        assert part in result.stderr, result.stderr
    assert "Traceback" not in result.stderr and "UnicodeEncodeError" not in result.stderr


# (keywords of VkWriteFile, bytes of the file)
WRITES = [
    pytest.param("", b"dollar $X, caf\xe9\n", id="text"),
    pytest.param("subst=True", b"dollar x, caf\xe9\n", id="subst"),
    pytest.param("encoding='utf-8'", b"dollar $X, caf\xe9\n", id="utf-8"),
    pytest.param("encoding='latin-1', subst=True", b"dollar x, caf\xe9\n", id="latin-1 subst"),
]


@pytest.mark.parametrize("keywords, written", WRITES)
def test_write_file_writes_the_bytes_as_they_are(project, keywords, written):
    project.sconstruct(HEADER + f"env.VkWriteFile('out/w.txt', CONTENT, {keywords})\n")
    project.scons()
    assert project.path("out/w.txt").read_bytes() == written
    assert project.up_to_date()
    # Another byte rewrites the file.
    assert not project.up_to_date("BYTE=e8")
    project.scons("BYTE=e8")
    assert project.path("out/w.txt").read_bytes() == written.replace(b"\xe9", b"\xe8")
    assert project.up_to_date("BYTE=e8")


def test_write_file_follows_a_variable_of_such_content(project):
    project.sconstruct(HEADER + "env.VkWriteFile('out/w.txt', CONTENT, subst=True)\n")
    project.scons()
    assert not project.up_to_date("X=y")
    project.scons("X=y")
    assert project.path("out/w.txt").read_bytes() == b"dollar y, caf\xe9\n"
    assert project.up_to_date("X=y")


@pytest.mark.parametrize("subst", [False, True])
def test_written_out_twin_is_another_content(project, subst):
    """A text that spells the escape out ("caf\\udce9" with a backslash) is
    not the name with the byte: switching between them rewrites the file."""
    project.sconstruct(HEADER + f"env.VkWriteFile('out/w.txt', CONTENT, subst={subst})\n")
    project.scons("TEXT=" + NAME)
    assert project.path("out/w.txt").read_bytes() == b"caf\xe9"
    assert not project.up_to_date("TEXT=caf\\udce9")
    project.scons("TEXT=caf\\udce9")
    assert project.path("out/w.txt").read_bytes() == b"caf\\udce9"


def test_encoding_without_room_for_the_bytes_is_refused_when_read(project):
    project.sconstruct(HEADER + "env.VkWriteFile('out/w.txt', CONTENT, encoding='utf-16')\n")
    failed(project.scons(check=False),
           "scons: *** VkWriteFile: the content for `out/w.txt` holds bytes that are not UTF-8 "
           "(`dollar $X, caf\\xe9\n`), which the encoding `utf-16` cannot write as they are",
           'SConstruct", line')
    assert not project.path("out").exists()


def test_encoding_without_room_for_the_bytes_fails_the_target(project):
    """Content substituted when the file is written is known only then."""
    project.sconstruct(HEADER + "env.VkWriteFile('out/w.txt', CONTENT, encoding='utf-16', subst=True)\n"
                       "env.VkWriteFile('out/other.txt', 'other')\n")
    failed(project.scons("-k", check=False),
           "scons: *** [out/w.txt] VkWriteFile: the content for `out/w.txt` holds bytes that are not "
           "UTF-8 (`dollar x, caf\\xe9\n`), which the encoding `utf-16` cannot write")
    assert not project.path("out/w.txt").exists()
    assert project.read("out/other.txt") == "other"


def test_dump_json_escapes_the_bytes(project):
    project.sconstruct(HEADER + "env.VkDumpJson('out/d.json', {'name': NAME, 'caf\\u00e9': [NAME]})\n")
    project.scons()
    data = project.path("out/d.json").read_bytes()
    # Other text stays as it is (UTF-8); the byte is JSON's escape of it.
    assert b'"caf\\udce9"' in data and "café".encode() in data
    assert json.loads(data) == {"name": NAME, "café": [NAME]}
    assert project.up_to_date()
    project.scons("BYTE=e8")
    assert json.loads(project.path("out/d.json").read_bytes()) == {
        "name": os.fsdecode(b"caf\xe8"), "café": [os.fsdecode(b"caf\xe8")]}
    assert project.up_to_date("BYTE=e8")


# (data of VkDumpJson as the script spells it, with NAME the name read from
# the disk; what the file holds, read back, for a name `n`)
SHAPES = [
    pytest.param("NAME", lambda n: n, id="text"),
    pytest.param("[NAME]", lambda n: [n], id="list"),
    pytest.param("(NAME, 1)", lambda n: [n, 1], id="tuple"),
    pytest.param("[(NAME,), [[NAME, 'x']]]", lambda n: [[n], [[n, "x"]]], id="nested"),
    pytest.param("{'k': [NAME, {'j': (NAME,)}]}", lambda n: {"k": [n, {"j": [n]}]}, id="dict of lists"),
    pytest.param("[{'k': NAME}, None, 2.5]", lambda n: [{"k": n}, None, 2.5], id="list of dicts"),
]


@pytest.mark.parametrize("data, expected", SHAPES)
def test_dump_json_escapes_the_bytes_in_every_shape(project, data, expected):
    project.sconstruct(HEADER + f"env.VkDumpJson('out/d.json', {data})\n")
    project.scons()
    written = project.path("out/d.json").read_bytes()
    assert b"caf\\udce9" in written
    assert json.loads(written) == expected(NAME)
    assert project.up_to_date()
    # One byte of the name changed rewrites the file; it is then up to date.
    assert not project.up_to_date("BYTE=e8")
    project.scons("BYTE=e8")
    assert json.loads(project.path("out/d.json").read_bytes()) == expected(os.fsdecode(b"caf\xe8"))
    assert project.up_to_date("BYTE=e8")
