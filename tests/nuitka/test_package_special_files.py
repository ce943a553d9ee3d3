"""The package compilers refuse, while the script is read, a FIFO, socket or
device file that they would compile or copy (a build would open it, and a
FIFO waits for a writer), with a UserError naming it; one they pass over (no
".py" name) is no error. Declaring opens nothing, so these run in-process."""

import pytest
import SCons.Errors

from special_files import KINDS, make_special


@pytest.fixture
def env(nuitka_env, tmp_path):
    for rel, text in {"pkg/__init__.py": "X = 1\n", "pkg/a.py": "A = 1\n", "pkg/sub/__init__.py": ""}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    nuitka_env["VELK_PROJECT_DIR"] = str(tmp_path)
    return nuitka_env


# (special file below pkg/, the call)
CALLS = [
    pytest.param("sub/b.py", "NuitkaPackage", lambda env: env.NuitkaPackage("out/pkg", "pkg"), id="nuitka module"),
    pytest.param("sub/__init__.py", "NuitkaPackage", lambda env: env.NuitkaPackage("out/pkg", "pkg"),
                 id="nuitka init"),
    pytest.param("sub/b.py", "PydPackage", lambda env: env.PydPackage("out/pkg", "pkg"), id="pyd module"),
    pytest.param("m.pyd", "PydPackage", lambda env: env.PydPackage("out/pkg", "pkg"), id="pyd prebuilt"),
    pytest.param("c.py", "PydPackage", lambda env: env.PydPackage("out/pkg", "pkg", source=["pkg/a.py", "pkg/c.py"]),
                 id="pyd explicit"),
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("rel, method, call", CALLS)
def test_special_file_is_refused(env, tmp_path, monkeypatch, rel, method, call, kind):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pkg" / rel).unlink(missing_ok=True)
    special = make_special(tmp_path / "pkg" / rel, kind)
    if rel.endswith("__init__.py"):
        special.parent.joinpath("b.py").write_text("B = 1\n")
    with pytest.raises(SCons.Errors.UserError) as caught:
        call(env)
    assert str(caught.value).startswith("%s: `%s` is a %s, not a regular file: it cannot be compiled"
                                        % (method, special, KINDS[kind]))


@pytest.mark.parametrize("method", ["NuitkaPackage", "PydPackage"])
def test_special_file_passed_over_is_no_error(env, tmp_path, monkeypatch, method):
    monkeypatch.chdir(tmp_path)
    make_special(tmp_path / "pkg" / "sub" / "server.sock", "socket")
    make_special(tmp_path / "pkg" / "pipe", "fifo")
    nodes = getattr(env, method)("out/pkg", "pkg")
    assert nodes and not any("sock" in str(n) or "pipe" in str(n) for n in nodes)
