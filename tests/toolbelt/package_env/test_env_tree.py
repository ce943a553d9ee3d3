"""The environment tree: identifiers (renamed ones too), paths, frozen tables
handed down, the copy of ENV, requirement dumps, and which nodes belong to an
environment."""

import collections
import copy

import pytest
from SCons.Errors import StopError, UserError

from env_holders import HOLDERS

FROZEN = {
    "env.dev": {"packages": {"p": "1.0.0"},
                "subenvs": {"a": {"packages": {"q": "2.0.0"}, "subenvs": {"b": {"tools": {"t": "3.0.0"}}}}}},
    "env.rel": {"packages": {"p": "9.0.0"}},
}


@pytest.fixture
def base(fresh_env):
    return fresh_env(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS=FROZEN)


def test_a_root_made_without_arguments(base):
    root = base.VkClone()
    assert root["VELK_IDENTIFIER"] == "." and root.VkGetEnvPaths() == ["."] and root.VkGetEnvPath() == "."
    assert root["VELK_ROOT_ENV"] is root and root["VELK_IS_ROOT_ENV"] is root
    assert root["VELK_PARENT_ENV"] is base and root["VELK_MAIN_ENV"] is root
    assert root["VELK_SUB_ENVS"] == [] and root["VELK_PACKAGE_REQUIREMENTS"] == collections.OrderedDict()
    assert type(root["VELK_PACKAGE_REQUIREMENTS"]) is collections.OrderedDict
    assert root["VELK_FROZEN_PACKAGES"] == FROZEN["env.dev"]
    assert root["VELK_FROZEN_PACKAGES"] is root["VELK_FROZEN_REQUIREMENTS"]["env.dev"]
    assert "VELK_ROOT_ENV" not in base  # the parent's own keys are not touched


def test_sub_environments(base):
    root = base.VkClone()
    a = root.VkClone("a")
    b = a.VkClone("b")
    a2 = a.VkClone("a")  # the same identifier one level down is allowed
    other = root.VkClone(7)
    assert root["VELK_SUB_ENVS"] == [a, other] and a["VELK_SUB_ENVS"] == [b, a2]
    assert "VELK_IS_ROOT_ENV" not in a and a["VELK_ROOT_ENV"] is root and b["VELK_ROOT_ENV"] is root
    assert b.VkGetEnvPaths() == [".", "a", "b"] and b.VkGetEnvPath() == ".|a|b"
    assert a2.VkGetEnvPath() == ".|a|a" and other.VkGetEnvPath() == ".|7"
    # Frozen tables are the parent's entries themselves; a missing one is empty.
    assert a["VELK_FROZEN_PACKAGES"] is root["VELK_FROZEN_PACKAGES"]["subenvs"]["a"]
    assert b["VELK_FROZEN_PACKAGES"] is a["VELK_FROZEN_PACKAGES"]["subenvs"]["b"]
    assert b["VELK_FROZEN_PACKAGES"] == {"tools": {"t": "3.0.0"}}
    assert a2["VELK_FROZEN_PACKAGES"] == {} and other["VELK_FROZEN_PACKAGES"] == {}
    # A plain Clone of a member keeps the member's tree keys.
    plain = a.Clone()
    assert plain.VkGetEnvPath() == ".|a" and plain["VELK_MAIN_ENV"] is a


def test_a_duplicate_identifier_is_refused(base):
    root = base.VkClone()
    root.VkClone("a")
    with pytest.raises(StopError) as info:
        root.VkClone("a", EXTRA=1)
    assert str(info.value) == ("detect velk environments with the same identifier `a`, please check "
                               "`env.VkClone(identifier)` invoking in your script ")
    assert [e["VELK_IDENTIFIER"] for e in root["VELK_SUB_ENVS"]] == ["a"]


@pytest.mark.parametrize("keywords, frozen", [
    ({}, FROZEN["env.dev"]),
    ({"VELK_BUILD_ENV": "rel"}, FROZEN["env.rel"]),
    ({"VELK_BUILD_ENV": "none"}, {}),
])
def test_the_root_frozen_table_follows_the_build_environment(base, keywords, frozen):
    assert base.VkClone(**keywords)["VELK_FROZEN_PACKAGES"] == frozen


def test_a_false_root_keyword_starts_a_new_tree(base):
    root = base.VkClone()
    new = root.VkClone("n", VELK_ROOT_ENV=None, VELK_BUILD_ENV="rel")
    assert new["VELK_IS_ROOT_ENV"] is new and new.VkGetEnvPath() == "n"
    assert root["VELK_SUB_ENVS"] == [] and new["VELK_FROZEN_PACKAGES"] == FROZEN["env.rel"]


def test_clone_options_and_the_process_environment(base):
    base["ENV"]["KEEP"] = ["x"]
    root = base.VkClone(ENV={"LOST": "1"}, CC="mycc")
    assert root["CC"] == "mycc" and root["ENV"] == base["ENV"]
    assert root["ENV"] is not base["ENV"] and root["ENV"]["KEEP"] is not base["ENV"]["KEEP"]


@pytest.mark.parametrize("missing", ["VELK_FROZEN_REQUIREMENTS", "VELK_BUILD_ENV"])
def test_a_root_needs_the_variables_set_outside(fresh_env, missing):
    env = fresh_env(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
    del env[missing]  # the platform's set-up gives both
    with pytest.raises(KeyError):
        env.VkClone()


def test_dumps(base):
    root = base.VkClone()
    assert root.VkDumpRequirments() == {".": {}}
    assert "subenvs" not in root["VELK_PACKAGE_REQUIREMENTS"]
    a = root.VkClone("a")
    b = a.VkClone("b")
    c = root.VkClone("c")
    root["VELK_PACKAGE_REQUIREMENTS"]["packages"] = {"p": "1.0.0"}
    b["VELK_PACKAGE_REQUIREMENTS"]["tools"] = {"t": "3.0.0"}
    dump = c.VkDumpRequirments()
    assert json_like(dump) == {".": {"packages": {"p": "1.0.0"},
                                     "subenvs": {"a": {"subenvs": {"b": {"tools": {"t": "3.0.0"}}}}, "c": {}}}}
    assert list(dump["."]["subenvs"]) == ["a", "c"]
    assert dump["."] is root["VELK_PACKAGE_REQUIREMENTS"]  # live tables
    c["VELK_PACKAGE_REQUIREMENTS"]["late"] = {}
    assert dump["."]["subenvs"]["c"] == {"late": {}}
    old = root["VELK_PACKAGE_REQUIREMENTS"]["subenvs"]
    again = root.VkDumpRequirments()
    assert again["."]["subenvs"] is not old and again["."]["subenvs"] == old
    assert root.VkDumpRequirments(a) == {"a": a["VELK_PACKAGE_REQUIREMENTS"]}
    with pytest.raises(KeyError):
        base.VkDumpRequirments()


def json_like(value):
    if isinstance(value, dict):
        return {k: json_like(v) for k, v in value.items()}
    return value


def test_a_parent_loop_is_an_error_not_a_hang(base):
    root = base.VkClone()
    a = root.VkClone("a")
    root["VELK_IS_ROOT_ENV"] = None
    root["VELK_PARENT_ENV"] = a
    with pytest.raises(RecursionError):
        a.VkGetEnvPaths()
    root["VELK_SUB_ENVS"].append(root)
    with pytest.raises(RecursionError):
        root.VkDumpRequirments(root)


@pytest.fixture
def nodes(base):
    """Environments at .  .|a  .|a|b  .|c  .|ab  .|abc|ab and one node made in each."""
    root = base.VkClone()
    envs = {".": root}
    envs["a"] = root.VkClone("a")
    envs["a|b"] = envs["a"].VkClone("b")
    envs["c"] = root.VkClone("c")
    envs["ab"] = root.VkClone("ab")
    envs["abc|ab"] = root.VkClone("abc").VkClone("ab")
    made = {key: env.Command("out-%s" % key.replace("|", "-"), [], "touch $TARGET")[0] for key, env in envs.items()}
    made[None] = root.File("plain-source")
    return envs, made


@pytest.mark.parametrize("own, node, answer", [
    ("a", None, True),        # no environment
    ("a", "a", True),         # same
    ("a", "a|b", True),       # below
    (".", "a|b", True),
    ("a", ".", False),        # parent
    ("a", "c", False),        # sibling
    ("a|b", "a", False),
    ("ab", "abc|ab", False),  # whole identifiers, not text prefixes
    ("a", "ab", False),
])
def test_is_subenv_node(nodes, own, node, answer):
    envs, made = nodes
    assert envs[own].VkIsSubenvNode(made[node]) is answer


def test_is_subenv_node_needs_the_toolbelt_in_the_node_environment(nodes, fresh_env):
    envs, _ = nodes
    from SCons.Environment import Environment

    node = Environment(tools=[]).Command("foreign-out", [], "touch $TARGET")[0]
    with pytest.raises(AttributeError):
        envs["."].VkIsSubenvNode(node)


def test_alias_expansion_keeps_the_nodes_of_the_environment_and_below(project):
    project.sconstruct("""
        root = env.VkClone(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
        a = root.VkClone("a")
        ab = root.VkClone("ab")
        deep = root.VkClone("abc").VkClone("ab")
        below = a.VkClone("x")
        made = [e.Command("%s.txt" % name, [], "echo %s > $TARGET" % name)
                for e, name in ((root, "root"), (a, "a"), (ab, "ab"), (deep, "deep"), (below, "below"))]
        # The build tool's own Alias (the toolbelt's comes with the targets).
        everything = root._SConsAlias(root, "everything", made)
        print("A SEES", sorted(str(n) for n in a.VkEnsureFsNodes(everything)))
        print("AB SEES", sorted(str(n) for n in ab.VkEnsureFsNodes("everything")))
        print("ROOT SEES", len(root.VkEnsureFsNodes(everything)))
        a._SConsAlias(a, "mine", a.VkEnsureFsNodes(everything))
    """)
    result = project.scons("mine")
    assert "A SEES ['a.txt', 'below.txt']" in result.stdout
    assert "AB SEES ['ab.txt']" in result.stdout
    assert "ROOT SEES 5" in result.stdout
    assert project.path("a.txt").is_file() and project.path("below.txt").is_file()
    assert not project.path("root.txt").exists() and not project.path("ab.txt").exists()
    assert project.up_to_date("mine")


@pytest.mark.parametrize("change", [
    lambda subs, a, b: subs.remove(a),
    lambda subs, a, b: subs.__setitem__(0, b),
    lambda subs, a, b: subs.clear(),
    lambda subs, a, b: list.__delitem__(subs, 0),
    lambda subs, a, b: subs.reverse(),
], ids=["remove", "replace", "clear", "list.__delitem__", "reverse"])
def test_a_changed_list_of_sub_environments_decides_the_duplicates(base, change):
    root = base.VkClone()
    a = root.VkClone("a")
    b = root.VkClone("b")
    root.VkClone("c")
    change(root["VELK_SUB_ENVS"], a, b)
    for identifier in "abc":
        if not any(e["VELK_IDENTIFIER"] == identifier for e in root["VELK_SUB_ENVS"]):
            assert root.VkClone(identifier) is root["VELK_SUB_ENVS"][-1]
        with pytest.raises(StopError):
            root.VkClone(identifier)


def test_identifiers_are_read_from_the_sub_environments(base):
    root = base.VkClone()
    a = root.VkClone("a")
    root["VELK_SUB_ENVS"].append(base.VkClone("x"))  # a root listed by hand
    with pytest.raises(StopError):
        root.VkClone("x")
    a["VELK_IDENTIFIER"] = "renamed"
    root.VkClone("a")  # no sibling is called "a" any more
    with pytest.raises(StopError):
        root.VkClone("renamed")
    root["VELK_SUB_ENVS"] = [a]  # a plain list in place of the tree's own
    with pytest.raises(StopError):
        root.VkClone("renamed")
    assert root.VkClone("b") is root["VELK_SUB_ENVS"][-1]


def test_many_siblings(base):
    root = base.VkClone()
    made = [root.VkClone(i) for i in range(300)]
    assert root["VELK_SUB_ENVS"] == made
    assert all(e["VELK_SUB_ENVS"] == [] for e in made)
    with pytest.raises(StopError):
        root.VkClone(150)
    assert made[299].VkGetEnvPath() == ".|299"


def test_a_plain_clone_copies_the_list_of_sub_environments(base):
    root = base.VkClone()
    a = root.VkClone("a")
    plain = root.Clone()
    assert plain["VELK_SUB_ENVS"] == [a] and plain["VELK_SUB_ENVS"] is not root["VELK_SUB_ENVS"]
    assert plain["VELK_SUB_ENVS"][0] is a
    below = plain.VkClone("b")  # listed under the plain clone only
    assert plain["VELK_SUB_ENVS"] == [a, below] and root["VELK_SUB_ENVS"] == [a]
    # A VkClone whose Clone fails leaves the parent's list as it was: the
    # next plain clone still copies it.
    with pytest.raises(Exception):
        root.VkClone("c", tools=["no-such-tool-anywhere"])
    assert root.Clone()["VELK_SUB_ENVS"] == [a]


class PlainHolder:
    """A plain object in ENV: copied, with what it holds."""

    def __init__(self, held):
        self.held = held


def substituted(env, node):
    """The node after SCons has substituted it as a source: it then keeps a
    substitution proxy that forwards every attribute to the node."""
    env.subst("$SOURCE", source=[node])
    assert node._proxy is not None
    return node


# What ENV holds, made from the environment, by name.
BUILD_OBJECTS = {
    "a substituted directory": lambda env: substituted(env, env.Dir("tools")),
    "a file never substituted": lambda env: env.File("tool.cfg"),
    "an alias": lambda env: env.Alias("tool-alias")[0],
    "a substitution proxy": lambda env: substituted(env, env.File("proxied.cfg"))._proxy,
    "an environment": lambda env: env,
    "an executor": lambda env: substituted(env, env.Command("made.txt", "tool.cfg", "cp $SOURCE $TARGET")[0])
    .get_executor(),
    "the executor of a source": lambda env: substituted(env, env.File("plain.c")).get_executor(),
    "a builder": lambda env: env.Builder(action="cp $SOURCE $TARGET"),
    "a builder of several suffixes": lambda env: env.Builder(action={".c": "cc $SOURCE", ".s": "as $SOURCE"}),
}


@pytest.mark.parametrize("make", BUILD_OBJECTS.values(), ids=BUILD_OBJECTS.keys())
def test_env_is_copied_deeply_around_the_build_objects_it_holds(base, make):
    root = base.VkClone()
    held = make(root)
    root["ENV"]["TOOL"] = held
    root["ENV"]["TOOLS"] = ["x", (held, {"deeper": [held]}), PlainHolder([held])]
    a = root.VkClone("a")
    copied = a["ENV"]
    assert copied is not root["ENV"] and copied["PATH"] == root["ENV"]["PATH"]
    assert copied["TOOL"] is held
    tools = copied["TOOLS"]
    assert tools is not root["ENV"]["TOOLS"] and tools[0] == "x"
    assert tools[1][0] is held and tools[1][1]["deeper"][0] is held
    assert tools[1][1] is not root["ENV"]["TOOLS"][1][1]
    # A plain object is copied as a deep copy copies it, its contents around the node.
    assert type(tools[2]) is PlainHolder and tools[2] is not root["ENV"]["TOOLS"][2]
    assert tools[2].held is not root["ENV"]["TOOLS"][2].held and tools[2].held[0] is held
    # The clone of the clone too.
    assert a.VkClone("b")["ENV"]["TOOL"] is held


@pytest.mark.parametrize("holder", HOLDERS.values(), ids=HOLDERS.keys())
@pytest.mark.parametrize("make", BUILD_OBJECTS.values(), ids=BUILD_OBJECTS.keys())
def test_build_objects_are_kept_whatever_holds_them(base, make, holder):
    hold, read = holder
    root = base.VkClone()
    build_object = make(root)
    extra = ["x", {"k": [1]}]
    root["ENV"]["TOOL"] = hold(build_object, extra)
    root["ENV"]["TOOLS"] = [{"nested": hold(build_object, extra)}]
    for clone in (root.VkClone("a"), root.VkClone("b").VkClone("c")):
        for original, copied in ((root["ENV"]["TOOL"], clone["ENV"]["TOOL"]),
                                 (root["ENV"]["TOOLS"][0]["nested"], clone["ENV"]["TOOLS"][0]["nested"])):
            assert type(copied) is type(original) and copied is not original
            kept, copied_extra = read(copied)
            assert kept is build_object
            if copied_extra is not None:
                assert copied_extra == extra and copied_extra is not extra
                assert copied_extra[1]["k"] is not extra[1]["k"]
    # The original holder is as it was.
    kept, original_extra = read(root["ENV"]["TOOL"])
    assert kept is build_object and original_extra in (None, extra)


class Probing:
    """Asks the memo that its deep copy is handed, as a copying method may."""

    def __init__(self, node, copied_before):
        self.node = node
        self.copied_before = copied_before
        self.answers = None

    def __deepcopy__(self, memo):
        nil = copy.deepcopy.__defaults__[-1]
        answers = [isinstance(memo, dict), memo.get(id(self.node)), memo.get(id(self.node), nil) is nil,
                   memo.get(1, nil) is nil, memo.get(id(self.copied_before)) == self.copied_before,
                   memo.get(id(self.copied_before), nil) is not self.copied_before,
                   copy.deepcopy(self.node, memo) is self.node, copy.deepcopy([self.node], memo)[0] is self.node]
        try:
            memo.get()
        except TypeError as error:
            answers.append(str(error))
        copied = Probing(self.node, None)
        copied.answers = answers
        return copied


def test_the_memo_keeps_build_objects_only_for_the_copy_itself(base):
    root = base.VkClone()
    node = substituted(root, root.Dir("probed"))
    root["ENV"]["BEFORE"] = ["copied before the probe"]
    root["ENV"]["PROBE"] = Probing(node, root["ENV"]["BEFORE"])
    # Asked by a method of the value, with deepcopy's own default or with an
    # id of no object, the memo answers as a dict (the copy of a list copied
    # before); deepcopy called again with it keeps the node.
    assert root.VkClone("a")["ENV"]["PROBE"].answers == [
        True, None, True, True, True, True, True, True, "get expected 1 or 2 arguments, got 0"]


def test_a_replaced_deepcopy_that_calls_the_runtime_s_own_keeps_the_nodes(base, monkeypatch):
    original = copy.deepcopy
    calls = []

    def counting(x, memo=None, _nil=[]):
        calls.append(x)
        return original(x, memo)

    monkeypatch.setattr(copy, "deepcopy", counting)
    root = base.VkClone()
    node = substituted(root, root.Dir("tools"))
    root["ENV"]["TOOLS"] = [collections.deque([node])]
    copied = root.VkClone("a")["ENV"]
    assert copied["TOOLS"][0][0] is node and copied["TOOLS"] is not root["ENV"]["TOOLS"]
    assert calls  # VkClone copied through the replacement


def delete_identifier(root, a):
    del a["VELK_IDENTIFIER"]


def delete_then_list_by_hand(root, a):
    del a["VELK_IDENTIFIER"]
    root["VELK_SUB_ENVS"].append(root.VkClone("c", VELK_ROOT_ENV=None))  # a root, listed by hand


def delete_in_a_plain_list(root, a):
    root["VELK_SUB_ENVS"] = list(root["VELK_SUB_ENVS"])
    del a["VELK_IDENTIFIER"]


# Ways a script leaves a sub-environment that VkClone cannot tell apart from
# a new one, and what the refusal says of VELK_SUB_ENVS[0] of the root.
UNNAMED = {
    "identifier deleted": (delete_identifier, "has no VELK_IDENTIFIER (it was deleted)"),
    "deleted, then the list changed": (delete_then_list_by_hand, "has no VELK_IDENTIFIER (it was deleted)"),
    "deleted, in a plain list": (delete_in_a_plain_list, "has no VELK_IDENTIFIER (it was deleted)"),
    "no environment": (lambda root, a: root["VELK_SUB_ENVS"].__setitem__(0, None),
                       "is a NoneType, not an environment"),
}


@pytest.mark.parametrize("change, told", UNNAMED.values(), ids=UNNAMED.keys())
def test_a_sibling_without_identifier_is_a_user_error(base, change, told):
    root = base.VkClone()
    a = root.VkClone("a")
    root.VkClone("x").VkClone("below")
    change(root, a)
    listed = list(root["VELK_SUB_ENVS"])
    with pytest.raises(UserError) as info:
        root.VkClone("b")
    assert str(info.value) == ("VkClone: VELK_SUB_ENVS[0] of the environment `.` %s: the identifier `b` "
                               "cannot be checked against it" % told)
    assert root["VELK_SUB_ENVS"] == listed  # the clone is not listed
    # Below another sub-environment, clones go on.
    assert root["VELK_SUB_ENVS"][1].VkClone("b").VkGetEnvPath() == ".|x|b"


class Text(str):
    """An identifier of a text type of the script's own."""


RENAMES = {
    "through the environment": lambda root, b: b.__setitem__("VELK_IDENTIFIER", "c"),
    "through the list": lambda root, b: root["VELK_SUB_ENVS"][1].__setitem__("VELK_IDENTIFIER", "c"),
    "with Replace": lambda root, b: b.Replace(VELK_IDENTIFIER="c"),
    "in the variables' dict": lambda root, b: b._dict.__setitem__("VELK_IDENTIFIER", "c"),
    "to a text of another type": lambda root, b: b.__setitem__("VELK_IDENTIFIER", Text("c")),
}


@pytest.mark.parametrize("rename", RENAMES.values(), ids=RENAMES.keys())
def test_a_renamed_sub_environment_keeps_its_new_identifier(base, rename):
    root = base.VkClone()
    a = root.VkClone("a")
    b = root.VkClone("b")
    x = root.VkClone("x")
    b["UNRELATED"] = 1  # a change to the environment that renames nothing
    root.VkClone("y")
    rename(root, b)
    with pytest.raises(StopError, match="the same identifier `c`"):
        root.VkClone("c")
    assert root["VELK_SUB_ENVS"][:3] == [a, b, x] and len(root["VELK_SUB_ENVS"]) == 4
    assert root.VkClone("b").VkGetEnvPath() == ".|b"  # its old identifier is free
    b["VELK_IDENTIFIER"] = "d"  # and again
    assert root.VkClone("c").VkGetEnvPath() == ".|c"
    with pytest.raises(StopError, match="the same identifier `d`"):
        root.VkClone("d")
