"""stockist and wright re-export one class of the core package each;
blankslate is empty. Each case runs in a fresh interpreter, with the tool
folder on its search path and the core package present or not."""

import json
import subprocess
import sys
import textwrap

import pytest

from conftest import COREPKG, TOOLS_DIR, child_env

MODULES = [("stockist", "velk.core.platform", "PlatformManager"),
           ("wright", "velk.core.board", "BoardBuilder")]


def run(tmp_path, code, core=True):
    env = child_env(tmp_path)
    env["PYTHONPATH"] = str(TOOLS_DIR)
    prelude = "import sys\n" + ("sys.path.append(%r)\n" % str(COREPKG) if core else "")
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env,
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name, core_module, cls", MODULES)
def test_reexports_the_core_class_itself(tmp_path, name, core_module, cls):
    found = run(tmp_path, f"""
        import json, {core_module} as core
        import {name} as m
        ns = {{}}
        exec("from {name} import *", ns)
        print(json.dumps({{"same": m.{cls} is core.{cls}, "doc": m.__doc__,
                          "all": hasattr(m, "__all__"),
                          "own": sorted(k for k in vars(m) if not k.startswith("__")),
                          "star": sorted(k for k in ns if k != "__builtins__")}}))
    """)
    assert found == {"same": True, "doc": None, "all": False, "own": [cls], "star": [cls]}


@pytest.mark.parametrize("name, core_module, cls", MODULES)
def test_without_the_core_it_fails_cleanly_and_can_be_retried(tmp_path, name, core_module, cls):
    found = run(tmp_path, f"""
        import json
        try:
            import {name}
            error = None
        except ModuleNotFoundError as exc:
            error = [type(exc).__name__, exc.name]
        left = "{name}" in sys.modules
        sys.path.append({str(COREPKG)!r})
        import {name}, {core_module} as core
        print(json.dumps({{"error": error, "left": left, "same": {name}.{cls} is core.{cls}}}))
    """, core=False)
    assert found == {"error": ["ModuleNotFoundError", "velk"], "left": False, "same": True}


@pytest.mark.parametrize("name, core_module, cls", MODULES)
def test_core_module_without_the_class(tmp_path, name, core_module, cls):
    found = run(tmp_path, f"""
        import json, {core_module} as core
        delattr(core, "{cls}")
        try:
            import {name}
            message = None
        except ImportError as exc:
            message = str(exc)
        print(json.dumps({{"message": message, "file": core.__file__, "left": "{name}" in sys.modules}}))
    """)
    assert found["message"] == "cannot import name '%s' from '%s' (%s)" % (cls, core_module, found["file"])
    assert found["left"] is False


def test_blankslate_is_empty_and_needs_no_core(tmp_path):
    found = run(tmp_path, """
        import json
        import blankslate
        ns = {}
        exec("from blankslate import *", ns)
        print(json.dumps({"doc": blankslate.__doc__, "velk": any(m.split(".")[0] == "velk" for m in sys.modules),
                          "own": sorted(k for k in vars(blankslate) if not k.startswith("__")),
                          "star": sorted(k for k in ns if k != "__builtins__")}))
    """, core=False)
    assert found == {"doc": None, "velk": False, "own": [], "star": []}


def test_a_package_init_star_importing_blankslate_gains_nothing(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("from blankslate import *\n")
    found = run(tmp_path, """
        import json
        sys.path.insert(0, ".")
        import pkg
        print(json.dumps(sorted(k for k in vars(pkg) if not k.startswith("__"))))
    """)
    assert found == []
