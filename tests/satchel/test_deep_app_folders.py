"""A deep application folder: the packer job's walk and the writing of its
project model go down level by level on stacks of their own, so a build job
at -j 8 (a thread with SCons's 256 KiB stack) packs what one at -j 1 packs;
a walk or writer replaced by the build script is called level by level and
ends in a RecursionError naming it before the stack runs out."""

import pytest

from deep_trees import RECORD, chain, walked_both_ways
from packer_runs import Packer

# A job run by a build job, as the builder's action runs it; what it packed.
SCONSTRUCT = """\
import zipfile
import SCons.Tool.satchel as satchel
env.Tool("satchel")
env.LoadSatchel()

def walk(env):
    os.makedirs("dist", exist_ok=True)
    job = satchel.Satchel(os.path.abspath("app.py"), os.path.abspath("dist/app.exe"),
                          os.path.abspath("app"), command=env["SATCHEL_EXECUTABLE"],
                          build_dir=os.path.abspath("dist"))
    job.process()
    with zipfile.ZipFile("dist/app.exe") as archive:
        return sorted(archive.namelist())
"""

# The job's walk, or the model's entry list writer, replaced by one that
# calls the module's own.
REPLACED = {
    "Satchel._recurse_directories": """
own = satchel.Satchel._recurse_directories
satchel.Satchel._recurse_directories = lambda self, *args: own(self, *args)
""",
    "update_dict": """
own = satchel.Files.update_dict
satchel.Files.update_dict = lambda self, parent: own(self, parent)
""",
}


@pytest.fixture
def deep_app(project, deep_chain):
    """Makes app.py and a folder app/ `depth` levels deep, packed on
    "Windows" through the fake packer."""
    def make(depth, replaced=""):
        packer = Packer(project.root / "_velk" / "prepared" / "tool-enigmavb")
        project.env_extra = {"VELK_STANDIN_SYSTEM": "Windows", **packer.environ()}
        project.write("app.py", "print('hello')\n")
        deep_chain(project.path("app"), depth)
        project.sconstruct(SCONSTRUCT + replaced + RECORD)
        return project
    return make


# (depth, what the job gives): at 1000 levels the model is walked and
# written, and xmltodict, which renders it calling itself twice per level,
# stops at the runtime's recursion limit.
@pytest.mark.parametrize("depth, packed", [
    (300, ["%DEFAULT FOLDER%/" + chain(300, "f.txt"), "%DEFAULT FOLDER%/top.txt", "program/app.py"]),
    (1000, "RecursionError: maximum recursion depth exceeded"),
])
def test_a_deep_folder_is_packed_alike_in_every_thread(deep_app, depth, packed):
    at_j1, at_j8 = walked_both_ways(deep_app(depth))
    assert at_j1 == at_j8
    if isinstance(packed, str):
        assert at_j1.startswith(packed)
    else:
        assert at_j1 == packed


# Reached through Python at every level, the walk uses more of the runtime's
# recursion limit than 1000 levels allow, in the main thread too.
@pytest.mark.parametrize("method", list(REPLACED))
def test_a_replaced_walk_ends_in_a_recursion_error_naming_it(deep_app, method):
    at_j1, at_j8 = walked_both_ways(deep_app(1000, REPLACED[method]))
    assert at_j1 == at_j8 == "RecursionError: maximum recursion depth exceeded in " + method
