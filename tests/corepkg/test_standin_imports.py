"""The stand-in's modules import each other without a cycle, counting imports
anywhere in a module (inside functions too): a cycle held apart only by an
import inside a function breaks as soon as someone moves that import up.
Every module imports first in a fresh interpreter, and loading them all
leaves the digest and network modules unloaded."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

STANDIN = Path(__file__).resolve().parents[2] / "corepkg" / "velk"


def module_names(root):
    """{module name: file} for every .py file below root (the folder of a
    top-level package); a package's __init__.py stands for the package."""
    root = Path(root)
    found = {}
    for path in sorted(root.rglob("*.py")):
        parts = (root.name,) + path.relative_to(root).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def _within(name, package):
    return name == package or name.startswith(package + ".")


def _enclosing(name):
    """name and the packages around it, outermost first."""
    parts = name.split(".")
    return [".".join(parts[:i]) for i in range(1, len(parts) + 1)]


def import_edges(root):
    """[(importer, imported, line)] among the modules below root. Importing
    a module runs the __init__ of every package around it first, unless the
    importer lives in that package already: those count as imported too."""
    modules = module_names(root)
    edges = []
    for importer, path in modules.items():
        is_package = path.name == "__init__.py"
        here = importer if is_package else importer.rpartition(".")[0]
        for node in ast.walk(ast.parse(path.read_bytes(), str(path))):
            targets = []
            if isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = here.split(".")
                    anchor = anchor[:len(anchor) - (node.level - 1)]
                    base = ".".join(anchor + ([base] if base else []))
                targets = [base] + [base + "." + alias.name for alias in node.names
                                    if base + "." + alias.name in modules]
            for target in targets:
                for name in _enclosing(target):
                    if name in modules and name != importer and not _within(importer, name):
                        edges.append((importer, name, node.lineno))
    return edges


def find_cycle(edges):
    """One cycle of the graph as [a, b, ..., a], or None."""
    graph = {}
    for importer, imported, _ in edges:
        graph.setdefault(importer, set()).add(imported)
    state = {}  # 1: on the current path, 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for following in sorted(graph.get(node, ())):
            if state.get(following) == 1:
                return path[path.index(following):] + [following]
            if following not in state:
                cycle = visit(following)
                if cycle:
                    return cycle
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def describe(cycle, edges):
    lines = []
    for importer, imported in zip(cycle, cycle[1:]):
        where = sorted(line for a, b, line in edges if (a, b) == (importer, imported))
        lines.append("  %s -> %s (line %s)" % (importer, imported, ", ".join(map(str, where))))
    return "import cycle:\n" + "\n".join(lines)


def test_the_standin_has_no_import_cycle():
    edges = import_edges(STANDIN)
    cycle = find_cycle(edges)
    assert cycle is None, describe(cycle, edges)


@pytest.mark.parametrize("files, cycle", [
    # an import inside a function counts
    ({"__init__.py": "", "a.py": "import pkg.b\n", "b.py": "def f():\n    from pkg import a\n"},
     ["pkg.a", "pkg.b", "pkg.a"]),
    # relative imports, resolved against the module's package
    ({"__init__.py": "", "a.py": "from . import b\n", "b.py": "from .a import x\n"},
     ["pkg.a", "pkg.b", "pkg.a"]),
    ({"__init__.py": "", "sub/__init__.py": "from ..a import x\n", "a.py": "from .sub import y\n"},
     ["pkg.a", "pkg.sub", "pkg.a"]),
    # a submodule brings in its package's __init__, which here imports back
    ({"__init__.py": "", "u/__init__.py": "from pkg.d import f\n", "u/leaf.py": "",
      "d.py": "from pkg.u.leaf import g\n"},
     ["pkg.d", "pkg.u", "pkg.d"]),
    # ... but a package's __init__ may import its own submodules, and they each other
    ({"__init__.py": "", "u/__init__.py": "from pkg.u.leaf import g\n",
      "u/leaf.py": "from pkg.u import other\n", "u/other.py": ""}, None),
    # a chain, with a heavy standard-library import inside a function
    ({"__init__.py": "", "a.py": "import pkg.b\n", "b.py": "def f():\n    import ssl\n"}, None),
])
def test_the_cycle_check_sees_every_kind_of_import(tmp_path, files, cycle):
    for name, text in files.items():
        path = tmp_path / "pkg" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert find_cycle(import_edges(tmp_path / "pkg")) == cycle


def importable_modules():
    """The modules of regular packages: folders without an __init__.py hold
    scripts that SCons runs, not modules."""
    def in_packages(name, path):
        folders = _enclosing(name)[:-1] + ([name] if path.name == "__init__.py" else [])
        return all(STANDIN.parent.joinpath(*folder.split("."), "__init__.py").is_file() for folder in folders)

    return [name for name, path in module_names(STANDIN).items() if in_packages(name, path)]


def test_every_module_is_found():
    names = importable_modules()
    assert {"velk", "velk.util", "velk.util.compat", "velk.core.manager", "velk.deparser"} <= set(names)
    assert not any(name.startswith(("velk.builder", "velk.scripts")) for name in names)


@pytest.mark.parametrize("module", importable_modules())
def test_each_module_imports_first_in_a_fresh_interpreter(module):
    env = dict(os.environ, PYTHONPATH=str(STANDIN.parent))
    result = subprocess.run([sys.executable, "-c", "import " + module], env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# Imported where they are first used: a build that is up to date, and the
# start of tiller and stoker, need none of them.
LAZY = ("hashlib", "urllib.request", "http.client", "ssl")


def test_loading_every_module_imports_no_digest_or_network_module():
    code = ("import importlib, json, sys\n"
            "for name in %r:\n"
            "    importlib.import_module(name)\n"
            "print(json.dumps([name for name in %r if name in sys.modules]))\n") % (importable_modules(), LAZY)
    env = dict(os.environ, PYTHONPATH=str(STANDIN.parent))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
