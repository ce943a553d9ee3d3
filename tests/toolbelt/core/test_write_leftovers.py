"""Temporary files that killed writes left beside a target: the next
successful write of the target removes its own, never another file's, for
every writer (the whole-file writer, the archive actions, the core package's
JSON writer, packer and links); the whole-file writer never removes the file
of a write still running, in another build of the same project. A writer at
work holds a lock on its temporary file: a name stays exactly while its lock
is held, whatever process id it carries, also for a build in another PID
namespace."""

import os
import subprocess
import sys
import time

import pytest
from velk.util import partial_stem

from lock_holders import pid_namespace
from projects import child_env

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


def writer_token(pid, random=0x0BADCAFE):
    """The token of a temporary name: the writer's process id, then random
    digits, 8 hex digits each."""
    return "%08x%08x" % (pid, random)


@pytest.mark.parametrize("line, name", WRITERS)
def test_a_write_removes_its_own_leftovers_only(project, ended_pid, line, name):
    project.write("src/f.txt", "f\n")
    project.sconstruct(line + "\n")
    own = [temp_name(name, writer_token(ended_pid)), temp_name(name, writer_token(ended_pid, 0x12AB))]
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


@pytest.mark.parametrize("line, name", WRITERS)
def test_a_leftover_of_a_writer_that_ended_unreaped_is_removed(project, unreaped, line, name):
    # a killed build stays a zombie until its parent waits for it: it
    # writes nothing any more, and a build started meanwhile removes its file
    project.write("src/f.txt", "f\n")
    project.sconstruct(line + "\n")
    writer = unreaped([sys.executable, "-c", ""])
    project.write("out/" + temp_name(name, writer_token(writer)), "half written")
    project.scons()
    assert project.path("out/" + name).exists() or project.path("out/" + name).is_symlink()
    assert [p.name for p in project.path("out").iterdir() if p.name.endswith(".tmp")] == []


def test_long_names_that_share_a_beginning_have_their_own_stems():
    first, second = LONG + ".1", LONG + ".2"
    assert first[:40] == second[:40]
    assert partial_stem(first) != partial_stem(second)
    assert len(partial_stem(first)) == 40 and partial_stem("short.txt") == "short.txt"


# The writers that write through the whole-file writer of this system.
WHOLE_FILE_WRITERS = [
    ('env.VkWriteFile("out/t.txt", ARGUMENTS.get("TEXT", "text"))', "t.txt"),
    ('env.VkFileGen("out/g.txt", "src/f.txt", FILE_TEMPLATE_VALUES={"v": ARGUMENTS.get("TEXT", "")})', "g.txt"),
    ('env.Command("out/a.zip", "src/f.txt", toolbelt.zip, ZIPROOT="src", TEXT=ARGUMENTS.get("TEXT"))', "a.zip"),
    ('env.VkWriteFile("out/%s.1", ARGUMENTS.get("TEXT", "text"))' % LONG, LONG + ".1"),
]

# The same with the core package's writers: its JSON writer and its links.
CORE_WRITERS = [
    ('env.VkDumpJson("out/d.json", [ARGUMENTS.get("TEXT", "text")])', "d.json"),
    ('env.VkSymlink("out/link", ARGUMENTS.get("TEXT", "text"))', "link"),
]

HEADER = """import os, sys, time
toolbelt = sys.modules["SCons.Tool.toolbelt"]
if ARGUMENTS.get("HOLD"):
    # This build stops just before its file goes into place, with the file
    # complete under its temporary name, until the test says go.
    put_in_place = os.replace
    def held(source, target, *args, **kwargs):
        if os.path.basename(str(target)) == ARGUMENTS["HOLD"]:
            open("held", "w").close()
            while not os.path.exists("go"):
                time.sleep(0.02)
        return put_in_place(source, target, *args, **kwargs)
    os.replace = held
"""


@pytest.mark.parametrize("line, name", WHOLE_FILE_WRITERS + CORE_WRITERS)
def test_a_temporary_name_stays_exactly_while_its_lock_is_held(project, ended_pid, lock_holder, line,
                                                                 name):
    project.write("src/f.txt", "f$v\n")
    project.sconstruct(HEADER + line + "\n")
    writer = lock_holder()
    held = [
        temp_name(name, writer_token(writer.pid)),  # its writer, at work
        # a writer at work whose id means nothing here (another PID namespace's)
        temp_name(name, writer_token(ended_pid)),
    ]
    gone = [
        temp_name(name, writer_token(ended_pid, 1)),  # a killed writer's
        # ids of running processes, given again to other processes since
        # the writer was killed (this test's, init's in every namespace)
        temp_name(name, writer_token(os.getpid())),
        temp_name(name, writer_token(1)),
        temp_name(name, writer_token(0xFFFFFFFF)),  # an id that no process can have
    ]
    others = [temp_name(name, "0badcafe")]  # another writer's form: not a temporary name of ours
    for leftover in held + gone + others:
        project.write("out/" + leftover, "half written")
    for leftover in held:
        writer.hold(project.path("out/" + leftover))
    # named like a killed writer's, but no file that a writer makes: a FIFO
    # (which must not block the build) and a link
    os.mkfifo(project.path("out/" + temp_name(name, writer_token(ended_pid, 2))))
    os.symlink("f.txt", project.path("out/" + temp_name(name, writer_token(ended_pid, 3))))
    others += [temp_name(name, writer_token(ended_pid, 2)), temp_name(name, writer_token(ended_pid, 3))]
    project.scons()
    assert project.path("out/" + name).exists() or project.path("out/" + name).is_symlink()
    assert sorted(p.name for p in project.path("out").iterdir() if p.name.endswith(".tmp")) == sorted(
        held + others)
    writer.release()
    project.write("src/f.txt", "changed $v\n")
    project.scons("TEXT=again")
    assert sorted(p.name for p in project.path("out").iterdir() if p.name.endswith(".tmp")) == sorted(others)


@pytest.mark.parametrize("namespace", ["same", "another"], ids=lambda n: n + " PID namespace")
@pytest.mark.parametrize("line, name", WHOLE_FILE_WRITERS + CORE_WRITERS)
def test_two_builds_write_one_file_at_once(project, line, name, namespace):
    """A build whose file is complete but not yet in place, while a second
    build of the same project writes the same file, in this PID namespace or
    in another (where the first build's process id names no process): the
    second leaves the first one's temporary file alone, and both succeed."""
    second = (pid_namespace() if namespace == "another" else []) + [sys.executable, "-m", "SCons", "-Q"]
    project.write("src/f.txt", "f$v\n")
    project.sconstruct(HEADER + line + "\n")
    first = subprocess.Popen([sys.executable, "-m", "SCons", "-Q", "HOLD=" + name, "TEXT=first"],
                             cwd=project.root, env=child_env(project.root), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 240  # a bound for a hung build, not a measure
        while not project.path("held").exists():
            assert first.poll() is None, first.communicate()[0]
            assert time.monotonic() < deadline, "the first build never reached its file"
            time.sleep(0.02)
        temporary = [p.name for p in project.path("out").iterdir() if p.name.endswith(".tmp")]
        assert len(temporary) == 1
        project.run(second + ["TEXT=second"], check=True)
        assert os.path.lexists(project.path("out/" + temporary[0]))
    finally:
        project.write("go")
        try:
            output = first.communicate(timeout=300)[0]
        except subprocess.TimeoutExpired:
            first.kill()
            first.communicate()
            raise
    assert first.returncode == 0, output
    assert not [p.name for p in project.path("out").iterdir() if p.name.endswith(".tmp")]
    if name == "link":
        assert os.readlink(project.path("out/link")) == "first"
    elif name != "a.zip":
        assert "first" in project.read("out/" + name)
