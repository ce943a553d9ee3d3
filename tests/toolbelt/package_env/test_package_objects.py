"""Package objects: requests resolved under the environment's frozen
versions and recorded in the requirement table; paths; nameless requests;
the messages of the failures."""

import json
import ntpath
import os
import posixpath

import pytest

from velk.exception import FreezeError, PackageError, PackageRequirementsError, UnknownPackage, VelkException


def installed(tmp_path, name, version, **manifest):
    folder = tmp_path / "_velk" / "packages" / name / version
    folder.mkdir(parents=True)
    (folder / "manifest.json").write_text(json.dumps(dict(manifest, name=name, version=version)))
    return str(folder)


@pytest.fixture
def tree(fresh_env):
    """A root made with the given frozen table (the tools' category)."""
    def make(frozen=None, **kwargs):
        base = fresh_env(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={"env.dev": frozen or {}},
                         VELK_WITH_FROZEN=False, **kwargs)
        return base.VkClone()

    return make


@pytest.fixture
def tool_x(tmp_path):
    return {v: installed(tmp_path, "tool-x", v, system="linux_x86_64") for v in ("1.2.0", "1.3.0", "2.0.0")}


def test_without_frozen_version_the_newest_match_is_taken_and_recorded(tree, tool_x):
    env = tree()
    package = env.VkGetPackageObject("tool-x", "^1.0.0")
    assert package.get_dir() == tool_x["1.3.0"] and package.manager.package_category == "tool"
    assert env.VkGetPackageObject("tool-x").version == "2.0.0"  # "*"
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"tools": {"tool-x": "2.0.0"}}


def test_a_frozen_version_is_asked_for_and_recorded(tree, tool_x):
    env = tree({"tools": {"tool-x": "1.2.0"}})
    assert env.VkGetPackageDir("tool-x", "^1.0.0") == tool_x["1.2.0"]
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"tools": {"tool-x": "1.2.0"}}
    sub = env.VkClone("sub")
    assert sub.VkGetPackageDir("tool-x", "^1.0.0") == tool_x["1.3.0"]  # nothing frozen below


def test_a_frozen_version_outside_the_request(tree, tool_x):
    env = tree({"subenvs": {"a": {"tools": {"tool-x": "2.0.0"}}}}).VkClone("a")
    with pytest.raises(FreezeError) as info:
        env.VkGetPackageObject("tool-x", "^1.0.0", match_args={"system": "linux_x86_64"})
    assert str(info.value) == (" `.|a` : Frozen version `2.0.0` for `tool-x` not match requests "
                               "`tool-x@^1.0.0 (system=linux_x86_64)`")
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {}


def test_a_frozen_version_that_cannot_be_found(tree, tool_x):
    env = tree({"tools": {"tool-x": "1.2.5"}})
    with pytest.raises(FreezeError) as info:
        env.VkGetPackageObject("tool-x", "^1.2.0")
    assert str(info.value) == (" `.` : Failed to get package `tool-x` with frozen version `1.2.5` :\n"
                               "DETAILS: Could not find the package `tool-x@1.2.5`")
    assert isinstance(info.value.__context__, UnknownPackage)


def test_a_missing_package_without_frozen_version(tree):
    env = tree()
    with pytest.raises(UnknownPackage, match="^Could not find the package `tool-y@\\^1.0.0`$"):
        env.VkGetPackageObject("tool-y", "^1.0.0")
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {}


def test_a_nameless_request(tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    env = tree()
    with pytest.raises(PackageRequirementsError) as info:
        env.VkGetPackageObject("./nowhere")
    assert str(info.value).split("\n") == [
        "Can not decide package name by `./nowhere`, usually not exists path/url specified.",
        "Tips. explict dependencies can be specified like `../foo/bar` `foo@../foo/bar` "
        "`git@example.com:velk/foo.git` ",
        "DETAILS: No package folder at `%s`" % (tmp_path / "nowhere"),
    ]
    local = tmp_path / "local"
    local.mkdir()
    (local / "manifest.json").write_text(json.dumps({"name": "tool-local", "version": "0.3.0"}))
    installed(tmp_path, "tool-local", "0.3.0")
    # The folder names the package, which is then found by its name.
    assert env.VkGetPackageObject("./local").name == "tool-local"
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"packages": {"tool-local": "0.3.0"}}



def test_a_nameless_request_adds_pkgcls_to_the_name_lookup_only(tree, tmp_path, monkeypatch):
    from velk.core.pkgreq import PackageRequirementsMixin

    monkeypatch.chdir(tmp_path)
    local = tmp_path / "local"
    local.mkdir()
    (local / "manifest.json").write_text(json.dumps({"name": "tool-local", "version": "0.3.0"}))
    installed(tmp_path, "tool-local", "0.3.0")
    seen = []
    real = PackageRequirementsMixin.get_package_object

    def recording(self, name, *args, **kwargs):
        seen.append((name, sorted(k for k in kwargs if k in ("pkgcls", "extra"))))
        kwargs.pop("extra", None)
        return real(self, name, *args, **kwargs)

    monkeypatch.setattr(PackageRequirementsMixin, "get_package_object", recording)
    env = tree()
    assert env.VkGetPackageObject("./local", extra=1).name == "tool-local"
    # The name lookup gets the base class; the request itself only what the caller gave.
    assert seen == [(None, ["extra", "pkgcls"]), ("tool-local", ["extra"])]


class RecordingManager:
    package_category = "board"

    def __init__(self):
        self.calls = []

    def get_package_object(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "found"


@pytest.mark.parametrize("pathmod, path", [
    (posixpath, "/opt/pkgs/tool-x"),
    (ntpath, "C:\\pkgs\\tool-x"),
    (ntpath, "\\pkgs\\tool-x"),
    (ntpath, "/pkgs/tool-x"),
])
def test_an_absolute_path(tree, monkeypatch, pathmod, path):
    env = tree({"tools": {"tool-x": "1.0.0"}})
    monkeypatch.setattr(os, "path", pathmod)
    with pytest.raises(VelkException) as info:
        env.VkGetPackageObject(path)
    assert type(info.value) is VelkException
    assert str(info.value) == "can not decide package category by path `%s`" % path
    manager = RecordingManager()
    # The manager alone resolves it, given the further keywords only.
    assert env.VkGetPackageObject(path, "^1", manager, True, url="u", symlink_to="x", extra=1) == "found"
    assert manager.calls == [((path,), {"extra": 1})]
    monkeypatch.undo()
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {}


def test_a_package_object_comes_back_unchanged(tree, tool_x):
    from velk.core.manager import StockistFactory

    env = tree({"tools": {"tool-x": "9.9.9"}})
    package = StockistFactory.new_pm("tool").get_package_object("tool-x")
    assert env.VkGetPackageObject(package) is package
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {}


def test_positional_order_of_the_parameters(tree, tmp_path):
    """name, requirements, pm, try_install, package_storage,
    extra_package_dirs, extra_packages, url, match_args, stage, status,
    try_latest, symlink_to."""
    import velk.core.manager as manager

    made = []
    real = manager.StockistFactory.new_pm.__func__

    def new_pm(cls, *args, **kwargs):
        made.append((args, kwargs))
        return real(cls, *args, **kwargs)

    storage = tmp_path / "storage"
    (storage / "tool-s" / "1.0.0").mkdir(parents=True)
    (storage / "tool-s" / "1.0.0" / "manifest.json").write_text('{"name": "tool-s", "version": "1.0.0"}')
    env = tree()
    try:
        manager.StockistFactory.new_pm = classmethod(new_pm)
        link = tmp_path / "link"
        package = env.VkGetPackageObject("tool-s", "1.0.0", None, False, str(storage), ["d"], ["p"], None,
                                         {"m": 1}, "st", "su", False, str(link))
    finally:
        manager.StockistFactory.new_pm = classmethod(real)
    assert made == [(("tool",), {"package_storage": str(storage), "extra_package_dirs": ["d"],
                                 "extra_packages": ["p"], "no_cached": True})]
    assert package.get_dir() == str(storage / "tool-s" / "1.0.0")
    assert os.path.realpath(link) == package.get_dir()


def test_a_requirement_mapping_becomes_match_arguments(tree, tmp_path):
    installed(tmp_path, "tool-rcedit", "1.2.0", system="windows_amd64")
    installed(tmp_path, "tool-rcedit", "1.5.0", system="linux_x86_64")
    env = tree()
    row = {"version": "^1.2.0", "system": "windows_amd64", "type": "cmd"}
    match_args = {"stage": None}
    assert env.VkGetPackageDir("tool-rcedit", row, match_args=match_args).endswith("1.2.0")
    assert match_args["env"] is env and match_args["system"] == "windows_amd64"
    empty = {}
    env.VkGetPackageObject("tool-rcedit", match_args=empty)
    assert empty == {}  # an empty mapping is replaced, not filled


def test_a_version_left_in_the_match_arguments_with_a_frozen_version(tree, tool_x):
    env = tree({"tools": {"tool-x": "1.2.0"}})
    with pytest.raises(TypeError, match="match_requirements\\(\\) got multiple values for keyword argument 'version'"):
        env.VkGetPackageObject("tool-x", "^1.0.0", match_args={"version": "^1.0.0"})


def test_a_manager_passed_in_decides_the_frozen_category(tree, tool_x):
    import velk.core.manager as manager

    env = tree({"boards": {"tool-x": "1.2.0"}, "tools": {"tool-x": "2.0.0"}})
    pm = manager.StockistFactory.new_pm("board")
    package = env.VkGetPackageObject("tool-x", "^1.0.0", pm)
    assert package.version == "1.2.0"
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"boards": {"tool-x": "1.2.0"}}


def test_the_tools_road_on_windows(tree, tmp_path, monkeypatch):
    """What the compilation tool does on Windows: prepare, then ask for the
    rcedit package's directory with its row."""
    monkeypatch.setenv("VELK_STANDIN_SYSTEM", "Windows")
    rcedit = tmp_path / "_velk" / "prepared" / "tool-rcedit"
    rcedit.mkdir(parents=True)
    env = tree()
    row = {"version": "^1.2.0", "system": "windows_amd64", "type": "cmd"}
    [package] = env.VkPreparePackages({"tool-rcedit": row})
    assert env.VkGetPackageDir("tool-rcedit", row) == package.get_dir() == str(rcedit)
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"tools": {"tool-rcedit": "1.2.0"}}


def test_an_environment_outside_a_tree(fresh_env, tool_x):
    with pytest.raises(KeyError, match="VELK_FROZEN_PACKAGES"):
        fresh_env().VkGetPackageDir("tool-x")


@pytest.mark.parametrize("name", ["tool-x/../../../etc", "tool-x\\..\\..", "c:tool"])
def test_a_package_name_is_one_folder_name(tree, name):
    with pytest.raises(PackageError, match="Invalid package name"):
        tree().VkGetPackageObject(name)
