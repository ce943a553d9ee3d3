"""Package requirement tables and frozen versions: recording and removing
requirement texts, and the frozen lookup with its warning."""

import json

import pytest


def installed(tmp_path, name, version):
    folder = tmp_path / "_velk" / "packages" / name / version
    folder.mkdir(parents=True)
    (folder / "manifest.json").write_text(json.dumps({"name": name, "version": version}))
    return str(folder)


@pytest.fixture
def env(fresh_env, tmp_path):
    for name, version in (("tool-a", "1.0.0"), ("tool-a", "1.1.0"), ("tool-b", "2.0.0"), ("lib", "0.1.0"),
                          ("venv-v", "3.0.0")):
        installed(tmp_path, name, version)
    frozen = {"packages": {"lib": "0.1.0"}, "tools": {"tool-a": "^1.0.0"}}
    base = fresh_env(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={"env.dev": frozen}, VELK_WITH_FROZEN=True)
    return base.VkClone()


def package(name, version=None):
    from velk.core.manager import StockistFactory

    category = StockistFactory.parse_pkgtype_pkgname(name)[0]
    return StockistFactory.new_pm(category).get_package_object(name, version)


def test_nested_lists_in_order(env):
    env.VkAddPackageRequirements([["lib", ["tool-b"]], [[["tool-a@1.0.0"]]], "venv-v"], category="tool")
    table = env["VELK_PACKAGE_REQUIREMENTS"]
    # The key comes from the resolved object's manager: names are resolved
    # through a manager of the given category.
    assert list(table) == ["tools"]
    assert list(table["tools"].items()) == [("lib", "0.1.0"), ("tool-b", "2.0.0"), ("tool-a", "1.0.0"),
                                            ("venv-v", "3.0.0")]


def test_objects_keep_their_manager_category(env):
    env.VkAddPackageRequirements([package("tool-a"), package("lib"), package("venv-v")], category="board")
    assert list(env["VELK_PACKAGE_REQUIREMENTS"].items()) == [
        ("tools", {"tool-a": "1.1.0"}), ("packages", {"lib": "0.1.0"}), ("venvs", {"venv-v": "3.0.0"})]


def test_adding_twice_keeps_the_first_place_and_the_last_text(env):
    env.VkAddPackageRequirements([package("tool-a", "1.0.0"), package("tool-b")])
    env.VkAddPackageRequirements(package("tool-a", "1.1.0"))
    assert list(env["VELK_PACKAGE_REQUIREMENTS"]["tools"].items()) == [("tool-a", "1.1.0"), ("tool-b", "2.0.0")]


def test_removing(env):
    env.VkRemovePackageRequirements(package("tool-a"))
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {}  # no key made
    env.VkAddPackageRequirements([package("tool-a"), package("tool-b")])
    env.VkRemovePackageRequirements([package("lib"), "tool-a", package("tool-a")])
    env.VkRemovePackageRequirements(package("tool-b"))
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"tools": {}}


def test_a_failure_keeps_what_was_done_before(env):
    from velk.exception import UnknownPackage

    with pytest.raises(UnknownPackage):
        env.VkAddPackageRequirements([package("tool-b"), "tool-missing"], category="tool")
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"tools": {"tool-b": "2.0.0"}}


def test_the_table_is_that_of_the_main_environment(env):
    plain = env.Clone()
    plain.VkAddPackageRequirements(package("lib"))
    assert env["VELK_PACKAGE_REQUIREMENTS"] == {"packages": {"lib": "0.1.0"}}
    sub = env.VkClone("s")
    sub.VkAddPackageRequirements(package("tool-b"))
    assert sub["VELK_PACKAGE_REQUIREMENTS"] == {"tools": {"tool-b": "2.0.0"}}
    assert "tools" not in env["VELK_PACKAGE_REQUIREMENTS"]


@pytest.mark.parametrize("with_frozen, verbose", [(True, 1), (False, 1), (True, 0), (0, 5)])
def test_frozen_lookup_and_its_warning(env, capsys, with_frozen, verbose):
    env["VELK_WITH_FROZEN"] = with_frozen
    env["VELK_VERBOSE"] = verbose
    assert env.VkGetFrozenRequirements("lib") == {"version": "0.1.0"}
    assert env.VkGetFrozenRequirements("tool-a", "tool", as_text=True) == "^1.0.0"
    assert env.VkGetFrozenRequirements("tool-a") is None  # another category
    name = "absent-%s-%s" % (with_frozen, verbose)
    assert env.VkGetFrozenRequirements(name, "tool") is None
    assert env.VkGetFrozenRequirements(name, "tool", as_text=True) is None
    err = capsys.readouterr().err
    if with_frozen and verbose:
        # Shown once per process, naming the environment path and category.node
        assert err.count("missing frozen requirements") == 2
        assert "Warning! . : missing frozen requirements for tool.%s\n" % name in err
    else:
        assert err == ""


def test_frozen_lookup_needs_its_variables(fresh_env):
    env = fresh_env()
    del env["VELK_WITH_FROZEN"]  # the platform's set-up gives it
    with pytest.raises(KeyError):
        env.VkGetFrozenRequirements("x")
    env["VELK_FROZEN_PACKAGES"] = {"packages": {"x": "1.0.0"}}
    assert env.VkGetFrozenRequirements("x", as_text=True) == "1.0.0"  # found: VELK_WITH_FROZEN not read
    with pytest.raises(KeyError, match="VELK_WITH_FROZEN"):
        env.VkGetFrozenRequirements("y")
