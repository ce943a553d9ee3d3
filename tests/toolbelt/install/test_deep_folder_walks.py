"""Walks of deep folder trees in a build job: the copy engine, folders
installed whole or entry by entry, the file nodes below a directory, the zip
action and the core package's archive packer and file matcher go down any
depth without dying with the job thread's stack, and give the same at -j 1 as
at -j 8; a method replaced by the script is called level by level until the
stack runs short, and then ends in a RecursionError naming it."""

import pytest

from deep_trees import RECORD, chain, walked_both_ways

# Makes the nodes of the tree known to the build tool (install-as and the
# file nodes walk the node tree, not the disk), one level at a time.
KNOW_NODES = """
def known(env):
    folder = env.Dir("src")
    folder.File("top.txt")
    for _ in range(DEPTH):
        folder = folder.Dir("d")
    folder.File("f.txt")
    return env.Dir("src")
"""

# (walk, what it records for a tree of `depth` levels below "src")
WALKS = {
    "copy a folder": (
        'return relative(env.VkCopyDataFiles("out/", "src", ".", ".", dummy=True))',
        lambda depth: ["out/src/" + chain(depth, "f.txt"), "out/src/top.txt"]),
    "copy a ** pattern": (
        'return relative(env.VkCopyDataFiles("inc/", "src/**/*.txt", ".", ".", dummy=True))',
        lambda depth: ["inc/" + chain(depth, "f.txt"), "inc/top.txt"]),
    "list a folder": (
        'return relative(env.VkCopyDataFiles("out/", "src", ".", ".", dump_source=True))',
        lambda depth: ["src/" + chain(depth, "f.txt"), "src/top.txt"]),
    "install-as entry by entry": (
        '[installed] = env.VkInstallAs("inst", known(env), explict_entries=True)\n'
        '    return relative(env.VkEnsureFileNodes(installed))',
        lambda depth: ["inst/" + chain(depth, "f.txt"), "inst/top.txt"]),
    "install-as whole": (
        'return relative(env.VkEnsureFileNodes(env.VkInstallAs("inst", env.Dir("src"))))',
        lambda depth: ["inst/" + chain(depth, "f.txt"), "inst/top.txt"]),
    "into a package root": (
        'return relative(env.VkEnsureFileNodes(env.VkInstall("root", env.Dir("src"))))',
        lambda depth: ["root/src/" + chain(depth, "f.txt"), "root/src/top.txt"]),
    "file nodes": (
        'return relative(env.VkEnsureFileNodes(known(env)))',
        lambda depth: ["src/" + chain(depth, "f.txt"), "src/top.txt"]),
    # The core package's archive packer and file matcher, which the
    # archive and compiler methods use.
    "archive a folder": (
        'env.VkArchive("deep.tar.gz", env.Dir("src"), relto=".")\n'
        '    env.VkBuildNow("deep.tar.gz")\n'
        '    with tarfile.open("deep.tar.gz") as archive:\n'
        '        return sorted(archive.getnames())',
        lambda depth: ["src/" + chain(depth, "f.txt"), "src/top.txt"]),
    "match files": (
        'from velk.util import match_files\n'
        '    return relative(match_files("src", file_ext="txt"))',
        lambda depth: ["src/" + chain(depth, "f.txt"), "src/top.txt"]),
    "zip action": (
        'toolbelt.zip([env.File("deep.zip")], [env.Dir("src")], env)\n'
        '    with zipfile.ZipFile("deep.zip") as archive:\n'
        '        return sorted(archive.namelist())',
        lambda depth: ["src/" + chain(depth, "f.txt"), "src/top.txt"]),
}


# The depths of folders on disk; a walk of the node tree alone also meets
# deeper trees than the system's path limit lets a disk hold.
CASES = [(case, depth) for case in WALKS if case not in ("file nodes", "zip action")
         for depth in (300, 1000)] + [("zip action", 1000), ("file nodes", 5000)]


def deep_project(project, deep_chain, depth, body):
    if depth <= 1000:
        deep_chain(project.path("src"), depth)
    project.sconstruct("import tarfile\nimport zipfile\nimport SCons.Tool.toolbelt as toolbelt\n"
                       'env["ZIPROOT"] = "."\n'
                       "DEPTH = %d\n" % depth + KNOW_NODES
                       + "def walk(env):\n    %s\n" % body + RECORD)
    return project


@pytest.mark.parametrize("case, depth", CASES)
def test_deep_tree_walks_alike_in_every_thread(project, deep_chain, case, depth):
    body, expected = WALKS[case]
    at_j1, at_j8 = walked_both_ways(deep_project(project, deep_chain, depth, body))
    assert at_j1 == at_j8 == expected(depth)


# A method replaced by the build script: each level is reached through it.
REPLACED = {
    "VkCopyDataFiles": WALKS["copy a folder"][0],
    "VkInstallAs": WALKS["install-as entry by entry"][0],
}

REPLACE = """
def replace(name):
    own = getattr(env, name).method
    env.AddMethod(lambda env, *args, **kwargs: own(env, *args, **kwargs), name)
"""


@pytest.mark.parametrize("depth", [300, 1000])
@pytest.mark.parametrize("method", list(REPLACED))
def test_a_replaced_method_ends_in_a_recursion_error_when_the_stack_runs_short(
        project, deep_chain, method, depth):
    body = "replace(%r)\n    %s" % (method, REPLACED[method])
    deep_project(project, deep_chain, depth, body)
    project.sconstruct(project.read("SConstruct").replace("def walk(env):", REPLACE + "def walk(env):"))
    at_j1, at_j8 = walked_both_ways(project)
    # The job thread's stack ends first, the main thread's recursion limit.
    assert at_j1 == at_j8 == "RecursionError: maximum recursion depth exceeded in " + method


# Below a folder named with a wildcard, each entry found goes to the next
# level escaped; the platform's Glob gave such a pattern to the runtime's
# glob, which nests once per level below that folder and ran the job
# thread's stack out (the build died by SIGSEGV).
@pytest.mark.parametrize("case", ["copy a folder", "copy a ** pattern", "list a folder"])
def test_a_deep_tree_below_a_folder_named_with_a_wildcard(project, deep_chain, case):
    body, expected = WALKS[case]
    deep_chain(project.path("a?b"), 1000)
    project.write("a?b/.hidden.txt", "skipped by the wildcards")
    body = body.replace('"src', '"a[?]b')
    deep_project(project, deep_chain, 2000, body)
    at_j1, at_j8 = walked_both_ways(project)
    wanted = [path.replace("src", "a?b", 1) for path in expected(1000)]
    assert at_j1 == at_j8 == wanted


def test_a_deep_path_through_a_wildcard_is_matched(project, deep_chain):
    deep_chain(project.path("a?b"), 1000)
    deep_project(project, deep_chain, 2000, 'return relative(env.VkCopyDataFiles('
                 '"out/", "a?b/%s", ".", ".", dump_source=True))' % chain(1000, "f.txt"))
    at_j1, at_j8 = walked_both_ways(project)
    assert at_j1 == at_j8 == ["a?b/" + chain(1000, "f.txt")]
