"""The core-package stand-in's surface that the auxiliary tools, the Python
compilation tool and the packer tool call: utilities and the three switches
(system, Python version, BuildError's base)."""

import os
import sys

import pytest

from projects import run_python

import velk.exception
import velk.util
import velk.util.compat


SWITCH_PROBE = ("import json, platform, velk.util as u, velk.util.compat as c, velk.exception as e;"
                "print(json.dumps([platform.system(), u.is_windows_system(), u.is_linux_system(), c.PY2,"
                " c.PY3, issubclass(e.BuildError, e.VelkException)]))")


@pytest.mark.parametrize("switches, expected", [
    ({}, ["Linux", False, True, False, True, True]),
    ({"VELK_STANDIN_SYSTEM": "Windows"}, ["Windows", True, False, False, True, True]),
    ({"VELK_STANDIN_PYTHON": "2"}, ["Linux", False, True, True, False, True]),
    ({"VELK_STANDIN_BUILD_ERROR": "Exception"}, ["Linux", False, True, False, True, False]),
])
def test_switches_are_read_at_import(tmp_path, switches, expected):
    unset = {name: "" for name in ("VELK_STANDIN_SYSTEM", "VELK_STANDIN_PYTHON", "VELK_STANDIN_BUILD_ERROR")}
    assert run_python(tmp_path, SWITCH_PROBE, env={**unset, **switches}) == expected


def test_system_switch_is_a_patchable_attribute(monkeypatch):
    import platform

    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")
    assert platform.system() == "Windows"
    assert velk.util.is_windows_system() and not velk.util.is_linux_system()
    monkeypatch.setattr(velk.util, "SYSTEM", None)
    assert platform.system() == "Linux" and velk.util.is_linux_system()


@pytest.mark.parametrize("derives", [True, False])
def test_build_error_classes(derives):
    cls = velk.exception.make_build_error(derives)
    error = cls("compile failed")
    assert cls.__name__ == "BuildError"
    assert isinstance(error, velk.exception.VelkException) is derives
    assert error.message == "compile failed" and str(error) == "compile failed"


def test_md5_hex_digit_count():
    assert velk.util.md5_hex("abc", 6) == "900150"
    assert velk.util.md5_hex("abc") == "900150983cd24fb0d6963f7d28e17f72"


def test_call_command_answers_failure(tmp_path):
    marker = tmp_path / "seen"
    code = "import os, sys; open(sys.argv[1], 'w').write(os.environ['ONLY']); sys.exit(int(sys.argv[2]))"
    assert velk.util.call_command([sys.executable, "-c", code, str(marker), "0"],
                                  env={"ONLY": "x"}) is False
    assert marker.read_text() == "x"
    assert velk.util.call_command([sys.executable, "-c", code, str(marker), "3"],
                                  env={"ONLY": "y"}) is True
    with pytest.raises(OSError):
        velk.util.call_command([str(tmp_path / "missing-program")])


def test_sysenv_restores_the_environment_and_passes_errors(monkeypatch):
    monkeypatch.setenv("VK_SYSENV_KEPT", "before")
    with pytest.raises(KeyError):
        with velk.util.Sysenv():
            os.environ["VK_SYSENV_KEPT"] = "changed"
            os.environ["VK_SYSENV_NEW"] = "new"
            raise KeyError("inside")
    assert os.environ["VK_SYSENV_KEPT"] == "before" and "VK_SYSENV_NEW" not in os.environ


@pytest.fixture
def tree(tmp_path):
    for rel in ("pkg/__init__.py", "pkg/a.py", "pkg/b.pyd", "pkg/c.txt", "pkg/sub/__init__.py",
                "pkg/sub/d.py", "pkg/sub/deep/e.py"):
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    return tmp_path / "pkg"


@pytest.mark.parametrize("src_filter, file_ext, expected", [
    (None, None, ["__init__.py", "a.py", "b.pyd", "c.txt", "sub/__init__.py", "sub/d.py", "sub/deep/e.py"]),
    (None, ["py", "pyd"], ["__init__.py", "a.py", "b.pyd", "sub/__init__.py", "sub/d.py", "sub/deep/e.py"]),
    (["+<a.py>", "+<sub>"], "py", ["a.py", "sub/__init__.py", "sub/d.py", "sub/deep/e.py"]),
    (["+<**/*.py>", "-<sub/deep>"], "py", ["__init__.py", "a.py", "sub/__init__.py", "sub/d.py"]),
    (["+<nothing*>"], "py", []),
])
def test_match_files(tree, src_filter, file_ext, expected):
    found = list(velk.util.match_files(str(tree), src_filter=src_filter, file_ext=file_ext))
    assert found == [os.path.join(str(tree), *rel.split("/")) for rel in expected]


def test_get_relpath_and_site_packages(tmp_path, monkeypatch):
    assert velk.util.get_relpath(str(tmp_path / "a" / "b.py"), relto=str(tmp_path)) == os.path.join("a", "b.py")
    (tmp_path / "venv" / "lib" / "python3.7" / "site-packages").mkdir(parents=True)
    assert velk.util.get_venv_site_packages_path(str(tmp_path / "venv")) == str(
        tmp_path / "venv" / "lib" / "python3.7" / "site-packages")
    monkeypatch.setattr(velk.util, "SYSTEM", "Windows")
    assert velk.util.get_venv_site_packages_path("v") == os.path.join("v", "Lib", "site-packages")


def test_toolchain_platform_and_board_classes():
    from velk.core.board import BoardBuilder
    from velk.core.platform import Framework, PlatformBase, PlatformManager
    from velk.core.toolchain import ToolchainBase

    toolchain = ToolchainBase({"debugger": "gdb"})
    assert toolchain.settings == {"debugger": "gdb"}
    framework = Framework("fw", "/opt/fw")
    platform = PlatformBase("demo", [framework])
    assert PlatformManager([platform]).get_platform("demo").get_framework("fw") is framework
    assert framework.get_tool_dir() == os.path.join("/opt/fw", "velk", "builder")
    with pytest.raises(velk.exception.VelkException):
        platform.get_framework("other")
    assert BoardBuilder("b", {"build": {"mcu": "m4"}}).get("build.mcu") == "m4"
