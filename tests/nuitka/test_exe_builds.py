"""NuitkaExe and NuitkaIsolatedExe in real SCons builds with the fake compiler
and the fake rcedit of tests/fakes, on Linux and on "Windows" (the stand-in's
system switch): the executables made, stamping right after each compile, up
to date second runs, rebuilds on option changes, and failed stamps."""

import importlib.machinery
import json
import os
import textwrap

import pytest

from venvs import prepare_venv
from test_version_stamping import install_fake_rcedit

HEADER = """\
import json
env["VELK_FROZEN_PACKAGES"] = {{}}
env["VELK_MAIN_ENV"] = env
env["VELK_PACKAGE_REQUIREMENTS"] = {{}}
env.Tool("nuitka")
env.LoadNuitka()
env["ENV"]["FAKE_NUITKA_LOG"] = {log!r}
env["NUITKA_EXE_OPTIONS"] = json.loads(ARGUMENTS.get("OPTIONS", "{{}}"))
env["WINEXE_VERINFO"] = json.loads(ARGUMENTS.get("VERINFO", "{{}}"))
"""

BODY = """\
env.NuitkaExe("out", ["app.py", "tool.py"])
env.NuitkaIsolatedExe("dist", "src/app.py")
"""

SITE = "lib/python%d.%d/site-packages"
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def prepare_windows(root, venv):
    """The prepared packages of a "Windows" build: the Python venv's Scripts
    folder holds the fake venv's interpreter, the Nuitka venv's site-packages
    (under its Scripts folder, where the tool looks on Windows) the fake
    compiler, and tool-rcedit the fake rcedit."""
    import sys
    prepared = root / "_velk" / "prepared"
    (prepared / "venv-python37" / "Scripts").mkdir(parents=True)
    (prepared / "venv-python37" / "Scripts" / "python").symlink_to(venv / "bin" / "python")
    (prepared / "venv-nuitka-win-py3" / "Scripts" / "Lib").mkdir(parents=True)
    (prepared / "venv-nuitka-win-py3" / "Scripts" / "Lib" / "site-packages").symlink_to(
        venv / (SITE % sys.version_info[:2]), target_is_directory=True)
    (prepared / "tool-mingw64-for-nuitka").mkdir()
    install_fake_rcedit(prepared / "tool-rcedit")


@pytest.fixture(params=["Linux", "Windows"])
def build(request, project, fake_nuitka_venv):
    """A project with app.py, tool.py and src/app.py, built with the fake
    compiler on the parametrised system; `build.log()` gives the compiler and
    rcedit runs in the order they happened."""
    system = request.param
    if system == "Windows":
        prepare_windows(project.root, fake_nuitka_venv)
    else:
        prepare_venv(project.root, fake_nuitka_venv)
    log = project.root / "runs.log"
    project.env_extra = {"VELK_STANDIN_SYSTEM": system, "FAKE_RCEDIT_LOG": str(log)}
    for rel in ("app.py", "tool.py", "src/app.py"):
        project.write(rel, "print(%r)\n" % rel)
    project.sconstruct(HEADER.format(log=str(log)) + BODY)

    def runs():
        if not log.exists():
            return []
        found = []
        for line in log.read_text().splitlines():
            entry = json.loads(line)
            found.append(["rcedit"] + entry["rcedit"] if "rcedit" in entry else ["nuitka"] + entry["argv"])
        return found

    project.system = system
    project.ext = ".exe" if system == "Windows" else ".bin"
    project.runs = runs
    return project


def blocks(runs):
    """The runs grouped: each compile with the rcedit runs that follow it,
    sorted by the compiled source (the build tool picks the order of
    independent targets)."""
    found = []
    for run in runs:
        if run[0] == "nuitka":
            found.append([run])
        else:
            assert found, "rcedit ran before any compile"
            found[-1].append(run)
    return sorted(found, key=lambda block: [w for w in block[0] if w.endswith(".py")])


def tail(build):
    return ["--mingw64", "--lto=yes"] if build.system == "Windows" else []


def test_executables_built_then_up_to_date(build):
    build.scons()
    ext = build.ext
    assert build.path("out/app" + ext).read_text() == "#!/bin/sh\necho fake program app.py\n"
    assert build.path("out/tool" + ext).is_file()
    assert build.path("dist/app.dist/app" + ext).read_text() == "#!/bin/sh\necho fake program src/app.py\n"
    assert blocks(build.runs()) == [
        [["nuitka", "--remove-output", "--output-dir=out", "app.py"] + tail(build)],
        [["nuitka", "--follow-imports", "src/app.py", "--standalone", "--remove-output",
          "--output-dir=" + str(build.root / "dist")] + tail(build)],
        [["nuitka", "--remove-output", "--output-dir=out", "tool.py"] + tail(build)],
    ]
    assert build.up_to_date()


@pytest.mark.parametrize("change, rebuilt", [
    ('OPTIONS={"plugins": "tk-inter"}', ["app.py", "tool.py"]),
    ('VERINFO={"FileVersion": "1.0"}', ["app.py", "src/app.py", "tool.py"]),
])
def test_option_changes_rebuild(build, change, rebuilt):
    build.scons()
    first = len(build.runs())
    assert not build.up_to_date(change)
    build.scons(change)
    again = [run for run in build.runs()[first:] if run[0] == "nuitka"]
    assert sorted(w for run in again for w in run if w.endswith(".py")) == rebuilt
    assert build.up_to_date(change)


def test_each_executable_stamped_right_after_its_compile(build):
    verinfo = {"ProductName": "Demo", "FileVersion": "1.2.3.4", "CompanyName": "Maker"}
    build.scons("VERINFO=" + json.dumps(verinfo))
    if build.system == "Linux":
        assert [run[0] for run in build.runs()] == ["nuitka"] * 3
        return

    def stamps(exe):
        return [["rcedit", exe, "--set-version-string", "CompanyName", "Maker"],
                ["rcedit", exe, "--set-file-version", "1.2.3.4"],
                ["rcedit", exe, "--set-version-string", "ProductName", "Demo"]]

    assert [block[1:] for block in blocks(build.runs())] == [
        stamps(os.path.join("out", "app.exe")),
        stamps(str(build.root / "dist" / "app.dist" / "app.exe")),
        stamps(os.path.join("out", "tool.exe")),
    ]
    assert build.up_to_date("VERINFO=" + json.dumps(verinfo))


@pytest.mark.parametrize("build", ["Windows"], indirect=True)
def test_shell_characters_in_a_value_run_nothing(build):
    value = "1.0 & touch pwned; touch pwned2 | echo `touch pwned3` \"$HOME\" > hacked"
    build.scons("VERINFO=" + json.dumps({"Comments": value}))
    stamps = [run for run in build.runs() if run[0] == "rcedit"]
    assert len(stamps) == 3
    assert all(run[2:] == ["--set-version-string", "Comments", value] for run in stamps)
    assert not [p for p in build.root.rglob("*") if p.name.startswith(("pwned", "hacked"))]


@pytest.mark.parametrize("build", ["Windows"], indirect=True)
def test_a_failing_stamp_stops_the_build(build):
    verinfo = {"A": "first", "B": "second", "C": "third"}
    build.sconstruct(HEADER.format(log=str(build.root / "runs.log")) + 'env.NuitkaExe("out", ["app.py", "tool.py"])\n')
    result = build.scons("VERINFO=" + json.dumps(verinfo), check=False,
                         env={"FAKE_RCEDIT_FAIL_ON": "second", "FAKE_RCEDIT_EXIT": "5"})
    assert result.returncode == 2
    assert "scons: *** [%s] Failed to stamp the version entry 'B' = 'second' into `%s`: " \
           "rcedit exited with status 5" % (os.path.join("out", "app.exe"), os.path.join("out", "app.exe")) \
           in result.stderr
    runs = build.runs()
    # The compile of app.py, its first two entries; no later entry, no later source.
    assert [run[0] for run in runs] == ["nuitka", "rcedit", "rcedit"]
    assert runs[-1][-2:] == ["B", "second"]
    assert not build.path("out/tool.exe").exists()


@pytest.mark.parametrize("build", ["Linux"], indirect=True)
def test_dollar_in_names_builds_the_declared_files(build):
    # "$$" is how a build script writes a literal "$"; the compiled programs
    # and module must land on the declared paths, and stay up to date.
    build.write("my$tool.py", "print('tool')\n")
    build.write("m$od.py", "X = 1\n")
    build.sconstruct(HEADER.format(log=str(build.root / "runs.log")) + textwrap.dedent("""\
        exe = env.NuitkaExe("o$$ut", "my$$tool.py")
        iso = env.NuitkaIsolatedExe("dist", "my$$tool.py")
        mod = env.NuitkaModule("lib$$s", "m$$od.py")
        print("DECLARED " + json.dumps([str(n) for n in exe + iso + mod]))
    """))
    result = build.scons()
    line = next(l for l in result.stdout.splitlines() if l.startswith("DECLARED "))
    declared = json.loads(line[len("DECLARED "):])
    assert declared == ["o$ut/my$tool.bin", "dist/my$tool.dist/my$tool.bin", "lib$s/m$od" + SUFFIX]
    for rel in declared:
        assert build.path(rel).is_file(), rel
    assert build.up_to_date()


def test_dotted_program_names_build_the_declared_files(build):
    # The compiler names a program's outputs after its file name without the
    # ".py" suffix: src/app.main.py gives dist/app.main.dist/app.main.bin.
    build.write("app.main.py", "print('main')\n")
    build.write("src/app.main.py", "print('src main')\n")
    build.sconstruct(HEADER.format(log=str(build.root / "runs.log")) + textwrap.dedent("""\
        exe = env.NuitkaExe("out", "app.main.py")
        iso = env.NuitkaIsolatedExe("dist", "src/app.main.py")
        print("DECLARED " + json.dumps([str(n) for n in exe + iso]))
    """))
    verinfo = "VERINFO=" + json.dumps({"FileVersion": "1.0"})
    result = build.scons(verinfo)
    line = next(l for l in result.stdout.splitlines() if l.startswith("DECLARED "))
    ext = build.ext
    assert json.loads(line[len("DECLARED "):]) == [os.path.join("out", "app.main" + ext),
                                                    os.path.join("dist", "app.main.dist", "app.main" + ext)]
    assert build.path("out/app.main" + ext).read_text() == "#!/bin/sh\necho fake program app.main.py\n"
    assert build.path("dist/app.main.dist/app.main" + ext).read_text() == \
        "#!/bin/sh\necho fake program src/app.main.py\n"
    assert sorted(p.name for p in build.path("dist").iterdir()) == ["app.main.dist"]
    stamped = [run[1] for run in build.runs() if run[0] == "rcedit"]
    if build.system == "Windows":
        assert sorted(stamped) == sorted([os.path.join("out", "app.main.exe"),
                                          str(build.root / "dist" / "app.main.dist" / "app.main.exe")])
    else:
        assert stamped == []
    assert build.up_to_date(verinfo)
