"""stoker: the runtime patches that the project data asks for, the calls
into the core package in order, and what the build script finds."""

import json

import pytest

# The script reports what it finds: its arguments and the runner's names.
REPORT_SCRIPT = """\
import json
import sys

import __main__

print("REPORT " + json.dumps({
    "argv": sys.argv,
    "names": sorted(n for n in vars(__main__) if not n.startswith("__")),
    "enable_long_paths": getattr(__main__, "enable_long_paths", "unbound"),
    "executable": sys.executable,
    "has_core_build": hasattr(__main__.velk.core, "build"),
}))
"""

RUNNER_NAMES = ["click", "execfile", "json", "main", "monkey", "os", "patch_for_support_utf8", "sys", "velk"]


def report(result):
    for line in result.out.splitlines():
        if line.startswith("REPORT "):
            return json.loads(line[len("REPORT "):])
    raise AssertionError("no report; status %d\n%s" % (result.returncode, result.err))


@pytest.mark.parametrize("data, patched, bound", [
    (None, False, "unbound"),
    ("", False, "unbound"),
    ('{"velk": {"enable_long_paths": true}}', True, True),
    ('{"velk": {"enable_long_paths": "yes"}, "name": "demo"}', True, "yes"),
    ('{"velk": {"enable_long_paths": 0}}', False, 0),
    ('{"velk": {"enable_long_paths": false}}', False, False),
    ('{"velk": {}}', False, False),
    ("{}", False, False),
])
def test_runtime_patches_follow_the_project_data(programs, data, patched, bound):
    programs.write("build.py", REPORT_SCRIPT)
    env = {} if data is None else {"__VELK_PROJECT_DATA__": data}
    result = programs.run("stoker", "build.py", env=env)
    assert result.returncode == 2, result.err
    found = report(result)
    assert found["enable_long_paths"] == bound
    expected_names = RUNNER_NAMES + (["enable_long_paths"] if bound != "unbound" else [])
    assert found["names"] == sorted(expected_names)
    patches = [c for c in result.calls if c["call"] == "velk.util.monkey.patch_all"]
    if not patched:
        assert patches == []
        return
    assert len(patches) == 1
    assert patches[0]["args"] == []
    # applied before click and the core package's modules are imported
    assert "click" not in patches[0]["modules"]
    assert "velk.app" not in patches[0]["modules"]
    assert result.calls[0] is patches[0]


@pytest.mark.parametrize("system, calls", [
    (None, ["is_windows_system", "setup_velk_color", "execfile"]),
    ("Windows", ["is_windows_system", "patch_for_support_utf8", "setup_velk_color", "execfile"]),
])
def test_calls_before_the_script(programs, system, calls):
    programs.write("build.py", "import sys\nsys.exit(0)\n")
    result = programs.run("stoker", "build.py", env={"VELK_STANDIN_SYSTEM": system} if system else {})
    assert result.returncode == 0, result.err
    assert [c["call"].rsplit(".", 1)[1] for c in result.calls] == calls
    assert result.calls[-1]["args"] == ["build.py"]
    # click, the core package and its 33 modules were all imported by then
    modules = set(result.calls[0]["modules"])
    assert {"click", "velk.app", "velk.fdt.misc", "velk.core.build", "velk.building"} <= modules


@pytest.mark.parametrize("script_arg", ["build.py", "./sub/../build.py", "ABS"])
def test_script_sees_its_own_arguments(programs, script_arg):
    path = programs.write("build.py", REPORT_SCRIPT)
    if script_arg == "ABS":
        script_arg = str(path)
    (programs.root / "sub").mkdir()
    result = programs.run("stoker", script_arg, "a*b", "?", "--flag", "")
    assert result.returncode == 2, result.err
    found = report(result)
    assert found["argv"] == [script_arg, "a*b", "?", "--flag", ""]
    assert found["has_core_build"]
