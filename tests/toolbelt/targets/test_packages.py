"""Package marks: VkIsPackage answers a node's "vkpkg" tag, read through the
environment's VkGetTag."""

import pytest


@pytest.mark.parametrize("tags, expected", [
    pytest.param({}, None, id="untagged"),
    pytest.param({"vkpkg": True}, True, id="marked"),
    pytest.param({"vkpkg": False}, False, id="unmarked"),
    pytest.param({"vkpkg": "pkg.json"}, "pkg.json", id="any value"),
    pytest.param({"other": 1}, None, id="other tag only"),
])
def test_package_mark(fresh_env, tags, expected):
    env = fresh_env()
    node = env.File("mark-%s.bin" % "-".join(sorted(tags)))
    if tags:
        env.VkTag(node, **tags)
    assert env.VkIsPackage(node) == expected


def test_a_replaced_get_tag_is_honoured(fresh_env):
    env = fresh_env()
    env.AddMethod(lambda env, node, name, default=None: "from replacement", "VkGetTag")
    assert env.VkIsPackage(env.File("replaced.bin")) == "from replacement"
