"""The stand-in's rule for what killed writers left: a temporary file or
folder is held locked by its writer from before its name appears until the
work is done, and it counts as left over exactly when nobody holds that lock
(this process's own names included), whatever process id it names; its
temporary directories (publishing's) follow the same rule."""

import os
import zipfile

import pytest

import velk.util as util
from velk.unpacker import FilePacker


def names(folder):
    return sorted(os.listdir(folder))


def test_a_name_this_process_writes_is_never_taken_for_a_leftover(tmp_path):
    path = str(tmp_path / "out.bin")
    tmp, held = util.hold_new_file(path)
    try:
        assert util.is_partial_name(os.path.basename(tmp))
        util.remove_partial_leftovers(path)
        assert util.take_leftover(tmp) is None
        assert names(tmp_path) == [os.path.basename(tmp)]
    finally:
        util.drop_held(tmp, held)
    assert names(tmp_path) == []


def test_without_nameless_files_the_name_is_locked_before_it_is_used(tmp_path, monkeypatch):
    # a file system without O_TMPFILE: the name is made, then locked
    monkeypatch.delattr(os, "O_TMPFILE", raising=False)
    path = str(tmp_path / "out.bin")
    tmp, held = util.hold_new_file(path)
    assert util.take_leftover(tmp) is None
    util.drop_held(tmp, held)
    assert names(tmp_path) == []


def test_a_probe_between_making_a_name_and_locking_it_costs_the_writer_that_name(tmp_path,
                                                                               monkeypatch):
    """Another build probes the writer's brand-new name before the writer
    locks it, takes it for a leftover and removes it: the writer goes on
    under a new name that it holds."""
    monkeypatch.delattr(os, "O_TMPFILE", raising=False)
    path = str(tmp_path / "out.bin")
    real_open = os.open
    probed = []

    def open_then_probe(name, flags, *args, **kwargs):
        fd = real_open(name, flags, *args, **kwargs)
        if flags & os.O_EXCL and not probed:
            probed.append(name)
            assert util.remove_leftover(name)
        return fd

    monkeypatch.setattr(os, "open", open_then_probe)
    tmp, held = util.hold_new_file(path)
    monkeypatch.undo()
    assert probed and probed[0] != tmp
    assert names(tmp_path) == [os.path.basename(tmp)] and util.take_leftover(tmp) is None
    util.drop_held(tmp, held)


def test_a_folder_is_left_over_only_when_nobody_holds_it(tmp_path, ended_pid, lock_holder):
    # made as install folders are: the name first, then locked
    made = iter(range(100))
    folder, held = util.hold_new_folder(lambda: str(tmp_path / (".install-%d-%d" % (os.getpid(), next(made)))))
    assert util.take_leftover(folder) is None and not util.remove_leftover(folder)
    other = tmp_path / (".install-%d-x" % ended_pid)  # another process's, at work
    other.mkdir()
    lock_holder().hold(other)
    assert not util.remove_leftover(str(other))
    left = tmp_path / (".install-%d-y" % os.getpid())
    (left / "deep" / "er").mkdir(parents=True)
    assert util.remove_leftover(str(left), os.getpid())
    assert names(tmp_path) == sorted([os.path.basename(folder), other.name])
    util.drop_held(folder, held, tree=True)
    assert names(tmp_path) == [other.name]


@pytest.fixture
def system_temp(tmp_path, monkeypatch):
    """A system temporary folder of the test's own."""
    import tempfile

    folder = tmp_path / "systemp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def test_temporary_folders_of_killed_builds_go_when_the_next_is_made(system_temp, ended_pid,
                                                                    lock_holder):
    in_use = util.tmpdir()  # this process's, only made: held while the object lives
    at_work = system_temp / ("tmpvelk-%08x00000001" % ended_pid)  # another build's, at work
    at_work.mkdir()
    lock_holder().hold(at_work)
    left = ["tmpvelk-%08x%08x" % (pid, 7) for pid in (ended_pid, os.getpid(), 1)]
    for name in left:
        (system_temp / name / "attachments").mkdir(parents=True)
    strangers = ["tmpq1w2e3r4", "tmpvelk-not-ours", "othervelk-%08x%08x" % (ended_pid, 1)]
    for name in strangers:
        (system_temp / name).mkdir()
    with util.tmpdir() as new:
        assert os.path.dirname(new) == str(system_temp)
        assert names(system_temp) == sorted(
            [os.path.basename(in_use.tmpdir), at_work.name, os.path.basename(new)] + strangers)
    assert not os.path.exists(new)
    in_use_path = in_use.tmpdir
    del in_use  # dropped without being removed: no longer held, the folder stays
    assert os.path.isdir(in_use_path)
    made = util.tmpdir(dir=str(system_temp))
    assert names(system_temp) == sorted([at_work.name, os.path.basename(made.tmpdir)] + strangers)


def test_a_link_is_made_in_a_held_folder_that_a_killed_link_writer_leaves(tmp_path, ended_pid,
                                                                         lock_holder):
    # a link cannot be locked: it is made in a folder under a temporary name,
    # which can; what killed writers left of it goes with the next link
    link = tmp_path / "pkg" / "current"
    left = tmp_path / "pkg" / (".current.%08x%08x.tmp" % (ended_pid, 1))
    (left / "link").parent.mkdir(parents=True)
    os.symlink("../f.txt", left / "link")
    (tmp_path / "pkg" / "f.txt").write_text("f")
    at_work = tmp_path / "pkg" / (".current.%08x%08x.tmp" % (ended_pid, 2))
    at_work.mkdir()
    lock_holder().hold(at_work)
    # an archive of the folder meanwhile leaves out what is being made
    with FilePacker(str(tmp_path / "pkg.zip"), relto=str(tmp_path / "pkg")) as packer:
        packer.add([str(tmp_path / "pkg")])
    with zipfile.ZipFile(tmp_path / "pkg.zip") as zf:
        assert zf.namelist() == ["f.txt"]
    util.symlink("f.txt", str(link))
    assert os.readlink(link) == "f.txt"
    assert names(tmp_path / "pkg") == sorted(["current", "f.txt", at_work.name])
