"""Verbosity switches, verbose actions, warnings and build errors."""

import pytest


DISPLAY_SCONSTRUCT = """
    env["VELK_VERBOSE"] = int(ARGUMENTS.get("ENV_VERBOSE", 0))

    def make(target, source, env):
        open(str(target[0]), "w").close()

    env.Command("va.txt", [], env.VerboseAction(make, "VA $TARGET"))
    env.Command("va_none.txt", [], env.VerboseAction(make, None))
    env.Command("vk.txt", [], env.VkAction(make, "VK $TARGET"))
    env.Command("vk_none.txt", [], env.VkAction(make, None))
    env.Command("vk_empty.txt", [], env.VkAction(make, ""))
    print("pydist display:", repr(env["BUILDERS"]["VkPydist"].action.cmdstr))
"""


def full(name):
    return 'make(["%s"], [])' % name


@pytest.mark.parametrize("args, shown, hidden", [
    # neither switch: display strings; a missing VkAction string falls back
    ([], ["VA va.txt", "VK vk.txt", full("vk_none.txt"), full("vk_empty.txt"),
          "pydist display: 'Distributing... $TARGET'"],
     [full("va.txt"), "va_none.txt"]),
    # command line verbose, environment not: VerboseAction shows all, VkAction its string
    (["VELK_VERBOSE=1", "ENV_VERBOSE=0"],
     [full("va.txt"), full("va_none.txt"), "VK vk.txt", "pydist display: <"],
     ["VA va.txt"]),
    # environment verbose, command line not
    (["ENV_VERBOSE=1"], ["VA va.txt", full("vk.txt")], ["VK vk.txt", "va_none.txt"]),
])
def test_display_modes(project, args, shown, hidden):
    project.sconstruct(DISPLAY_SCONSTRUCT)
    out = project.scons(*args).stdout
    for text in shown:
        assert text in out
    for text in hidden:
        assert text not in out
    assert project.path("va_none.txt").exists()


@pytest.mark.parametrize("args, expected", [
    ([], "0 0"),
    (["VELK_VERBOSE=2"], "2 0"),
    (["VELK_VERBOSE=1", "VELK_SILENT=1"], "1 1"),
    (["VELK_VERBOSE= 3 "], "3 0"),
])
def test_switches_are_integers(project, args, expected):
    project.sconstruct('print("switches:", repr(env["VELK_VERBOSE"]), repr(env["VELK_SILENT"]))\n')
    assert "switches: %s" % expected in project.scons(*args).stdout


@pytest.mark.parametrize("args, verbose_set", [
    (["VELK_VERBOSE=yes"], False),
    (["VELK_SILENT=1.5"], True),
])
def test_a_non_integer_switch_fails_the_load(project, args, verbose_set):
    project.sconstruct("""
        import SCons.Environment
        from velk.building import register_tools_dir
        register_tools_dir()
        env = SCons.Environment.Environment(tools=[])
        try:
            env.Tool("toolbelt")
        except ValueError as exc:
            print("ValueError:", exc)
        print("first block:", hasattr(env, "VkEzBuild"), "rest:", hasattr(env, "VkVerbose"),
              "verbose set:", "VELK_VERBOSE" in env)
    """, header="")
    out = project.scons(*args).stdout
    assert "ValueError: invalid literal for int()" in out
    assert "first block: True rest: False verbose set: %s" % verbose_set in out


def test_verbosity_getters_on_a_plain_environment(fresh_env):
    import SCons.Environment

    fresh_env()  # loads the toolbelt, whatever ran before in this process
    import SCons.Tool.toolbelt as toolbelt

    plain = SCons.Environment.Environment(tools=[])
    assert toolbelt.VkVerbose(plain) == 0
    assert toolbelt.VkSilent(plain) is None
    plain["VELK_VERBOSE"] = 5
    plain["VELK_SILENT"] = 0
    assert toolbelt.VkVerbose(plain) == 5 and toolbelt.VkSilent(plain) == 0


@pytest.mark.parametrize("message, written", [
    ("disk almost full", "warning: disk almost full\n"),
    ("ends with a line end\n", "warning: ends with a line end\n"),
    ("", "warning: \n"),
    ("two\nlines", "warning: two\nlines\n"),
])
def test_warning_text(fresh_env, capsys, message, written):
    env = fresh_env()
    assert env.VkWarning(message) is None
    captured = capsys.readouterr()
    assert captured.err == written and captured.out == ""


def test_warning_of_a_non_text_fails_after_the_prefix(fresh_env, capsys):
    env = fresh_env()
    with pytest.raises(AttributeError):
        env.VkWarning(42)
    assert capsys.readouterr().err == "warning: "


@pytest.mark.parametrize("status, errstr, code", [
    ("it broke", "it broke", 2),
    (3, "Error 3", 3),
])
def test_error_raises_the_build_error(fresh_env, status, errstr, code):
    import SCons.Errors

    env = fresh_env()
    with pytest.raises(SCons.Errors.BuildError) as info:
        env.VkError(status)
    assert info.value.errstr == errstr and info.value.status == code


def test_error_keeps_the_exception_info(fresh_env):
    import sys

    import SCons.Errors

    env = fresh_env()
    try:
        raise OSError(2, "No such file", "missing.txt")
    except OSError:
        exc_info = sys.exc_info()
    with pytest.raises(SCons.Errors.BuildError) as info:
        env.VkError(exc_info[1], exc_info)
    assert info.value.exc_info == exc_info and info.value.filename == "missing.txt"


def test_a_failing_build_through_vkerror(project):
    project.sconstruct("""
        def fail(target, source, env):
            env.VkError("generator exploded")
        env.VkEzBuild("out.txt", None, fail)
    """)
    result = project.scons(check=False)
    assert result.returncode != 0
    assert "generator exploded" in result.stderr
