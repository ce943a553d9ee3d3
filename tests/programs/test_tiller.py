"""tiller: the process it prepares for the core package (its own path, the
interpreter, the module search path, the Tcl/Tk libraries) and its calls."""

import pytest

from build_paths import BIN_DIR


@pytest.mark.parametrize("argv0, path0", [
    (str(BIN_DIR / "tiller"), str(BIN_DIR)),
    ("tiller", ""),
])
def test_executable_path_and_first_search_entry(programs, fake_core, argv0, path0):
    result = programs.run("tiller", "build", "x", argv0=argv0,
                          env={**fake_core.env(), "VELK_EXECUTABLE_PATH": "stale"})
    assert result.returncode == 0, result.err
    found = fake_core.report(result)
    assert found["environ"]["VELK_EXECUTABLE_PATH"] == argv0
    assert found["path"][0] == path0
    assert found["argv"] == [argv0, "build", "x"]


def test_calls_into_the_core_package_in_order(programs):
    result = programs.run("tiller", "--version")
    assert result.returncode == 2
    assert "Error: unknown command `--version`" in result.err
    assert [(c["call"], c["args"]) for c in result.calls] == [
        ("velk.util.copy_pythonpath_to_osenv", []),
        ("velk.util.monkey.patch_all", [False, False, False, False]),
        ("velk.cli.main", ["--version"]),
    ]


# Candidate directories for an interpreter at <root>/py/bin/python:
# py/bin/tcl, py/bin/lib, py/tcl, py/lib.
@pytest.mark.parametrize("dirs, preset, tcl, tk", [
    ([], {}, None, None),
    (["py/bin/tcl/tcl8.5", "py/bin/tcl/tk8.5"], {}, "py/bin/tcl/tcl8.5", "py/bin/tcl/tk8.5"),
    (["py/lib/tcl8.6", "py/lib/tk8.6"], {}, "py/lib/tcl8.6", "py/lib/tk8.6"),
    (["py/bin/lib/tcl8.5", "py/bin/lib/tk8.5", "py/bin/lib/tcl8.6", "py/bin/lib/tk8.6"], {},
     "py/bin/lib/tcl8.5", "py/bin/lib/tk8.5"),
    # an incomplete pair does not count: the search goes on
    (["py/bin/tcl/tcl8.6", "py/tcl/tcl8.6", "py/tcl/tk8.6"], {}, "py/tcl/tcl8.6", "py/tcl/tk8.6"),
    (["py/bin/tcl/tk8.5", "py/bin/tcl/tcl8.6"], {}, None, None),
    # the second entry wins over the third
    (["py/bin/lib/tcl8.6", "py/bin/lib/tk8.6", "py/tcl/tcl8.5", "py/tcl/tk8.5"], {},
     "py/bin/lib/tcl8.6", "py/bin/lib/tk8.6"),
    # variables already set are kept
    (["py/tcl/tcl8.5", "py/tcl/tk8.5"], {"TCL_LIBRARY": "/mine/tcl", "TK_LIBRARY": "/mine/tk"},
     "/mine/tcl", "/mine/tk"),
    (["py/tcl/tcl8.5", "py/tcl/tk8.5"], {"TCL_LIBRARY": "/mine/tcl"}, "/mine/tcl", "py/tcl/tk8.5"),
    (["py/tcl/tcl8.5", "py/tcl/tk8.5"], {"TK_LIBRARY": "/mine/tk"}, "py/tcl/tcl8.5", "/mine/tk"),
])
def test_tcl_tk_search(programs, fake_core, tmp_path, dirs, preset, tcl, tk):
    layout = tmp_path / "layout"
    for rel in dirs:
        (layout / rel).mkdir(parents=True)
    interpreter = layout / "py" / "bin" / "python"
    env = {**fake_core.env(), "PYTHONEXEPATH": str(interpreter), **preset}
    result = programs.run("tiller", env=env)
    assert result.returncode == 0, result.err
    found = fake_core.report(result)
    assert found["executable"] == str(interpreter)

    def expected(value):
        return value if value is None or value.startswith("/mine") else str(layout / value)

    assert found["environ"]["TCL_LIBRARY"] == expected(tcl)
    assert found["environ"]["TK_LIBRARY"] == expected(tk)

