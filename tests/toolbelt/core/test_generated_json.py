"""VkDumpJson's file follows what is written for its data: any change of the
output rewrites it (a package object's folder that moves under the same name
and version included), the file holds exactly what was signed when the data
changes during the build, texts are never substituted (file, signature,
display), and odd data fails its own target with a clear error, never the
whole build."""

import json
import os

import pytest
from velk.core.package import PackageBase
from velk.util import dump_json

# A package folder named by the hex bytes of DIR, beside texts that SCons
# would read as references, and a name that is not UTF-8.
PACKAGE_DATA = """\
import os
from velk.core.package import PackageBase
pkg = PackageBase(os.fsdecode(bytes.fromhex(ARGUMENTS["DIR"])))
DATA = {"pkg": pkg, "texts": ["$x", "$$", "${X}", "$(a$)", "a  b", os.fsdecode(b"caf\\xe9")]}
env["X"] = "substituted"
env.VkDumpJson("out/d.json", DATA)
"""


def expected_bytes(tmp_path, folder):
    """What the core package's JSON writer writes for PACKAGE_DATA with the
    package in `folder`."""
    data = {"pkg": PackageBase(folder),
            "texts": ["$x", "$$", "${X}", "$(a$)", "a  b", os.fsdecode(b"caf\xe9")]}
    path = tmp_path / "expected.json"
    dump_json(data, str(path))
    return path.read_bytes()


def package(project, name):
    """A package folder named `name` (bytes) in the project: its path, and
    the DIR argument that names it."""
    folder = project.root / os.fsdecode(name)
    folder.mkdir()
    (folder / "manifest.json").write_text('{"name": "fw", "version": "1.0"}')
    return str(folder), "DIR=" + name.hex()


@pytest.mark.parametrize("first, second", [
    pytest.param(b"pa", b"pb", id="another folder"),
    pytest.param(b"a b", b"a  b", id="blanks"),
    pytest.param(b"a$b", b"a$$b", id="dollars"),
    pytest.param(b"${X}", b"$X", id="references"),
    pytest.param(b"caf\xe9", b"caf\xe8", id="not UTF-8"),
])
def test_the_file_follows_its_output_where_the_representation_stays(project, tmp_path, first,
                                                                     second):
    """The package object's representation names its name and version only:
    the folder it stands for in JSON changes under it."""
    project.env_extra["PYTHONIOENCODING"] = "utf-8:backslashreplace"
    temp = tmp_path / "temp"
    temp.mkdir()
    project.env_extra["TMPDIR"] = str(temp)
    project.sconstruct(PACKAGE_DATA)
    one, at_one = package(project, first)
    two, at_two = package(project, second)

    assert "Generating ... out/d.json" in project.scons(at_one).stdout
    assert project.path("out/d.json").read_bytes() == expected_bytes(tmp_path, one)
    assert project.up_to_date(at_one)
    assert "Generating" not in project.scons(at_one).stdout

    assert not project.up_to_date(at_two)
    assert "Generating ... out/d.json" in project.scons("-j", "8", at_two).stdout
    assert project.path("out/d.json").read_bytes() == expected_bytes(tmp_path, two)
    assert project.up_to_date(at_two)
    assert not project.up_to_date(at_one)
    # Signing made and removed its temporary folders; nothing is left.
    assert list(temp.iterdir()) == []


# A path object read from `where.txt` each time it is asked (its
# representation never changes), and a step of the same target that changes
# where.txt to "second" after the file is written.
CHANGED_DURING_THE_BUILD = """\
import os

class Where(os.PathLike):
    def __fspath__(self):
        with open("where.txt") as stream:
            return stream.read()
    def __repr__(self):
        return "Where()"

def move(target, source, env):
    with open("where.txt", "w") as stream:
        stream.write("second")

nodes = env.VkDumpJson("out/d.json", {"where": Where()})
env.AddPostAction(nodes, move)
"""


def test_the_file_holds_what_was_signed_when_the_data_changes_during_the_build(project):
    """A build writes what it signed, and records the signature of what it
    wrote, though a later step of the target changes the data: `-q` is up to
    date exactly when the file holds what the data gives now, and the next
    build brings it there."""
    project.sconstruct(CHANGED_DURING_THE_BUILD)
    project.write("where.txt", "first")
    for _ in range(2):
        project.scons("-j", "8")
        now = json.loads(project.read("out/d.json"))
        assert project.up_to_date() == (now == {"where": project.read("where.txt")})
    assert json.loads(project.read("out/d.json")) == {"where": "second"}
    assert project.up_to_date()


def test_data_the_script_changes_after_it_was_judged_reaches_the_file(project):
    # Judged while the scripts are read, before the script is done with
    # its data.
    project.sconstruct("""
data = {"k": ARGUMENTS.get("K", "1")}
j = env.VkDumpJson("out/d.json", data)
print("CHANGED", [str(n) for n in env.VkChanged(j)])
data["late"] = "b"
""")
    for k in ("1", "2"):
        project.scons("K=" + k, ".")
        assert json.loads(project.read("out/d.json")) == {"k": k, "late": "b"}
        assert project.up_to_date("K=" + k, ".")


def test_a_display_shows_the_data_as_it_stands(project):
    project.sconstruct("""
        env["X"] = "substituted"
        DATA = {"texts": ["$x", "$$", "${X}", "$(a$)", "a  b"]}
        env.VkDumpJson("out/d.json", DATA, comstr="Dumping $DUMP_DATA into $TARGET")
    """)
    data = {"texts": ["$x", "$$", "${X}", "$(a$)", "a  b"]}
    assert "Dumping %s into out/d.json\n" % (data,) in project.scons().stdout
    assert json.loads(project.read("out/d.json")) == data
    assert project.up_to_date()


# Lists nested DEPTH deep around one text, beside a file of its own.
NESTED = """\
data = "core"
for _ in range(int(ARGUMENTS["DEPTH"])):
    data = [data]
env.VkDumpJson("out/d.json", data)
env.VkWriteFile("out/other.txt", "other")
"""


def test_deeply_nested_data_never_ends_the_whole_build(project):
    """A build job's thread has a small stack, in which the runtime's JSON
    encoder overflows long before the recursion limit: the same data builds
    at any -j, and data nested deeper than that limit fails its own target."""
    project.sconstruct(NESTED)
    project.scons("-j", "8", "DEPTH=800")
    data = json.loads(project.read("out/d.json"))
    for _ in range(800):
        data = data[0]
    assert data == "core"
    assert project.up_to_date("DEPTH=800")

    project.path("out/other.txt").unlink()
    for jobs in ("1", "8"):
        result = project.scons("-k", "-j", jobs, "DEPTH=5000", check=False)
        assert result.returncode == 2, result.stderr
        assert ("scons: *** [out/d.json] RecursionError : maximum recursion depth exceeded"
                in result.stderr)
        assert project.read("out/other.txt") == "other"
        assert not project.up_to_date("DEPTH=5000")


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_data_json_cannot_take_fails_its_own_target(project, tmp_path, jobs):
    temp = tmp_path / "temp"
    temp.mkdir()
    project.env_extra["TMPDIR"] = str(temp)
    project.sconstruct("""
        env.VkDumpJson("out/bad.json", {"set": {1, 2}})
        env.VkDumpJson("out/good.json", {"list": [1, 2]})
    """)
    result = project.scons("-k", "-j", jobs, check=False)
    assert result.returncode == 2
    assert ("scons: *** [out/bad.json] TypeError : Object of type set is not JSON serializable\n"
            in result.stderr)
    assert "Traceback" not in result.stderr
    assert json.loads(project.read("out/good.json")) == {"list": [1, 2]}
    assert not project.path("out/bad.json").exists()
    assert list(temp.iterdir()) == []
