"""Generated JSON, text and SHA-1 files: contents, encodings, substitution, rebuilds and safe writes."""

import hashlib
import json
import os
import sys

import pytest

from inspection import signature
from projects import SCONSTRUCT_HEADER

GB_TEXT = "中文测试内容，这是一个例子"
DOLLARS = "cost: $5, $$ twice, ${NAME} braced, $NAME plain\n"

SCONSTRUCT = f"""
    GB = {GB_TEXT!r}.encode("gb2312")
    env["NAME"] = "world"
    env.VkDumpJson("data.json", {{"items": [1, 2], "text": ARGUMENTS.get("DATA", "one")}})
    env.VkWriteFile("plain.txt", "line one\\nline two\\n")
    env.VkWriteFile("utf8.txt", "grüße\\nzwei\\n", encoding=ARGUMENTS.get("ENC", "utf-8"))
    env.VkWriteFile("gb_detected.txt", GB, encoding="utf-8")
    env.VkWriteFile("gb_raw.txt", GB, raw_encoding="gB2312")
    env.VkWriteFile("latin1.txt", "café", raw_encoding="latin-1")
    env.VkWriteFile("empty.txt", b"", encoding="utf-8")
    env.VkWriteFile("dollars.txt", {DOLLARS!r}, subst=ARGUMENTS.get("SUBST") == "1")
    env.VkWriteFile("expanded.txt", "hi $NAME, $$HOME ${{UNDEFINED}}|$TARGET|$SOURCE|\\n  two  spaces\\n",
                    subst=True)
    env.VkCalcSha1("blob.sha1", ["blob.bin", "other.bin"], block_size=int(ARGUMENTS.get("BLOCK", 65536)))
"""

ALL_TARGETS = {"data.json", "plain.txt", "utf8.txt", "gb_detected.txt", "gb_raw.txt", "latin1.txt",
               "empty.txt", "dollars.txt", "expanded.txt", "blob.sha1"}
DISPLAYS = ("Building.. ", "Generating ... ", "Calculating sha1 ... ")


def built(stdout):
    """Targets named by the display lines of a build (the SHA-1 line names its source)."""
    names = set()
    for line in stdout.splitlines():
        for prefix in DISPLAYS:
            if line.startswith(prefix):
                name = line[len(prefix):]
                names.add("blob.sha1" if name == "blob.bin" else name)
    return names


@pytest.fixture
def genproject(project):
    project.sconstruct(SCONSTRUCT)
    project.write("blob.bin", os.urandom(200_000))
    project.write("other.bin", b"second source")
    return project


def test_contents_and_second_run_up_to_date(genproject):
    p = genproject
    out = p.scons().stdout
    assert built(out) == ALL_TARGETS
    assert "Generating ... data.json" in out and "Calculating sha1 ... blob.bin" in out
    assert "Building.. dollars.txt" in out

    assert json.loads(p.read("data.json")) == {"items": [1, 2], "text": "one"}
    data = lambda name: p.path(name).read_bytes()
    assert data("plain.txt") == "line one\nline two\n".replace("\n", os.linesep).encode()
    assert data("utf8.txt") == "grüße\nzwei\n".encode("utf-8")
    assert data("gb_detected.txt") == GB_TEXT.encode("utf-8")
    assert data("gb_raw.txt") == GB_TEXT.encode("gb2312")
    assert data("latin1.txt") == "café".encode("latin-1")
    assert data("empty.txt") == b""
    assert p.read("dollars.txt") == DOLLARS
    assert p.read("expanded.txt") == "hi world, $HOME |||\n  two  spaces\n"
    digest = p.read("blob.sha1")
    assert digest == hashlib.sha1(p.path("blob.bin").read_bytes()).hexdigest()

    assert p.up_to_date()
    assert built(p.scons().stdout) == set()


@pytest.mark.parametrize("argument, target", [
    ("ENC=utf-16", "utf8.txt"),
    ("SUBST=1", "dollars.txt"),
    ("DATA=two", "data.json"),
    ("BLOCK=4096", "blob.sha1"),
])
def test_changing_one_value_rebuilds_exactly_that_target(genproject, argument, target):
    p = genproject
    p.scons()
    assert not p.up_to_date(argument)
    assert built(p.scons(argument).stdout) == {target}
    assert p.up_to_date(argument)
    if argument == "ENC=utf-16":
        assert p.path("utf8.txt").read_bytes() == "grüße\nzwei\n".encode("utf-16")
    elif argument == "SUBST=1":
        assert p.read("dollars.txt") == "cost: $5, $ twice, world braced, world plain\n"
    elif argument == "DATA=two":
        assert json.loads(p.read("data.json"))["text"] == "two"
    else:
        assert p.read("blob.sha1") == hashlib.sha1(p.path("blob.bin").read_bytes()).hexdigest()


@pytest.mark.parametrize("change, target", [("blob.bin", "blob.sha1"), ("other.bin", "blob.sha1")])
def test_every_source_of_the_digest_is_a_dependency(genproject, change, target):
    p = genproject
    p.scons()
    p.write(change, b"changed")
    assert built(p.scons().stdout) == {target}
    assert p.read("blob.sha1") == hashlib.sha1(p.path("blob.bin").read_bytes()).hexdigest()


@pytest.mark.parametrize("call, first, second", [
    ('env.VkWriteFile("out.txt", "a" + " " * int(ARGUMENTS.get("N", 1)) + "b")', "a b", "a  b"),
    ('env.VkWriteFile("out.txt", "$$A" + " " * int(ARGUMENTS.get("N", 1)) + "b", subst=True)',
     "$A b", "$A  b"),
    ('env.VkWriteFile("out.txt", "x $(" + "y" * int(ARGUMENTS.get("N", 1)) + "$)", subst=True)',
     "x $(y$)", "x $(yy$)"),
    ('env.VkDumpJson("out.txt", [["a b", "c"], ["a", "b c"]][int(ARGUMENTS.get("N", 1)) - 1])',
     ["a b", "c"], ["a", "b c"]),
])
def test_a_change_the_signature_folds_away_still_rebuilds(project, call, first, second):
    """Runs of spaces, "$( $)" and list grouping vanish from the build tool's
    signature of a variable; the exact value still decides."""
    project.sconstruct(call + "\n")
    project.scons()
    read = (lambda: json.loads(project.read("out.txt"))) if "Json" in call else (
        lambda: project.read("out.txt"))
    assert read() == first
    assert not project.up_to_date("N=2")
    project.scons("N=2")
    assert read() == second
    assert project.up_to_date("N=2")


@pytest.mark.parametrize("data", [
    pytest.param(["$("], id="unbalanced"),
    pytest.param({"cmd": "echo $( x"}, id="unbalanced in a dict"),
    pytest.param("${__import__('os').getpid()}", id="expression"),
    pytest.param(["${1/0}"], id="failing expression"),
    pytest.param(("$NAME", "$$", "${NAME}"), id="references"),
])
def test_json_data_is_never_substituted(project, data):
    """Texts of JSON data are data: written as they stand, never read as
    references or expressions of the build tool, and the file follows them."""
    project.sconstruct(f"""
        env["NAME"] = ARGUMENTS.get("NAME", "one")
        data = {data!r}
        env.VkDumpJson("out.json", [data, ARGUMENTS.get("MORE", "")])
    """)
    project.scons()
    expected = list(data) if isinstance(data, tuple) else data
    assert json.loads(project.read("out.json")) == [expected, ""]
    assert project.up_to_date()
    assert project.up_to_date("NAME=two")  # the written texts do not change
    assert not project.up_to_date("MORE=x")
    project.scons("MORE=x")
    assert json.loads(project.read("out.json")) == [expected, "x"]
    assert project.up_to_date("MORE=x")


def test_dollar_in_file_names_never_changes_the_file(project):
    project.sconstruct("""
        env.VkWriteFile("w$$x.txt", "text")
        env.VkWriteFile(env.File("n$$x.txt"), "node")
        env.VkDumpJson("d$$x.json", [1])
        env.VkCalcSha1("s$$x.sha1", "in$$x.bin")
    """)
    project.write("in$x.bin", b"the real source")
    project.write("in.bin", b"a decoy that a substituted path would read")
    project.scons()
    assert project.read("w$x.txt") == "text"
    assert project.read("n$x.txt") == "node"
    assert json.loads(project.read("d$x.json")) == [1]
    assert project.read("s$x.sha1") == hashlib.sha1(b"the real source").hexdigest()
    assert sorted(p.name for p in project.root.iterdir() if not p.name.startswith(".")) == [
        "SConstruct", "d$x.json", "in$x.bin", "in.bin", "n$x.txt", "s$x.sha1", "w$x.txt"]
    assert project.up_to_date()


def leftovers(root):
    return [p.name for p in root.iterdir() if p.name.endswith(".tmp")]


def test_a_write_that_fails_midway_leaves_the_finished_file(project):
    """The file-size limit makes the write fail after part of the content."""
    project.sconstruct("""
        size = int(ARGUMENTS.get("SIZE", 10))
        nodes = env.VkWriteFile("big.txt", "x" * size)
        env.VkWriteFile("big.bin", b"y" * size, raw_encoding="ascii")
        env.Precious(nodes)
    """)
    project.scons()
    assert project.read("big.txt") == "x" * 10
    result = project.run(["sh", "-c", 'ulimit -f 64 && exec "$0" -m SCons -Q -k SIZE=200000',
                          sys.executable], check=False)
    assert result.returncode != 0
    assert "File too large" in result.stderr
    assert project.read("big.txt") == "x" * 10  # kept whole: the target is precious
    assert not project.path("big.bin").exists()  # never a truncated file
    assert leftovers(project.root) == []


def test_an_encoding_error_at_write_time_leaves_no_file(project):
    project.sconstruct('env.VkWriteFile("out.txt", "caf\\u00e9", encoding="ascii")\n')
    result = project.scons(check=False)
    assert result.returncode != 0 and "UnicodeEncodeError" in result.stderr
    assert not project.path("out.txt").exists() and leftovers(project.root) == []


def test_undetectable_bytes_fail_at_the_call_naming_the_file(fresh_env):
    env = fresh_env()
    with pytest.raises(ValueError, match="cannot detect the encoding.*'odd.txt'"):
        env.VkWriteFile("odd.txt", b"\x80\x81\x82\x83", encoding="utf-8")


@pytest.mark.parametrize("kwargs, error", [
    ({}, TypeError),
    ({"subst": True}, TypeError),
    ({"raw_encoding": "no-such-codec"}, LookupError),
    ({"raw_encoding": "utf-8"}, UnicodeDecodeError),
])
def test_bad_byte_content_fails_at_the_call(fresh_env, kwargs, error):
    env = fresh_env()
    with pytest.raises(error) as info:
        env.VkWriteFile("out.txt", b"\xff\xfe\xfa", **kwargs)
    if error is TypeError:
        assert "'out.txt'" in str(info.value) and "bytes" in str(info.value)


def test_declarations(fresh_env):
    import SCons.Node.FS

    env = fresh_env()
    json_nodes = env.VkDumpJson("a.json", {"k": 1}, comstr="Dumping $TARGET")
    text_nodes = env.VkWriteFile("b.txt", "x$y", encoding="utf-8")
    sha_nodes = env.VkCalcSha1("c.sha1", ["s1", "s2"])
    assert [str(n) for n in json_nodes + text_nodes + sha_nodes] == ["a.json", "b.txt", "c.sha1"]
    assert isinstance(json_nodes[0], SCons.Node.FS.File)
    assert json_nodes[0].sources == [] and text_nodes[0].sources == []
    assert [str(s) for s in sha_nodes[0].sources] == ["s1", "s2"]

    assert json_nodes[0].builder.action.varlist == ("DUMP_DATA",)
    assert json_nodes[0].builder.action.cmdstr == "Dumping $TARGET"
    assert text_nodes[0].builder.action.varlist == ("FILE_CONTENT", "FILE_ENCODING", "FILE_SUBST")
    assert sha_nodes[0].builder.action.varlist == ("SHA1_BLOCK_SIZE",)
    assert sha_nodes[0].builder.action.cmdstr == "Calculating sha1 ... $SOURCE"
    overrides = text_nodes[0].get_build_env()
    assert str(overrides["FILE_CONTENT"]) == "x$$y" and overrides["FILE_ENCODING"] == "utf-8"
    assert sha_nodes[0].get_build_env()["SHA1_BLOCK_SIZE"] == 65536


@pytest.mark.parametrize("source", ['env.Glob("build/*.bin")', "[]", "None", "[[], []]"])
def test_a_digest_without_a_source_is_refused_when_the_script_is_read(project, source):
    project.write("build/readme.txt", "no binaries here")
    project.sconstruct("""
        try:
            env.VkCalcSha1("out/fw.sha1", %s)
        except SCons.Errors.UserError:
            print("REFUSED", "out/fw.sha1" in map(str, env.fs.Dir("out").entries.values()))
            raise
    """ % source, header=SCONSTRUCT_HEADER + "import SCons.Errors\n")
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "REFUSED False" in result.stdout  # nothing was declared
    assert "scons: *** VkCalcSha1: no source given for the SHA-1 file `out/fw.sha1`" in result.stderr
    assert "Traceback" not in result.stderr and "IndexError" not in result.stderr
    assert not project.path("out").exists()


@pytest.mark.parametrize("source, shown", [
    ('env.Value("x")', "`x` of the SHA-1 file `out/fw.sha1` is a Value node"),
    ('env.Alias("firmware")', "`firmware` of the SHA-1 file `out/fw.sha1` is an alias"),
    ('env.Dir("build")', "`build` of the SHA-1 file `out/fw.sha1` is a folder"),
    ('[env.Value("first"), "build/readme.txt"]', "`first` of the SHA-1 file `out/fw.sha1` is a Value node"),
])
def test_a_digest_of_what_is_no_file_is_refused_when_the_script_is_read(project, source, shown):
    project.write("build/readme.txt", "a file")
    project.sconstruct("""
        try:
            env.VkCalcSha1("out/fw.sha1", %s)
        except SCons.Errors.UserError:
            print("REFUSED", "out/fw.sha1" in map(str, env.fs.Dir("out").entries.values()))
            raise
    """ % source, header=SCONSTRUCT_HEADER + "import SCons.Errors\n")
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "REFUSED False" in result.stdout
    assert ("scons: *** VkCalcSha1: the source %s, not a file: only a file's content can be digested"
            % shown) in result.stderr
    assert "Traceback" not in result.stderr and "No such file" not in result.stderr


def test_a_value_beside_the_file_is_a_dependency_of_the_digest(project):
    project.write("blob.bin", "content")
    project.sconstruct("""
        env.VkCalcSha1("blob.sha1", ["blob.bin", env.Value(ARGUMENTS.get("V", "1"))])
    """)
    project.scons(".")
    assert project.read("blob.sha1") == hashlib.sha1(b"content").hexdigest()
    assert project.up_to_date(".")
    assert not project.up_to_date(".", "V=2")


@pytest.fixture
def toolbelt(fresh_env):
    fresh_env()
    import SCons.Tool.toolbelt as module
    return module


@pytest.mark.parametrize("name", ["dump_json", "write_file", "calc_sha1"])
def test_actions_write_only_their_first_target(fresh_env, toolbelt, name, tmp_path):
    env = fresh_env()
    (tmp_path / "src.bin").write_bytes(b"abc")
    values = {"DUMP_DATA": {"a": 1}, "FILE_CONTENT": env.Literal("x$$y"), "FILE_ENCODING": None,
              "FILE_SUBST": False, "SHA1_BLOCK_SIZE": 2}
    assert signature(getattr(toolbelt, name)) == "target, source, env"
    result = getattr(toolbelt, name)(target=[env.File("one"), env.File("two")],
                                     source=[env.File("src.bin"), env.File("missing.bin")],
                                     env=env.Override(values))
    assert result is None
    expected = {"dump_json": '{\n    "a": 1\n}', "write_file": "x$y",
                "calc_sha1": hashlib.sha1(b"abc").hexdigest()}[name]
    assert (tmp_path / "one").read_text() == expected
    assert not (tmp_path / "two").exists()


def test_write_file_needs_its_variables(fresh_env, toolbelt):
    env = fresh_env()
    with pytest.raises(KeyError):
        toolbelt.write_file(target=[env.File("x")], source=[],
                            env=env.Override({"FILE_CONTENT": "c", "FILE_ENCODING": None}))


def test_a_name_at_the_length_limit_is_written(fresh_env, toolbelt, tmp_path):
    env = fresh_env()
    name = "n" * 250 + ".txt"
    toolbelt.write_file(target=[env.File(name)], source=[],
                        env=env.Override({"FILE_CONTENT": "long", "FILE_ENCODING": None,
                                          "FILE_SUBST": True}))
    assert (tmp_path / name).read_text() == "long"
    assert leftovers(tmp_path) == []
