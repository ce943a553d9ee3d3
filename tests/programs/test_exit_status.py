"""Exit statuses of tiller and stoker: the runtime's rule for sys.exit,
uncaught errors, and the runner's own cases before and after its script."""

import shutil
import signal

import pytest

from build_paths import COREPKG
from program_runs import default_sigint

# (statements, status, text expected on standard error)
ENDINGS = [
    ("sys.exit(3)", 3, None),
    ("sys.exit()", 0, None),
    ("sys.exit('bad thing')", 1, "bad thing\n"),
    ("raise ValueError('boom')", 1, "ValueError: boom"),
]


@pytest.mark.parametrize("statement, status, text", ENDINGS + [("x = 1", 2, None)])
def test_stoker_script_endings(programs, statement, status, text):
    programs.write("build.py", "import sys\n" + statement + "\n")
    result = programs.run("stoker", "build.py")
    assert result.returncode == status, result.err
    if text is None:
        assert result.err == ""
    else:
        assert text in result.err
    if status == 1 and "exit" not in statement:
        assert result.err.startswith("Traceback (most recent call last):")


@pytest.mark.parametrize("caller_ignores", [False, True])
def test_an_interrupt_ends_the_script_quietly_with_2(programs, caller_ignores):
    # An interrupt from the keyboard that the script does not catch ends it
    # with the status of an interrupted build and no traceback, also when the
    # suite runs where SIGINT is ignored.
    programs.write("build.py", "import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\n"
                               "time.sleep(30)\nprint('slept')\n")
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN if caller_ignores else signal.default_int_handler)
    try:
        result = programs.run("stoker", "build.py", timeout=60, preexec_fn=default_sigint)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert result.returncode == 2, result.err
    assert "slept" not in result.out
    assert result.err == ""


@pytest.mark.parametrize("statement, status, text", ENDINGS + [
    ("return 5", 5, None),
    ("return None", 0, None),
    ("return 'failed'", 1, "failed\n"),
])
def test_tiller_ends_with_what_the_command_line_gives(programs, fake_core, statement, status, text):
    result = programs.run("tiller", env=fake_core.env("    " + statement))
    assert result.returncode == status, result.err
    if text is None:
        assert result.err == ""
    else:
        assert text in result.err


def test_stoker_without_script(programs):
    result = programs.run("stoker")
    assert result.returncode == 1
    assert "Traceback" in result.err
    assert "IndexError" in result.err


@pytest.mark.parametrize("data, error", [
    ("{not json", "JSONDecodeError"),
    ("[1, 2]", "must be JSON objects"),
    ('{"velk": 3}', "must be JSON objects"),
    ('{"velk": null}', "must be JSON objects"),
    ('{"velk": ["enable_long_paths"]}', "must be JSON objects"),
])
def test_bad_project_data_fails_before_the_script(programs, data, error):
    programs.write("build.py", "open('ran', 'w').close()\n")
    result = programs.run("stoker", "build.py", env={"__VELK_PROJECT_DATA__": data})
    assert result.returncode == 1
    assert error in result.err
    assert not (programs.root / "ran").exists()
    assert [c["call"] for c in result.calls] == []


def test_missing_module_of_the_import_list(programs, tmp_path):
    core = tmp_path / "core"
    shutil.copytree(COREPKG, core, ignore=shutil.ignore_patterns("__pycache__"))
    (core / "velk" / "fdt" / "items.py").unlink()
    programs.write("build.py", "open('ran', 'w').close()\n")
    result = programs.run("stoker", "build.py", env={"PYTHONPATH": str(core)})
    assert result.returncode == 1
    assert "No module named 'velk.fdt.items'" in result.err
    assert not (programs.root / "ran").exists()
