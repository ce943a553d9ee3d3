"""What decides a rebuild of each registry operation: every per-call value,
in a fixed order (an upgrade must not rebuild what was up to date), each
carried to the action by its own construction variable; the further keywords
never decide."""

import textwrap

import pytest

from recorder_log import RECORDER

MANIFEST = {"name": "p", "version": "1"}


# Each operation declared with a distinct value per parameter: what the
# target signs (REG_VARLIST, in this order) and the construction variable of
# each value.
@pytest.mark.parametrize("statement, variables", [
    ("""
        p.Tag("VKPKG_SHA1_FILE", "p.sha1")
        env.VkTag(p, "vkpkg", manifest_file="p.json")
        [t] = env.VkRegisterPackage(p, pm="PM", overwrite="OW", stage="ST", extra=1)
     """,
     [("PM", "PM"), ("STAGE", "ST"), ("OVERWRITE", "OW"), ("SHA1_FILE", "p.sha1"),
      ("MANIFEST_FILE", "p.json")]),
    ("""
        p.Tag("VKPKG_MANIFEST", M)
        [t] = env.VkUnregisterPackage(p, stage="ST", pm="PM", extra=1)
     """,
     [("PM", "PM"), ("STAGE", "ST"), ("MANIFEST", MANIFEST)]),
    ("""
        [t] = env.VkRegisterReports([env.File("r.xml")], report_type="RT", overwrite="OW",
                                    stage="ST", manifest=M, pm="PM", extra=1)
     """,
     [("PM", "PM"), ("STAGE", "ST"), ("OVERWRITE", "OW"), ("MANIFEST", MANIFEST),
      ("REPORT_TYPE", "RT")]),
    ("""
        [t] = env.VkUnregisterReports(["r.xml"], M, pm="PM", report_type="RT", stage="ST",
                                      extra=1)
     """,
     [("PM", "PM"), ("STAGE", "ST"), ("MANIFEST", MANIFEST), ("REPORT_TYPE", "RT")]),
    ("""
        p.Tag("VKPKG_MANIFEST", M)
        [t] = env.VkPublishPackage(p, pm="PM", overwrite="OW", stage="ST", extra=1)
     """,
     [("PM", "PM"), ("STAGE", "ST"), ("MANIFEST", MANIFEST), ("OVERWRITE", "OW")]),
], ids=["register", "unregister", "register_reports", "unregister_reports", "publish"])
def test_signed_values_and_their_variables(fresh_env, statement, variables):
    env = fresh_env()
    names = {"env": env, "p": env.File("dist/p.zip"), "M": dict(MANIFEST)}
    exec(textwrap.dedent(statement), names)
    build_env = names["t"].get_build_env()
    assert build_env["REG_VARLIST"] == [value for _, value in variables]
    assert [(name, build_env[name]) for name, _ in variables] == variables
    assert build_env["KWARGS"] == {"extra": 1}
    assert names["t"].get_executor().get_action_list()[0].varlist == ("REG_VARLIST",)


# One project with every operation, each value chosen by a command-line
# argument of its own; each operation's targets under an alias.
PROJECT = '''
import os
from recorder import Recorder
from velk.core.manager import StockistFactory

A = ARGUMENTS.get

# registration
a = env.Command("dist/a.zip", "src/a.txt", Copy("$TARGET", "$SOURCE"))[0]
manifests = {"1": env.VkDumpJson("dist/a.json", {"name": "a", "version": "1"})[0],
             "2": env.VkDumpJson("dist/a2.json", {"name": "a", "version": "1"})[0]}
sha1s = {"1": env.VkCalcSha1("dist/a.zip.sha1", a)[0],
         "2": env.VkCalcSha1("dist/a.zip.sha1b", a)[0]}
a.Tag("VKPKG_SHA1_FILE", sha1s[A("REG_SHA1", "1")])
env.VkTag(a, "vkpkg", manifest_file=manifests[A("REG_MANIFEST", "1")])
env.Alias("register", env.VkRegisterPackage(
    a, pm=Recorder(A("REG_PM", "A")), stage=A("REG_STAGE", "develop"),
    overwrite=bool(int(A("REG_OVERWRITE", "0"))), note=A("REG_NOTE", "n")))

# unregistration
b = env.File("dist/b.zip")
b.Tag("VKPKG_MANIFEST", {"name": "b", "version": "1", "board": A("UNREG_BOARD", "x1")})
env.Alias("unregister", env.VkUnregisterPackage(
    b, pm=Recorder(A("UNREG_PM", "A")), stage=A("UNREG_STAGE", "develop"),
    note=A("UNREG_NOTE", "n")))

# reports
unit = env.Command("out/unit.xml", "src/unit.txt", Copy("$TARGET", "$SOURCE"))[0]
env.Alias("reports", env.VkRegisterReports(
    unit, pm=Recorder(A("REP_PM", "A")),
    manifest={"name": "r", "version": A("REP_VERSION", "1")}, stage=A("REP_STAGE", "develop"),
    overwrite=bool(int(A("REP_OVERWRITE", "0"))), report_type=A("REP_TYPE", "unit"),
    note=A("REP_NOTE", "n")))
env.Alias("unreports", env.VkUnregisterReports(
    ["out/unit.xml"], {"name": "r", "version": A("UNREP_VERSION", "1")},
    stage=A("UNREP_STAGE", "develop"), report_type=A("UNREP_TYPE", "all"),
    pm=Recorder(A("UNREP_PM", "A")), note=A("UNREP_NOTE", "n")))

# publishing: a version staged with the stand-in first
pm = StockistFactory.new_pm(registry=os.path.abspath("registry"))
meta = env.VkDumpJson("pkgroot/manifest.json", {"name": "fw", "version": "1.2"})
pkg = env.VkZip("dist/fw.zip", env.Dir("pkgroot"), ziproot="pkgroot")[0]
pkg.Tag("VKPKG_MANIFEST", {"name": "fw", "version": A("PUB_VERSION", "1.2")})
env.VkTag(pkg, "vkpkg", manifest_file=meta[0])
staged = env.VkRegisterPackage(pkg, pm=pm, stage="staging")
published = env.VkPublishPackage(
    pkg, pm=StockistFactory.new_pm(registry=os.path.abspath(A("PUB_REGISTRY", "registry"))),
    stage=A("PUB_STAGE", "production"), overwrite=bool(int(A("PUB_OVERWRITE", "0"))),
    note=A("PUB_NOTE", "n"))
env.Depends(published, staged)
env.Alias("publish", published)
'''

OPERATIONS = ["register", "unregister", "reports", "unreports", "publish"]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    from projects import Project
    project = Project(tmp_path_factory.mktemp("signatures") / "project")
    project.write("recorder.py", RECORDER)
    project.write("src/a.txt", "a")
    project.write("src/unit.txt", "3 passed")
    project.write("pkgroot/fw.txt", "firmware")
    project.sconstruct(PROJECT)
    # everything, the files that the arguments switch to included
    project.scons(".")
    assert project.up_to_date(".")
    return project


@pytest.mark.parametrize("argument, changed", [
    ("REG_PM=B", "register"),
    ("REG_STAGE=staging", "register"),
    ("REG_OVERWRITE=1", "register"),
    ("REG_SHA1=2", "register"),
    ("REG_MANIFEST=2", "register"),
    ("REG_NOTE=other", None),
    ("UNREG_PM=B", "unregister"),
    ("UNREG_STAGE=staging", "unregister"),
    ("UNREG_BOARD=x2", "unregister"),
    ("UNREG_NOTE=other", None),
    ("REP_PM=B", "reports"),
    ("REP_STAGE=staging", "reports"),
    ("REP_OVERWRITE=1", "reports"),
    ("REP_VERSION=2", "reports"),
    ("REP_TYPE=lint", "reports"),
    ("REP_NOTE=other", None),
    ("UNREP_PM=B", "unreports"),
    ("UNREP_STAGE=staging", "unreports"),
    ("UNREP_VERSION=2", "unreports"),
    ("UNREP_TYPE=unit", "unreports"),
    ("UNREP_NOTE=other", None),
    ("PUB_REGISTRY=elsewhere", "publish"),
    ("PUB_STAGE=staging", "publish"),
    ("PUB_VERSION=1.3", "publish"),
    ("PUB_OVERWRITE=1", "publish"),
    ("PUB_NOTE=other", None),
])
def test_each_value_rebuilds_its_operation_only(built, argument, changed):
    others = [operation for operation in OPERATIONS if operation != changed]
    assert built.up_to_date(*others, argument)
    if changed:
        assert not built.up_to_date(changed, argument)
