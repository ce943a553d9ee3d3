"""run_nuitka: the argument vector and environment of the compiler's run in
each system and Python configuration, and how its failures are reported."""

import pytest
import SCons.Errors

import velk.exception

CMD = "nuitka.bat --module src/foo.py --output-dir=out  --nofollow-imports --remove-output "


@pytest.fixture
def env(nuitka_env):
    nuitka_env["NUITKA_EXECUTABLE"] = "python"
    nuitka_env["ENV"] = {"PATH": "/venv/bin:/usr/bin", "PYTHONPATH": "/site"}
    return nuitka_env


WORDS = ["--module", "src/foo.py", "--output-dir=out", "--nofollow-imports", "--remove-output"]


@pytest.mark.parametrize("system, python, executable, vector", [
    ("Linux", "3", "python", ["python", "-m", "nuitka"] + WORDS),
    ("Linux", "3", "/venv/bin/python3", ["/venv/bin/python3", "-m", "nuitka"] + WORDS),
    ("Linux", "2", "python", ["python", "-m", "nuitka"] + WORDS),
    ("Linux", "2", "/venv/bin/python2.7", ["/venv/bin/python", "-m", "nuitka"] + WORDS),
    ("Windows", "3", "python", ["python", "-m", "nuitka"] + WORDS + ["--mingw64", "--lto=yes"]),
    ("Windows", "2", "python", ["python", "-m", "nuitka"] + WORDS + ["--mingw64"]),
    ("Darwin", "3", "python", ["python", "-m", "nuitka"] + WORDS + ["--mingw64", "--lto=yes"]),
])
def test_argument_vector(tool, env, calls, configure, system, python, executable, vector):
    configure(system, python)
    env["NUITKA_EXECUTABLE"] = executable
    assert tool.run_nuitka(env, CMD) is None
    assert calls == [(vector, {"PATH": "/venv/bin:/usr/bin", "PYTHONPATH": "/site"})]


@pytest.mark.parametrize("cmd, words", [
    # backslashes (Windows paths) become slashes and escape nothing
    (r"x --module C:\src\foo.py --output-dir=C:\out", ["--module", "C:/src/foo.py", "--output-dir=C:/out"]),
    # quotes group words and go; runs of blanks separate like one
    ("x   --module 'my src/foo.py'  \"--output-dir=my out\" ", ["--module", "my src/foo.py", "--output-dir=my out"]),
    # the first word is dropped, whatever it is; one word runs the compiler alone
    ("anything.exe --module a.py", ["--module", "a.py"]),
    ("nuitka.bat", []),
])
def test_command_words(tool, env, calls, configure, cmd, words):
    configure("Linux", "3")
    tool.run_nuitka(env, cmd)
    assert calls[0][0] == ["python", "-m", "nuitka"] + words


def test_system_options_follow_every_word(tool, env, calls, configure):
    configure("Windows", "3")
    tool.run_nuitka(env, "nuitka.bat --standalone a.py b.py")
    assert calls[0][0][-4:] == ["a.py", "b.py", "--mingw64", "--lto=yes"]


def test_environment_values_as_text(tool, env, calls, configure):
    configure("Linux", "3")
    env["ENV"] = {"PATH": "/bin", "COUNT": 3, "LIST": ["a", "b"], "NONE": None}
    tool.run_nuitka(env, CMD)
    assert calls[0][1] == {"PATH": "/bin", "COUNT": "3", "LIST": "['a', 'b']", "NONE": "None"}
    assert env["ENV"]["COUNT"] == 3  # the environment itself is left alone


@pytest.mark.parametrize("system, python, tail", [
    ("Linux", "3", ""),
    ("Windows", "3", ", '--mingw64', '--lto=yes'"),
])
def test_failed_run_stops_the_build(tool, env, calls, configure, system, python, tail):
    configure(system, python)
    calls.failed = True
    with pytest.raises(SCons.Errors.StopError) as info:
        tool.run_nuitka(env, "nuitka.bat --module a.py")
    expected = 'Failed to invoke nuitka cmd "[\'python\', \'-m\', \'nuitka\', \'--module\', \'a.py\'%s]"' % tail
    assert str(info.value) == expected
    assert isinstance(info.value.args[0], velk.exception.BuildError)


def test_failed_run_raises_build_error_when_it_is_no_core_error(tool, env, calls, configure,
                                                                monkeypatch):
    configure("Linux", "3")
    calls.failed = True
    plain = velk.exception.make_build_error(False)
    monkeypatch.setattr(velk.exception, "BuildError", plain)
    with pytest.raises(plain) as info:
        tool.run_nuitka(env, "nuitka.bat a.py")
    assert not isinstance(info.value, velk.exception.VelkException)
    assert str(info.value) == 'Failed to invoke nuitka cmd "[\'python\', \'-m\', \'nuitka\', \'a.py\']"'


def test_core_errors_of_the_run_stop_the_build(tool, env, configure, monkeypatch):
    import velk.util

    configure("Linux", "3")

    def broken(args, env=None):
        raise velk.exception.PackageError("no compiler")

    monkeypatch.setattr(velk.util, "call_command", broken)
    with pytest.raises(SCons.Errors.StopError, match="no compiler"):
        tool.run_nuitka(env, CMD)


def test_a_core_error_is_the_direct_cause_of_the_stop(tool, env, configure, monkeypatch):
    import velk.util

    configure("Linux", "3")
    error = velk.exception.PackageError("no compiler")

    def broken(args, env=None):
        raise error

    monkeypatch.setattr(velk.util, "call_command", broken)
    with pytest.raises(SCons.Errors.StopError) as info:
        tool.run_nuitka(env, CMD)
    # a traceback shows the core error as the direct cause of the stop
    assert info.value.args == (error,)
    assert info.value.__cause__ is error and info.value.__context__ is error


def test_other_errors_pass_unchanged(tool, env, configure, monkeypatch):
    import velk.util

    configure("Linux", "3")

    def broken(args, env=None):
        raise FileNotFoundError(2, "No such file or directory", "python")

    monkeypatch.setattr(velk.util, "call_command", broken)
    with pytest.raises(FileNotFoundError):
        tool.run_nuitka(env, CMD)


@pytest.mark.parametrize("setup, cmd, error", [
    (lambda env: env.__delitem__("NUITKA_EXECUTABLE"), CMD, KeyError),
    (lambda env: env.__delitem__("ENV"), CMD, KeyError),
    (lambda env: None, "nuitka.bat 'unclosed", ValueError),
    (lambda env: None, "   ", IndexError),
])
def test_bad_input_raises_before_any_run(tool, env, calls, configure, setup, cmd, error):
    configure("Linux", "3")
    setup(env)
    with pytest.raises(error):
        tool.run_nuitka(env, cmd)
    assert calls == []
