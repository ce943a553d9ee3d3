"""The stand-in package manager's registry and installs when a process is
killed at any step, when two processes work at once, and after a mistake:
records name files that exist, nothing is left behind for good (what a
killed process left goes when nobody holds its lock, whatever process id it
names), installed folders get the umask's modes."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import zipfile
from urllib.parse import unquote

import pytest

from build_paths import COREPKG
from velk.core.manager import REGISTRY_URL, StockistBase
from velk.exception import UnknownPackage

MANIFEST = {"name": "fw", "version": "1.0"}

# Runs one manager call in a child that SIGKILLs itself right before its
# KILL_AT-th change of the file system (0: never).
CHILD = textwrap.dedent("""
    import json, os, shutil, signal, sys
    from velk.core.manager import StockistBase

    kill_at, registry, call = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    count = [0]

    def counted(function):
        def run(*args, **kwargs):
            count[0] += 1
            if count[0] == kill_at:
                os.kill(os.getpid(), signal.SIGKILL)
            return function(*args, **kwargs)
        return run

    for name in ("replace", "rename", "unlink", "remove", "rmdir", "mkdir"):
        setattr(os, name, counted(getattr(os, name)))
    shutil.copy2 = counted(shutil.copy2)
    pm = StockistBase(registry=registry)
    try:
        getattr(pm, call[0])(*call[1], **call[2])
    except Exception as exc:
        print(type(exc).__name__, exc)
""")


def call_manager(registry, call, kill_at=0):
    env = dict(os.environ, PYTHONPATH=str(COREPKG))
    return subprocess.run([sys.executable, "-c", CHILD, str(kill_at), str(registry), json.dumps(call)],
                          env=env, capture_output=True, text=True, timeout=120)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


def local(registry, url):
    return registry.joinpath(*unquote(url[len(REGISTRY_URL):]).rstrip("/").split("/"))


def files_below(path):
    return {p for p in path.rglob("*") if p.is_file()}


def check_readable(pm, registry, contents):
    """What a reader sees: every address of the version's index downloads,
    and gives one of the contents written (never a mix or a part)."""
    index = pm.get_package_indexing("fw", "1.0", stage="staging")
    if index is None:
        return []
    urls = [index["url"]] + list(index["tagged_targets"]) + [
        item["url"] for items in index["reports"].values() for item in items]
    fetched = registry.parent / "fetched"
    for url in urls:
        path = pm.download(url, fetched)
        texts = sorted(p.read_text() for p in files_below(fetched)) if os.path.isdir(path) else [
            open(path).read()]
        assert texts in contents, (url, texts)
        shutil.rmtree(fetched)


def check_tidy(registry):
    """Below the stage, only the files that the record and the reports list
    name are left, with these two, and no empty folder."""
    staging = registry / "staging"
    lists = [path for path in (staging / "fw" / "1.0.json", staging / "fw" / "1.0" / "reports.json")
             if path.exists()]
    urls = []
    if lists and lists[0].name == "1.0.json":
        record = json.loads(lists[0].read_text())
        urls += [record["package"]] + [url for entry in record["attachments"] for url in entry]
    if lists and lists[-1].name == "reports.json":
        urls += [item["url"] for items in json.loads(lists[-1].read_text()).values() for item in items]
    named = set(lists)
    for url in urls:
        path = local(registry, url)
        named |= files_below(path) if path.is_dir() else {path}
    assert files_below(staging) == named
    assert not [p for p in staging.rglob("*") if p.is_dir() and not any(p.iterdir())]
    if not named:
        assert not staging.exists()


def stage_first_version(tmp_path):
    """A version at "staging" with an attachment and two reports (a file and
    a folder); answers the inputs of a second version of each."""
    registry = tmp_path / "registry"
    pm = StockistBase(registry=str(registry))
    src = tmp_path / "src"
    first = {name: write(src / "1" / name, "%s 1" % name) for name in ("fw.bin", "guide.txt", "unit.xml")}
    write(src / "1" / "html" / "index.html", "html 1")
    pm.register_package(first["fw.bin"], MANIFEST, stage="staging", sha1="s1",
                        attachments=[{first["guide.txt"]: {"kind": "doc"}}])
    pm.register_reports([first["unit.xml"], str(src / "1" / "html")], MANIFEST, stage="staging")
    second = {name: write(src / "2" / name, "%s 2" % name) for name in ("fw.bin", "guide.txt", "unit.xml")}
    write(src / "2" / "html" / "index.html", "html 2")
    second["html"] = str(src / "2" / "html")
    return registry, pm, second


# Each call, and what a reader may find in each file that the index names.
CALLS = {
    "register again": (lambda new: ["register_package", [new["fw.bin"], MANIFEST], {
        "stage": "staging", "overwrite": True, "sha1": "s2", "attachments": [{new["guide.txt"]: {"kind": "doc"}}]}]),
    "unregister": (lambda new: ["unregister_package", ["fw", "1.0"], {"stage": "staging"}]),
    "register reports again": (lambda new: ["register_reports", [[new["unit.xml"], new["html"]], MANIFEST], {
        "stage": "staging", "overwrite": True}]),
    "unregister reports": (lambda new: ["unregister_reports", [MANIFEST], {"stage": "staging"}]),
}
CONTENTS = [["%s %d" % (name, n)] for n in (1, 2) for name in ("fw.bin", "guide.txt", "unit.xml", "html")]


@pytest.mark.parametrize("operation", list(CALLS))
def test_a_call_killed_at_any_step_leaves_records_that_name_their_files(tmp_path, operation):
    killed_at = 0
    while True:
        case = tmp_path / str(killed_at + 1)
        registry, pm, second = stage_first_version(case)
        call = CALLS[operation](second)
        result = call_manager(registry, call, kill_at=killed_at + 1)
        if result.returncode == 0:
            assert result.stdout == ""
            break
        assert result.returncode == -signal.SIGKILL, result.stderr
        killed_at += 1
        check_readable(pm, registry, CONTENTS)
        # the next call on the version finishes the work and removes what was left
        again = call_manager(registry, call)
        assert again.returncode == 0 and again.stdout in ("", "UnknownPackage Package `fw@1.0` is not "
                                                               "registered at stage `staging`\n"), again
        check_readable(pm, registry, CONTENTS)
        check_tidy(registry)
        assert killed_at < 100
    assert killed_at > 3
    check_readable(pm, registry, CONTENTS)
    check_tidy(registry)


def test_two_processes_registering_one_version_at_once(tmp_path):
    registry, pm, second = stage_first_version(tmp_path)
    calls = [["register_package", [write(tmp_path / "src" / str(n) / "fw.bin", "fw.bin %d" % n), MANIFEST],
              {"stage": "staging", "overwrite": True}] for n in range(3, 9)]
    env = dict(os.environ, PYTHONPATH=str(COREPKG))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, "0", str(registry), json.dumps(call)], env=env,
                                 stdout=subprocess.PIPE, text=True) for call in calls]
    assert [child.communicate()[0] for child in children] == [""] * len(calls)
    assert [child.returncode for child in children] == [0] * len(calls)
    check_readable(pm, registry, [["fw.bin %d" % n] for n in range(3, 9)] + CONTENTS)
    check_tidy(registry)


@pytest.mark.parametrize("name", ["unit.xml", "a  b $x.txt", os.fsdecode(b"caf\xe9.txt"), "html"])
def test_a_report_keeps_its_name_and_sha1_from_stage_to_stage(tmp_path, name):
    """As publishing does: the folder of a report at "staging" is downloaded
    and registered at "production"."""
    pm = StockistBase(registry=str(tmp_path / "registry"))
    report = tmp_path / "out" / name
    if name == "html":
        write(report / "index.html", "<p/>")
    else:
        write(report, "3 passed")
    [staged] = pm.register_reports([str(report)], MANIFEST, stage="staging")["reports"]
    folder = staged["url"] if staged["url"].endswith("/") else staged["url"][:staged["url"].rindex("/") + 1]
    fetched = pm.download(folder, str(tmp_path / "fetched"))
    [published] = pm.register_reports([fetched], MANIFEST, stage="production")["reports"]
    assert published["name"] == staged["name"] == os.fsencode(name).decode("utf-8", "replace")
    assert published["sha1"] == staged["sha1"]


def package_file(path, name="fw", version="1.0", size=0):
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("manifest.json", json.dumps({"name": name, "version": version}))
        zf.writestr("bin/fw.bin", os.urandom(size))
    return str(path)


KILLED_INSTALL = textwrap.dedent("""
    import os, signal, sys, zipfile
    from velk.core.manager import StockistBase

    extract = zipfile.ZipFile.extractall

    def killed(self, *args, **kwargs):
        extract(self, *args, **kwargs)
        os.kill(os.getpid(), signal.SIGKILL)

    zipfile.ZipFile.extractall = killed
    StockistBase(root=sys.argv[1]).install(sys.argv[2])
""")


def test_what_a_killed_install_left_is_removed_by_the_next(tmp_path, lock_holder):
    root = tmp_path / "packages"
    big = package_file(tmp_path / "fw-1.0.zip", size=1 << 20)
    env = dict(os.environ, PYTHONPATH=str(COREPKG))
    killed = subprocess.Popen([sys.executable, "-c", KILLED_INSTALL, str(root), big], env=env)
    assert killed.wait() == -signal.SIGKILL
    [left] = [entry for entry in os.listdir(root) if entry.startswith(".install-")]
    # another process is installing right now and holds its folder; its id
    # names no process here (it runs in a PID namespace of its own)
    running = root / (".install-%d-0badcafe" % killed.pid)
    running.mkdir()
    lock_holder().hold(running)
    # killed installs whose ids name running processes now (this test, init)
    taken_again = [root / (".install-%d-0badcafe" % pid) for pid in (os.getpid(), 1)]
    for folder in taken_again:
        (folder / "bin").mkdir(parents=True)
    StockistBase(root=str(root)).install(package_file(tmp_path / "other-2.0.zip", "other", "2.0"))
    assert sorted(os.listdir(root)) == sorted([running.name, "other"])
    assert (root / "other" / "2.0" / "manifest.json").is_file()


def test_what_a_killed_install_not_yet_reaped_left_is_removed(tmp_path, unreaped):
    # the killed process stays a zombie until its parent waits for it
    root = tmp_path / "packages"
    big = package_file(tmp_path / "fw-1.0.zip", size=1 << 20)
    env = dict(os.environ, PYTHONPATH=str(COREPKG))
    killed = unreaped([sys.executable, "-c", KILLED_INSTALL, str(root), big], env=env)
    assert [entry for entry in os.listdir(root) if entry.startswith(".install-%d-" % killed)]
    StockistBase(root=str(root)).install(package_file(tmp_path / "other-2.0.zip", "other", "2.0"))
    assert sorted(os.listdir(root)) == ["other"]


@pytest.mark.parametrize("umask", [0o022, 0o002, 0o027], ids=oct)
def test_installed_folders_get_the_modes_of_the_umask(tmp_path, umask):
    root = tmp_path / "packages"
    code = ("import os, sys\nos.umask(%d)\nfrom velk.core.manager import StockistBase\n"
            "StockistBase(root=sys.argv[1]).install(sys.argv[2])\n") % umask
    env = dict(os.environ, PYTHONPATH=str(COREPKG))
    for version in ("1.0", "1.0", "1.1"):  # the second replaces the first
        subprocess.run([sys.executable, "-c", code, str(root), package_file(tmp_path / "fw.zip", "fw", version)],
                       env=env, check=True)
    assert sorted(os.listdir(root)) == ["fw"] and sorted(os.listdir(root / "fw")) == ["1.0", "1.1"]
    for folder in (root / "fw" / "1.0", root / "fw" / "1.1", root / "fw" / "1.0" / "bin"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o777 & ~umask


@pytest.mark.parametrize("name", ["..", "a/b", "", 7])
def test_a_package_file_whose_manifest_names_no_folder_is_refused(tmp_path, name):
    root = tmp_path / "packages"
    with pytest.raises(Exception, match="^Invalid package file .*cannot name a folder"):
        StockistBase(root=str(root)).install(package_file(tmp_path / "bad.zip", name, "1.0"))
    assert os.listdir(root) == []


@pytest.mark.parametrize("args, message", [
    (("fw",), "Unknown package `fw`"),
    (("fw@^1.0",), "Unknown package `fw@^1.0`"),
    (("fw", "Package `fw@1` is not registered at stage `x`"), "Package `fw@1` is not registered at stage `x`"),
])
def test_unknown_package_says_what_is_missing(args, message):
    error = UnknownPackage(*args)
    assert str(error) == error.message == message and error.name == args[0]


def test_a_folder_attachment_downloads_under_its_own_name(tmp_path):
    """As publishing fetches them: each address of the index downloads as the
    file or folder that was attached, a folder with its contents; a folder
    that an earlier registration kept under its index still downloads."""
    registry = tmp_path / "registry"
    pm = StockistBase(registry=str(registry))
    write(tmp_path / "src" / "html" / "index.html", "<p/>")
    pm.register_package(write(tmp_path / "src" / "fw.bin", "fw"), MANIFEST, stage="staging",
                        attachments=[{str(tmp_path / "src" / "html"): {"kind": "site"}},
                                     {write(tmp_path / "src" / "guide.txt", "guide"): {"kind": "doc"}}])
    index = pm.get_package_indexing("fw", "1.0", stage="staging")
    fetched = [pm.download(url, str(tmp_path / "fetched")) for url in index["tagged_targets"]]
    assert [os.path.basename(path) for path in fetched] == ["html", "guide.txt"]
    assert os.listdir(fetched[0]) == ["index.html"]
    assert [index["tagged_targets"][url] for url in index["tagged_targets"]] == [{"kind": "site"}, {"kind": "doc"}]

    # a record written when a folder was kept as attachments/<index>/
    record_path = registry / "staging" / "fw" / "1.0.json"
    record = json.loads(record_path.read_text())
    [folder_url] = [url for url in record["attachments"][0]]
    kept = local(registry, folder_url)
    earlier = kept.parent.parent / "9"
    kept.rename(earlier)
    kept.parent.rmdir()
    record["attachments"][0] = {folder_url[:folder_url.rindex("/0/")] + "/9/": {"kind": "site"}}
    record_path.write_text(json.dumps(record))
    pm.register_reports([write(tmp_path / "src" / "unit.xml", "ok")], MANIFEST, stage="staging")
    [earlier_url, _] = pm.get_package_indexing("fw", "1.0", stage="staging")["tagged_targets"]
    again = pm.download(earlier_url, str(tmp_path / "again"))
    assert os.path.basename(again) == "9" and os.listdir(again) == ["index.html"]


# Uploads a file in a child that is killed half-way through writing it.
KILLED_UPLOAD = textwrap.dedent("""
    import os, shutil, signal, sys
    from velk.core.manager import StockistFactory

    def copyfile(src, dst, **kwargs):
        with open(src, "rb") as source, open(dst, "wb") as dest:
            dest.write(source.read(4096))
        os.kill(os.getpid(), signal.SIGKILL)

    shutil.copyfile = copyfile
    StockistFactory.upload_package_file({"name": "fw", "version": "1.0"}, sys.argv[1], rpath="boards")
""")


@pytest.mark.parametrize("uploaded_before", [False, True])
def test_a_killed_upload_leaves_no_part_of_the_file(tmp_path, monkeypatch, lock_holder, uploaded_before):
    from velk.core.manager import StockistFactory

    registry = tmp_path / "registry"
    monkeypatch.setenv("VELK_REGISTRY_DIR", str(registry))
    source = tmp_path / "fw.bin"
    folder = registry / "uploads" / "fw" / "1.0" / "boards"
    if uploaded_before:
        source.write_bytes(b"old" * 10000)
        StockistFactory.upload_package_file(MANIFEST, str(source), rpath="boards")
    source.write_bytes(b"new" * 10000)
    env = dict(os.environ, PYTHONPATH=str(COREPKG))
    killed = subprocess.Popen([sys.executable, "-c", KILLED_UPLOAD, str(source)], env=env)
    # ended, and not yet waited for: its id is still taken until then
    ended = os.waitid(os.P_PID, killed.pid, os.WEXITED | os.WNOWAIT)
    assert (ended.si_code, ended.si_status) == (os.CLD_KILLED, signal.SIGKILL)
    # the repository holds the earlier file whole, or none under that name
    if uploaded_before:
        assert (folder / "fw.bin").read_bytes() == b"old" * 10000
    else:
        assert not (folder / "fw.bin").exists()
    [left] = [name for name in os.listdir(folder) if name != "fw.bin"]
    # an upload of another process that is still running keeps its file: it
    # holds it, whatever id its name carries (here the killed upload's)
    running = folder / (".fw.bin.%08x00000001.tmp" % killed.pid)
    running.write_bytes(b"in progress")
    lock_holder().hold(running)
    # a killed upload whose id names a running process now (this test's)
    taken_again = folder / (".fw.bin.%08x00000000.tmp" % os.getpid())
    taken_again.write_bytes(b"half")
    dest = StockistFactory.upload_package_file(MANIFEST, str(source), rpath="boards")
    assert dest == str(folder / "fw.bin") and (folder / "fw.bin").read_bytes() == b"new" * 10000
    assert sorted(os.listdir(folder)) == sorted(["fw.bin", running.name]) and left not in os.listdir(folder)
    assert killed.wait() == -signal.SIGKILL


@pytest.mark.parametrize("writer", ["ffffffff", "80000000", "00000000", "00000001", "own"])
def test_a_temporary_name_that_nobody_holds_goes_whatever_id_it_names(tmp_path, writer):
    # ids that no process can have, init's, and this process's own: none of
    # them tells whether the writer is at work
    from velk.util import dump_json

    writer = "%08x" % os.getpid() if writer == "own" else writer
    left = tmp_path / (".record.json.%s00000000.tmp" % writer)
    left.write_text("half written")
    dump_json({"a": 1}, str(tmp_path / "record.json"))
    assert json.loads((tmp_path / "record.json").read_text()) == {"a": 1}
    assert os.listdir(tmp_path) == ["record.json"]
