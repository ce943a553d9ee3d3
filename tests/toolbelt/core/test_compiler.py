"""Compiler type from a real "-v" child process, and the IDE data of an environment."""

import os
import shutil
import stat

import pytest

from build_paths import FAKES
from inspection import signature

# The fake C compiler: it checks that it is asked "-v", prints what the test put
# into its variables and exits with the status given there.
FAKE_CC = FAKES / "fake-cc"


def write_program(directory, name, text):
    path = directory / name
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def fake_bin(tmp_path):
    """A directory holding the fake compiler `fakecc`, to be put first on the
    environment's PATH."""
    directory = tmp_path / "fakebin"
    directory.mkdir()
    write_program(directory, "fakecc", FAKE_CC.read_text())
    return directory


@pytest.fixture
def cc_env(fresh_env, fake_bin):
    env = fresh_env()
    env["CC"] = "fakecc"
    env["ENV"]["PATH"] = str(fake_bin) + os.pathsep + "/usr/bin:/bin"
    return env


@pytest.mark.parametrize("out, err, status, answer", [
    ("", "Target: x86_64-linux-gnu\ngcc version 12.2.0 (Debian 12.2.0-14)\n", 0, "gcc"),
    ("GCC VERSION 9\n", "", 0, "gcc"),
    ("Apple CLANG version 15.0.0\nTarget: arm64-apple-darwin\n", "LLVM toolchain\n", 0, "clang"),
    ("", "clang version 14\nInstalledDir: /usr/lib/llvm-14/bin\nFound candidate GCC installation\n",
     0, "clang"),
    ("clang version 14\nFound candidate GCC installation\n", "", 0, "gcc"),
    ("clang version 14\nInstalledDir: /usr/bin\n", "", 0, None),
    ("", "tcc version 0.9.27\n", 0, None),
    ("", "gcc version 12.2.0\n", 1, None),
    ("clang llvm\n", "", 2, None),
])
def test_compiler_type_from_what_the_compiler_prints(cc_env, monkeypatch, out, err, status, answer):
    monkeypatch.setenv("FAKE_CC_OUT", out)
    monkeypatch.setenv("FAKE_CC_ERR", err)
    monkeypatch.setenv("FAKE_CC_STATUS", str(status))
    assert cc_env.GetCompilerType() == answer


def test_out_and_err_are_read_as_one_text(cc_env, monkeypatch):
    """"cl" on one stream and "ang" on the other join to "clang"."""
    monkeypatch.setenv("FAKE_CC_OUT", "gnu cl")
    monkeypatch.setenv("FAKE_CC_ERR", "ang llvm")
    assert cc_env.GetCompilerType() == "clang"


def test_the_environment_path_decides_which_compiler_runs(cc_env, monkeypatch, tmp_path):
    """The child gets the process's variables, with PATH taken from ENV."""
    other = tmp_path / "processbin"
    other.mkdir()
    write_program(other, "fakecc", "#!/bin/sh\necho gcc\n")
    monkeypatch.setenv("PATH", str(other) + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("FAKE_CC_OUT", "clang llvm")
    assert cc_env.GetCompilerType() == "clang"
    cc_env["ENV"]["PATH"] = str(other)
    assert cc_env.GetCompilerType() == "gcc"


@pytest.mark.parametrize("cc", ["no-such-compiler", "not-executable", ""])
def test_a_compiler_that_cannot_start_has_no_type(cc_env, fake_bin, cc):
    (fake_bin / "not-executable").write_text("#!/bin/sh\necho gcc\n")
    cc_env["CC"] = cc
    assert cc_env.GetCompilerType() is None


def test_no_path_in_env_is_a_key_error(cc_env):
    del cc_env["ENV"]["PATH"]
    with pytest.raises(KeyError):
        cc_env.GetCompilerType()


def test_a_real_gcc_is_gcc(fresh_env):
    if not shutil.which("gcc"):
        pytest.skip("no gcc on this machine")
    env = fresh_env(tools=["gcc"])
    env["ENV"]["PATH"] = os.environ["PATH"]
    assert env["CC"] == "gcc" and env.GetCompilerType() == "gcc"


KEYS = ["defines", "includes", "cc_flags", "cxx_flags", "cc_path", "cxx_path", "gdb_path",
        "toolchain_family"]


@pytest.fixture
def gcc_env(fresh_env):
    for program in ("gcc", "g++"):
        if not shutil.which(program):
            pytest.skip("no %s on this machine" % program)
    env = fresh_env(tools=["gcc", "g++"])
    env["ENV"]["PATH"] = os.environ["PATH"]
    return env


def test_ide_data_of_a_gcc_environment(gcc_env, tmp_path):
    env = gcc_env
    (tmp_path / "inc").mkdir()
    env.Append(CPPDEFINES=["FLAG", ("NAME", "a\\b"), ("MSG", '\\"hello world\\"'), ("WHO", "$WHO")],
               CPPPATH=["inc", str(tmp_path / "inc"), "$EXTRA", env.Dir("other")],
               CFLAGS=["-std=c11"], CXXFLAGS=["-std=c++17"], CCFLAGS=["-O2", "-Wall"],
               CPPFLAGS=["-pipe"])
    env["WHO"] = "me"
    env["EXTRA"] = "extra/dir"
    env["VELK_TOOLCHAIN_FAMILY"] = "gnu"
    env["GDB"] = "gdb"
    before = list(env["CPPDEFINES"])

    data = env.VkDumpIDEData()
    assert type(data).__name__ == "OrderedDict" and list(data) == KEYS
    assert data["defines"] == (["FLAG", "NAME=ab", 'MSG="hello world"', "WHO=me"],)
    assert data["includes"] == ([str(tmp_path / "inc"), str(tmp_path / "extra" / "dir"),
                                 str(tmp_path / "other")],)
    defs = '-DFLAG -DNAME=a\\b -DMSG="hello\\\\ world" -DWHO=me'
    assert data["cc_flags"] == "-std=c11 -O2 -Wall -pipe " + defs
    assert data["cxx_flags"] == "-std=c++17 -O2 -Wall -pipe " + defs
    assert data["cc_path"] == (shutil.which("gcc"),)
    assert data["cxx_path"] == (shutil.which("g++"),)
    assert data["gdb_path"] == (shutil.which("gdb"),)
    assert data["toolchain_family"] == "gnu"
    assert env["CPPDEFINES"] == before  # the clone was rewritten, not the environment

    again = env.VkDumpIDEData()
    assert again == data and again is not data and again["defines"][0] is not data["defines"][0]


def test_ide_data_of_a_bare_environment(fresh_env):
    env = fresh_env()
    env["ENV"]["PATH"] = "/nonexistent"
    data = env.VkDumpIDEData()
    assert list(data) == KEYS
    assert data["defines"] == ([],) and data["includes"] == ([],)
    assert data["cc_path"] == (None,) and data["cxx_path"] == (None,) and data["gdb_path"] == (None,)
    assert data["cc_flags"] == "" and data["cxx_flags"] == ""
    assert data["toolchain_family"] == "unknown"
    assert "CPPDEFINES" not in env


@pytest.fixture
def toolbelt(fresh_env):
    fresh_env()
    import SCons.Tool.toolbelt as module
    return module


@pytest.mark.parametrize("cpppath, expected", [
    ("inc", ["inc"]),
    (["a", ["b", "a"], "./b/../a"], ["a", "b"]),
])
def test_include_entries_are_read_as_the_build_tool_reads_them(fresh_env, toolbelt, tmp_path,
                                                               cpppath, expected):
    env = fresh_env(CPPPATH=cpppath)
    assert signature(toolbelt._dump_includes) == "env"
    assert toolbelt._dump_includes(env) == [str(tmp_path / e) for e in expected]


def test_defines_keep_the_order_of_the_build_tool(fresh_env, toolbelt):
    env = fresh_env(CPPDEFINES={"B": "2", "A": None, "C": "x\\y"})
    assert signature(toolbelt._dump_defines) == "env"
    assert toolbelt._dump_defines(env) == ["B=2", "A", "C=xy"]
