"""Package registration: chained '<package>.registry' targets whose action
hands the package, its manifest, SHA-1, attachments, changelog and readme to
the package manager and writes the answer as JSON; rebuilds follow the
registry signature only."""

import hashlib
import json
import os
import textwrap
import zipfile

import pytest

from projects import Change
from recorder_log import RECORDER, calls
from velk.core.manager import StockistBase
from velk.exception import PackageError

# Two built packages, each with a manifest and a SHA-1 file made by the build.
PACKAGES = '''
import os
from velk.core.manager import StockistFactory

def package(name, **tags):
    node = env.Command("dist/%s.zip" % name, "src/%s.txt" % name, Copy("$TARGET", "$SOURCE"))[0]
    manifest = env.VkDumpJson("dist/%s.json" % name, {"name": name, "version": "1.0"})[0]
    sha1 = env.VkCalcSha1("dist/%s.zip.sha1" % name, node)[0]
    node.Tag("VKPKG_SHA1_FILE", sha1)
    env.VkTag(node, "vkpkg", manifest_file=manifest, **tags)
    return node
'''


def journal(project):
    path = project.path("out/registry/journal.jsonl")
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture
def two_packages(project):
    project.write("src/a.txt", "package a")
    project.write("src/b.txt", "package b")
    project.write("docs/notes.txt", "notes")
    project.write("docs/html/index.html", "<p>index</p>")
    project.write("docs/html/api/list.html", "<ul/>")
    project.sconstruct(PACKAGES + textwrap.dedent("""
        pm = StockistFactory.new_pm(registry=os.path.abspath("out/registry"))
        a, b = package("a"), package("b")
        env.VkPackageAttach(a, ["docs/notes.txt", "docs/html"], "public", kind="doc")
        note = ARGUMENTS.get("NOTE")
        regs = env.VkRegisterPackage([a, b], pm=pm, stage=ARGUMENTS.get("STAGE", "develop"),
                                     overwrite=bool(int(ARGUMENTS.get("OVERWRITE", "0"))),
                                     **({"note": note} if note else {}))
        assert [str(t) for t in regs] == ["dist/a.zip.registry", "dist/b.zip.registry"]
    """))
    return project


def test_two_packages_registered_in_order_with_attachments(two_packages):
    project = two_packages
    result = project.scons("-j", "8", ".")
    assert "Registering dist/a.zip [develop] ..." in result.stdout
    assert "Registering dist/b.zip [develop] ..." in result.stdout
    assert [(e["op"], e["name"], e["stage"]) for e in journal(project)] == [
        ("register", "a", "develop"), ("register", "b", "develop")]

    answer = json.loads(project.read("dist/a.zip.registry"))
    stored = json.loads(project.read("out/registry/develop/a/1.0.json"))
    assert answer == stored
    digest = hashlib.sha1(b"package a").hexdigest()
    assert answer["sha1"] == project.read("dist/a.zip.sha1") and answer["sha1"].strip() == digest
    assert answer["manifest"] == {"name": "a", "version": "1.0"}
    # the record names the registry's own copies
    pm = StockistBase(registry=str(project.path("out/registry")))
    fetched = project.path("fetched")
    assert open(pm.download(answer["package"], fetched), "rb").read() == b"package a"
    assert [list(entry.values()) for entry in answer["attachments"]] == [[{"public": True, "kind": "doc"}]] * 2
    notes, html = [pm.download(url, fetched) for entry in answer["attachments"] for url in entry]
    assert (os.path.basename(notes), open(notes).read()) == ("notes.txt", "notes")
    assert os.path.basename(html) == "html.zip"
    with zipfile.ZipFile(html) as zf:
        assert sorted(zf.namelist()) == ["api/list.html", "index.html"]
    b = json.loads(project.read("dist/b.zip.registry"))
    assert b["attachments"] == [] and b["sha1"].strip() == hashlib.sha1(b"package b").hexdigest()

    assert project.up_to_date(".")


@pytest.mark.parametrize("change, registers_again", [
    (Change(args=("STAGE=staging",)), True),
    (Change(args=("OVERWRITE=1",)), True),
    (Change(args=("NOTE=unrelated",)), False),
    # a file that is no source
    (Change(files={"docs/unrelated.txt": "x"}), False),
])
def test_what_registers_again(two_packages, change, registers_again):
    project = two_packages
    project.scons(".")
    args = project.apply(change)
    assert project.up_to_date(".", *args) is not registers_again
    result = project.scons(".", *args)
    assert ("Registering dist/a.zip" in result.stdout) is registers_again
    assert len(journal(project)) == (4 if registers_again else 2)
    assert project.up_to_date(".", *args)


def test_changed_package_registers_again(two_packages):
    project = two_packages
    project.scons(".", "OVERWRITE=1")
    project.write("src/b.txt", "package b, second build")
    result = project.scons(".", "OVERWRITE=1")
    assert "Registering dist/b.zip" in result.stdout
    answer = json.loads(project.read("dist/b.zip.registry"))
    assert answer["sha1"].strip() == hashlib.sha1(b"package b, second build").hexdigest()


def declare(fresh_env, tmp_path, script):
    """Runs declaration-time statements with Recorder managers A and B and
    the nodes p1, p2, p3 (package files below dist/); returns the namespace."""
    (tmp_path / "recorder.py").write_text(RECORDER)
    import importlib.util
    found = importlib.util.spec_from_file_location("recorder_%d" % id(tmp_path), tmp_path / "recorder.py")
    recorder = importlib.util.module_from_spec(found)
    found.loader.exec_module(recorder)
    env = fresh_env()
    names = {"env": env, "A": recorder.Recorder("A"), "B": recorder.Recorder("B")}
    for i in (1, 2, 3):
        names["p%d" % i] = env.File("dist/p%d.zip" % i)
    exec(script, names)
    return names


def managers(targets):
    return [getattr(t.get_build_env()["PM"], "name", None) for t in targets]


@pytest.mark.parametrize("script, expected", [
    # passed in: serves every node, tags are not asked
    ("env.VkTag(p1, manifest_file='m'); env.VkTag(p2, manifest_file='m'); p2.Tag('VKPKG_MANAGER', B)\n"
     "regs = env.VkRegisterPackage([p1, p2], pm=A)", ["A", "A"]),
    # tagged on the first node: serves the later ones too
    ("env.VkTag(p1, manifest_file='m'); env.VkTag(p2, manifest_file='m')\n"
     "p1.Tag('VKPKG_MANAGER', A); p2.Tag('VKPKG_MANAGER', B)\n"
     "regs = env.VkRegisterPackage([p1, p2])", ["A", "A"]),
    # tagged on a later node only: the first has none
    ("env.VkTag(p1, manifest_file='m'); env.VkTag(p2, manifest_file='m'); p2.Tag('VKPKG_MANAGER', B)\n"
     "regs = env.VkRegisterPackage([p1, p2])", [None, "B"]),
    # tagged on a node that is passed over for want of a manifest
    ("p1.Tag('VKPKG_MANAGER', A); env.VkTag(p2, manifest_file='m')\n"
     "regs = env.VkRegisterPackage([p1, p2])", ["A"]),
    # none anywhere: declared all the same
    ("env.VkTag(p1, manifest_file='m'); regs = env.VkRegisterPackage(p1)", [None]),
])
def test_manager_fallback(fresh_env, tmp_path, script, expected):
    names = declare(fresh_env, tmp_path, script)
    assert managers(names["regs"]) == expected


def test_nodes_without_manifest_are_passed_over_and_the_chain_holds(fresh_env, tmp_path):
    names = declare(fresh_env, tmp_path, """
env.VkTag(p1, manifest_file="m1.json")
env.VkTag(p2, "vkpkg", changelog_file="CHANGES")
env.VkTag(p3, manifest_file="m3.json")
regs = env.VkRegisterPackage(["dist/p1.zip", p2, p3], pm=A)
""")
    first, third = names["regs"]
    p1, p2, p3 = names["p1"], names["p2"], names["p3"]
    assert (str(first), str(third)) == ("dist/p1.zip.registry", "dist/p3.zip.registry")
    assert first in third.depends
    for target in (first, third):
        assert p1 in target.depends and p3 in target.depends and p2 not in target.depends
    assert first.sources == [p1] and third.sources == [p3]
    env = third.get_build_env()
    assert env["REG_VARLIST"] == [names["A"], "develop", False, None, "m3.json"]
    assert env["KWARGS"] == {}


def test_no_package_qualifies(fresh_env, tmp_path):
    names = declare(fresh_env, tmp_path, "regs = env.VkRegisterPackage([p1, p2], pm=A)")
    assert names["regs"] == []
    assert names["p1"].depends == [] and not names["p1"].has_builder()


@pytest.mark.parametrize("keyword", ["sha1_file", "manifest_file"])
def test_keyword_the_chain_passes_itself(fresh_env, tmp_path, keyword):
    call = "env.VkRegisterPackage(p1, pm=A, %s='x')" % keyword
    with pytest.raises(TypeError, match="multiple values for keyword argument '%s'" % keyword):
        declare(fresh_env, tmp_path, "env.VkTag(p1, manifest_file='m')\n" + call)


@pytest.mark.parametrize("call, message", [
    ("env.VkRegisterPackage(p, pm='PM', sha1_file='x')",
     "register_package() got multiple values for keyword argument 'sha1_file'"),
    ("env.VkRegisterPackage(p, pm='PM', manifest_file='x')",
     "register_package() got multiple values for keyword argument 'manifest_file'"),
    ("env.VkUnregisterPackage(p, pm='PM', manifest={})",
     "unregister_package() got multiple values for keyword argument 'manifest'"),
    ("env.VkPublishPackage(p, pm='PM', manifest={})",
     "publish_package() got multiple values for keyword argument 'manifest'"),
    # the re-registration road of publishing declares through registration
    ("env.VkTag(p, publish_rebuild=True); env.VkPublishPackage(p, pm='PM', sha1_file='x')",
     "register_package() got multiple values for keyword argument 'sha1_file'"),
])
def test_keyword_given_twice_names_the_function(fresh_env, call, message):
    """The declaring function is named as build scripts know it."""
    env = fresh_env()
    p = env.File("dist/twice.zip")
    env.VkTag(p, "vkpkg", manifest_file="m.json")
    p.Tag("VKPKG_MANIFEST", {"name": "twice", "version": "1"})
    with pytest.raises(TypeError) as caught:
        exec(call, {"env": env, "p": p})
    assert str(caught.value) == message


def write_recorder_project(project, body, files=None):
    project.write("recorder.py", RECORDER)
    for rel, content in (files or {}).items():
        project.write(rel, content)
    project.sconstruct("from recorder import Recorder\n" + PACKAGES + textwrap.dedent(body))


def test_manager_call_shape_and_order_of_keywords(project):
    write_recorder_project(project, """
        a = package("a")
        a.Tag("VKPKG_MANAGER", Recorder("A"))
        env.VkRegisterPackage(a, overwrite=True, stage="staging", channel="beta", attachments=None)
    """, {"src/a.txt": "a"})
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert "register_package() got multiple values for keyword argument 'attachments'" in result.stderr
    assert not project.path("dist/a.zip.registry").exists()

    write_recorder_project(project, """
        a = package("a")
        a.Tag("VKPKG_MANAGER", Recorder("A"))
        env.VkRegisterPackage(a, overwrite=True, stage="staging", channel="beta")
    """)
    project.scons(".")
    [call] = calls(project)
    assert call["args"] == ["dist/a.zip", {"name": "a", "version": "1.0"}]
    assert list(call["kwargs"]) == ["stage", "overwrite", "sha1", "attachments", "channel"]
    assert call["kwargs"]["attachments"] == [] and call["kwargs"]["overwrite"] is True
    assert json.loads(project.read("dist/a.zip.registry")) == call


def test_sha1_changelog_and_readme(project):
    """What the package manager receives for each package's texts."""
    files = {
        "src/p1.txt": "1", "src/p2.txt": "2", "src/p3.txt": "3", "src/p4.txt": "4", "src/p5.txt": "5",
        "sha1/p2": "abc\n",
        "CHANGES.md": "## 1.0\r\nfirst\n",
        "README.md": b"caf\xe9 \xff\n",
        "EMPTY.md": "",
    }
    write_recorder_project(project, """
        def plain(name, **tags):
            node = env.File("src/%s.txt" % name)
            env.VkTag(node, "vkpkg", manifest_file="manifest.json", **tags)
            return node
        p1 = plain("p1")
        p2 = plain("p2", changelog_file="CHANGES.md", readme_file="README.md")
        p2.Tag("VKPKG_SHA1_FILE", "sha1/p2")
        p3 = plain("p3", changelog_file="MISSING.md", readme_file="EMPTY.md")
        p4 = plain("p4", changelog_file="src", readme_file="docs/READ ME.md")
        p5 = plain("p5")
        env.VkRegisterPackage([p1, p2, p3, p4, p5], pm=Recorder("A"), extra=1)
    """, {**files, "manifest.json": '{"name": "p", "version": "2.0"}'})
    result = project.scons(".")
    # a path that names no file is warned about (a typo, most likely); an
    # empty file is not
    assert [line for line in result.stderr.splitlines() if "Warning!" in line] == [
        "Warning! src/p3.txt : changelog_file `MISSING.md` names no file; "
        "the package is registered without its changelog",
        "Warning! src/p4.txt : changelog_file `src` names no file; "
        "the package is registered without its changelog",
        "Warning! src/p4.txt : readme_file `docs/READ ME.md` names no file; "
        "the package is registered without its readme",
    ]
    got = {c["args"][0]: c["kwargs"] for c in calls(project)}
    assert list(got) == ["src/p1.txt", "src/p2.txt", "src/p3.txt", "src/p4.txt", "src/p5.txt"]
    # no SHA-1 tag, no changelog: only the call's own keywords, also after a
    # node that had its own
    for plain in ("src/p1.txt", "src/p5.txt"):
        assert got[plain] == {"stage": "develop", "overwrite": False, "sha1": None,
                              "attachments": [], "extra": 1}
    # texts as read: the SHA-1 with its line end, the changelog's line ends
    # unchanged, undecodable readme bytes replaced
    assert got["src/p2.txt"]["sha1"] == "abc\n"
    assert got["src/p2.txt"]["changelog"] == "## 1.0\r\nfirst\n"
    assert got["src/p2.txt"]["readme"] == "caf\ufffd \ufffd\n"
    assert "changelog_file" not in got["src/p2.txt"] and "readme_file" not in got["src/p2.txt"]
    # a missing file, an empty one, a folder: the path goes on
    assert got["src/p3.txt"]["changelog_file"] == "MISSING.md"
    assert got["src/p3.txt"]["readme_file"] == "EMPTY.md"
    assert "changelog" not in got["src/p3.txt"] and "readme" not in got["src/p3.txt"]
    assert got["src/p4.txt"]["changelog_file"] == "src"
    assert got["src/p4.txt"]["readme_file"] == "docs/READ ME.md"
    assert all(kw["extra"] == 1 for kw in got.values())
    assert project.up_to_date(".")


@pytest.mark.parametrize("manager, status, message", [
    # no manager anywhere
    ("None", 2, "Failed to register dist/a.zip : missing package manager information"),
    # the manager's own exception becomes a stop with its message
    ("Recorder('A', fail='velk')", 2, "registry A refuses dist/a.zip"),
    # other errors pass as they are
    ("Recorder('A', fail='other')", 2, "ValueError : broken manager A"),
])
def test_failures_stop_the_build_and_leave_no_result(project, manager, status, message):
    write_recorder_project(project, """
        a = package("a")
        regs = env.VkRegisterPackage(a, pm=%s)
        assert [str(t) for t in regs] == ["dist/a.zip.registry"]
    """ % manager, {"src/a.txt": "a"})
    result = project.scons(".", check=False)
    assert result.returncode == status
    assert message in result.stderr
    assert not project.path("dist/a.zip.registry").exists()
    assert calls(project) == []


def test_first_node_without_manager_stops_then_a_later_one_registers(project):
    write_recorder_project(project, """
        a, b = package("a"), package("b")
        b.Tag("VKPKG_MANAGER", Recorder("B"))
        env.VkRegisterPackage([a, b])
    """, {"src/a.txt": "a", "src/b.txt": "b"})
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert "Failed to register dist/a.zip : missing package manager information" in result.stderr
    assert calls(project) == []


def test_empty_stage(project):
    write_recorder_project(project, """
        a = package("a")
        [reg] = env.VkRegisterPackage(a, pm=Recorder("A"), stage="")
        assert reg.get_builder().action.cmdstr == ""
    """, {"src/a.txt": "a"})
    result = project.scons(".")
    assert "Registering" not in result.stdout
    assert calls(project)[0]["kwargs"]["stage"] == ""


def test_the_same_package_again_is_answered_with_the_stored_record(two_packages):
    """Without overwrite, the stand-in answers a registration of the same
    package (name, version, stage, content) with the record it stored, as a
    rebuild whose result file was lost needs; a changed package is refused,
    and no result file is left."""
    project = two_packages
    project.scons(".")
    stored = json.loads(project.read("out/registry/develop/a/1.0.json"))
    project.path("dist/a.zip.registry").unlink()
    project.scons(".")
    assert json.loads(project.read("dist/a.zip.registry")) == stored
    assert [(e["op"], e["name"]) for e in journal(project)] == [("register", "a"), ("register", "b")]

    project.write("src/a.txt", "package a, changed")
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert "Package `a@1.0` is already registered at stage `develop`" in result.stderr
    assert not project.path("dist/a.zip.registry").exists()
    assert json.loads(project.read("out/registry/develop/a/1.0.json")) == stored


def test_a_build_killed_after_the_record_was_written_recovers(project):
    project.write("src/p0.txt", "p0")
    project.sconstruct(PACKAGES + textwrap.dedent("""
        import signal
        from velk.core.manager import StockistBase

        class Killed(StockistBase):
            # the build dies right after the manager wrote its record
            def register_package(self, *args, **kwargs):
                record = super().register_package(*args, **kwargs)
                if ARGUMENTS.get("KILL"):
                    os.kill(os.getpid(), signal.SIGKILL)
                return record

        env.VkRegisterPackage(package("p0"), pm=Killed(registry=os.path.abspath("out/registry")),
                              stage="production")
    """))
    killed = project.scons(".", "KILL=1", check=False)
    assert killed.returncode == -9
    assert project.path("out/registry/production/p0/1.0.json").exists()
    assert not project.path("dist/p0.zip.registry").exists()
    project.scons(".")
    answer = json.loads(project.read("dist/p0.zip.registry"))
    assert answer == json.loads(project.read("out/registry/production/p0/1.0.json"))
    assert answer["stage"] == "production"
    assert project.up_to_date(".")


@pytest.mark.parametrize("package, second, overwrite, outcome", [
    ("file", None, False, "stored"),
    ("file", "changed", False, "refused"),
    ("file", "changed", True, "replaced"),
    ("folder", None, False, "stored"),
    ("folder", "changed", False, "refused"),
    # a package path that names nothing has no content to compare
    ("missing", None, False, "refused"),
])
def test_stand_in_registration_of_a_recorded_version(tmp_path, package, second, overwrite, outcome):
    from velk.core.manager import StockistBase
    pm = StockistBase(registry=str(tmp_path / "registry"))
    path = tmp_path / "pkg"
    if package == "folder":
        (path / "bin").mkdir(parents=True)
        (path / "bin" / "fw.bin").write_text("fw")
    elif package == "file":
        path.write_text("fw")
    manifest = {"name": "p0", "version": "1.0"}
    first = pm.register_package(str(path), manifest, stage="production", sha1="s")
    if second == "changed":
        (path / "bin" / "fw.bin" if package == "folder" else path).write_text("fw, changed")
    again = lambda: pm.register_package(str(path), manifest, stage="production", sha1="s",
                                        overwrite=overwrite)
    if outcome == "refused":
        with pytest.raises(PackageError, match="Package `p0@1.0` is already registered at stage `production`"):
            again()
        assert pm.get_registered("p0", "1.0", "production") == first
    else:
        answer = again()
        assert answer == pm.get_registered("p0", "1.0", "production")
        assert (answer == first) is (outcome == "stored")
    registrations = (tmp_path / "registry" / "journal.jsonl").read_text().splitlines()
    assert len(registrations) == (2 if outcome == "replaced" else 1)


def test_names_with_dollar_signs_are_kept(project):
    project.write("recorder.py", RECORDER)
    project.write("src/a$b.txt", "a")
    project.write("docs/h$x/i.txt", "i")
    project.write("m.json", '{"name": "a", "version": "1.0"}')
    project.sconstruct("""
        from recorder import Recorder
        pkg = env.Command(env.fs.File("dist/a$b.zip"), env.fs.File("src/a$b.txt"),
                          Copy("$TARGET", "$SOURCE"))[0]
        env.VkTag(pkg, "vkpkg", manifest_file="m.json")
        env.VkPackageAttach(pkg, [env.fs.Dir("docs/h$x"), env.fs.File("docs/h$x/i.txt")])
        env.VkRegisterPackage(pkg, pm=Recorder("A"))
    """)
    project.scons(".")
    [call] = calls(project)
    assert call["args"][0] == "dist/a$b.zip"
    assert call["kwargs"]["attachments"] == [{"dist/a$b.zip.attachments/h$x.zip": {}},
                                             {"dist/a$b.zip.attachments/i.txt": {}}]
    assert json.loads(project.read("dist/a$b.zip.registry")) == call
    assert project.up_to_date(".")


@pytest.mark.parametrize("tagged", ["node", "text"])
def test_paths_with_runs_of_blanks_are_read_as_they_are(project, tagged):
    """The SHA-1 file and the manifest of a package "dist/a  b.zip" keep
    their blanks, whether tagged as nodes or as path texts."""
    project.write("src/a  b.txt", "package a  b")
    project.sconstruct("""
        import os
        from velk.core.manager import StockistFactory
        pm = StockistFactory.new_pm(registry=os.path.abspath("out/registry"))
        pkg = env.Command(env.fs.File("dist/a  b.zip"), env.fs.File("src/a  b.txt"),
                          Copy("$TARGET", "$SOURCE"))[0]
        manifest = env.VkDumpJson(env.fs.File("dist/a  b.json"), {"name": "ab", "version": "1.0"})[0]
        sha1 = env.VkCalcSha1(env.fs.File("dist/a  b.zip.sha1"), pkg)[0]
        if %r == "text":
            manifest, sha1 = str(manifest), str(sha1)
        pkg.Tag("VKPKG_SHA1_FILE", sha1)
        env.VkTag(pkg, "vkpkg", manifest_file=manifest)
        env.VkRegisterPackage(pkg, pm=pm)
    """ % tagged)
    if tagged == "text":
        # path texts are no prerequisites: their files are made first
        project.scons("dist/a  b.json", "dist/a  b.zip.sha1")
    project.scons(".")
    answer = json.loads(project.read("dist/a  b.zip.registry"))
    assert answer["sha1"].strip() == hashlib.sha1(b"package a  b").hexdigest()
    assert answer["manifest"] == {"name": "ab", "version": "1.0"}
    assert answer["package"].endswith("/package/a%20%20b.zip")
    assert project.up_to_date(".")


@pytest.mark.parametrize("statement, display", [
    ("env.VkRegisterPackage(pkg, pm=pm, stage='s$t1')", "Registering dist/a.zip [s$t1] ..."),
    ("env.VkUnregisterPackage(pkg, pm=pm, stage='s$t2')", "Unregistering a$b@1$0 [s$t2] ..."),
    ("env.VkRegisterReports(unit, pm=pm, manifest=M, stage='s$t3')",
     "Registering report out/unit.xml [s$t3] for a$b..."),
    ("env.VkRegisterReports(unit, pm=pm, manifest=dict(M, variant='v$x'), stage='s$t4')",
     "Registering report out/unit.xml [s$t4] for a$b(v$x)..."),
    ("env.VkUnregisterReports(unit, M, stage='s$t5', pm=pm)", "Unregistering a$b@1$0 [s$t5] ..."),
])
def test_dollar_signs_reach_the_display_texts_as_they_are(project, statement, display):
    """Names, versions, variants and stages are shown as they are, and the
    operation itself runs: "$" is no substitution in a display text."""
    project.write("recorder.py", RECORDER)
    project.write("src/a.txt", "a")
    project.write("src/unit.txt", "3 passed")
    project.write("m.json", '{"name": "a$b", "version": "1$0"}')
    project.sconstruct("""
        from recorder import Recorder
        M = {"name": "a$b", "version": "1$0"}
        pm = Recorder("A")
        pkg = env.Command("dist/a.zip", "src/a.txt", Copy("$TARGET", "$SOURCE"))[0]
        pkg.Tag("VKPKG_MANIFEST", M)
        env.VkTag(pkg, "vkpkg", manifest_file="m.json")
        unit = env.Command("out/unit.xml", "src/unit.txt", Copy("$TARGET", "$SOURCE"))
        %s
    """ % statement)
    result = project.scons(".")
    assert display in result.stdout.splitlines()
    [call] = calls(project)
    assert call["kwargs"]["stage"] == display.split("[")[1].split("]")[0]
    assert '"a$b"' in json.dumps(call["args"])
    assert project.up_to_date(".")


def test_files_read_by_the_action_are_made_first_but_decide_nothing(fresh_env, tmp_path):
    """A SHA-1 file or manifest that the build makes is an order-only
    prerequisite of the registration; path texts are left as they are."""
    names = declare(fresh_env, tmp_path, """
sha1 = env.Command("dist/p1.zip.sha1", p1, "true")[0]
manifest = env.Command("dist/p1.json", [], "true")[0]
p1.Tag("VKPKG_SHA1_FILE", sha1)
env.VkTag(p1, manifest_file=manifest, changelog_file="CHANGES.md")
env.VkTag(p2, manifest_file="m.json")
first, second = env.VkRegisterPackage([p1, p2], pm=A)
""")
    first, second = names["first"], names["second"]
    assert list(first.prerequisites) == [names["sha1"], names["manifest"]]
    assert second.prerequisites is None or list(second.prerequisites) == []
    assert names["sha1"] not in first.depends and names["sha1"] not in first.sources
