"""Publishing: '<package>.publish' targets whose action promotes a version
from "staging" to "production" (download, production registration with
attachments and reports, result file, withdrawal from "staging"), the
re-registration road for packages tagged publish_rebuild, and the chain of
one call."""

import json
import os
import shutil
import signal
import sys
import tempfile
import zipfile

import pytest
import SCons.Errors

from projects import Project
from velk.exception import PackageError

MANIFEST = {"name": "fw", "version": "1.2", "board": "x1"}
PACKED = {"name": "fw", "version": "1.2", "board": "x1", "files": 3}


def toolbelt():
    """The loaded toolbelt module (after an environment was made)."""
    import SCons.Tool.toolbelt
    return SCons.Tool.toolbelt


class Stager:
    """A package manager that serves downloads from a folder of its own
    ("remote"), answers the index entry it was given and logs its calls."""

    manifest_name = "manifest.json"

    def __init__(self, remote, index, fail_unregister_reports=False):
        self.remote = str(remote)
        self.index = index
        self.fail_unregister_reports = fail_unregister_reports
        self.calls = []

    def __repr__(self):
        return "Stager()"

    def _log(self, op, *args, **kwargs):
        self.calls.append((op, args, kwargs))

    def get_package_indexing(self, name, version, **kwargs):
        self._log("get_package_indexing", name, version, **kwargs)
        return self.index

    def download(self, url, dest, **kwargs):
        self._log("download", url, dest, **kwargs)
        source = os.path.join(self.remote, url.split("://", 1)[1].split("/", 1)[1])
        os.makedirs(dest, exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, dest, dirs_exist_ok=True)
            return dest
        return shutil.copy(source, dest)

    def get_manifest_path(self, package_dir):
        self._log("get_manifest_path", package_dir)
        return os.path.join(package_dir, "manifest.json")

    def register_package(self, package, **kwargs):
        self._log("register_package", package, **kwargs)
        return {"registered": os.path.basename(package), "reports": "replaced"}

    def register_reports(self, paths, manifest, **kwargs):
        # what is there while the reports are registered
        self._log("register_reports", [sorted(os.listdir(p)) for p in paths], manifest, **kwargs)
        return {"count": len(paths)}

    def unregister_reports(self, manifest, **kwargs):
        self._log("unregister_reports", manifest, **kwargs)
        if self.fail_unregister_reports:
            raise PackageError("no reports at staging")

    def unregister_package(self, name, version, **kwargs):
        self._log("unregister_package", name, version, **kwargs)


@pytest.fixture
def remote(tmp_path):
    """The files a Stager serves: the package as an archive and as a folder,
    attachments and two report folders."""
    root = tmp_path / "remote"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "manifest.json").write_text(json.dumps(PACKED))
    with zipfile.ZipFile(root / "fw-1.2.zip", "w") as zf:
        zf.writestr("manifest.json", json.dumps(PACKED))
        zf.writestr("bin/fw.bin", "firmware")
    for rel, text in {"att/notes.txt": "notes", "att/secure.txt": "secure",
                      "reports/unit/1/index.html": "unit", "reports/unit/1/style.css": "css",
                      "reports/unit/2/index.html": "unit 2", "reports/lint/out.txt": "lint"}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


def full_index(package="fw-1.2.zip", sha1="abc"):
    index = {
        "url": "http://repo/" + package,
        "tagged_targets": {
            "http://repo/att/notes.txt": {"kind": "doc", "sha1": "n1"},
            "https://repo/att/secure.txt": {"kind": "doc"},
            "ftp://repo/att/notes.txt": {"kind": "skipped"},
            "att/notes.txt": {"kind": "skipped"},
        },
        "reports": {
            "unit": [{"url": "http://repo/reports/unit/1/index.html"},
                     {"url": "http://repo/reports/unit/2/"}],
            "lint": [{"url": "http://repo/reports/lint/out.txt"}],
        },
        "version_obj": lambda: {"changelog_": "## 1.2", "readme_": "read me"},
    }
    if sha1 is not None:
        index["sha1"] = sha1
    return index


def declare(fresh_env, pm, manifest=MANIFEST, stage="production", dist_dir=None, **kwargs):
    env = fresh_env()
    if dist_dir is not None:
        env["VELK_DIST_DIR"] = dist_dir
    node = env.File("dist/fw.zip")
    node.Tag("VKPKG_MANIFEST", manifest)
    [target] = env.VkPublishPackage(node, stage=stage, pm=pm, **kwargs)
    return target


def run(target):
    """Runs the publish action as the build tool would (which makes the
    target's folder first)."""
    os.makedirs(os.path.dirname(target.get_abspath()), exist_ok=True)
    toolbelt()._publish_package(target=[target], source=[], env=target.get_build_env())


def ops(pm):
    return [call[0] for call in pm.calls]


def test_promotion_calls_the_manager_in_order_and_writes_the_result(fresh_env, tmp_path, remote):
    pm = Stager(remote, full_index())
    target = declare(fresh_env, pm, dist_dir="$OUT/dist", channel="beta")
    target.get_build_env()["OUT"] = str(tmp_path / "out")
    assert str(target) == "dist/fw.zip.publish"
    assert target.get_builder().action.cmdstr == "Publishing fw@1.2 [production] ..."
    assert target.get_build_env()["REG_VARLIST"] == [pm, "production", MANIFEST, False]
    run(target)

    assert ops(pm) == ["get_package_indexing", "download", "download", "download",
                       "download", "download", "download", "register_package",
                       "register_reports", "register_reports", "unregister_reports",
                       "unregister_package"]
    calls = pm.calls
    assert calls[0][1:] == (("fw", "1.2"), {"stage": "staging", "status": "any",
                                            "match_args": {"board": "x1"}})
    publish_dir = str(tmp_path / "out" / "dist")
    tmpdir = calls[1][1][1]
    assert os.path.dirname(tmpdir) == publish_dir
    assert calls[1][1:] == (("http://repo/fw-1.2.zip", tmpdir), {"sha1": "abc", "silent": True})
    # attachments: the web addresses, https included; other schemes passed over
    attachments = os.path.join(tmpdir, "attachments", "")
    assert calls[2][1:] == (("http://repo/att/notes.txt", attachments), {"sha1": "n1", "silent": True})
    assert calls[3][1:] == (("https://repo/att/secure.txt", attachments), {"sha1": None, "silent": True})
    # reports: each into a directory of its own in the publish directory
    report_urls = [c[1][0] for c in calls[4:7]]
    assert report_urls == ["http://repo/reports/unit/1/", "http://repo/reports/unit/2/",
                           "http://repo/reports/lint/"]
    report_dirs = [c[1][1] for c in calls[4:7]]
    assert len(set(report_dirs)) == 3 and all(os.path.dirname(d) == publish_dir for d in report_dirs)
    assert all(c[2] == {"silent": True} for c in calls[4:7])

    op, args, kwargs = calls[7]
    assert args == (os.path.join(tmpdir, "fw-1.2.zip"),)
    assert list(kwargs) == ["manifest", "overwrite", "stage", "sha1", "attachments",
                            "channel", "tmpdir", "changelog", "readme"]
    assert kwargs["manifest"] == PACKED and kwargs["stage"] == "production"
    assert kwargs["sha1"] == "abc" and kwargs["tmpdir"] == tmpdir
    assert kwargs["attachments"] == [
        {os.path.join(attachments, "notes.txt"): {"kind": "doc", "sha1": "n1"}},
        {os.path.join(attachments, "secure.txt"): {"kind": "doc"}}]
    assert (kwargs["changelog"], kwargs["readme"]) == ("## 1.2", "read me")
    # reports of a type registered together, under the loaded manifest
    assert calls[8][1:] == (([["index.html", "style.css"], ["index.html"]], PACKED),
                            {"stage": "production", "overwrite": False, "report_type": "unit"})
    assert calls[9][1:] == (([["out.txt"]], PACKED),
                            {"stage": "production", "overwrite": False, "report_type": "lint"})
    assert calls[10][1:] == ((PACKED,), {"stage": "staging"})
    assert calls[11][1:] == (("fw", "1.2"), {"stage": "staging", "status": "any",
                                              "match_args": {"board": "x1"}})

    result = json.loads((tmp_path / "dist" / "fw.zip.publish").read_text())
    assert result == {"registered": "fw-1.2.zip", "reports": {"unit": {"count": 2}, "lint": {"count": 1}}}
    # the temporary directory is gone, so are the downloaded reports
    assert not os.path.exists(tmpdir)
    assert not any(os.path.exists(d) for d in report_dirs)
    assert MANIFEST == {"name": "fw", "version": "1.2", "board": "x1"}


@pytest.mark.parametrize("package, manifest_call", [
    ("fw-1.2.zip", False),  # an archive: its manifest member is extracted
    ("pkg/", True),         # a folder: the manager names its manifest file
])
def test_package_folder_and_archive_give_the_manifest(fresh_env, remote, package, manifest_call):
    index = {"url": "http://repo/" + package, "sha1": "abc"}
    pm = Stager(remote, index)
    run(declare(fresh_env, pm))
    assert ("get_manifest_path" in ops(pm)) is manifest_call
    [register] = [c for c in pm.calls if c[0] == "register_package"]
    assert register[2]["manifest"] == PACKED
    assert register[2]["attachments"] == []
    assert "changelog" not in register[2]


def test_index_without_sha1_registers_the_computed_one(fresh_env, remote):
    import hashlib
    pm = Stager(remote, {"url": "http://repo/fw-1.2.zip", "version_obj": {"changelog_": "x"}})
    run(declare(fresh_env, pm))
    assert pm.calls[1][2] == {"sha1": None, "silent": True}
    [register] = [c for c in pm.calls if c[0] == "register_package"]
    expected = hashlib.sha1((remote / "fw-1.2.zip").read_bytes()).hexdigest()
    assert register[2]["sha1"] == expected
    # a version object that is not callable adds no texts; no index reports
    assert "changelog" not in register[2] and "readme" not in register[2]
    assert json.loads(open("dist/fw.zip.publish").read())["reports"] == {}
    # without VELK_DIST_DIR the temporary directory is the system's
    assert os.path.dirname(register[2]["tmpdir"]) == tempfile.gettempdir()


def test_publish_directory_keeps_its_blanks(fresh_env, tmp_path, remote):
    pm = Stager(remote, {"url": "http://repo/fw-1.2.zip"})
    target = declare(fresh_env, pm, dist_dir="$OUT/my  dist")
    target.get_build_env()["OUT"] = str(tmp_path)
    run(target)
    [register] = [c for c in pm.calls if c[0] == "register_package"]
    assert os.path.dirname(register[2]["tmpdir"]) == str(tmp_path / "my  dist")


def test_failed_removal_of_staging_reports_is_ignored(fresh_env, remote):
    pm = Stager(remote, {"url": "http://repo/fw-1.2.zip"}, fail_unregister_reports=True)
    run(declare(fresh_env, pm))
    assert ops(pm)[-2:] == ["unregister_reports", "unregister_package"]
    assert os.path.exists("dist/fw.zip.publish")


class Published(Stager):
    """A Stager that answers the look-up of each stage with an index entry of
    its own (None: the version is not there), and a registration at
    "production" without overwrite with the record it holds, as a manager
    answers a registration of the same content again."""

    def __init__(self, remote, staging, production):
        super().__init__(remote, staging)
        self.indexes = {"staging": staging, "production": production}

    def get_package_indexing(self, name, version, **kwargs):
        self._log("get_package_indexing", name, version, **kwargs)
        return self.indexes[kwargs["stage"]]

    def register_package(self, package, **kwargs):
        self._log("register_package", package, **kwargs)
        return {"registered": os.path.basename(package), "stage": kwargs["stage"],
                "reports": {"unit": {"count": 2}, "lint": {"count": 1}}}


def test_a_version_published_already_gives_its_production_record(fresh_env, remote):
    """A publish whose result file was lost after the version moved: the
    package at "production" is the local one, so production's record is the
    result, and nothing is registered, moved or withdrawn."""
    pm = Published(remote, None, full_index())
    target = declare(fresh_env, pm, channel="beta")
    os.makedirs("dist")
    shutil.copy(remote / "fw-1.2.zip", "dist/fw.zip")
    run(target)
    assert ops(pm) == ["get_package_indexing", "get_package_indexing", "download", "download",
                       "download", "register_package"]
    match = {"status": "any", "match_args": {"board": "x1"}}
    assert pm.calls[0][1:] == (("fw", "1.2"), dict(stage="staging", **match))
    assert pm.calls[1][1:] == (("fw", "1.2"), dict(stage="production", **match))
    tmpdir = pm.calls[2][1][1]
    assert pm.calls[2][1:] == (("http://repo/fw-1.2.zip", tmpdir), {"sha1": "abc", "silent": True})
    op, args, kwargs = pm.calls[5]
    assert args == (os.path.join(tmpdir, "fw-1.2.zip"),)
    # the registration the publish made, asked again without overwrite
    assert list(kwargs) == ["manifest", "overwrite", "stage", "sha1", "attachments",
                            "channel", "tmpdir", "changelog", "readme"]
    assert (kwargs["manifest"], kwargs["overwrite"], kwargs["stage"], kwargs["sha1"]) == (
        PACKED, False, "production", "abc")
    attachments = os.path.join(tmpdir, "attachments", "")
    assert kwargs["attachments"] == [
        {os.path.join(attachments, "notes.txt"): {"kind": "doc", "sha1": "n1"}},
        {os.path.join(attachments, "secure.txt"): {"kind": "doc"}}]
    assert json.loads(open("dist/fw.zip.publish").read()) == {
        "registered": "fw-1.2.zip", "stage": "production",
        "reports": {"unit": {"count": 2}, "lint": {"count": 1}}}
    assert not os.path.exists(tmpdir)


@pytest.mark.parametrize("production, local, message, fetched", [
    (None, "fw-1.2.zip",
     "Package `fw@1.2` is not at stage `staging`, and not at stage `production` either", False),
    (full_index(), "pkg/manifest.json",
     "Package `fw@1.2` is not at stage `staging`; it is at stage `production` with other content", True),
    (full_index("pkg/"), "fw-1.2.zip",
     "Package `fw@1.2` is not at stage `staging`; it is at stage `production` as a package folder, "
     "whose content cannot be compared with `dist/fw.zip`", True),
    (full_index(), None,
     "Package `fw@1.2` is not at stage `staging`; it is at stage `production`, and `dist/fw.zip` is "
     "no package file to compare it with", False),
])
def test_a_version_not_at_staging_says_where_it_is(fresh_env, remote, production, local, message,
                                                    fetched):
    pm = Published(remote, None, production)
    target = declare(fresh_env, pm)
    if local is not None:
        os.makedirs("dist")
        shutil.copy(remote / local, "dist/fw.zip")
    with pytest.raises(SCons.Errors.StopError) as caught:
        run(target)
    assert str(caught.value) == message
    assert type(caught.value.__cause__).__name__ == "UnknownPackage"
    assert caught.value.__cause__.message == message
    assert ops(pm) == ["get_package_indexing", "get_package_indexing"] + ["download"] * fetched
    assert not os.path.exists("dist/fw.zip.publish")


@pytest.mark.parametrize("stage, pm, message", [
    ("staging", True, "Not allow to publish package under `staging` stage, `production` stage excepted"),
    (None, True, "Not allow to publish package under `None` stage, `production` stage excepted"),
    ("production", False, "Failed to register dist/fw.zip : missing package manager information"),
])
def test_checks_before_anything_is_made(fresh_env, tmp_path, remote, stage, pm, message):
    manager = Stager(remote, full_index()) if pm else None
    target = declare(fresh_env, manager, stage=stage, dist_dir=str(tmp_path / "published"))
    with pytest.raises(SCons.Errors.StopError) as caught:
        run(target)
    assert str(caught.value) == message
    assert not (tmp_path / "published").exists()
    assert manager is None or manager.calls == []


@pytest.mark.parametrize("url, fetched", [
    ("http://repo/reports/unit/2/", "http://repo/reports/unit/2/"),
    ("http://repo/r1/index.html", "http://repo/r1/"),
    ("report", "report/"),
])
def test_collect_reports_fetches_the_report_folder(fresh_env, tmp_path, url, fetched):
    fresh_env()
    fetched_from = []

    class Fetcher:
        def download(self, url, dest, **kwargs):
            fetched_from.append((url, dest, kwargs))
            return dest + "/got"

    reports = toolbelt()._collect_reports(
        Fetcher(), {"reports": {"unit": [{"url": url}], "lint": []}}, str(tmp_path))
    [(got, dest, kwargs)] = fetched_from
    assert (got, kwargs) == (fetched, {"silent": True})
    assert os.path.isdir(dest) and os.path.dirname(dest) == str(tmp_path)
    assert reports == {"unit": [dest + "/got"], "lint": []}


class Failing(Stager):
    """A Stager whose report downloads give a file inside the report folder,
    and which fails where a test asks."""

    def __init__(self, remote, index, fail=None):
        super().__init__(remote, index)
        self.fail = fail

    def download(self, url, dest, **kwargs):
        if "/reports/" in url:
            if self.fail == "second report" and url.endswith("/unit/2/"):
                raise PackageError("report %s is gone" % url)
            self._log("download", url, dest, **kwargs)
            path = os.path.join(dest, "report.html")
            with open(path, "w") as fp:
                fp.write(url)
            return path
        return super().download(url, dest, **kwargs)

    def register_package(self, package, **kwargs):
        if self.fail == "registration":
            raise PackageError("production refuses %s" % os.path.basename(package))
        return super().register_package(package, **kwargs)

    def register_reports(self, paths, manifest, **kwargs):
        self._log("register_reports", paths, manifest, **kwargs)
        return {"count": len(paths)}


@pytest.mark.parametrize("index, fail, error", [
    (full_index(), None, None),
    (full_index(), "registration", "production refuses fw-1.2.zip"),
    (full_index(), "second report", "report http://repo/reports/unit/2/ is gone"),
    # a package folder has no SHA-1 of its own to register
    (dict(full_index("pkg/", sha1=None)), None,
     "Failed to publish fw@1.2 : the package was downloaded as a folder ({tmp}) and its index "
     "entry holds no \"sha1\"; a folder has no SHA-1 to register"),
])
def test_temporary_folders_are_removed_after_success_and_failure(fresh_env, tmp_path, remote,
                                                                  index, fail, error):
    pm = Failing(remote, index, fail)
    published = tmp_path / "published"
    target = declare(fresh_env, pm, dist_dir=str(published))
    if error is None:
        run(target)
        assert os.path.exists("dist/fw.zip.publish")
    else:
        with pytest.raises(SCons.Errors.StopError) as caught:
            run(target)
        tmpdir = pm.calls[1][1][1]
        assert str(caught.value) == error.format(tmp=tmpdir)
        assert not os.path.exists("dist/fw.zip.publish")
        assert "register_reports" not in ops(pm)
    assert list(published.iterdir()) == []


class Concurrent(Failing):
    """A Failing stager that, while the reports are registered, lets another
    publish make its temporary folder in the same place (which removes the
    folders that nobody holds), and logs which report folders are still
    there."""

    def register_reports(self, paths, manifest, **kwargs):
        import velk.util

        with velk.util.tmpdir(dir=os.path.dirname(os.path.dirname(paths[0]))):
            pass
        self._log("still there", [os.path.isfile(path) for path in paths])
        return super().register_reports(paths, manifest, **kwargs)


def test_report_folders_stay_held_while_the_publish_runs(fresh_env, tmp_path, remote):
    pm = Concurrent(remote, full_index())
    published = tmp_path / "published"
    run(declare(fresh_env, pm, dist_dir=str(published)))
    assert [call[1] for call in pm.calls if call[0] == "still there"] == [([True, True],), ([True],)]
    assert list(published.iterdir()) == []


def test_package_folder_without_sha1_fetches_nothing_more(fresh_env, remote):
    pm = Stager(remote, full_index("pkg/", sha1=None))
    with pytest.raises(SCons.Errors.StopError, match="^Failed to publish fw@1.2 : "):
        run(declare(fresh_env, pm))
    assert ops(pm) == ["get_package_indexing", "download"]


# ---- declaration ----------------------------------------------------------

def nodes(env, *names):
    return [env.File("dist/%s.zip" % name) for name in names]


def test_promotion_chain_and_manager_of_a_passed_over_node(fresh_env):
    env = fresh_env()
    skipped, a, b = nodes(env, "s", "a", "b")
    skipped.Tag("VKPKG_MANAGER", "PM-S")
    a.Tag("VKPKG_MANIFEST", {"name": "a", "version": "1"})
    b.Tag("VKPKG_MANIFEST", {"name": "b", "version": "2"})
    b.Tag("VKPKG_MANAGER", "PM-B")
    first, second = env.VkPublishPackage([skipped, a, "dist/b.zip"], overwrite=True, note=1)
    assert (str(first), str(second)) == ("dist/a.zip.publish", "dist/b.zip.publish")
    assert first in second.depends and first.sources == [] and second.sources == []
    assert not skipped.has_builder()
    for target in (first, second):
        build_env = target.get_build_env()
        assert build_env["PM"] == "PM-S" and build_env["KWARGS"] == {"note": 1}
        assert build_env["OVERWRITE"] is True and build_env["STAGE"] == "production"
    assert env.VkPublishPackage([]) == []


def test_republish_road_registers_then_withdraws(fresh_env):
    env = fresh_env()
    a, b, c = nodes(env, "a", "b", "c")
    for node in (a, b, c):
        node.Tag("VKPKG_MANIFEST", {"name": str(node), "version": "1"})
    env.VkTag(a, "vkpkg", publish_rebuild=True, manifest_file="a.json")
    # tagged to be rebuilt but without a manifest file: registration passes it
    # over, so it is not withdrawn from staging either
    env.VkTag(b, "vkpkg", publish_rebuild=True)
    targets = env.VkPublishPackage([a, b, c], pm="PM", overwrite=True)
    assert [str(t) for t in targets] == ["dist/a.zip.registry", "dist/a.zip.unregistry",
                                         "dist/c.zip.publish"]
    registry, unregistry, publish = targets
    assert registry in unregistry.depends and unregistry in publish.depends
    assert registry.get_build_env()["STAGE"] == "production"
    assert registry.get_build_env()["OVERWRITE"] is True
    assert unregistry.get_build_env()["STAGE"] == "staging"
    assert not env.fs.Entry("dist/b.zip.unregistry").has_builder()


def test_manifest_without_version_fails_at_declaration(fresh_env):
    env = fresh_env()
    [node] = nodes(env, "a")
    node.Tag("VKPKG_MANIFEST", {"name": "a"})
    with pytest.raises(KeyError, match="version"):
        env.VkPublishPackage(node, pm="PM")


# ---- with the stand-in manager, in a real build ---------------------------

def test_staged_version_is_promoted_with_the_stand_in(project):
    project.write("pkgroot/fw.txt", "firmware")
    project.write("src/notes.md", "## 1.2\nfixed\n")
    project.write("src/unit.txt", "3 passed")
    project.write("docs/guide.txt", "guide")
    project.sconstruct("""
        import os
        from velk.core.manager import StockistFactory
        pm = StockistFactory.new_pm(registry=os.path.abspath("registry"))
        env["VELK_DIST_DIR"] = "out/publish"
        manifest = {"name": "fw", "version": "1.2"}
        meta = env.VkDumpJson("pkgroot/manifest.json", manifest)
        pkg = env.VkZip("dist/fw.zip", env.Dir("pkgroot"), ziproot="pkgroot")[0]
        pkg.Tag("VKPKG_MANIFEST", manifest)
        env.VkTag(pkg, "vkpkg", manifest_file=meta[0], changelog_file="src/notes.md")
        env.VkPackageAttach(pkg, "docs/guide.txt", kind="doc")
        staged = env.VkRegisterPackage(pkg, pm=pm, stage="staging", overwrite=True)
        unit = env.Command("out/unit.xml", "src/unit.txt", Copy("$TARGET", "$SOURCE"))
        reports = env.VkRegisterReports(unit, pm=pm, manifest=manifest, stage="staging", overwrite=True)
        published = env.VkPublishPackage(pkg, pm=pm, overwrite=True)
        env.Depends(published, staged + reports)
    """)
    result = project.scons(".")
    assert "Publishing fw@1.2 [production] ..." in result.stdout
    registry = project.path("registry")
    assert not (registry / "staging" / "fw" / "1.2.json").exists()
    assert not (registry / "staging" / "fw" / "1.2" / "reports" / "unit").exists()
    record = json.loads((registry / "production" / "fw" / "1.2.json").read_text())
    assert record["changelog"] == "## 1.2\nfixed\n"
    assert [list(entry.values()) for entry in record["attachments"]] == [[{"kind": "doc"}]]
    answer = json.loads(project.read("dist/fw.zip.publish"))
    assert answer["stage"] == "production" and answer["reports"]["unit"]["report_type"] == "unit"
    # kept in folders named after their content, each report in a folder of its name
    [kept] = registry.glob("production/fw/1.2/reports/unit/*/0/unit.xml/unit.xml")
    assert kept.read_text() == "3 passed"
    assert [r["name"] for r in json.loads((registry / "production/fw/1.2/reports.json").read_text())["unit"]] == [
        "unit.xml"]
    [guide] = registry.glob("production/fw/1.2/files/*/attachments/0/guide.txt")
    assert record["attachments"] == [
        {"http://registry.velk.invalid/" + guide.relative_to(registry).as_posix(): {"kind": "doc"}}]
    # nothing is left in the publish directory, and the registry names none of
    # its temporary folders
    assert list(project.path("out/publish").iterdir()) == []
    assert [p for p in registry.rglob("*.json*")
            if str(project.path("out/publish")) in p.read_text() or '"tmpdir"' in p.read_text()] == []
    assert project.up_to_date(".")


def test_dollar_sign_in_a_package_name_with_the_stand_in(project):
    """A package "a$b" is registered at "staging" with its reports, shown as
    itself, and published."""
    project.write("pkgroot/fw.txt", "firmware")
    project.write("src/unit.txt", "3 passed")
    project.sconstruct("""
        import os
        from velk.core.manager import StockistFactory
        pm = StockistFactory.new_pm(registry=os.path.abspath("registry"))
        manifest = {"name": "a$b", "version": "1"}
        meta = env.VkDumpJson("pkgroot/manifest.json", manifest)
        pkg = env.VkZip("dist/fw.zip", env.Dir("pkgroot"), ziproot="pkgroot")[0]
        pkg.Tag("VKPKG_MANIFEST", manifest)
        env.VkTag(pkg, "vkpkg", manifest_file=meta[0])
        staged = env.VkRegisterPackage(pkg, pm=pm, stage="staging")
        unit = env.Command("out/unit.xml", "src/unit.txt", Copy("$TARGET", "$SOURCE"))
        reports = env.VkRegisterReports(unit, pm=pm, manifest=manifest, stage="staging")
        published = env.VkPublishPackage(pkg, pm=pm)
        env.Depends(published, staged + reports)
    """)
    result = project.scons(".")
    lines = result.stdout.splitlines()
    assert "Registering report out/unit.xml [staging] for a$b..." in lines
    assert "Publishing a$b@1 [production] ..." in lines
    answer = json.loads(project.read("dist/fw.zip.publish"))
    assert answer["name"] == "a$b" and answer["stage"] == "production"
    assert answer["reports"]["unit"]["report_type"] == "unit"
    kept = list(project.path("registry/production").glob("*/1/reports/unit/*/0/unit.xml/unit.xml"))
    assert [path.read_text() for path in kept] == ["3 passed"]
    assert project.up_to_date(".")


def test_publishing_a_version_never_staged_says_which(project):
    project.write("src/fw.txt", "fw")
    project.sconstruct("""
        import os
        from velk.core.manager import StockistFactory
        pkg = env.Command("dist/fw.zip", "src/fw.txt", Copy("$TARGET", "$SOURCE"))[0]
        pkg.Tag("VKPKG_MANIFEST", {"name": "fw", "version": "1.2"})
        env.VkPublishPackage(pkg, pm=StockistFactory.new_pm(registry=os.path.abspath("registry")))
    """)
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert ("scons: *** [dist/fw.zip.publish] Package `fw@1.2` is not at stage `staging`, and not at "
            "stage `production` either\n") in result.stderr


# A release staged with its self-check report, which its registration waits
# for, and published; the archive is the same for the same files.
STAGED_WITH_ITS_REPORT = """
    import os, zipfile
    from velk.core.manager import StockistFactory

    def pack(target, source, env):
        with zipfile.ZipFile(str(target[0]), "w") as zf:
            for src in source:
                zf.writestr(zipfile.ZipInfo(os.path.basename(str(src)), (2020, 1, 1, 0, 0, 0)),
                            src.get_contents())

    pm = StockistFactory.new_pm(registry=os.path.abspath("registry"))
    manifest = {"name": "fw", "version": "1.2"}
    meta = env.VkDumpJson("pkgroot/manifest.json", manifest)
    pkg = env.Command("dist/fw.zip", meta + ["src/fw.bin"], pack)[0]
    pkg.Tag("VKPKG_MANIFEST", manifest)
    env.VkTag(pkg, "vkpkg", manifest_file=meta[0])
    check = env.Command("out/check.txt", "src/check.txt", Copy("$TARGET", "$SOURCE"))
    reports = env.VkRegisterReports(check, pm=pm, manifest=manifest, stage="staging", overwrite=True)
    staged = env.VkRegisterPackage(pkg, pm=pm, stage="staging", overwrite=True)
    env.Depends(staged, reports)
    env.Depends(env.VkPublishPackage(pkg, pm=pm, overwrite=True), staged)
"""


def registry_files(project):
    """The registry's files but its journal and lock, with their contents."""
    registry = project.path("registry")
    return {p.relative_to(registry).as_posix(): p.read_bytes() for p in registry.rglob("*")
            if p.is_file() and p.name not in ("journal.jsonl", ".lock")}


def test_a_changed_report_is_staged_and_published_again(tmp_path):
    changed, clean = Project(tmp_path / "changed"), Project(tmp_path / "clean")
    for project, check in ((changed, "2 passed, 1 failed"), (clean, "3 passed")):
        project.write("src/fw.bin", "firmware")
        project.write("src/check.txt", check)
        project.sconstruct(STAGED_WITH_ITS_REPORT)
    changed.scons(".")
    changed.write("src/check.txt", "3 passed")
    result = changed.scons(".")
    for line in ("Registering report out/check.txt [staging] for fw...", "Registering dist/fw.zip [staging] ...",
                 "Publishing fw@1.2 [production] ..."):
        assert line in result.stdout.splitlines()
    assert changed.up_to_date(".")
    clean.scons(".")
    assert registry_files(changed) == registry_files(clean)
    assert not changed.path("registry/staging").exists()
    assert b"3 passed" in registry_files(changed).values()


def all_registry_files(project):
    """The registry's files, its journal included, with their contents."""
    registry = project.path("registry")
    return {p.relative_to(registry).as_posix(): p.read_bytes() for p in registry.rglob("*") if p.is_file()}


@pytest.mark.parametrize("production_replaced", [False, True])
def test_a_lost_publish_result_is_written_again_from_production(tmp_path, production_replaced):
    """The version moved to "production" and its result file was lost: the
    next build writes the result again from production's record and leaves
    the registry as it is; when "production" holds another package, the
    build stops and says so."""
    project = Project(tmp_path / "p")
    project.write("src/fw.bin", "firmware")
    project.write("src/check.txt", "3 passed")
    project.sconstruct(STAGED_WITH_ITS_REPORT)
    project.scons(".")
    published = project.read("dist/fw.zip.publish")
    if production_replaced:
        from velk.core.manager import StockistBase
        other = project.write("other/fw.zip", "another release")
        StockistBase(registry=str(project.path("registry"))).register_package(
            str(other), {"name": "fw", "version": "1.2"}, stage="production", overwrite=True)
    registry = all_registry_files(project)
    project.path("dist/fw.zip.publish").unlink()
    result = project.scons(".", check=None)
    assert all_registry_files(project) == registry
    if production_replaced:
        assert result.returncode == 2
        assert ("scons: *** [dist/fw.zip.publish] Package `fw@1.2` is not at stage `staging`; it is at "
                "stage `production` with other content\n") in result.stderr
        assert not project.path("dist/fw.zip.publish").exists()
        return
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Publishing fw@1.2 [production] ..."]
    assert project.read("dist/fw.zip.publish") == published
    assert json.loads(published)["reports"]["unit"]["report_type"] == "unit"
    assert project.up_to_date(".")


# Kills the build when the publish registers at "production": its temporary
# folders are made by then.
KILLED_WHILE_PUBLISHING = """
    if ARGUMENTS.get("KILL"):
        import signal
        from velk.core.manager import StockistBase
        register = StockistBase.register_package

        def killed(self, *args, **kwargs):
            if kwargs.get("stage") == "production":
                os.kill(os.getpid(), signal.SIGKILL)
            return register(self, *args, **kwargs)

        StockistBase.register_package = killed
"""


def test_what_a_killed_publish_left_in_the_temporary_folder_goes_at_the_next(tmp_path, ended_pid,
                                                                             lock_holder):
    """A build killed while it publishes leaves its temporary folders in the
    system's temporary folder; the next publish removes them, whatever
    process ids they name, but not those of a publish at work (it holds
    them) nor other programs' folders."""
    project = Project(tmp_path / "p")
    system_temp = tmp_path / "systemp"
    system_temp.mkdir()
    project.env_extra["TMPDIR"] = str(system_temp)
    project.write("src/fw.bin", "firmware")
    project.write("src/check.txt", "3 passed")
    project.sconstruct(STAGED_WITH_ITS_REPORT + KILLED_WHILE_PUBLISHING)
    killed = project.scons(".", "KILL=1", check=None)
    assert killed.returncode == -signal.SIGKILL
    left = os.listdir(system_temp)
    assert len(left) == 2  # the publish's folder and its report's
    at_work = system_temp / ("tmpvelk-%08x00000001" % ended_pid)
    at_work.mkdir()
    lock_holder().hold(at_work)
    strangers = ["tmpq1w2e3r4", "tmpvelk-not-ours"]
    for name in strangers:
        (system_temp / name).mkdir()
    project.scons(".")
    assert json.loads(project.read("dist/fw.zip.publish"))["stage"] == "production"
    assert sorted(os.listdir(system_temp)) == sorted([at_work.name] + strangers)
    assert project.up_to_date(".")
