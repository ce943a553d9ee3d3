"""Action targets: a requested name runs its action at once and ends the build
with its status; "listtargets" records the actions instead."""

import pytest

# An action target "hello" whose result is given on the command line, one
# "other" registered twice plus a second callable, and a listing that prints
# the table as it stands when the listing registers itself.
SCONSTRUCT = """
import json
ran = []

def hello():
    ran.append("hello")
    print("hello ran")
    return eval(ARGUMENTS.get("result", "None"))

def other():
    print("other ran")
    return True

def other2():
    return True

def listing():
    table = env.VkGetAllActionTargets()
    print("LISTING " + json.dumps({name: [f.__name__ for f in fs] for name, fs in table.items()}))
    return eval(ARGUMENTS.get("listing_result", "None"))

env.VkActionTarget("hello", hello)
env.VkActionTarget("other", other)
env.VkActionTarget("other", other)
env.VkActionTarget("other", other2)
env.VkActionTarget("listtargets", listing)
print("READ ON " + json.dumps({"hello": env.VkGetActionTarget("hello") is None,
                               "table": sorted(env.VkGetAllActionTargets())}))
env.Command("built.txt", [], Touch("$TARGET"))
"""


@pytest.fixture
def action_project(project):
    project.sconstruct(SCONSTRUCT)
    return project


@pytest.mark.parametrize("result, status", [
    ("None", 0), ("0", 0), ("False", 0), ("''", 0),
    ("2", 1), ("True", 1), ("'text'", 1),
])
def test_a_requested_action_runs_at_once_and_ends_with_its_status(action_project, result, status):
    run = action_project.scons("hello", "result=" + result, check=None)
    assert run.returncode == status, run.stderr
    assert run.stdout.count("hello ran") == 1
    assert "READ ON" not in run.stdout  # the script was not read further
    assert not action_project.path("built.txt").exists()


def test_listtargets_records_every_action_and_runs_only_the_listing(action_project):
    run = action_project.scons("listtargets", "hello", check=None)
    assert run.returncode == 0, run.stderr
    assert "hello ran" not in run.stdout and "other ran" not in run.stdout
    line = next(line for line in run.stdout.splitlines() if line.startswith("LISTING "))
    assert line == ('LISTING {"hello": ["hello"], "other": ["other", "other", "other2"], '
                    '"listtargets": ["listing"]}')
    assert "READ ON" not in run.stdout


def test_a_true_listing_ends_the_build_with_status_1(action_project):
    run = action_project.scons("listtargets", "listing_result=True", check=None)
    assert run.returncode == 1
    assert "LISTING" in run.stdout


def test_without_a_requested_name_nothing_runs_and_nothing_is_recorded(action_project):
    run = action_project.scons("built.txt")
    assert "hello ran" not in run.stdout and "LISTING" not in run.stdout
    assert 'READ ON {"hello": true, "table": []}' in run.stdout
    assert action_project.path("built.txt").exists()


def test_in_process_decision_follows_the_requested_targets_at_each_call(fresh_env):
    env = fresh_env()
    main = env["VELK_MAIN_BUILDER"]
    calls = []
    action = lambda: calls.append(1) or 2  # noqa: E731

    env.VkActionTarget("a", action)
    assert calls == [] and env.VkGetAllActionTargets() == {}

    main.targets = ["a"]
    with pytest.raises(SystemExit) as stop:
        env.VkActionTarget("a", action)
    assert stop.value.code == 1 and calls == [1]
    assert env.VkGetActionTarget("a") is None  # run, not recorded

    main.targets = ["listtargets", "a"]
    env.VkActionTarget("a", action)
    env.VkActionTarget("a", action)
    assert env.VkGetActionTarget("a") == [action, action] and calls == [1]
    assert env.VkGetActionTarget("a") is env.VkGetAllActionTargets()["a"]
    # Every environment of the build shares the table.
    assert env.Clone().VkGetAllActionTargets() is env.VkGetAllActionTargets()


def test_an_exception_of_the_action_propagates_without_ending_the_build(fresh_env):
    env = fresh_env()
    env["VELK_MAIN_BUILDER"].targets = ["boom"]

    def boom():
        raise RuntimeError("action failed")

    with pytest.raises(RuntimeError, match="action failed"):
        env.VkActionTarget("boom", boom)


@pytest.mark.parametrize("missing", ["VELK_MAIN_BUILDER", "VELK_ACTIONS_TARGET"])
def test_missing_builder_or_table_raises_key_error(fresh_env, missing):
    env = fresh_env()
    main = env["VELK_MAIN_BUILDER"]
    main.targets = ["x"]
    if missing == "VELK_MAIN_BUILDER":
        del env["VELK_MAIN_BUILDER"]
    else:
        del main.env["VELK_ACTIONS_TARGET"]
    calls = []
    for method in ("VkActionTarget", "VkGetActionTarget"):
        args = ("x", lambda: calls.append(1)) if method == "VkActionTarget" else ("x",)
        with pytest.raises(KeyError):
            getattr(env, method)(*args)
    with pytest.raises(KeyError):
        env.VkGetAllActionTargets()
    assert calls == []
