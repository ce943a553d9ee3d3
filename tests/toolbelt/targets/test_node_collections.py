"""Node collections: packages, programs and libraries picked from a set of
nodes by the marking keys of their tag dictionaries."""

import pytest

METHODS = {"VkCollectPackages": "manifest", "VkCollectPrograms": "VK_PROGRAM",
           "VkCollectLibs": "VK_LIBRARY"}


@pytest.fixture
def marked(fresh_env):
    env = fresh_env()
    nodes = {
        "pkg": env.File("pkg.zip"), "empty-pkg": env.File("empty.zip"), "prog": env.File("prog"),
        "lib": env.File("lib.a"), "both": env.File("both"), "untagged": env.File("plain.txt"),
        "false-prog": env.File("false-prog"),
    }
    env.VkTag(nodes["pkg"], manifest="pkg.json")
    env.VkTag(nodes["empty-pkg"], manifest="")
    env.VkTag(nodes["prog"], "VK_PROGRAM")
    env.VkTag(nodes["lib"], "VK_LIBRARY")
    env.VkTag(nodes["both"], "VK_PROGRAM", "VK_LIBRARY")
    env.VkTag(nodes["false-prog"], VK_PROGRAM=False)
    return env, nodes


@pytest.mark.parametrize("method, expected", [
    ("VkCollectPackages", ["pkg"]),
    ("VkCollectPrograms", ["prog", "both"]),
    ("VkCollectLibs", ["lib", "both"]),
])
def test_each_collection_keeps_its_marked_nodes_in_order(marked, method, expected):
    env, nodes = marked
    names = list(nodes)
    result = getattr(env, method)([nodes[name] for name in names])
    assert result == [nodes[name] for name in expected]


@pytest.mark.parametrize("method", sorted(METHODS))
def test_order_and_repetitions_follow_the_input(marked, method):
    env, nodes = marked
    env.VkTag(nodes["untagged"], METHODS[method])
    node = nodes["untagged"]
    other = nodes["prog"] if method == "VkCollectLibs" else nodes["lib"]
    assert getattr(env, method)([node, other, node]) == [node, node]
    assert getattr(env, method)(node) == [node]


@pytest.mark.parametrize("method", sorted(METHODS))
def test_empty_and_untagged(marked, method):
    env, nodes = marked
    assert getattr(env, method)([]) == []
    assert getattr(env, method)([nodes["untagged"]]) == []


def test_a_name_becomes_an_entry_node_before_its_tags_are_read(fresh_env):
    import SCons.Node.FS

    env = fresh_env()
    entry = env.fs.Entry("named-pkg")
    assert type(entry) is SCons.Node.FS.Entry
    env.VkTag(entry, manifest="m.json")
    assert env.VkCollectPackages(["named-pkg"]) == [entry]
    fresh = env.VkCollectPrograms("never-seen")
    assert fresh == [] and type(env.fs.Entry("never-seen")) is SCons.Node.FS.Entry
