"""stockist and wright re-export one class of the core package each (one
pattern serves both). Each case runs in a fresh interpreter, with the tool
folder on its search path and the core package present or not."""

import textwrap

import pytest

from build_paths import COREPKG
from projects import run_python

MODULES = [("stockist", "velk.core.platform", "PlatformManager"),
           ("wright", "velk.core.board", "BoardBuilder")]


def run(tmp_path, code, core=True):
    """The statements' JSON answer, with the tool folder on the search path and
    the core package appended to it when core is true."""
    prelude = "import sys\n" + ("sys.path.append(%r)\n" % str(COREPKG) if core else "")
    return run_python(tmp_path, prelude + textwrap.dedent(code), core=False, tools=True)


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
