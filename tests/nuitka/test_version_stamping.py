"""_fixup_winexe_verinfo with the fake rcedit of tests/fakes: one run per
entry in key order, each with an argument vector (no command interpreter
reads a key, a value or a path), and a failed run that stops the build with
the entry and the status."""

import json
import os
import sys

import pytest
import SCons.Errors

from build_paths import FAKES


def install_fake_rcedit(folder):
    """The fake rcedit as <folder>/rcedit-x64.exe, run by this interpreter."""
    folder.mkdir(parents=True, exist_ok=True)
    body = (FAKES / "fake_rcedit.py").read_text().split("\n", 1)[1]
    path = folder / "rcedit-x64.exe"
    path.write_text("#!%s\n%s" % (sys.executable, body))
    path.chmod(0o755)
    return path


def read_log(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(errors="surrogateescape").splitlines()]


@pytest.fixture
def rcedit(tmp_path, monkeypatch, nuitka_env):
    """The fake rcedit set as RCEDIT_EXECUTABLE; `rcedit.runs()` gives the
    argument vectors of its runs; the executable app.exe exists."""
    log = tmp_path / "rcedit.log"
    monkeypatch.setenv("FAKE_RCEDIT_LOG", str(log))
    monkeypatch.delenv("FAKE_RCEDIT_FAIL_ON", raising=False)
    nuitka_env["RCEDIT_EXECUTABLE"] = str(install_fake_rcedit(tmp_path / "tool-rcedit"))
    (tmp_path / "app.exe").write_text("")

    class Runs:
        program = nuitka_env["RCEDIT_EXECUTABLE"]

        @staticmethod
        def runs():
            return [entry["rcedit"] for entry in read_log(log)]

    return Runs


@pytest.mark.parametrize("verinfo, runs", [
    ({"FileVersion": "1.2.3.4"}, [["--set-file-version", "1.2.3.4"]]),
    ({"ProductName": "P", "FileVersion": "1.0", "CompanyName": "C"},
     [["--set-version-string", "CompanyName", "C"], ["--set-file-version", "1.0"],
      ["--set-version-string", "ProductName", "P"]]),
    ({"b": "1", "A": "2", "a": "3"},
     [["--set-version-string", "A", "2"], ["--set-version-string", "a", "3"], ["--set-version-string", "b", "1"]]),
    ({"fileversion": "1.0"}, [["--set-version-string", "fileversion", "1.0"]]),
    ({"FileVersion": 3}, [["--set-file-version", "3"]]),
    ({}, []),
])
def test_one_run_per_entry_in_key_order(nuitka_env, tool, rcedit, verinfo, runs):
    assert tool._fixup_winexe_verinfo(nuitka_env, "app.exe", verinfo) is None
    assert rcedit.runs() == [["app.exe"] + run for run in runs]


def test_shell_characters_reach_rcedit_as_one_argument(nuitka_env, tool, rcedit, tmp_path):
    value = 'x" & touch pwned1; echo "$(touch pwned2)`touch pwned3` > out'
    key = "Comments; touch pwned4"
    tool._fixup_winexe_verinfo(nuitka_env, "app.exe", {key: value, "FileVersion": "1 | touch pwned5"})
    assert rcedit.runs() == [["app.exe", "--set-version-string", key, value],
                             ["app.exe", "--set-file-version", "1 | touch pwned5"]]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("pwned", "out"))) == []


def test_executable_path_with_blanks_is_one_argument(nuitka_env, tool, rcedit, tmp_path):
    (tmp_path / "my app.exe").write_text("")
    tool._fixup_winexe_verinfo(nuitka_env, "my app.exe", {"FileVersion": "1"})
    assert rcedit.runs() == [["my app.exe", "--set-file-version", "1"]]


def test_a_failed_stamp_stops_with_entry_and_status(nuitka_env, tool, rcedit, monkeypatch):
    monkeypatch.setenv("FAKE_RCEDIT_FAIL_ON", "1.0")
    monkeypatch.setenv("FAKE_RCEDIT_EXIT", "7")
    with pytest.raises(SCons.Errors.StopError) as info:
        tool._fixup_winexe_verinfo(nuitka_env, "app.exe", {"A": "a", "FileVersion": "1.0", "Z": "z"})
    assert str(info.value) == "Failed to stamp the version entry 'FileVersion' = '1.0' into `app.exe`: " \
                              "rcedit exited with status 7"
    # The later entry is not run; the earlier one stays written.
    assert rcedit.runs() == [["app.exe", "--set-version-string", "A", "a"],
                             ["app.exe", "--set-file-version", "1.0"]]


def test_a_missing_executable_is_a_failed_stamp(nuitka_env, tool, rcedit):
    with pytest.raises(SCons.Errors.StopError, match=r"into `gone.exe`: rcedit exited with status 2$"):
        tool._fixup_winexe_verinfo(nuitka_env, "gone.exe", {"FileVersion": "1"})


def test_a_missing_rcedit_program_stops_with_the_entry(nuitka_env, tool, tmp_path):
    nuitka_env["RCEDIT_EXECUTABLE"] = str(tmp_path / "nowhere" / "rcedit-x64.exe")
    with pytest.raises(SCons.Errors.StopError) as info:
        tool._fixup_winexe_verinfo(nuitka_env, "app.exe", {"FileVersion": "1"})
    assert str(info.value).startswith("Failed to stamp the version entry 'FileVersion' = '1' into `app.exe`: "
                                      "cannot run rcedit: ")
    assert "nowhere" in str(info.value)


@pytest.mark.parametrize("verinfo, error", [
    ({"FileVersion": "1"}, KeyError),  # RCEDIT_EXECUTABLE not set
    ({"a": "1", 2: "2"}, TypeError),   # keys that cannot be ordered
    (["FileVersion"], AttributeError),
])
def test_errors_before_any_run(nuitka_env, tool, verinfo, error, tmp_path, monkeypatch):
    monkeypatch.setenv("FAKE_RCEDIT_LOG", str(tmp_path / "log"))
    if error is not KeyError:
        nuitka_env["RCEDIT_EXECUTABLE"] = str(install_fake_rcedit(tmp_path / "r"))
    with pytest.raises(error):
        tool._fixup_winexe_verinfo(nuitka_env, "app.exe", verinfo)
    assert read_log(tmp_path / "log") == []


def test_the_program_run_is_rcedit_executable(nuitka_env, tool, rcedit, tmp_path):
    tool._fixup_winexe_verinfo(nuitka_env, "app.exe", {"A": "1", "B": "2"})
    assert [e["program"] for e in read_log(tmp_path / "rcedit.log")] == [rcedit.program] * 2


def test_stamping_only_on_windows(nuitka_env, tool, rcedit, monkeypatch):
    """Stamping is a Windows step: on Linux the builders never call it."""
    calls = []
    monkeypatch.setattr(tool, "_fixup_winexe_verinfo", lambda *args: calls.append(args))
    monkeypatch.setattr(tool, "run_nuitka", lambda env, cmd: None)
    nuitka_env["WINEXE_VERINFO"] = {"FileVersion": "1"}
    nodes = nuitka_env.NuitkaExe("dist", "app.py")
    tool.build_exe(nodes, nodes[0].sources, nuitka_env)
    assert calls == []
    import velk.util
    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")
    tool.build_exe(nodes, nodes[0].sources, nuitka_env)
    assert [(args[1], args[2]) for args in calls] == [(os.path.join("dist", "app.exe"), {"FileVersion": "1"})]
