"""blankslate: an empty package init module, importable without the core
package. Each case runs in a fresh interpreter with the tool folder on its
search path."""

import textwrap

from build_paths import COREPKG
from projects import run_python


def run(tmp_path, code, core=True):
    """The statements' JSON answer, with the tool folder on the search path and
    the core package appended to it when core is true."""
    prelude = "import sys\n" + ("sys.path.append(%r)\n" % str(COREPKG) if core else "")
    return run_python(tmp_path, prelude + textwrap.dedent(code), core=False, tools=True)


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
