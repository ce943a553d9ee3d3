"""NuitkaPackage and PydPackage at declaration: on a fixture package with a
subpackage, an empty and a non-empty __init__.py, a no_compiles entry,
prebuilt ".pyd" files and a data file, what each declares (copies, init
copies, re-exporting files, modules), what it returns, the init names and the
single module's include options."""

import hashlib
import importlib.machinery
import os

import pytest
import SCons.Errors

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

PACKAGE = {
    "pkg/__init__.py": "from .a import hello\nVERSION = 3\n",
    "pkg/a.py": "def hello(name):\n    return 'hello ' + name\n",
    "pkg/a.pyd": "prebuilt a, beside a.py",
    "pkg/mod.pyd": "prebuilt mod",
    "pkg/settings.py": "LEVEL = 'plain'\n",
    "pkg/data.json": "{}\n",
    "pkg/MOD.PY": "",
    "pkg/sub/__init__.py": "",
    "pkg/sub/b.py": "def twice(x):\n    return 2 * x\n",
}


def write_package(root, files=PACKAGE):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def init_name(relpath):
    return "init_" + hashlib.md5(relpath.encode()).hexdigest()[:6]


def declared(nodes):
    """{target: [sources]} of nodes, followed through the init copies."""
    found = {}
    todo = list(nodes)
    while todo:
        node = todo.pop(0)
        found[str(node)] = [str(s) for s in node.sources]
        todo.extend(s for s in node.sources if s.has_builder() and str(s) not in found)
    return found


@pytest.fixture
def env(nuitka_env, tmp_path):
    write_package(tmp_path)
    nuitka_env["VELK_PROJECT_DIR"] = str(tmp_path)
    return nuitka_env


@pytest.fixture
def seen(monkeypatch):
    """The calls of the core package's file matcher (which still answers)."""
    import velk.util
    calls = []
    real = velk.util.match_files

    def match_files(root, src_filter=None, file_ext=None):
        calls.append((root, src_filter, file_ext))
        return real(root, src_filter=src_filter, file_ext=file_ext)

    monkeypatch.setattr(velk.util, "match_files", match_files)
    return calls


# --- NuitkaPackage ----------------------------------------------------------

NUITKA_PACKAGE = {
    "out/pkg/__init__.py": [],
    "out/pkg/pkg_init" + SUFFIX: ["out/pkg/pkg_init.py"],
    "out/pkg/pkg_init.py": ["pkg/__init__.py"],
    "out/pkg/a" + SUFFIX: ["pkg/a.py"],
    "out/pkg/settings.py": ["pkg/settings.py"],
    "out/pkg/sub/__init__.py": ["pkg/sub/__init__.py"],
    "out/pkg/sub/b" + SUFFIX: ["pkg/sub/b.py"],
}


def test_nuitka_package_declarations(env):
    nodes = env.NuitkaPackage("out/pkg", "pkg", no_compiles=["settings.py"])
    assert declared(nodes) == NUITKA_PACKAGE
    # The init copy is declared but not returned.
    assert sorted(str(n) for n in nodes) == sorted(set(NUITKA_PACKAGE) - {"out/pkg/pkg_init.py"})
    assert isinstance(nodes, list)


def test_nuitka_package_order_per_file(env):
    nodes = [str(n) for n in env.NuitkaPackage("out/pkg", "pkg")]
    at = nodes.index("out/pkg/__init__.py")
    assert nodes[at + 1] == "out/pkg/pkg_init" + SUFFIX


def test_nuitka_package_matcher_gets_include_filters(env, seen):
    env.NuitkaPackage("out/pkg", "pkg", no_compiles=["settings.py", "sub/*.py"])
    env.NuitkaPackage("out/pkg2", "pkg", no_compiles=[])
    env.NuitkaPackage("out/pkg3", "pkg", no_compiles="settings.py")  # one pattern, not one per character
    root = os.path.join(env["VELK_PROJECT_DIR"], "pkg")
    assert seen == [(root, ["+<settings.py>", "+<sub/*.py>"], "py"), (root, ["+<settings.py>"], "py")]



def test_nuitka_package_patterns_that_change_their_list_while_formatted(env, seen):
    class Replacing(str):
        def __str__(self):
            patterns[:] = ["x.py", "y.py"]
            return str.__str__(self)

    patterns = [Replacing("settings.py"), "sub/*.py"]
    env.NuitkaPackage("out/pkg", "pkg", no_compiles=patterns)
    root = os.path.join(env["VELK_PROJECT_DIR"], "pkg")
    assert seen == [(root, ["+<settings.py>", "+<sub/*.py>"], "py")]

def test_nuitka_package_copies_a_selected_non_empty_init(env):
    nodes = env.NuitkaPackage("out/pkg", "pkg", no_compiles=["__init__.py"])
    assert declared(nodes)["out/pkg/__init__.py"] == ["pkg/__init__.py"]
    assert not any("pkg_init" in str(n) for n in nodes)


def test_nuitka_package_init_name_given(env, tmp_path):
    (tmp_path / "pkg/sub/__init__.py").write_text("X = 1\n")
    found = declared(env.NuitkaPackage("out/pkg", "pkg", init_module_name="boot"))
    assert found["out/pkg/boot" + SUFFIX] == ["out/pkg/boot.py"]
    assert found["out/pkg/sub/boot" + SUFFIX] == ["out/pkg/sub/boot.py"]
    assert found["out/pkg/sub/boot.py"] == ["pkg/sub/__init__.py"]


@pytest.mark.parametrize("package_dir, name", [
    ("$SRC/mypkg", "mypkg_init"),
    ("$PKGDIR", "mypkg_init"),           # the folder's name, not the variable's
    ("${PKGDIR}", "mypkg_init"),
    ("src/mypkg", "mypkg_init"),
])
def test_nuitka_package_init_name_after_substitution(env, tmp_path, package_dir, name):
    write_package(tmp_path / "src" / "mypkg", {"__init__.py": "X = 1\n"})
    env["SRC"] = "src"
    env["PKGDIR"] = "src/mypkg"
    found = declared(env.NuitkaPackage("out/pkg", package_dir))
    assert found["out/pkg/%s%s" % (name, SUFFIX)] == ["out/pkg/%s.py" % name]
    assert found["out/pkg/%s.py" % name] == ["src/mypkg/__init__.py"]


def test_nuitka_package_relative_dir_is_taken_against_the_project(env, tmp_path, monkeypatch):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    nodes = env.NuitkaPackage("out/pkg", "pkg")
    assert str(tmp_path / "pkg" / "a.py") in [s.abspath for n in nodes for s in n.sources]


def test_nuitka_package_relative_dir_without_project_dir(nuitka_env, tmp_path):
    write_package(tmp_path)
    with pytest.raises(KeyError):
        nuitka_env.NuitkaPackage("out/pkg", "pkg")


@pytest.mark.parametrize("package_dir", ["missing", "pkg/a.py"])
def test_nuitka_package_must_be_a_directory(env, package_dir):
    with pytest.raises(TypeError, match="^Nuitka Package must be a directory!$"):
        env.NuitkaPackage("out/pkg", package_dir)


def test_nuitka_package_without_python_files(env, tmp_path):
    write_package(tmp_path, {"empty/data.txt": "x"})
    assert env.NuitkaPackage("out/empty", "empty") == []


def test_nuitka_package_names_with_dollar(env, tmp_path):
    write_package(tmp_path, {"odd/a$b.py": "X = 1\n", "odd/$x/c.py": "Y = 2\n"})
    found = declared(env.NuitkaPackage("out/odd", "odd", no_compiles=["a$b.py", "$x/c.py"]))
    assert found == {"out/odd/a$b.py": ["odd/a$b.py"], "out/odd/$x/c.py": ["odd/$x/c.py"]}


def test_nuitka_package_compiles_names_with_dollar_in_place(env, tmp_path):
    write_package(tmp_path, {"odd/a$b.py": "X = 1\n", "odd/$x/c.py": "Y = 2\n"})
    found = declared(env.NuitkaPackage("out/odd", "odd"))
    assert found == {"out/odd/a$b" + SUFFIX: ["odd/a$b.py"], "out/odd/$x/c" + SUFFIX: ["odd/$x/c.py"]}


# --- PydPackage -------------------------------------------------------------

TOP, SUB = init_name("__init__.py"), init_name(os.path.join("sub", "__init__.py"))

PYD_PACKAGE = [
    ("out/pkg/__init__.py", []),
    ("out/pkg/%s%s" % (TOP, SUFFIX), ["out/pkg/%s.py" % TOP]),
    ("out/pkg/a" + SUFFIX, ["pkg/a.py"]),          # a.pyd beside a.py is left out
    ("out/pkg/mod.pyd", ["pkg/mod.pyd"]),
    ("out/pkg/settings.py", ["pkg/settings.py"]),
    ("out/pkg/sub/__init__.py", []),                # an empty __init__.py is compiled too
    ("out/pkg/sub/%s%s" % (SUB, SUFFIX), ["out/pkg/sub/%s.py" % SUB]),
    ("out/pkg/sub/b" + SUFFIX, ["pkg/sub/b.py"]),
]


def test_pyd_package_declarations(env):
    nodes = env.PydPackage("out/pkg", "pkg", no_compiles=["+<settings.py>"])
    assert [(str(n), [str(s) for s in n.sources]) for n in nodes] == PYD_PACKAGE
    found = declared(nodes)
    assert found["out/pkg/%s.py" % TOP] == ["pkg/__init__.py"]
    assert found["out/pkg/sub/%s.py" % SUB] == ["pkg/sub/__init__.py"]


def test_pyd_package_init_names_are_digests_of_relative_paths():
    assert TOP == "init_" + hashlib.md5(b"__init__.py").hexdigest()[:6]
    assert SUB == "init_" + hashlib.md5(b"sub/__init__.py").hexdigest()[:6] and TOP != SUB


def test_pyd_package_single_module(env, tmp_path):
    nodes = env.PydPackage("out/pkg", "pkg", no_compiles=["+<settings.py>"], singlefile=True)
    assert [str(n) for n in nodes] == ["out/pkg" + SUFFIX]
    assert [s.abspath for s in nodes[0].sources] == [str(tmp_path / "pkg")]
    assert nodes[0].get_build_env()["NUITKA_MODULE_OPTION"] == \
        "--include-package=pkg --include-package=pkg.a --include-package=pkg.sub --include-package=pkg.sub.b"
    # The per-file declarations stay declared.
    assert env.File("out/pkg/sub/b" + SUFFIX).has_builder()


def test_pyd_package_single_module_with_nothing_compiled(env, tmp_path):
    write_package(tmp_path, {"bare/lib.pyd": "x"})
    nodes = env.PydPackage("out/bare", "bare", singlefile=True)
    assert [str(n) for n in nodes] == ["out/bare" + SUFFIX]
    assert nodes[0].get_build_env()["NUITKA_MODULE_OPTION"] == ""


def test_pyd_package_explicit_sources(env, tmp_path, monkeypatch):
    import velk.util
    monkeypatch.setattr(velk.util, "match_files", None)  # not asked
    nodes = env.PydPackage("out/pkg", "pkg", source=["pkg/sub/b.py", "pkg/settings.py"],
                           no_compiles=["+<settings.py>"], src_filter=["-<*>"])
    assert [(str(n), [str(s) for s in n.sources]) for n in nodes] == [
        ("out/pkg/sub/b" + SUFFIX, ["pkg/sub/b.py"]), ("out/pkg/settings" + SUFFIX, ["pkg/settings.py"])]


def test_pyd_package_matcher_arguments(env, tmp_path, seen):
    env["WHERE"] = "pkg"
    env.PydPackage("out/pkg", "$WHERE", src_filter=["+<sub>"], no_compiles=["+<sub/b.py>"])
    assert seen == [(str(tmp_path / "pkg"), ["+<sub>"], ["py", "pyd"]),
                    (str(tmp_path / "pkg"), ["+<sub/b.py>"], ["py"])]


def test_pyd_package_init_name_given(env):
    found = declared(env.PydPackage("out/pkg", env.Dir("pkg"), init_module_name="boot"))
    assert found["out/pkg/boot" + SUFFIX] == ["out/pkg/boot.py"]
    assert found["out/pkg/sub/boot" + SUFFIX] == ["out/pkg/sub/boot.py"]


def test_pyd_package_target_dir_must_be_text(env):
    with pytest.raises(TypeError):
        env.PydPackage(42, "pkg")


def test_a_pyd_beside_its_py_is_compiled_once(env):
    """Without the rule, a.pyd would declare a second module a<suffix>."""
    nodes = env.PydPackage("out/pkg", "pkg", source=["pkg/a.pyd", "pkg/a.py", "pkg/mod.pyd"])
    assert [(str(n), [str(s) for s in n.sources]) for n in nodes] == [
        ("out/pkg/a" + SUFFIX, ["pkg/a.py"]), ("out/pkg/mod.pyd", ["pkg/mod.pyd"])]
