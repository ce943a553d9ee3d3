"""A FIFO, socket or device file in the application folder is refused with
an error naming it, by the job's walk and by a build (bounded in time: the
packer would open it, and a FIFO waits for a writer)."""

import pytest
import SCons.Errors

from app_folders import make_tree
from packer_runs import Packer
from special_files import KINDS, make_special, scons


@pytest.mark.parametrize("kind", list(KINDS))
def test_job_walk_refuses_a_special_file(satchel, tmp_path, kind):
    make_tree(tmp_path / "app", {"data.txt": "d\n", "sub": {"x.txt": "x\n"}})
    special = make_special(tmp_path / "app" / "sub" / "special", kind)
    job = satchel.Satchel("in", "out", str(tmp_path / "app"))
    with pytest.raises(SCons.Errors.UserError) as caught:
        job._recurse_directories(job._top_level_files, str(tmp_path / "app"))
    assert str(caught.value) == "Satchel: `%s` is a %s, not a regular file: it cannot be packed" % (
        special, KINDS[kind])


def test_job_walk_leaves_out_a_dangling_link(satchel, tmp_path):
    make_tree(tmp_path / "app", {"data.txt": "d\n"})
    (tmp_path / "app" / "gone").symlink_to(tmp_path / "nowhere")
    job = satchel.Satchel("in", "out", str(tmp_path / "app"))
    job._recurse_directories(job._top_level_files, str(tmp_path / "app"))
    assert [entry._name for entry in job._top_level_files._root_directory._files._files] == ["data.txt"]


@pytest.mark.parametrize("kind", list(KINDS))
def test_build_with_a_special_file_in_the_folder_fails_naming_it(project, kind):
    project.packer = Packer(project.root / "_velk" / "prepared" / "tool-enigmavb")
    project.env_extra = {"VELK_STANDIN_SYSTEM": "Windows", **project.packer.environ()}
    project.write("app.py", "print('hello')\n")
    make_tree(project.root / "app", {"data.txt": "d\n"})
    make_special(project.path("app/special"), kind)
    project.sconstruct("""
        env.Tool("satchel")
        env.LoadSatchel()
        env["SATCHEL_ISOLATED_EXE_OPTIONS"] = {"app_entry_dir": "app"}
        env.SatchelIsolatedExe("dist", "app.py")
    """)
    result = scons(project)
    assert result.returncode != 0
    assert "scons: *** [dist/app.exe] " in result.stderr
    assert "app/special` is a %s, not a regular file" % KINDS[kind] in result.stderr
    assert "Traceback" not in result.stderr
    assert project.packer.runs() == []
    # Without it the program is packed.
    project.path("app/special").unlink()
    scons(project, check=True)
    assert len(project.packer.runs()) == 1
