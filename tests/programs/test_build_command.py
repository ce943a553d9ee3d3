"""`tiller build`: a project's build runs through stoker and SCons, and its
exit status comes back through both programs."""

import json
import os
import re
import shutil
import tempfile
from importlib.machinery import EXTENSION_SUFFIXES

import pytest

from build_paths import COREPKG, REPO
from program_runs import default_sigint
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
                    ignore=shutil.ignore_patterns("out", "dist", ".sconsign.dblite"))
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
    [kept] = registry.glob("production/demo-firmware/1.0.0/reports/unit/*/0/release-check.txt/release-check.txt")
    assert kept.read_text().startswith("release " + record["sha1"])
    # the registry names its own copies and the report's own name, never the
    # publish's temporary folders
    assert [item["name"] for item in json.loads(
        (registry / "production/demo-firmware/1.0.0/reports.json").read_text())["unit"]] == ["release-check.txt"]
    temporary = re.compile(re.escape(os.path.join(tempfile.gettempdir(), "tmp")) + "|tmpdir")
    assert [p for p in registry.rglob("*.json*") if temporary.search(p.read_text())] == []
    assert not (registry / "staging").exists()
    again = programs.run("tiller", "build", "examples/demo", argv0=argv0)
    assert again.returncode == 0, again.err
    assert "is up to date" in again.out
    assert "Building.." not in again.out
    # the build went through stoker on the build script
    assert [c["call"] for c in again.calls if c["call"].endswith("execfile")] == ["velk.util.compat.execfile"]


def registry_files(registry):
    """The registry's files (not its journal or lock), with the texts of its
    records and lists; SHA-1s are made alike, since the release archive
    differs from build to build by its members' times."""
    def alike(text):
        return re.sub("[0-9a-f]{40}", "<sha1>", text)

    return {alike(p.relative_to(registry).as_posix()): alike(p.read_text()) if p.suffix == ".json" else None
            for p in registry.rglob("*") if p.is_file() and p.name not in ("journal.jsonl", ".lock")}


def test_a_changed_self_check_is_staged_and_published_again(programs, demo):
    assert programs.run("tiller", "build", "examples/demo").returncode == 0
    sconstruct = demo / "SConstruct"
    text = sconstruct.read_text()
    assert '"ok %s\\n"' in text
    sconstruct.write_text(text.replace('"ok %s\\n"', '"checked %s\\n"'))
    again = programs.run("tiller", "build", "examples/demo")
    assert again.returncode == 0, again.err
    for line in ("Registering report out/reports/release-check.txt [staging] for demo-firmware...",
                 "Registering dist/demo-firmware-1.0.0.zip [staging] ...",
                 "Publishing demo-firmware@1.0.0 [production] ..."):
        assert line in again.out.splitlines()
    registry = demo / "out" / "registry"
    [kept] = registry.glob("production/demo-firmware/1.0.0/reports/unit/*/0/release-check.txt/release-check.txt")
    assert "\nchecked manifest.json\n" in kept.read_text()
    assert programs.run("tiller", "build", "examples/demo", "-q").returncode == 0
    # the registry is as a clean build of the changed project leaves it
    rebuilt = registry_files(registry)
    shutil.rmtree(demo / "out")
    shutil.rmtree(demo / "dist")
    (demo / ".sconsign.dblite").unlink()
    assert programs.run("tiller", "build", "examples/demo").returncode == 0
    clean = registry_files(registry)
    assert rebuilt == clean


INTERRUPTED = """\
import os, signal, time

def press_ctrl_c(target, source, env):
    # as a terminal does: SIGINT to every process of the foreground group
    os.killpg(os.getpgid(0), signal.SIGINT)
    time.sleep(0.5)
    open("finished", "w").close()

Command("out.txt", [], press_ctrl_c)
"""


def test_ctrl_c_waits_for_the_build_and_gives_its_status(programs):
    programs.write("proj/SConstruct", INTERRUPTED)
    result = programs.run("tiller", "build", "proj", start_new_session=True, preexec_fn=default_sigint)
    assert result.returncode == 2, result.err
    assert result.err == "scons: Build interrupted.\n"
    assert (programs.root / "proj" / "finished").exists()


def test_ctrl_c_while_the_build_runner_starts(programs):
    # Ctrl-C while stoker's runtime still imports `site`, before any build
    programs.write("proj/SConstruct", "Command('out.txt', [], Touch('$TARGET'))\n")
    programs.write("early/sitecustomize.py", """\
        import os, signal, sys
        if os.path.basename(sys.argv[0]) == "stoker":
            os.killpg(0, signal.SIGINT)
            for _ in range(1000):
                pass
        """)
    path = os.pathsep.join([str(programs.root / "early"), str(COREPKG)])
    result = programs.run("tiller", "build", "proj", env={"PYTHONPATH": path}, start_new_session=True,
                          preexec_fn=default_sigint)
    assert (result.returncode, result.out, result.err) == (2, "", "")
    assert not (programs.root / "proj" / "out.txt").exists()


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
