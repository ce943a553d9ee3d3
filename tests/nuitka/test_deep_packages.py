"""NuitkaPackage on a deep package folder in a build job: the folder is
walked as os.walk walks it, but with a stack of the walk's own (this
runtime's os.walk nests a generator per level, on the thread's stack), so a
build at -j 8 declares what one at -j 1 declares."""

import importlib.machinery

import pytest

from deep_trees import RECORD, chain, walked_both_ways

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

SCONSTRUCT = """\
env["VELK_PROJECT_DIR"] = Dir("#").abspath
env.Tool("nuitka")

def walk(env):
    # The build tool makes the folder nodes of a new path calling itself once
    # per level: made here level by level first.
    for top in ("pkg", "nk/pkg"):
        folder = env.Dir(top)
        for _ in range(DEPTH):
            folder = folder.Dir("d")
    return relative(env.NuitkaPackage("nk/pkg", "pkg"))
"""


@pytest.mark.parametrize("depth", [1000])
def test_a_deep_package_is_walked_alike_in_every_thread(project, deep_chain, depth):
    deep_chain(project.path("pkg"), depth, files=("mod.py", "data.txt"))
    project.write("pkg/top.py", "")
    project.sconstruct("DEPTH = %d\n" % depth + SCONSTRUCT + RECORD)
    at_j1, at_j8 = walked_both_ways(project)
    assert at_j1 == at_j8 == ["nk/pkg/" + chain(depth, "mod" + SUFFIX), "nk/pkg/top" + SUFFIX]
