"""Archives of folders that the same build fills: parallel builds from clean
never see the temporary files of writes in progress, and links declared by the
build are up to date on the next run."""

import zipfile

import pytest

FILES = 50

RACE = f"""
for i in range({FILES}):
    env.VkWriteFile("out/pkg/f%d.txt" % i, "file %d\\n" % i)
env.VkZip("zz/pkg.zip", env.Dir("out/pkg"), ziproot="out/pkg")
"""


def zip_members(path):
    with zipfile.ZipFile(path) as archive:
        return sorted(archive.namelist())


def clean(project):
    project.scons("-c")
    assert not project.path("zz/pkg.zip").exists()


def test_parallel_builds_from_clean(project):
    project.sconstruct(RACE)
    expected = sorted("f%d.txt" % i for i in range(FILES))
    for _ in range(6):
        project.scons("-j", "8")
        assert zip_members(project.path("zz/pkg.zip")) == expected
        assert project.up_to_date("-j", "8")
        clean(project)


def test_leftover_temporary_files_are_no_members(project, ended_pid):
    """What a killed build left behind in a folder is neither archived nor
    a dependency of the archive; the leftovers of a file this build writes
    go when it is written, those of other files stay."""
    project.sconstruct(RACE)
    own = ["out/pkg/.f1.txt.%08x0badcafe.tmp" % ended_pid, "out/pkg/.f2.txt.%08x00012345.tmp" % ended_pid]
    others = ["out/pkg/.f1.txt.bak.0badcafe.tmp", "out/pkg/.sub.zip.4d2e.tmp", "out/pkg/.f100.txt.1234.tmp"]
    for rel in own + others:
        project.write(rel, "half written")
    project.scons("-j", "8")
    assert zip_members(project.path("zz/pkg.zip")) == sorted("f%d.txt" % i for i in range(FILES))
    assert [rel for rel in own + others if project.path(rel).exists()] == others
    for rel in others:
        project.path(rel).unlink()
    assert project.up_to_date()


LINK = """
{first}
{second}
env.VkZip("dist/out.zip", env.Dir("out"), ziproot="out")
"""
WRITE = 'env.VkWriteFile("out/target.txt", "hello\\n")'
SYMLINK = 'env.VkSymlink("out/link", "target.txt")'


@pytest.mark.parametrize("first, second", [(WRITE, SYMLINK), (SYMLINK, WRITE)])
@pytest.mark.parametrize("jobs", ["1", "8"])
def test_link_to_a_built_file_is_up_to_date(project, jobs, first, second):
    project.sconstruct(LINK.format(first=first, second=second))
    for _ in range(2):
        project.scons("-j", jobs)
        with zipfile.ZipFile(project.path("dist/out.zip")) as archive:
            assert archive.read("link") == archive.read("target.txt") == b"hello\n"
        assert project.up_to_date("-j", jobs)
        clean(project)


def test_link_to_what_the_build_does_not_make(project):
    project.write("src/plain.txt", "plain\n")
    project.sconstruct("""
        env.VkSymlink("links/dangling", "nothing-here.txt")
        env.VkSymlink("out/plain", "../src/plain.txt")
        env.VkZip("dist/out.zip", env.Dir("out"), ziproot="out")
    """)
    project.scons("-j", "8")
    assert project.path("links/dangling").is_symlink()
    assert project.path("out/plain").read_text() == "plain\n"
    assert project.up_to_date("-j", "8")
