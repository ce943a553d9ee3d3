"""Temporary files that killed writes left beside a target: the next
successful write of the target removes its own, never another file's, for
every writer (the whole-file writer, the archive actions, the core package's
JSON writer, packer and links)."""

import pytest
from velk.util import partial_stem

LONG = "a-generated-file-name-that-is-longer-than-forty-characters"

# (the SConstruct line, the target it writes below out/)
WRITERS = [
    ('env.VkWriteFile("out/t.txt", "text")', "t.txt"),
    ('env.VkDumpJson("out/d.json", [1])', "d.json"),
    ('env.VkZip("out/z.zip", "src/f.txt", ziproot="src")', "z.zip"),
    ('env.VkArchive("out/a.tar.gz", "src/f.txt")', "a.tar.gz"),
    ('env.VkSymlink("out/link", "../src/f.txt")', "link"),
    ('env.VkWriteFile("out/%s.1", "text")' % LONG, LONG + ".1"),
]


def temp_name(name, token):
    return ".%s.%s.tmp" % (partial_stem(name), token)


@pytest.mark.parametrize("line, name", WRITERS)
def test_a_write_removes_its_own_leftovers_only(project, line, name):
    project.write("src/f.txt", "f\n")
    project.sconstruct(line + "\n")
    own = [temp_name(name, "0badcafe"), temp_name(name, "12ab")]
    others = [
        temp_name(name + ".bak", "0badcafe"),  # another file's
        ".%s.zzzz.tmp" % partial_stem(name),  # not a temporary name
        temp_name(name[:-1] + "2", "0badcafe"),  # a name that differs in its last letter
    ]
    for leftover in own + others:
        project.write("out/" + leftover, "half written")
    project.scons()
    assert project.path("out/" + name).exists() or project.path("out/" + name).is_symlink()
    assert sorted(p.name for p in project.path("out").iterdir() if p.name.endswith(".tmp")) == sorted(others)
    assert project.up_to_date()


def test_long_names_that_share_a_beginning_have_their_own_stems():
    first, second = LONG + ".1", LONG + ".2"
    assert first[:40] == second[:40]
    assert partial_stem(first) != partial_stem(second)
    assert len(partial_stem(first)) == 40 and partial_stem("short.txt") == "short.txt"
