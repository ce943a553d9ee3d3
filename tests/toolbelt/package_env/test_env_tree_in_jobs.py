"""The environment tree in a build's job threads (SCons's 256 KiB stacks):
VkClone called from an action copies ENV as it does while the script is
read, at -j 8 as at -j 1."""

from deep_trees import RECORD, walked_both_ways

SCRIPT = """
root = env.VkClone(VELK_BUILD_ENV="dev", VELK_FROZEN_REQUIREMENTS={})
tools = root.Dir("tools")
root["ENV"]["TOOLDIR"] = tools
root["ENV"]["SEARCH"] = ["first", tools]
# SCons substitutes the folder as a source (it keeps a proxy from then on).
root.Command("listing.txt", tools, "ls $SOURCE > $TARGET")
root.subst("$SOURCE", source=[tools])

def walk(env):
    made = root.VkClone("in-job")
    copied = made["ENV"]
    return [copied["TOOLDIR"] is tools, copied["SEARCH"][1] is tools,
            copied["SEARCH"] is not root["ENV"]["SEARCH"], copied["SEARCH"][0],
            made.VkGetEnvPath()]
"""


def test_a_clone_made_in_a_job_keeps_the_nodes_of_env(project):
    project.sconstruct(SCRIPT + RECORD)
    at_one, at_eight = walked_both_ways(project)
    assert at_one == at_eight == [True, True, True, "first", ".|in-job"]
