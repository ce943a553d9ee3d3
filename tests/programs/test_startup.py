"""The start-up both programs share: sys.argv, the runtime's settings and
install paths, the standard streams and their encoding, and tracebacks."""

import os
import re
import subprocess

import pytest

from build_paths import BUILD, COREPKG

PROGRAMS = ["tiller", "stoker"]


def configured_interpreter():
    """The interpreter the build was configured with (CMake's cache)."""
    cache = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
    return re.search(r"^Python_EXECUTABLE:[A-Z]+=(.*)$", cache, re.M).group(1)


def run_statements(programs, fake_core, name, statements, *args, env=None, path=(), **kwargs):
    """Runs the statements inside a program: as stoker's build script, or in
    the command line interface of tiller's fake core package. `path` lists
    directories to search for modules besides the core package."""
    if name == "stoker":
        programs.write("build.py", statements + "\nimport sys\nsys.exit(0)\n")
        core = {"PYTHONPATH": str(COREPKG)}
        argv = ("build.py",) + args
    else:
        indented = "".join("    " + line + "\n" for line in statements.splitlines())
        core = fake_core.env(indented + "    return 0\n")
        argv = args
    core["PYTHONPATH"] = os.pathsep.join([core["PYTHONPATH"], *map(str, path)])
    return programs.run(name, *argv, env={**core, **(env or {})}, **kwargs)


@pytest.mark.parametrize("name", PROGRAMS)
def test_arguments_reach_sys_argv_unchanged(programs, fake_core, name):
    programs.write("argv.py", "")
    result = run_statements(programs, fake_core, name, "import sys\nprint('ARGV', sys.argv)",
                            "a*b", "?", "argv.*", "[x]")
    assert result.returncode == 0, result.err
    first = "build.py" if name == "stoker" else str(programs.path("tiller"))
    assert "ARGV %r" % [first, "a*b", "?", "argv.*", "[x]"] in result.out


def test_tiller_alone_has_one_argument(programs, fake_core):
    result = programs.run("tiller", env=fake_core.env())
    assert fake_core.report(result)["argv"] == [str(programs.path("tiller"))]


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("value, text, expected", [
    (None, "é€", "é€".encode("utf-8")),
    ("", "é€", "é€".encode("utf-8")),
    ("cp1252", "é€", "é€".encode("cp1252")),
    # the error handler after the colon is the runtime's to read
    ("cp1252:replace", "é€✓", "é€".encode("cp1252") + b"?"),
])
def test_stream_encoding(programs, fake_core, name, value, text, expected):
    statements = "import sys\nsys.stdout.write('\\n' + %r)\nsys.stdout.flush()" % text
    env = {} if value is None else {"PYTHONIOENCODING": value}
    result = run_statements(programs, fake_core, name, statements, env=env)
    assert result.returncode == 0, result.err
    assert result.stdout.split(b"\n")[-1] == expected


@pytest.mark.parametrize("name", PROGRAMS)
def test_unknown_stream_encoding_stops_the_start(programs, fake_core, name):
    result = run_statements(programs, fake_core, name, "open('ran', 'w').close()",
                            env={"PYTHONIOENCODING": "no-such-codec"})
    assert result.returncode == 1
    assert "LookupError: unknown encoding: no-such-codec" in result.err
    assert not (programs.root / "ran").exists()


@pytest.mark.parametrize("name", PROGRAMS)
def test_missing_standard_streams(programs, fake_core, name):
    report = programs.root / "streams.txt"
    statements = "\n".join([
        "import os, sys",
        "print('to stdout')",
        "sys.stderr.write('to stderr\\n')",
        "data = sys.stdin.read()",
        "streams = [(s.name, s.encoding, os.readlink('/proc/self/fd/%d' % s.fileno()))",
        "           for s in (sys.stdin, sys.stdout, sys.stderr)]",
        "open(%r, 'w').write(repr((streams, data)))" % str(report),
    ])

    def close_standard_handles():
        for fd in (0, 1, 2):
            os.close(fd)

    result = run_statements(programs, fake_core, name, statements, preexec_fn=close_standard_handles)
    assert result.returncode == 0
    assert (result.stdout, result.stderr) == (b"", b"")
    null = (os.devnull, "utf-8", os.devnull)
    assert report.read_text() == repr(([null, null, null], ""))


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("module", [
    "raise ValueError('broken module')",
    "import no_such_module_anywhere",
])
def test_failed_import_traceback(programs, fake_core, name, module):
    programs.write("mods/broken.py", module + "\n")
    result = run_statements(programs, fake_core, name, "import broken", path=[programs.root / "mods"])
    assert result.returncode == 1
    assert result.err.startswith("Traceback (most recent call last):")
    assert "<frozen importlib._bootstrap>" not in result.err
    assert 'broken.py", line 1, in <module>' in result.err
    assert result.err.rstrip().splitlines()[-1] in ("ValueError: broken module",
                                                     "ModuleNotFoundError: No module named 'no_such_module_anywhere'")


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("exepath", [None, "/opt/py/bin/python3", ""])
def test_install_paths(programs, fake_core, name, exepath):
    statements = ("import sys\nprint('PATHS', [sys.executable, sys.prefix, sys.exec_prefix,"
                  " sys.base_prefix, sys.base_exec_prefix])")
    env = {} if exepath is None else {"PYTHONEXEPATH": exepath}
    result = run_statements(programs, fake_core, name, statements, env=env)
    assert result.returncode == 0, result.err
    interpreter = configured_interpreter()
    prefix = subprocess.run([interpreter, "-c", "import sys; print(sys.prefix)"],
                            capture_output=True, text=True, check=True).stdout.strip()
    executable = interpreter if exepath is None else exepath
    assert "PATHS %r" % [executable, prefix, prefix, prefix, prefix] in result.out


@pytest.mark.parametrize("name", PROGRAMS)
def test_runtime_settings(programs, fake_core, name, tmp_path):
    userbase = tmp_path / "userbase"
    user_site = userbase / "lib" / "python3.11" / "site-packages"
    user_site.mkdir(parents=True)
    (user_site / "usermod.py").write_text("WHERE = 'user site'\n")
    programs.write("mods/cached.py", "")
    statements = "\n".join([
        "import sys",
        "import cached, usermod",
        "try:",
        "    assert False",
        "    asserts = 'skipped'",
        "except AssertionError:",
        "    asserts = 'run'",
        "print('SETTINGS', [asserts, usermod.WHERE, sys.flags.utf8_mode, sys.flags.verbose,"
        " sys.flags.inspect, sys.flags.interactive, 'site' in sys.modules])",
    ])
    result = run_statements(programs, fake_core, name, statements, path=[programs.root / "mods"],
                            env={"PYTHONUSERBASE": str(userbase)})
    assert result.returncode == 0, result.err
    assert "SETTINGS %r" % ["run", "user site", 0, 0, 0, 0, True] in result.out
    # byte code of imported modules is written
    assert list((programs.root / "mods" / "__pycache__").glob("cached.*.pyc"))
