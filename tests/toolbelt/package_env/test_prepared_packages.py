"""The deparser and prepared packages: requirement tables of the tools
resolved to package folders, optional, incompatible and unresolvable rows,
and the deparser kept per environment."""

import json
import os
import sys
import zipfile

import pytest

# The compilation tool's table, as it passes it on Linux under Python 3.
NUITKA_TABLE = {
    "tool-rcedit": {"version": "^1.2.0", "system": "windows_amd64", "type": "cmd"},
    "venv-nuitka": {"version": "^1.607.0", "system": "windows_amd64", "type": "venv", "python_version": "2"},
    "venv-python27": {"version": "^1.2718.3", "system": "windows_amd64", "type": "venv"},
    "venv-nuitka-linux": {"version": "^1.607.0", "system": "linux_x86_64", "type": "venv", "python_version": "2"},
    "venv-python37": {"version": "^1.3709.4", "system": "windows_amd64", "type": "venv"},
    "venv-nuitka-linux-py3": {"version": "^1.6123.0", "system": "linux_x86_64", "type": "venv",
                              "python_version": "3"},
    "venv-python37-linux": {"version": "^1.3709.0", "system": "linux_x86_64", "type": "venv"},
    "venv-nuitka-win-py3": {"version": "1.607.3", "system": "windows_amd64", "type": "venv", "python_version": "3"},
    "toolchain-mingw64": {"version": "^1.70300.0", "system": "windows_amd64", "type": "toolchain"},
}
SATCHEL_TABLE = {"tool-enigmavb": {"version": "^1.0.0", "system": "windows_amd64", "type": "tool"}}


def prepared(tmp_path, name, manifest=None):
    """A folder of the prepared-package directory."""
    folder = tmp_path / "_velk" / "prepared" / name
    folder.mkdir(parents=True)
    if manifest is not None:
        (folder / "manifest.json").write_text(json.dumps(manifest))
    return folder


def installed(tmp_path, name, version, **manifest):
    folder = tmp_path / "_velk" / "packages" / name / version
    folder.mkdir(parents=True)
    (folder / "manifest.json").write_text(json.dumps(dict(manifest, name=name, version=version)))
    return folder


def in_repository(tmp_path, name, version):
    repo = tmp_path / "_velk" / "repository"
    repo.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(repo / ("%s-%s.zip" % (name, version)), "w") as zf:
        zf.writestr("manifest.json", json.dumps({"name": name, "version": version}))
        zf.writestr("bin/tool.txt", "tool")
    return repo


def found(packages):
    return [(p.name, p.get_dir()) for p in packages]


def test_an_empty_table_gives_an_empty_list(fresh_env):
    assert fresh_env().VkPreparePackages({}) == []


def test_linux_rows_of_the_compilation_table(fresh_env, tmp_path):
    nuitka = prepared(tmp_path, "venv-nuitka-linux-py3")
    packages = fresh_env().VkPreparePackages(NUITKA_TABLE)
    # Windows rows and the Python 2 row do not apply; a venv row without a
    # prepared folder is the running interpreter's environment.
    assert found(packages) == [("venv-nuitka-linux-py3", str(nuitka)),
                               ("venv-python37-linux", sys.prefix)]


def test_windows_rows_with_the_standin_switched_to_windows(fresh_env, tmp_path, monkeypatch):
    monkeypatch.setenv("VELK_STANDIN_SYSTEM", "Windows")
    folders = {name: prepared(tmp_path, name) for name in ("tool-rcedit", "toolchain-mingw64", "tool-enigmavb")}
    env = fresh_env()
    packages = env.VkPreparePackages(NUITKA_TABLE)
    assert found(packages) == [("tool-rcedit", str(folders["tool-rcedit"])),
                               ("venv-python27", sys.prefix),
                               ("venv-python37", sys.prefix),
                               ("venv-nuitka-win-py3", sys.prefix),
                               ("toolchain-mingw64", str(folders["toolchain-mingw64"]))]
    [enigma] = env.VkPreparePackages(SATCHEL_TABLE)
    assert enigma.name == "tool-enigmavb" and enigma.get_dir() == str(folders["tool-enigmavb"])


def test_a_prepared_folder_with_a_manifest_must_fit_the_version(fresh_env, tmp_path, monkeypatch):
    monkeypatch.setenv("VELK_STANDIN_SYSTEM", "Windows")
    prepared(tmp_path, "tool-enigmavb", {"name": "tool-enigmavb", "version": "2.0.0"})
    from velk.exception import UnknownPackage

    with pytest.raises(UnknownPackage, match="tool-enigmavb@\\^1.0.0"):
        fresh_env().VkPreparePackages(SATCHEL_TABLE)


def test_installed_and_repository_packages(fresh_env, tmp_path):
    old = installed(tmp_path, "tool-a", "1.0.0")
    newer = installed(tmp_path, "tool-a", "1.4.0")
    installed(tmp_path, "tool-a", "2.0.0")
    in_repository(tmp_path, "tool-b", "1.1.0")
    table = {"tool-a": {"version": "^1.0.0"}, "tool-b": "^1.0.0", "tool-c": {"version": "1.0.0"}}
    env = fresh_env()
    from velk.exception import UnknownPackage

    with pytest.raises(UnknownPackage, match="tool-b@\\^1.0.0"):
        env.VkPreparePackages(table, try_install=False)
    with pytest.raises(UnknownPackage, match="tool-c@1.0.0"):
        env.VkPreparePackages(table)
    del table["tool-c"]
    a, b = env.VkPreparePackages(table)
    assert a.get_dir() == str(newer) != str(old)
    assert b.name == "tool-b" and b.version == "1.1.0"
    assert os.path.isfile(os.path.join(b.get_dir(), "bin", "tool.txt"))
    assert env.VkPreparePackage("tool-a", "1.0.0").get_dir() == str(old)


def test_optional_rows(fresh_env, tmp_path):
    table = {"tool-missing": {"version": "^1.0.0", "optional": True},
             "venv-x": {"version": "^1.0.0", "optional": False}}
    env = fresh_env()
    assert [p.name for p in env.VkPreparePackages(table)] == ["venv-x"]
    # Prepared anyway, an optional row that cannot be found yields nothing.
    assert [p.name for p in env.VkPreparePackages(table, ignore_optional=False)] == ["venv-x"]
    prepared(tmp_path, "tool-missing")
    assert [p.name for p in env.VkPreparePackages(table, ignore_optional=False)] == ["tool-missing", "venv-x"]


class RecordingDeparser:
    """A deparser that records the calls and answers from a script: a row's
    "answer" is what get_package_object returns, "compatible" its check."""

    made = []

    def __init__(self, env):
        self.env = env
        self.calls = []
        RecordingDeparser.made.append(self)

    def parse_pkg_req(self, spec, requirements=None, match_args=None):
        self.calls.append(("parse", spec["name"] if isinstance(spec, dict) else spec, requirements, match_args))
        return spec

    def check_dependency_compatible(self, req):
        self.calls.append(("check", req["name"] if isinstance(req, dict) else req))
        return req.get("compatible", True) if isinstance(req, dict) else True

    def get_package_object(self, req, ignore_optional=None, try_install=None, try_reparse=None):
        self.calls.append(("get", req["name"] if isinstance(req, dict) else req, ignore_optional, try_install,
                           try_reparse))
        return req.get("answer") if isinstance(req, dict) else req

    def get_dept_pkgobjs(self, **kwargs):
        self.calls.append(("dept", kwargs))
        return ["answer"]


@pytest.fixture
def recording(monkeypatch):
    import velk.deparser

    RecordingDeparser.made = []
    monkeypatch.setattr(velk.deparser, "EnvPackageDeparser", RecordingDeparser)
    return RecordingDeparser


def test_rows_reach_the_deparser_in_order(fresh_env, recording):
    table = {"a": {"answer": "A"}, "b": {"answer": None}, "c": {"answer": "C", "compatible": False},
             "d": {"answer": "D", "optional": True}, "e": {"answer": 0}, "f": {"answer": "F"}}
    env = fresh_env()
    assert env.VkPreparePackages(table) == ["A", "F"]
    [deparser] = recording.made
    gets = [call for call in deparser.calls if call[0] == "get"]
    # Incompatible "c" is not fetched; optional "d" never reaches the deparser.
    assert gets == [("get", n, True, True, None) for n in ("a", "b", "e", "f")]
    assert ("parse", "d", None, {}) not in deparser.calls
    assert ("parse", "a", None, {}) in deparser.calls
    deparser.calls.clear()
    assert env.VkPreparePackages(table, ignore_optional=False, try_install=False, try_reparse=1) == ["A", "D", "F"]
    assert ("get", "d", False, False, 1) in deparser.calls


@pytest.mark.parametrize("try_install, reaches", [(None, True), (False, False), (0, 0)])
def test_prepare_one_package(fresh_env, recording, try_install, reaches):
    env = fresh_env()
    assert env.VkPreparePackage("tool-x", "^1", try_install=try_install, system="s") == "tool-x"
    assert recording.made[0].calls == [("parse", "tool-x", "^1", {"system": "s"}), ("check", "tool-x"),
                                       ("get", "tool-x", None, reaches, None)]


def test_prepared_packages_of_a_package(fresh_env, recording):
    env = fresh_env()
    assert env.VkGetPreparedPackages() == ["answer"]
    assert env.VkGetPreparedPackages("p", "^1", "tool", extra=1) == ["answer"]
    assert [c[1] for c in recording.made[0].calls] == [
        {"name": None, "requirements": None, "deptype": None},
        {"name": "p", "requirements": "^1", "deptype": "tool", "extra": 1}]


def test_the_deparser_is_kept_per_environment(fresh_env):
    env = fresh_env()
    deparser = env.VkGetPackageDeparser()
    assert deparser.env is env and env.VkGetPackageDeparser() is deparser
    assert env["VELK_ENVPACKAGE_DEPARSER"] is deparser
    clone = env.Clone()
    assert clone["VELK_ENVPACKAGE_DEPARSER"] is deparser  # copied, but not the clone's
    own = clone.VkGetPackageDeparser()
    assert own is not deparser and own.env is clone and clone["VELK_ENVPACKAGE_DEPARSER"] is own
    assert env.VkGetPackageDeparser() is deparser
    tree_clone = env.VkClone(VELK_BUILD_ENV="b", VELK_FROZEN_REQUIREMENTS={})
    assert tree_clone.VkGetPackageDeparser() not in (deparser, own)


def test_dependencies_listed_in_a_manifest(fresh_env, tmp_path):
    installed(tmp_path, "tool-dep", "1.0.0")
    installed(tmp_path, "tool-main", "1.0.0", dependencies={
        "tool-dep": {"version": "^1.0.0", "type": "tool"}, "venv-py": {"version": "^1.0.0", "type": "venv"}})
    env = fresh_env()
    assert [p.name for p in env.VkGetPreparedPackages("tool-main")] == ["tool-dep", "venv-py"]
    assert [p.name for p in env.VkGetPreparedPackages("tool-main", deptype="venv")] == ["venv-py"]


def test_errors_pass_through(fresh_env, monkeypatch):
    from velk.exception import PackageError, VelkException

    env = fresh_env()
    with pytest.raises(PackageError, match="names no package"):
        env.VkPreparePackages([{"version": "1.0.0"}])
    with pytest.raises(VelkException, match="Invalid dependency"):
        env.VkPreparePackages([3])
    import velk.deparser

    monkeypatch.delattr(velk.deparser, "EnvPackageDeparser")
    with pytest.raises(ImportError):
        env.VkGetPackageDeparser()


def test_a_build_prepares_the_tools_and_is_up_to_date(project):
    project.write("_velk/prepared/venv-nuitka-linux-py3/marker", "x")
    project.sconstruct("""
        import json
        TABLE = %r
        dirs = {p.name: p.get_dir() for p in env.VkPreparePackages(TABLE)}
        env.Command("dirs.json", [], "echo '%%s' > $TARGET" %% json.dumps(dirs, sort_keys=True))
    """ % NUITKA_TABLE)
    project.scons(".")
    dirs = json.loads(project.read("dirs.json"))
    assert dirs == {"venv-nuitka-linux-py3": str(project.path("_velk/prepared/venv-nuitka-linux-py3")),
                    "venv-python37-linux": sys.prefix}
    assert project.up_to_date(".")
