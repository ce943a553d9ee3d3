"""The longline tool: its command rewrites on Windows (the stand-in's system
switch), the two hooks on either side of the limit, the response files they
write, and a real gcc build whose link and compile lines go through them."""

import os
import re

import pytest

import velk.util

BUILD_DIR_KEY = "VELK_BUILD_DIR"

SOURCES_HOOK = "${_long_sources_hook(__env__, SOURCES, _LIBFLAGS, 'SOURCES')}"
LIBS_HOOK = "${_long_sources_hook(__env__, SOURCES, _LIBFLAGS, 'LIBSFLAGS')}"
INC_HOOK = "${_long_incflags_hook(__env__, _CPPINCFLAGS)}"

# The build tool's gcc/ar commands, before and after generate on Windows.
REWRITTEN = {
    "ARCOM": ("$AR $ARFLAGS $TARGET $SOURCES", "$AR $ARFLAGS $TARGET " + SOURCES_HOOK),
    "LINKCOM": ("$LINK -o $TARGET $LINKFLAGS $__RPATH $SOURCES $_LIBDIRFLAGS $_LIBFLAGS",
                "$LINK -o $TARGET $LINKFLAGS $__RPATH " + SOURCES_HOOK + " $_LIBDIRFLAGS " + LIBS_HOOK),
    "SHLINKCOM": ("$SHLINK -o $TARGET $SHLINKFLAGS $__SHLIBVERSIONFLAGS $__RPATH $SOURCES $_LIBDIRFLAGS $_LIBFLAGS",
                  "$SHLINK -o $TARGET $SHLINKFLAGS $__SHLIBVERSIONFLAGS $__RPATH " + SOURCES_HOOK
                  + " $_LIBDIRFLAGS " + LIBS_HOOK),
    "_CCCOMCOM": ("$CPPFLAGS $_CPPDEFFLAGS $_CPPINCFLAGS", "$CPPFLAGS $_CPPDEFFLAGS " + INC_HOOK),
    "ASPPCOM": ("$CC $ASPPFLAGS $CPPFLAGS $_CPPDEFFLAGS $_CPPINCFLAGS -c -o $TARGET $SOURCES",
                "$CC $ASPPFLAGS $CPPFLAGS $_CPPDEFFLAGS " + INC_HOOK + " -c -o $TARGET $SOURCES"),
}


@pytest.fixture
def longline(fresh_env):
    fresh_env()
    import SCons.Tool.longline as module
    return module


@pytest.fixture
def windows(monkeypatch):
    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")


@pytest.fixture
def gcc_env(fresh_env, tmp_path, windows):
    """A gcc environment with the tool loaded as on Windows; response files
    go to <tmp>/out."""
    env = fresh_env(tools=["gcc", "gnulink", "ar", "as"])
    env[BUILD_DIR_KEY] = str(tmp_path / "out")
    env.Tool("longline")
    return env


def response(path_arg, opt='@"%s"'):
    """The path inside a response-file argument, and the file's content."""
    prefix, _, suffix = opt.partition("%s")
    assert path_arg.startswith(prefix) and path_arg.endswith(suffix), path_arg
    path = path_arg[len(prefix):len(path_arg) - len(suffix)]
    with open(path, encoding="utf-8") as fp:
        return path, fp.read()


def test_module_attributes(longline):
    assert longline.MAX_SOURCES_LENGTH == 6000
    for name in ("long_sources_hook", "long_incflags_hook", "_file_long_data", "exists", "generate"):
        assert callable(getattr(longline, name))


@pytest.mark.parametrize("name, parameters", [
    ("long_sources_hook", "env, sources, libs, type"),
    ("long_incflags_hook", "env, incflags"),
    ("_file_long_data", "env, data"),
    ("exists", "env"),
    ("generate", "env"),
])
def test_signatures(longline, name, parameters):
    first = getattr(longline, name).__doc__.splitlines()[0]
    assert re.sub(r": \w+", "", first.split(" -> ")[0]) == "%s(%s)" % (name, parameters)


@pytest.mark.parametrize("system", [None, "Windows"])
def test_exists_is_always_true(longline, monkeypatch, system):
    monkeypatch.setattr(velk.util, "SYSTEM", system)
    assert longline.exists(None) is True


def test_off_windows_generate_changes_nothing(longline, fresh_env):
    env = fresh_env(tools=["gcc", "gnulink", "ar", "as"])
    before = env.Dictionary().copy()
    assert longline.generate(env) is None
    assert env.Dictionary() == before
    assert "_long_sources_hook" not in env


def test_generate_rewrites_the_commands(longline, fresh_env, windows):
    env = fresh_env(tools=["gcc", "gnulink", "ar", "as"])
    assert {name: env[name] for name in REWRITTEN} == {name: old for name, (old, _) in REWRITTEN.items()}
    assert longline.generate(env) is env
    assert {name: env[name] for name in REWRITTEN} == {name: new for name, (_, new) in REWRITTEN.items()}
    assert env["_long_sources_hook"] is longline.long_sources_hook
    assert env["_long_incflags_hook"] is longline.long_incflags_hook
    longline.generate(env)  # a second time changes no text
    assert {name: env[name] for name in REWRITTEN} == {name: new for name, (_, new) in REWRITTEN.items()}


def test_generate_needs_the_toolbelt_in_the_environment(longline, windows):
    from SCons.Environment import Base

    with pytest.raises(AttributeError, match="VkComSubStringReplace"):
        longline.generate(Base(tools=[]))


def test_generate_leaves_unset_commands_unset(longline, fresh_env, windows):
    env = fresh_env()
    longline.generate(env)
    assert all(name not in env for name in REWRITTEN)


@pytest.mark.parametrize("total, long", [(5999, False), (6000, True), (7000, True)])
def test_limit_counts_sources_and_library_flags(longline, gcc_env, total, long):
    sources = "s" * (total - 10)
    libs = "l" * 10
    for kind, given in (("SOURCES", sources), ("LIBSFLAGS", libs)):
        result = longline.long_sources_hook(gcc_env, sources, libs, kind)
        if not long:
            assert result is given
        else:
            _, content = response(result)
            assert content == ('"%s"' % sources if kind == "SOURCES" else libs)


def test_a_long_link_line_expands_to_one_response_argument(gcc_env, tmp_path):
    names = ["build/obj_%03d_%s.o" % (i, "n" * 50) for i in range(110)]
    names[5] = "build/my file.o"
    assert len(" ".join(names)) > 6000
    nodes = [gcc_env.File(name) for name in names]
    line = gcc_env.subst_list("$LINKCOM", target=gcc_env.File("prog"), source=nodes)[0]
    args = [str(arg) for arg in line]
    assert args[:3] == ["gcc", "-o", "prog"]
    out = re.escape(str(tmp_path / "out"))
    assert re.fullmatch('@"%s/long-cmd-[0-9a-f]{12}"' % out, args[3])
    # the library flags (none here) have a response file of their own
    assert args[4] == '@"%s"' % os.path.join(str(tmp_path / "out"), "long-cmd-d41d8cd98f00")
    assert len(args) == 5
    path, content = response(args[3])
    assert content == " ".join('"%s"' % name for name in names)
    assert os.path.basename(path) == "long-cmd-" + velk.util.md5_hex(content)[:12]
    assert response(args[4])[1] == ""


def test_a_short_link_line_is_left_alone(gcc_env, tmp_path):
    line = gcc_env.subst("$LINKCOM", target=gcc_env.File("prog"),
                         source=[gcc_env.File("a.o"), gcc_env.File("b.o")])
    assert line == "gcc -o prog a.o b.o"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("sources, content", [
    ("build/a.o build/my file.o build/c.o", '"build/a.o" "build/my file.o" "build/c.o"'),
    ("a.os b c.os", '"a.os" "b c.os"'),                    # shared-object suffix, added back
    ("one.c two.c", '"one.c" "two.c"'),                      # not an object suffix: every blank
    ("libx.a main.o", '"libx.a main.o"'),                    # only the last name decides
    ("alpha  beta", '"alpha" "" "beta"'),                    # no ".": blanks are not merged
    ("dir\\a.o dir\\b.o", '"dir/a.o" "dir/b.o"'),            # backslashes become slashes
])
def test_sources_response_content(longline, gcc_env, monkeypatch, sources, content):
    gcc_env["SHOBJSUFFIX"] = ".os"
    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", 0)
    _, written = response(longline.long_sources_hook(gcc_env, sources, "", "SOURCES"))
    assert written == content


def test_library_flags_response_content(longline, gcc_env, monkeypatch):
    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", 0)
    gcc_env["LIBS"] = ["foo", "bar"]
    gcc_env["LIBPATH"] = []
    _, written = response(longline.long_sources_hook(gcc_env, "a.o", gcc_env["_LIBFLAGS"], "LIBSFLAGS"))
    assert written == "-lfoo -lbar"


@pytest.mark.parametrize("limit", [6000, 0])
def test_other_types_yield_none(longline, gcc_env, monkeypatch, limit):
    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", limit)
    assert longline.long_sources_hook(gcc_env, "a.o", "", "OTHER") is None


def test_empty_sources_with_long_library_flags_stay(longline, gcc_env):
    assert longline.long_sources_hook(gcc_env, "", "x" * 6000, "SOURCES") == ""


@pytest.mark.parametrize("incflags, content", [
    ("-IC:/inc -Isrc dir", '-I"C:/inc" -I"src dir"'),
    ("-IC:\\inc\\a -Ib", '-I"C:/inc/a" -I"b"'),
    ("include", '-I"include"'),
])
def test_include_flags_response_content(longline, gcc_env, incflags, content):
    gcc_env["MAX_SOURCES_LENGTH"] = 0
    _, written = response(longline.long_incflags_hook(gcc_env, incflags))
    assert written == content


def test_include_limit_is_a_construction_variable(longline, gcc_env):
    flags = "-I" + "d" * 5998
    assert longline.long_incflags_hook(gcc_env, flags) is not flags  # 6000: long
    gcc_env["MAX_SOURCES_LENGTH"] = 6001
    assert longline.long_incflags_hook(gcc_env, flags) is flags
    # ... the sources hook keeps the module's limit
    sources = "s" * 6000
    assert longline.long_sources_hook(gcc_env, sources, "", "SOURCES") is not sources


def test_a_long_include_line_in_a_compile_command(gcc_env, tmp_path):
    dirs = ["inc/%03d_%s" % (i, "d" * 60) for i in range(100)]
    gcc_env["CPPPATH"] = dirs
    line = gcc_env.subst("$_CCCOMCOM", target=gcc_env.File("a.o"), source=gcc_env.File("a.c"))
    _, content = response(line)
    assert content == " ".join('-I"%s"' % d for d in dirs)


def test_existing_response_file_is_reused(longline, gcc_env, monkeypatch, tmp_path):
    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", 0)
    name = "long-cmd-" + velk.util.md5_hex('"a.o" "b.o"')[:12]
    out = tmp_path / "out"
    out.mkdir()
    (out / name).write_text("something else")
    os.utime(out / name, (1000, 1000))
    path, content = response(longline.long_sources_hook(gcc_env, "a.o b.o", "", "SOURCES"))
    assert path == os.path.join(str(out), name)
    assert content == "something else" and os.stat(path).st_mtime == 1000
    assert os.listdir(out) == [name]


def test_response_file_written_whole_in_a_new_build_dir(longline, gcc_env, tmp_path):
    gcc_env[BUILD_DIR_KEY] = str(tmp_path / "deep" / "er" / "out")
    path = longline._file_long_data(gcc_env, "x \u00e9")
    assert path == os.path.join(str(tmp_path / "deep" / "er" / "out"), "long-cmd-" + velk.util.md5_hex("x \u00e9")[:12])
    assert open(path, encoding="utf-8").read() == "x \u00e9"
    assert os.listdir(tmp_path / "deep" / "er" / "out") == [os.path.basename(path)]


@pytest.mark.parametrize("command, sources", [
    ("$LINKCOM", ["a.o", "b.o"]),
    ("$_CCCOMCOM", None),
])
def test_a_build_dir_with_a_dollar_names_the_response_file_written(longline, gcc_env, monkeypatch, tmp_path,
                                                                     command, sources):
    # "$$" in the variable is one "$" in the folder's name; the command must
    # name the file in that folder, not a folder with "$ut" expanded away.
    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", 0)
    gcc_env[BUILD_DIR_KEY] = str(tmp_path / "o$$ut")
    gcc_env["MAX_SOURCES_LENGTH"] = 0
    gcc_env["CPPPATH"] = ["inc"]
    nodes = [gcc_env.File(name) for name in sources or ["a.c"]]
    args = [str(arg) for arg in gcc_env.subst_list(command, target=gcc_env.File("prog"), source=nodes)[0]]
    written = sorted(os.listdir(tmp_path / "o$ut"))
    named = sorted(os.path.basename(response(arg)[0]) for arg in args if arg.startswith("@"))
    assert written and named == written


@pytest.mark.parametrize("change, error, text", [
    ({"OPTVIAFILE": "%s %s"}, TypeError, "not enough arguments"),
    ({"MAX_SOURCES_LENGTH": "x"}, TypeError, "'<' not supported between instances of 'int' and 'str'"),
])
def test_bad_settings_raise_the_runtime_errors(longline, gcc_env, change, error, text):
    gcc_env.Replace(**change)
    gcc_env["MAX_SOURCES_LENGTH"] = gcc_env.get("MAX_SOURCES_LENGTH", 0)
    with pytest.raises(error, match=re.escape(text)):
        longline.long_incflags_hook(gcc_env, "-Ia")


def test_missing_object_suffix_is_a_key_error(longline, gcc_env, monkeypatch):
    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", 0)
    del gcc_env["SHOBJSUFFIX"]
    with pytest.raises(KeyError):
        longline.long_sources_hook(gcc_env, "a.o", "", "SOURCES")


def test_without_a_build_dir_a_long_line_names_the_variable(longline, gcc_env, monkeypatch):
    import SCons.Errors

    monkeypatch.setattr(longline, "MAX_SOURCES_LENGTH", 0)
    del gcc_env[BUILD_DIR_KEY]
    with pytest.raises(SCons.Errors.UserError, match="VELK_BUILD_DIR"):
        longline.long_sources_hook(gcc_env, "a.o", "", "SOURCES")


def test_text_the_encoding_cannot_hold_is_an_encoding_error(longline, gcc_env, tmp_path):
    with pytest.raises(UnicodeEncodeError):
        longline._file_long_data(gcc_env, "bad \udc80 name")
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


# --- a real build: gcc reads @file on Linux too -------------------------------------

LONG_BUILD = """
    import os
    import velk.util
    velk.util.SYSTEM = "Windows"
    from velk.building import make_environment
    env = make_environment(VELK_BUILD_DIR=os.path.abspath("rsp"))
    env.Tool("longline")
    names = ["src/f%02d_{pad}.c" % i for i in range(40)]
    env.Append(CPPPATH=["inc dir"] + ["missing/%02d_{pad}" % i for i in range(40)])
    env.Program("app", ["main.c", "src/with blank.c"] + names)
""".replace("{pad}", "p" * 150)


@pytest.fixture(scope="module")
def long_project(tmp_path_factory):
    from projects import Project

    project = Project(tmp_path_factory.mktemp("longline") / "project")
    calls = []
    for i in range(40):
        project.write("src/f%02d_%s.c" % (i, "p" * 150), '#include "common.h"\nint f%02d(void) { return %d; }\n' % (i, i))
        calls.append("f%02d()" % i)
    project.write("inc dir/common.h", "#define UNUSED 0\n")
    project.write("src/with blank.c", "int blank(void) { return 1000; }\n")
    project.write("main.c", '#include <stdio.h>\n#include "common.h"\n%s\nint main(void) { printf("%%d\\n", %s); return 0; }\n'
                  % ("int blank(void);" + "".join("int f%02d(void);" % i for i in range(40)), " + ".join(calls + ["blank()"])))
    project.sconstruct(LONG_BUILD)
    result = project.scons("-j", "8")
    return project, result


def test_real_build_links_through_response_files(long_project):
    project, result = long_project
    link = [line for line in result.stdout.splitlines() if line.startswith("gcc -o app")]
    assert len(link) == 1 and re.fullmatch(r'gcc -o app @"\S+/long-cmd-[0-9a-f]{12}" @"\S+"', link[0])
    compiles = [line for line in result.stdout.splitlines() if " -c " in line]
    assert compiles and all('@"' in line for line in compiles)
    out = project.run([str(project.path("app"))], check=True).stdout
    assert out.strip() == str(sum(range(40)) + 1000)
    link_file = re.search(r'@"(\S+)"', link[0]).group(1)
    with open(link_file, encoding="utf-8") as fp:
        assert fp.read().split(" ")[:3] == ['"main.o"', '"src/with', 'blank.o"']
    assert project.up_to_date()
