"""The requirement table, the venv names and LoadNuitka's settings in each
system and Python configuration; each configuration runs in a fresh
interpreter, since the table and the names are fixed when the tool loads."""

import json
import os
import subprocess
import sys

import pytest

from build_paths import COREPKG, TOOLS_DIR

# Loads the tool in a fresh interpreter and reports its table, its names and
# what LoadNuitka does with stand-in package methods in a few situations.
PROBE = r"""
import importlib, json, os, sys
from velk.building import register_tools_dir
register_tools_dir()
tool = importlib.import_module("SCons.Tool.nuitka")
from SCons.Environment import Environment

ALL = ["tool-rcedit", "venv-nuitka", "venv-python27", "venv-nuitka-linux", "venv-python37",
       "venv-nuitka-linux-py3", "venv-python37-linux", "venv-nuitka-win-py3"]


class Package:
    def __init__(self, name, path):
        self.name, self.path = name, path

    def get_dir(self):
        return self.path


def load(names, entries, calls=1, second=False):
    packages = [Package(name, "/pk/" + name) for name in names]
    if second:
        packages.append(Package(tool.VENV_NUITKA_NAME, "/second"))
    env = Environment(tools=[], ENV=dict(entries))
    env.Tool("nuitka")
    seen = []

    def VkPreparePackages(env, reqs, base_bir=None, ignore_optional=None, try_install=None,
                          try_reparse=None):
        seen.append(["prepare", reqs is tool.PACKAGES, base_bir, ignore_optional, try_install])
        return list(packages)

    def VkGetPackageDir(env, name, requirements=None, pm=None, **kwargs):
        seen.append(["dir", name, requirements is tool.PACKAGES[name], pm])
        return "/pk/rcedit-dir"

    env.AddMethod(VkPreparePackages)
    env.AddMethod(VkGetPackageDir)
    try:
        for _ in range(calls):
            result = env.LoadNuitka()
    except Exception as exc:
        return {"error": type(exc).__name__, "message": str(exc),
                "NUITKA_EXECUTABLE": env.get("NUITKA_EXECUTABLE")}
    return {"result": result, "calls": seen, "ENV": dict(env["ENV"]),
            "NUITKA_EXECUTABLE": env.get("NUITKA_EXECUTABLE"),
            "RCEDIT_EXECUTABLE": env.get("RCEDIT_EXECUTABLE")}


base = {"PATH": "/usr/bin", "PYTHONPATH": "/old"}
report = {
    "PACKAGES": [[name, list(row.items())] for name, row in tool.PACKAGES.items()],
    "VENV_NUITKA_NAME": tool.VENV_NUITKA_NAME,
    "VENV_PYTHON_NAME": tool.VENV_PYTHON_NAME,
    "cwd": os.getcwd(),
    "once": load(ALL, base),
    "twice": load(ALL, base, calls=2),
    "no_pythonpath": load(ALL, {"PATH": "/usr/bin"}),
    "empty_pythonpath": load(ALL, {"PATH": "/usr/bin", "PYTHONPATH": ""}),
    "duplicates": load(ALL, base, second=True),
    "no_nuitka_venv": load([n for n in ALL if n != tool.VENV_NUITKA_NAME], base),
    "no_python_venv": load([n for n in ALL if n != tool.VENV_PYTHON_NAME], base),
}
print(json.dumps(report))
"""

COMMON_ROWS = [
    ["tool-rcedit", [["version", "^1.2.0"], ["system", "windows_amd64"], ["type", "cmd"]]],
    ["venv-nuitka", [["version", "^1.607.0"], ["system", "windows_amd64"], ["type", "venv"],
                     ["python_version", "2"]]],
    ["venv-python27", [["version", "^1.2718.3"], ["system", "windows_amd64"], ["type", "venv"]]],
    ["venv-nuitka-linux", [["version", "^1.607.0"], ["system", "linux_x86_64"], ["type", "venv"],
                           ["python_version", "2"]]],
    ["venv-python37", [["version", "^1.3709.4"], ["system", "windows_amd64"], ["type", "venv"]]],
    ["venv-nuitka-linux-py3", [["version", "^1.6123.0"], ["system", "linux_x86_64"], ["type", "venv"],
                               ["python_version", "3"]]],
    ["venv-python37-linux", [["version", "^1.3709.0"], ["system", "linux_x86_64"], ["type", "venv"]]],
]
WINDOWS_PY3_ROWS = [
    ["venv-nuitka-win-py3", [["version", "^4.93.0"], ["system", "windows_amd64"], ["type", "venv"],
                             ["python_version", "3"]]],
    ["tool-mingw64-for-nuitka", [["version", "^3.1000.0"], ["system", "windows_amd64"],
                                 ["type", "toolchain"]]],
]
OTHER_ROWS = [
    ["venv-nuitka-win-py3", [["version", "1.607.3"], ["system", "windows_amd64"], ["type", "venv"],
                             ["python_version", "3"]]],
    ["toolchain-mingw64", [["version", "^1.70300.0"], ["system", "windows_amd64"], ["type", "toolchain"]]],
]

SITE = "lib/python%d.%d/site-packages" % sys.version_info[:2]

# system, Python, last two rows, venv names, and the settings of one call
# (None: not set; "old": the entry as it was).
CONFIGURATIONS = {
    ("Windows", "3"): (WINDOWS_PY3_ROWS, "venv-nuitka-win-py3", "venv-python37", {
        "RCEDIT_EXECUTABLE": "/pk/rcedit-dir/rcedit-x64.exe",
        "CUSTOM_DEPENDS_DIR": "/pk/venv-nuitka-win-py3/tools/depends",
        "PATH": "/pk/venv-python37/Scripts:/usr/bin",
        "PYTHONPATH": "/pk/venv-nuitka-win-py3/Scripts/Lib/site-packages:/old",
        "NUITKA_CCACHE_BINARY": "/pk/venv-nuitka-win-py3/tools/ccache/ccache.exe",
        "NUITKA_CCACHE_DIR": "{cwd}/.velkenvs"}),
    ("Windows", "2"): (OTHER_ROWS, "venv-nuitka", "venv-python27", {
        "RCEDIT_EXECUTABLE": "/pk/rcedit-dir/rcedit-x64.exe",
        "CUSTOM_DEPENDS_DIR": "/pk/venv-nuitka/tools/depends",
        "PATH": "/pk/venv-python27/Scripts:/usr/bin",
        "PYTHONPATH": "/pk/venv-nuitka/Lib/site-packages:/old",
        "NUITKA_CCACHE_BINARY": None, "NUITKA_CCACHE_DIR": None}),
    ("Linux", "3"): (OTHER_ROWS, "venv-nuitka-linux-py3", "venv-python37-linux", {
        "RCEDIT_EXECUTABLE": None, "CUSTOM_DEPENDS_DIR": None,
        "PATH": "/pk/venv-python37-linux/bin:/usr/bin",
        "PYTHONPATH": "/pk/venv-nuitka-linux-py3/%s:/old" % SITE,
        "NUITKA_CCACHE_BINARY": None, "NUITKA_CCACHE_DIR": None}),
    ("Linux", "2"): (OTHER_ROWS, "venv-nuitka-linux", None, {
        "RCEDIT_EXECUTABLE": None, "CUSTOM_DEPENDS_DIR": None,
        "PATH": "/usr/bin", "PYTHONPATH": "/old",
        "NUITKA_CCACHE_BINARY": None, "NUITKA_CCACHE_DIR": None}),
}


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """The probe's report per configuration, each from its own interpreter."""
    reports = {}

    def run(system, python):
        if (system, python) not in reports:
            cwd = tmp_path_factory.mktemp("probe")
            env = dict(os.environ, PYTHONPATH=str(COREPKG), VELK_TOOLS_DIR=str(TOOLS_DIR),
                       VELK_STANDIN_SYSTEM=system, VELK_STANDIN_PYTHON=python)
            result = subprocess.run([sys.executable, "-c", PROBE], cwd=cwd, env=env,
                                    capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, result.stderr
            reports[system, python] = json.loads(result.stdout.splitlines()[-1])
        return reports[system, python]

    return run


CONFIGS = sorted(CONFIGURATIONS)


@pytest.mark.parametrize("system, python", CONFIGS)
def test_table_and_names_fixed_at_load(probe, system, python):
    report = probe(system, python)
    last_rows, nuitka_name, python_name, _ = CONFIGURATIONS[system, python]
    assert report["PACKAGES"] == COMMON_ROWS + last_rows
    assert report["VENV_NUITKA_NAME"] == nuitka_name
    assert report["VENV_PYTHON_NAME"] == python_name


@pytest.mark.parametrize("system, python", CONFIGS)
def test_load_nuitka_settings(probe, system, python):
    report = probe(system, python)
    once = report["once"]
    expected = {key: (value.format(cwd=report["cwd"]) if value else value)
                for key, value in CONFIGURATIONS[system, python][3].items()}
    assert once["result"] is None
    assert once["NUITKA_EXECUTABLE"] == "python"
    assert once["RCEDIT_EXECUTABLE"] == expected.pop("RCEDIT_EXECUTABLE")
    assert {key: once["ENV"].get(key) for key in expected} == expected
    # The whole table goes to the preparation with every default kept; the
    # rcedit directory is asked for with its own row on Windows only.
    assert once["calls"][0] == ["prepare", True, None, None, None]
    assert once["calls"][1:] == ([["dir", "tool-rcedit", True, None]] if system == "Windows" else [])


@pytest.mark.parametrize("system, python", CONFIGS)
def test_second_call_prefixes_again(probe, system, python):
    report = probe(system, python)
    once, twice = report["once"]["ENV"], report["twice"]["ENV"]
    for key in ("PATH", "PYTHONPATH"):
        added = once[key][:-len({"PATH": "/usr/bin", "PYTHONPATH": "/old"}[key])]
        assert twice[key] == added + once[key]
    assert {k: v for k, v in twice.items() if k not in ("PATH", "PYTHONPATH")} == \
        {k: v for k, v in once.items() if k not in ("PATH", "PYTHONPATH")}


@pytest.mark.parametrize("system, python", CONFIGS)
def test_missing_pythonpath_gets_the_entry_alone(probe, system, python):
    report = probe(system, python)
    expected = report["once"]["ENV"]["PYTHONPATH"][:-len(":/old")] if python == "3" or system == "Windows" \
        else None
    assert report["no_pythonpath"]["ENV"].get("PYTHONPATH") == expected
    # An empty entry leaves the new one followed by the separator.
    if expected:
        assert report["empty_pythonpath"]["ENV"]["PYTHONPATH"] == expected + ":"


@pytest.mark.parametrize("system, python", CONFIGS)
def test_first_of_two_like_named_packages(probe, system, python):
    report = probe(system, python)
    assert report["duplicates"]["ENV"] == report["once"]["ENV"]


@pytest.mark.parametrize("system, python", CONFIGS)
def test_missing_prepared_venv(probe, system, python):
    report = probe(system, python)
    _, nuitka_name, python_name, _ = CONFIGURATIONS[system, python]
    missing = report["no_nuitka_venv"]
    assert missing["error"] == "IndexError"
    assert nuitka_name in missing["message"]
    assert missing["NUITKA_EXECUTABLE"] is None  # nothing set before the failure
    missing = report["no_python_venv"]
    if python_name is None:
        assert "error" not in missing  # no Python venv is looked for
    else:
        assert missing["error"] == "IndexError"
        assert python_name in missing["message"]
        assert missing["NUITKA_EXECUTABLE"] is None


@pytest.mark.parametrize("prepared", [False, True])
def test_load_nuitka_through_the_package_environment(fresh_env, tmp_path, prepared):
    """On this system the venv packages are prepared folders when the project
    has them, else the running interpreter's environment."""
    import velk.util

    if prepared:
        for name in ("venv-nuitka-linux-py3", "venv-python37-linux"):
            (tmp_path / "_velk" / "prepared" / name).mkdir(parents=True)
        nuitka_venv = str(tmp_path / "_velk" / "prepared" / "venv-nuitka-linux-py3")
        python_venv = str(tmp_path / "_velk" / "prepared" / "venv-python37-linux")
    else:
        nuitka_venv = python_venv = sys.prefix
    env = fresh_env()
    env.Tool("nuitka")
    path = env["ENV"]["PATH"]
    assert "PYTHONPATH" not in env["ENV"]
    assert env.LoadNuitka() is None
    assert env["NUITKA_EXECUTABLE"] == "python"
    assert env["ENV"]["PATH"] == os.path.join(python_venv, "bin") + os.pathsep + path
    assert env["ENV"]["PYTHONPATH"] == velk.util.get_venv_site_packages_path(nuitka_venv)
    assert "RCEDIT_EXECUTABLE" not in env
