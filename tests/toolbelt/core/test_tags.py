"""Node tag dictionary, node kind predicates, absolute paths and the
expansion of target descriptions into file-system nodes."""

import os

import pytest


@pytest.fixture
def env(fresh_env):
    env = fresh_env()
    # Sub-environment membership: nodes named "sibling*" belong elsewhere.
    env.AddMethod(lambda env, node: not str(node).startswith("sibling"), "VkIsSubenvNode")
    return env


@pytest.mark.parametrize("calls, expected", [
    ([(("a",), {}), ((), {"a": 5})], {"a": 5}),
    ([((), {"a": 5}), (("a",), {})], {"a": 5}),
    ([(("a",), {"a": 0})], {"a": 0}),
    ([((), {"a": False}), (("a", "b"), {})], {"a": False, "b": True}),
    ([(("x", "y"), {}), ((), {"z": [1]})], {"x": True, "y": True, "z": [1]}),
])
def test_tag_precedence(env, request, calls, expected):
    # Nodes live as long as the process: one name per case.
    node = env.File("tagged-%s.bin" % request.node.callspec.id)
    for args, kwargs in calls:
        assert env.VkTag(node, *args, **kwargs) is None
    assert env.VkGetAllTags(node) == expected
    assert list(env.VkGetAllTags(node)) == list(expected)


def test_untagged_node(env):
    node = env.File("plain.bin")
    assert env.VkGetTag(node, "vkpkg") is None
    assert env.VkGetTag(node, "vkpkg", "fallback") == "fallback"
    assert env.VkGetAllTags(node) is None
    assert env.VkTagged(node) is False
    assert env.VkIsPackage(node) is None


def test_the_dictionary_is_live_and_shared_by_environments(env):
    node = env.File("live.bin")
    env.VkTag(node, "vkpkg", manifest="m.json")
    tags = env.VkGetAllTags(node)
    tags["added"] = 1
    assert env.VkGetTag(node, "added") == 1

    clone = env.Clone()
    assert clone.VkGetTag(node, "manifest") == "m.json"
    assert clone.VkIsPackage(clone.File("live.bin")) is True
    clone.VkTag(node, extra=2)
    assert env.VkGetAllTags(node) is tags and tags["extra"] == 2


def test_empty_dictionary_counts_as_tagged_and_is_replaced_by_a_new_tag(env):
    node = env.File("emptied.bin")
    env.VkTag(node, "a")
    old = env.VkGetAllTags(node)
    env.VkDelTags(node)
    assert env.VkGetAllTags(node) == {} and env.VkTagged(node) is True
    assert old == {"a": True}  # the old object keeps its entries
    with pytest.raises(KeyError) as info:
        env.VkDelTags(node)
    assert info.value.args == ((),)
    env.VkTag(node, "b")
    assert env.VkGetAllTags(node) == {"b": True}


@pytest.mark.parametrize("initial, names, error, left", [
    ({"a": 1, "b": 2}, ("a", "x", "b"), "x", {"b": 2}),
    ({"a": 1}, ("a", "a"), "a", {}),
    (None, ("a",), ("a",), None),
    ({"a": 1, "b": 2}, ("b",), None, {"a": 1}),
])
def test_del_tags(env, request, initial, names, error, left):
    node = env.File("del-%s.bin" % request.node.callspec.id)
    if initial is not None:
        env.VkTag(node, **initial)
    if error is None:
        env.VkDelTags(node, *names)
    else:
        with pytest.raises(KeyError) as info:
            env.VkDelTags(node, *names)
        assert info.value.args == (error,)
    assert env.VkGetAllTags(node) == left


def test_accessors_need_a_node(env):
    for call in (lambda: env.VkTag("a/path.txt", "x"), lambda: env.VkGetTag("text", "x"),
                 lambda: env.VkTagged(None), lambda: env.VkDelTags(42)):
        with pytest.raises(AttributeError):
            call()


def test_predicates(env):
    file_node, dir_node = env.File("f.txt"), env.Dir("d")
    entry = env.Entry("unsettled")
    alias = env._SConsAlias(env, "predicate-alias", [file_node])[0]
    table = {
        "VkIsFsNode": [file_node, dir_node, entry],
        "VkIsFileNode": [file_node],
        "VkIsDirNode": [dir_node],
        "VkIsAlias": [alias],
    }
    for method, true_for in table.items():
        for candidate in (file_node, dir_node, entry, alias, "f.txt", None, 3):
            expected = any(candidate is node for node in true_for)
            assert getattr(env, method)(candidate) is expected, (method, candidate)


def test_ensure_abspath(env, tmp_path):
    node = env.File("sub/x.txt")
    base = env.Dir("elsewhere")
    cwd = os.getcwd()
    assert env.VkEnsureAbspath(node) == node.get_abspath()
    assert env.VkEnsureAbspath(node, "/opt/other") == node.get_abspath()
    assert env.VkEnsureAbspath("rel/y.txt") == os.path.join(cwd, "rel", "y.txt")
    assert env.VkEnsureAbspath("rel/../Y.txt", "/base/Dir") == "/base/Dir/Y.txt"
    assert env.VkEnsureAbspath("z.txt", base) == os.path.join(base.get_abspath(), "z.txt")
    assert env.VkEnsureAbspath("/abs/a.txt", "/base") == "/abs/a.txt"


def alias(env, name, sources):
    return env._SConsAlias(env, name, sources)[0]


def names(nodes):
    return [str(n) for n in nodes]


def test_ensure_fs_nodes_order_and_duplicates(env):
    a, b, c = env.File("a"), env.File("b"), env.File("c")
    ab = alias(env, "order-alias", [b, c])
    assert names(env.VkEnsureFsNodes([a, ab, a, b])) == ["a", "b", "c"]
    assert names(env.VkEnsureFsNodes(["a", ["c", ["a"]], "b"])) == ["a", "c", "b"]
    assert env.VkEnsureFsNodes([]) == []


def test_ensure_fs_nodes_filters_alias_sources_by_environment(env):
    own, sibling = env.File("own.o"), env.File("sibling.o")
    only_sibling = alias(env, "sibling-only", [sibling])
    assert env.VkEnsureFsNodes(only_sibling) == []
    inner = alias(env, "inner", [own, sibling])
    outer = alias(env, "outer", [inner])
    assert names(env.VkEnsureFsNodes(outer)) == ["own.o"]
    # Named directly, a node of another environment is kept.
    assert names(env.VkEnsureFsNodes([sibling, outer])) == ["sibling.o", "own.o"]


def test_ensure_fs_nodes_alias_given_by_name(env):
    alias(env, "by-name", [env.File("n1"), env.File("n2")])
    assert names(env.VkEnsureFsNodes("by-name")) == ["n1", "n2"]


def test_ensure_fs_nodes_terminates_on_alias_cycles(env):
    first = alias(env, "cycle-a", [env.File("x1")])
    second = alias(env, "cycle-b", [first, env.File("x2")])
    first.add_source([second])
    self_loop = alias(env, "cycle-self", [env.File("x3")])
    self_loop.add_source([self_loop])
    assert names(env.VkEnsureFsNodes(first)) == ["x1", "x2"]
    assert names(env.VkEnsureFsNodes([self_loop, second])) == ["x3", "x1", "x2"]


def test_ensure_fs_nodes_unhashable_item(env):
    with pytest.raises(TypeError):
        env.VkEnsureFsNodes([env.File("h"), {"not": "hashable"}])


def test_ensure_fs_nodes_passes_other_objects_through(env):
    value = env.Value("payload")
    assert env.VkEnsureFsNodes([value, value]) == [value]
