"""Programs and output folders whose names begin with "#", packed on
"Windows" through the fake console packer: the executable lands in the
output folder the call names, the project's own file of the misread name is
left alone, nothing else is written, and a second run is up to date."""

import zipfile

import pytest

from app_folders import make_tree
from hash_names import build_writes_only
from packer_runs import Packer

SCONSTRUCT = """\
env.Tool("satchel")
env.LoadSatchel()
env["SATCHEL_ISOLATED_EXE_OPTIONS"] = {{"app_entry_dir": "app"}}
env.SatchelIsolatedExe({target}, {program!r})
"""

# kind of "#" name: the output folder as the script gives it, the program,
# the executable.
CASES = {
    "file": ('"dist"', "#app.py", "dist/#app.exe"),
    "folder": ('env.Dir("./#dist")', "app.py", "#dist/app.exe"),
}


@pytest.mark.parametrize("kind", sorted(CASES))
def test_executable_lands_in_the_named_folder(project, tmp_path, kind):
    target, program, executable = CASES[kind]
    packer = Packer(project.root / "_velk" / "prepared" / "tool-enigmavb")
    project.env_extra = {"VELK_STANDIN_SYSTEM": "Windows", **packer.environ(),
                         "FAKE_PACKER_LOG": str(tmp_path / "packer-runs.jsonl")}
    project.write(program, "print('hello')\n")
    make_tree(project.root / "app", {"data.txt": "d\n"})
    project.sconstruct(SCONSTRUCT.format(target=target, program="./" + program))
    build_writes_only(project, {executable: None})
    with zipfile.ZipFile(project.path(executable)) as packed:
        assert sorted(packed.namelist()) == ["%DEFAULT FOLDER%/data.txt", "program/" + program]
