"""`tiller build`: a project's build runs through stoker and SCons, and its
exit status comes back through both programs."""

import json
import shutil
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

from build_paths import REPO
from venvs import prepare_venv

FAILING = """\
def fail(target, source, env):
    return 1

Command("out.txt", [], fail)
"""


@pytest.fixture
def demo(programs, fake_nuitka_venv):
    """A copy of the repository's demo project at examples/demo of the run
    directory; its Python helper compiles with the fake compiler (the real one
    takes half a minute, and tests/nuitka runs it)."""
    prepare_venv(programs.root, fake_nuitka_venv)
    shutil.copytree(REPO / "examples" / "demo", programs.root / "examples" / "demo",
                    ignore=shutil.ignore_patterns("out", ".sconsign.dblite"))
    return programs.root / "examples" / "demo"


@pytest.mark.parametrize("argv0", [None, "tiller"])
def test_builds_the_demo_then_finds_it_up_to_date(programs, demo, argv0):
    result = programs.run("tiller", "build", "examples/demo", argv0=argv0)
    assert result.returncode == 0, result.err
    assert "Building.. out/VERSION.txt" in result.out
    assert (demo / "out" / "VERSION.txt").read_text() == (
        "demo-firmware 1.0.0\nFirst release of the demo firmware.\n")
    assert (demo / "out" / "pkg" / "python" / ("greeting" + EXTENSION_SUFFIXES[0])).read_text() == (
        "fake module of src/python/greeting.py\n")
    # the release is registered at "staging" in the registry below out/, then
    # published to "production", which takes the staging record's place
    assert "Registering dist/demo-firmware-1.0.0.zip [staging] ..." in result.out
    assert "registered demo-firmware@1.0.0 at staging: sha1 " in result.out
    assert "Publishing demo-firmware@1.0.0 [production] ..." in result.out
    assert "published demo-firmware@1.0.0 at production: reports unit, attachments docs.zip" in result.out
    registry = demo / "out" / "registry"
    staged = json.loads((demo / "dist" / "demo-firmware-1.0.0.zip.registry").read_text())
    assert staged["stage"] == "staging" and staged["changelog"] == "First release of the demo firmware.\n"
    assert not (registry / "staging" / "demo-firmware" / "1.0.0.json").exists()
    record = json.loads((registry / "production" / "demo-firmware" / "1.0.0.json").read_text())
    published = json.loads((demo / "dist" / "demo-firmware-1.0.0.zip.publish").read_text())
    assert published == dict(record, reports=published["reports"])
    assert record["changelog"] == staged["changelog"] and record["sha1"] == staged["sha1"].strip()
    assert published["reports"]["unit"]["report_type"] == "unit"
    kept = registry / "production" / "demo-firmware" / "1.0.0" / "reports" / "unit" / "0"
    assert (kept / "release-check.txt").read_text().startswith("release " + record["sha1"])
    again = programs.run("tiller", "build", "examples/demo", argv0=argv0)
    assert again.returncode == 0, again.err
    assert "is up to date" in again.out
    assert "Building.." not in again.out
    # the build went through stoker on the build script
    assert [c["call"] for c in again.calls if c["call"].endswith("execfile")] == ["velk.util.compat.execfile"]


def test_current_directory_and_scons_arguments(programs, demo):
    result = programs.run("tiller", "build", "-Q", "out/VERSION.txt", cwd=demo)
    assert result.returncode == 0, result.err
    assert "Reading SConscript files" not in result.out
    assert (demo / "out" / "VERSION.txt").is_file()


@pytest.mark.parametrize("args, status, message", [
    (["build", "broken"], 2, "Error 1"),
    (["build", "broken", "--no-such-option"], 2, "no such option"),
    (["build", "empty"], 1, "no SConstruct"),
    (["make"], 2, "Error: unknown command `make`"),
])
def test_failures_come_back_as_the_status(programs, args, status, message):
    programs.write("broken/SConstruct", FAILING)
    (programs.root / "empty").mkdir()
    result = programs.run("tiller", *args)
    assert result.returncode == status
    assert message in result.err


# (arguments, exit status, the stream that holds the text, texts it holds)
@pytest.mark.parametrize("args, status, stream, texts", [
    (["biuld"], 2, "err", ["Error: unknown command `biuld`", "usage: tiller COMMAND",
                           "  tiller build [PROJECT_DIR] [SCons arguments]  build the project"]),
    ([], 2, "err", ["usage: tiller COMMAND", "commands:\n  tiller build [PROJECT_DIR]"]),
    (["--help"], 0, "out", ["usage: tiller COMMAND", "commands:\n  tiller build [PROJECT_DIR]"]),
    (["-h"], 0, "out", ["usage: tiller COMMAND", "commands:\n  tiller build [PROJECT_DIR]"]),
    (["build", "examples/nodemo"], 1, "err",
     ["Error: no SConstruct in {root}/examples/nodemo (no such folder)"]),
    (["build", "notes.txt"], 1, "err", ["Error: no SConstruct in {root}/notes.txt (not a folder)"]),
    (["build", "-Q", "x"], 1, "err", ["Error: no SConstruct in {root}\n"]),
    (["build", "X=1"], 1, "err", ["Error: no SConstruct in {root}\n"]),
    (["build", "empty", "target"], 1, "err", ["Error: no SConstruct in {root}/empty\n"]),
])
def test_the_command_line_as_a_new_user_meets_it(programs, args, status, stream, texts):
    (programs.root / "empty").mkdir()
    programs.write("notes.txt", "not a project")
    result = programs.run("tiller", *args)
    assert result.returncode == status, (result.out, result.err)
    shown = result.out if stream == "out" else result.err
    for text in texts:
        assert text.format(root=programs.root) in shown
    assert (result.err if stream == "out" else result.out) == ""
