"""NuitkaModule at declaration and in its action: the module file the emitter
names in each configuration, the compile command the action composes, and
the process-environment context around the compiler run."""

import importlib.machinery
import os
import sys
import threading
import time

import pytest
import SCons.Errors

HOST_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
TAG = "%d%d" % sys.version_info[:2]


@pytest.mark.parametrize("system, python, source, name", [
    ("Linux", "3", "src/foo.py", "foo" + HOST_SUFFIX),
    ("Windows", "3", "src/foo.py", "foo.cp%s-win_amd64.pyd" % TAG),
    ("Windows", "2", "src/foo.py", "foo.pyd"),
    ("Linux", "2", "src/foo.py", "foo.so"),
    ("Darwin", "3", "src/foo.py", "foo.so"),
    ("Linux", "3", "src/a.b.py", "a.b" + HOST_SUFFIX),  # only the last extension goes
    ("Windows", "3", "src/pkg", "pkg.cp%s-win_amd64.pyd" % TAG),  # a package directory
    ("Linux", "3", "src/pkg", "pkg" + HOST_SUFFIX),
])
def test_module_file_name(nuitka_env, tool, configure, system, python, source, name):
    configure(system, python)
    os.makedirs("src/pkg")
    target, sources = tool.modify_module_targets([nuitka_env.Dir("out")], [nuitka_env.Entry(source)],
                                                 nuitka_env)
    assert target == os.path.join("out", name)
    assert [str(s) for s in sources] == [source]


def test_host_suffix_is_what_the_interpreter_loads():
    assert HOST_SUFFIX in importlib.machinery.EXTENSION_SUFFIXES
    assert HOST_SUFFIX.endswith(".so") and TAG in HOST_SUFFIX


def test_declared_target(nuitka_env):
    nodes = nuitka_env.NuitkaModule("out", "src/foo.py")
    assert [str(n) for n in nodes] == [os.path.join("out", "foo" + HOST_SUFFIX)]
    assert [str(s) for s in nodes[0].sources] == ["src/foo.py"]


def test_several_sources_stop_the_build(nuitka_env):
    with pytest.raises(SCons.Errors.StopError) as info:
        nuitka_env.NuitkaModule("out", ["src/a.py", "src/b.py"])
    assert str(info.value) == "NuitkaModule compiles one source into one module: `out` has 2 sources " \
                              "(src/a.py, src/b.py)"


def test_several_sources_with_undecodable_names(nuitka_env):
    name = os.fsdecode(b"src/caf\xe9.py")
    with pytest.raises(SCons.Errors.StopError) as info:
        nuitka_env.NuitkaModule("out", [name, "src/b.py"])
    assert str(info.value).endswith("(%s, src/b.py)" % name)


def test_several_calls_for_one_module_stop_its_action(nuitka_env, tool, calls):
    """Two calls may name one module (the builder allows it), but the action
    never compiles one of two sources and reports success."""
    nuitka_env["NUITKA_EXECUTABLE"] = "python"
    first = nuitka_env.NuitkaModule("out", "src/foo.py")
    nuitka_env.NuitkaModule("out", "lib/foo.py")
    node = first[0]
    with pytest.raises(SCons.Errors.StopError, match="has 2 sources"):
        tool.build_module(target=[node], source=node.sources, env=nuitka_env)
    assert calls == []


def test_no_source_fails_in_the_emitter(nuitka_env, tool):
    with pytest.raises(IndexError):
        tool.modify_module_targets([nuitka_env.Dir("out")], [], nuitka_env)


@pytest.fixture
def commands(monkeypatch, tool):
    """Records the command texts that build_module hands to run_nuitka."""
    recorded = []
    monkeypatch.setattr(tool, "run_nuitka", lambda env, cmd: recorded.append(cmd))
    return recorded


@pytest.mark.parametrize("source, target, option, command", [
    ("src/foo.py", "out/foo.so", None,
     "nuitka.bat --module src/foo.py --output-dir=out  --nofollow-imports --remove-output "),
    ("src/pkg", "out/pkg.so", "--include-package=pkg --include-package=pkg.a",
     "nuitka.bat --module src/pkg --output-dir=out  --nofollow-imports --remove-output "
     "--include-package=pkg --include-package=pkg.a"),
    ("my src/foo.py", "my out/foo.so", "",
     "nuitka.bat --module 'my src/foo.py' --output-dir='my out'  --nofollow-imports --remove-output "),
    ("src/it's.py", "out/it's.so", 3,
     "nuitka.bat --module 'src/it'\"'\"'s.py' --output-dir=out  --nofollow-imports --remove-output 3"),
])
def test_compile_command(nuitka_env, tool, commands, source, target, option, command):
    if option is not None:
        nuitka_env["NUITKA_MODULE_OPTION"] = option
    assert tool.build_module([nuitka_env.File(target)], [nuitka_env.Entry(source)], nuitka_env) is None
    assert commands == [command]


def test_quoted_paths_reach_the_compiler_whole(nuitka_env, tool, calls, configure):
    configure("Linux", "3")
    nuitka_env["NUITKA_EXECUTABLE"] = "python"
    nuitka_env["ENV"] = {"PATH": "/bin"}
    tool.build_module([nuitka_env.File("my out/foo.so")], [nuitka_env.Entry("my src/foo.py")], nuitka_env)
    assert calls[0][0] == ["python", "-m", "nuitka", "--module", "my src/foo.py", "--output-dir=my out",
                           "--nofollow-imports", "--remove-output"]


def test_run_inside_the_process_environment_context(nuitka_env, tool, monkeypatch):
    """The build's search path is copied into the process environment for
    the run only, and an error of the run leaves the context unswallowed."""
    import velk.util

    monkeypatch.setenv("PYTHONPATH", "/before")
    seen = []

    def run(env, cmd):
        seen.append(os.environ["PYTHONPATH"])
        raise RuntimeError("compiler broke")

    monkeypatch.setattr(tool, "run_nuitka", run)
    with pytest.raises(RuntimeError, match="compiler broke"):
        tool.build_module([nuitka_env.File("out/foo.so")], [nuitka_env.Entry("src/foo.py")], nuitka_env)
    corepkg = os.path.dirname(os.path.dirname(os.path.dirname(velk.util.__file__)))
    assert seen[0].split(os.pathsep)[0] == "/before" and corepkg in seen[0].split(os.pathsep)
    assert os.environ["PYTHONPATH"] == "/before"


def test_side_by_side_compiles_share_the_context(nuitka_env, tool, monkeypatch):
    """Compiles in parallel threads (scons -j) run at the same time, and the
    build's search path stays copied into the process environment for every
    one of them, also after another ended with an error; once the last has
    ended the environment is what it was before the first began."""
    import velk.util

    monkeypatch.setenv("PYTHONPATH", "/before")
    # Serialised compiles would never all be inside `run` at once.
    all_in = threading.Barrier(3, timeout=20)
    seen = {}

    def run(env, cmd):
        name = cmd.split()[2]
        start = os.environ["PYTHONPATH"]
        all_in.wait()
        if name == "src/a.py":
            raise RuntimeError("compiler broke")
        time.sleep(0.3)  # a has left meanwhile
        seen[name] = (start, os.environ["PYTHONPATH"])

    monkeypatch.setattr(tool, "run_nuitka", run)
    errors = []

    def build(name):
        try:
            tool.build_module([nuitka_env.File("out/%s.so" % name)], [nuitka_env.Entry("src/%s.py" % name)],
                              nuitka_env)
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=build, args=(name,)) for name in ("a", "b", "c")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [str(e) for e in errors] == ["compiler broke"]
    corepkg = os.path.dirname(os.path.dirname(os.path.dirname(velk.util.__file__)))
    assert sorted(seen) == ["src/b.py", "src/c.py"]
    for start, end in seen.values():
        assert start == end
        assert start.split(os.pathsep)[0] == "/before" and corepkg in start.split(os.pathsep)
    assert os.environ["PYTHONPATH"] == "/before"
    # The next compile enters a context of its own again.
    monkeypatch.setattr(tool, "run_nuitka", lambda env, cmd: seen.update(later=os.environ["PYTHONPATH"]))
    tool.build_module([nuitka_env.File("out/d.so")], [nuitka_env.Entry("src/d.py")], nuitka_env)
    assert corepkg in seen["later"].split(os.pathsep)
    assert os.environ["PYTHONPATH"] == "/before"
