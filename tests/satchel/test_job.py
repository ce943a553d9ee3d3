"""The packer job: its exclusions, the walk of the application folder
(links, loops, names that are no text), the work folder, the packer run and
what stays behind after a success or a failure."""

import os
import tempfile
import threading

import pytest

from app_folders import make_tree


def walked(satchel, job):
    """The job's model as (kind, name, path-or-children) tuples, sorted."""
    def convert(entries):
        out = []
        for entry in entries:
            if isinstance(entry, satchel.Directory):
                out.append(("dir", entry._name, convert(entry._files._files)))
            else:
                out.append(("file", entry._name, entry._file_path))
        return sorted(out, key=lambda item: item[1])

    return convert(job._top_level_files._root_directory._files._files)


def walk(satchel, app, **kwargs):
    job = satchel.Satchel(kwargs.pop("input_file", "in"), kwargs.pop("output_file", "out"), str(app), **kwargs)
    job._recurse_directories(job._top_level_files, str(app))
    return walked(satchel, job)


# --- construction ------------------------------------------------------------

def test_a_given_exclusion_list_is_extended_in_place(satchel):
    given = ["a/skip"]
    job = satchel.Satchel("in.py", "out.exe", "app", given)
    assert job._excluded_files is given and given == ["a/skip", "in.py", "out.exe"]


@pytest.mark.parametrize("given", [None, []])
def test_an_empty_exclusion_list_is_replaced(satchel, given):
    job = satchel.Satchel("in.py", "out.exe", "app", given)
    assert job._excluded_files == ["in.py", "out.exe"] and job._excluded_files is not given
    if given is not None:
        assert given == []


def test_fields_of_a_new_job(satchel):
    job = satchel.Satchel("in.py", "out.exe", "app", command="packer", build_dir="dist")
    assert (job._input_file, job._output_file, job._app_entry_dir, job._command, job._build_dir) == (
        "in.py", "out.exe", "app", "packer", "dist")
    assert job._content == {} and job._elements == {"elements": job._content}
    assert job._elements["elements"] is job._content
    for field, cls in (("_top_level_files", "TopLevelFiles"), ("_options", "Options"),
                       ("_packaging", "Packaging"), ("_registries", "Registries")):
        assert type(getattr(job, field)) is getattr(satchel, cls)


# --- the walk -------------------------------------------------------------------

def test_walk_exclusions(satchel, tmp_path):
    app = make_tree(tmp_path / "app", {
        "prog.py": "", "prog.exe": "", "keep.txt": "",
        "skipped": {"inner.txt": ""},
        "only_excluded": {"x.txt": ""},
    })
    tree = walk(satchel, app, input_file=str(app / "prog.py"), output_file=str(app / "prog.exe"),
                excluded_files=[str(app / "skipped"), str(app / "only_excluded" / "x.txt")])
    assert tree == [("file", "keep.txt", str(app / "keep.txt")), ("dir", "only_excluded", [])]


@pytest.mark.parametrize("spelling", ["relative", "dotted", "doubled"])
def test_exclusion_is_plain_text_equality(satchel, tmp_path, monkeypatch, spelling):
    monkeypatch.chdir(tmp_path)
    app = make_tree(tmp_path / "app", {"prog.py": ""})
    other = {"relative": "app/prog.py", "dotted": str(app) + "/./prog.py",
             "doubled": str(app) + "//prog.py"}[spelling]
    assert walk(satchel, app, input_file=other) == [("file", "prog.py", str(app / "prog.py"))]


def test_walk_follows_links(satchel, tmp_path):
    target = make_tree(tmp_path / "elsewhere", {"lib.txt": "", "sub": {"deep.txt": ""}})
    app = make_tree(tmp_path / "app", {"plain.txt": ""})
    os.symlink(target, app / "linked")
    os.symlink(target / "lib.txt", app / "filelink.txt")
    os.symlink(tmp_path / "missing", app / "dangling")
    assert walk(satchel, app) == [
        ("file", "filelink.txt", str(app / "filelink.txt")),
        ("dir", "linked", [("file", "lib.txt", str(app / "linked" / "lib.txt")),
                           ("dir", "sub", [("file", "deep.txt", str(app / "linked" / "sub" / "deep.txt"))])]),
        ("file", "plain.txt", str(app / "plain.txt")),
    ]


def test_walk_does_not_loop_through_a_link_to_an_ancestor(satchel, tmp_path, capsys):
    app = make_tree(tmp_path / "app", {"top.txt": "", "a": {"b": {"leaf.txt": ""}}})
    os.symlink(app, app / "a" / "b" / "back_to_app")
    os.symlink(app / "a", app / "a" / "b" / "back_to_a")
    os.symlink(".", app / "self")
    tree = walk(satchel, app)
    assert tree == [
        ("dir", "a", [("dir", "b", [("file", "leaf.txt", str(app / "a" / "b" / "leaf.txt"))])]),
        ("file", "top.txt", str(app / "top.txt")),
    ]
    err = capsys.readouterr().err
    for link in ("a/b/back_to_app", "a/b/back_to_a", "self"):
        assert str(app / link) in err


def test_walk_does_not_loop_through_two_links(satchel, tmp_path):
    # app/out -> x, x/home -> app: each link alone leads out of the folder
    # it lies in; together they lead back.
    app = make_tree(tmp_path / "app", {"f": ""})
    x = make_tree(tmp_path / "x", {"g": ""})
    os.symlink(x, app / "out")
    os.symlink(app, x / "home")
    assert walk(satchel, app) == [("file", "f", str(app / "f")),
                                  ("dir", "out", [("file", "g", str(app / "out" / "g"))])]


@pytest.mark.parametrize("app_entry_dir,error", [
    ("does-not-exist", FileNotFoundError),
    ("a-file", NotADirectoryError),
    (4.2, TypeError),
])
def test_walk_errors_propagate_before_anything_is_written(satchel, packer, tmp_path, monkeypatch, app_entry_dir,
                                                         error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-file").write_text("")
    build = tmp_path / "build"
    build.mkdir()
    job = satchel.Satchel("in", "out", app_entry_dir, command=str(packer.path), build_dir=str(build))
    with pytest.raises(error):
        job.process()
    assert list(build.iterdir()) == [] and packer.runs() == []


def test_no_application_folder_is_a_clear_error(satchel, packer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "stray.txt").write_text("")
    job = satchel.Satchel("in", "out", None, command=str(packer.path), build_dir=str(tmp_path))
    with pytest.raises(ValueError, match='"app_entry_dir"'):
        job.process()
    assert packer.runs() == [] and sorted(os.listdir(tmp_path)) == ["_velk", "stray.txt"]


def test_a_name_that_is_no_text_is_a_clear_error(satchel, packer, tmp_path):
    app = make_tree(tmp_path / "app", {})
    (app / os.fsdecode(b"bad-\xff.txt")).write_text("")
    build = tmp_path / "build"
    build.mkdir()
    job = satchel.Satchel("in", "out", str(app), command=str(packer.path), build_dir=str(build))
    with pytest.raises(ValueError, match=r"cannot write config\.evb in UTF-8: the name '.*bad-\\udcff\.txt'"):
        job.process()
    assert list(build.iterdir()) == [] and packer.runs() == []


# --- the packer run and the work folder -----------------------------------------

@pytest.fixture
def app(tmp_path):
    make_tree(tmp_path / "app", {"data.txt": "d\n"})
    (tmp_path / "prog.py").write_text("print(1)\n")
    return tmp_path


def new_job(satchel, root, packer, build_dir=None, **kwargs):
    return satchel.Satchel(str(root / "prog.py"), str(root / "prog.exe"), str(root / "app"),
                           command=kwargs.pop("command", str(packer.path)),
                           build_dir=None if build_dir is None else str(build_dir), **kwargs)


def test_packer_gets_two_arguments_in_the_build_folder(satchel, packer, app):
    build = app / "build"
    build.mkdir()
    (build / "other.txt").write_text("stays")
    new_job(satchel, app, packer, build).process()
    [run] = packer.runs()
    assert run["argv"] == [str(packer.path), str(build / "config.evb")]
    assert run["cwd"] == str(build)
    assert sorted(os.listdir(build)) == ["other.txt"]
    assert (app / "prog.exe").is_file()


@pytest.fixture
def private_temp(tmp_path, monkeypatch):
    """The system's temporary folder, made a folder of the test's own."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    return temp


def test_temporary_folder_is_removed_after_success(satchel, packer, app, private_temp):
    new_job(satchel, app, packer).process()
    [run] = packer.runs()
    work = os.path.dirname(run["argv"][1])
    assert run["cwd"] == work and os.path.dirname(work) == str(private_temp)
    assert os.path.basename(run["argv"][1]) == "config.evb"
    assert os.listdir(private_temp) == []


@pytest.mark.parametrize("status", [1, 7])
def test_failed_run_keeps_the_temporary_folder(satchel, packer, app, private_temp, monkeypatch, status):
    monkeypatch.setenv("FAKE_PACKER_STATUS", str(status))
    with pytest.raises(ValueError, match="^Failed to generate executed file$"):
        new_job(satchel, app, packer).process()
    [work] = os.listdir(private_temp)
    assert os.listdir(private_temp / work) == ["config.evb"]


def test_failed_run_keeps_config_and_next_success_removes_it(satchel, packer, app, monkeypatch):
    build = app / "build"
    build.mkdir()
    monkeypatch.setenv("FAKE_PACKER_STATUS", "1")
    with pytest.raises(ValueError, match="Failed to generate executed file"):
        new_job(satchel, app, packer, build).process()
    kept = (build / "config.evb").read_bytes()
    assert kept == packer.runs()[0]["config"]

    # A file of that name elsewhere in the application folder is the
    # application's own, packed like any file.
    monkeypatch.setenv("FAKE_PACKER_STATUS", "0")
    (app / "app" / "config.evb").write_bytes(kept)
    new_job(satchel, app, packer, build).process()
    assert os.listdir(build) == []
    assert str(app / "app" / "config.evb").encode() in packer.runs()[1]["config"]


@pytest.mark.parametrize("spelling", ["plain", "dotted"])
def test_the_project_file_left_in_the_folder_is_never_packed(satchel, packer, app, monkeypatch, spelling):
    # The build folder lies inside the application folder: what a failed run
    # left there is the job's project file, not a file of the application.
    build = app / "app" / "out"
    build.mkdir()
    monkeypatch.setenv("FAKE_PACKER_STATUS", "1")
    with pytest.raises(ValueError, match="Failed to generate executed file"):
        new_job(satchel, app, packer, build).process()
    assert os.listdir(build) == ["config.evb"]
    monkeypatch.setenv("FAKE_PACKER_STATUS", "0")
    given = str(build) if spelling == "plain" else str(app / "app" / "." / "out")
    job = satchel.Satchel(str(app / "prog.py"), str(app / "prog.exe"), str(app / "app"),
                          command=str(packer.path), build_dir=given)
    job.process()
    assert os.listdir(build) == []
    assert walked(satchel, job) == [("file", "data.txt", str(app / "app" / "data.txt")), ("dir", "out", [])]
    assert b"config.evb" not in packer.runs()[1]["config"]


def test_packer_that_cannot_start(satchel, packer, app, private_temp):
    for command, error in ((str(app / "no-such-packer"), FileNotFoundError), (None, TypeError)):
        with pytest.raises(error):
            new_job(satchel, app, packer, command=command).process()
    assert len(os.listdir(private_temp)) == 2
    for work in os.listdir(private_temp):
        assert os.listdir(private_temp / work) == ["config.evb"]


def test_cleanup_failure_after_success_propagates(satchel, packer, app, tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    job = new_job(satchel, app, packer, build)
    job._exec = lambda path, cwd: os.remove(path)  # the packer run took the file away
    with pytest.raises(FileNotFoundError):
        job.process()


def test_jobs_sharing_a_build_folder_run_one_at_a_time(satchel, packer, tmp_path, monkeypatch):
    # Each packer run reads config.evb, waits, and fails if the file changed
    # or went away meanwhile.
    monkeypatch.setenv("FAKE_PACKER_SLEEP", "0.3")
    build = tmp_path / "dist"
    build.mkdir()
    errors = []

    def pack(name):
        root = make_tree(tmp_path / name, {"app": {name + ".txt": name}, "prog.py": name})
        job = satchel.Satchel(str(root / "prog.py"), str(build / (name + ".exe")), str(root / "app"),
                              command=str(packer.path), build_dir=str(build))
        try:
            job.process()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=pack, args=(name,)) for name in ("one", "two", "three")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert sorted(os.listdir(build)) == ["one.exe", "three.exe", "two.exe"]
    assert len(packer.runs()) == 3
