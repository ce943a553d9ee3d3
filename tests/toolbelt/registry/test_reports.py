"""Report registration and unregistration: report nodes through a result
file named after the first report and a digest of manifest, stage and report
type; report path texts registered at once; unregistration by type, "all" by
default."""

import hashlib
import json
import sys
import textwrap

import pytest
import SCons.Errors

from recorder_log import RECORDER, calls

MANIFEST = {"name": "fw", "version": "1.2", "variant": "debug"}


def digest(manifest, stage, report_type):
    return hashlib.md5((str(manifest) + str(stage) + str(report_type)).encode()).hexdigest()


def write(project, body):
    project.write("recorder.py", RECORDER)
    project.write("src/unit.txt", "3 passed")
    project.write("src/lint.txt", "clean")
    project.sconstruct(textwrap.dedent("""
        from recorder import Recorder
        MANIFEST = %r
        unit = env.Command("out/unit.xml", "src/unit.txt", Copy("$TARGET", "$SOURCE"))[0]
        lint = env.Command("out/lint.xml", "src/lint.txt", Copy("$TARGET", "$SOURCE"))[0]
    """ % MANIFEST) + textwrap.dedent(body))


def test_report_nodes_are_registered_by_type_into_result_files(project):
    write(project, """
        stage = ARGUMENTS.get("STAGE", "staging")
        first = env.VkRegisterReports([unit, lint], pm=Recorder("A"), manifest=MANIFEST, stage=stage,
                                      note=ARGUMENTS.get("NOTE", "x"))
        second = env.VkRegisterReports([unit], Recorder("A"), MANIFEST, stage, True, "lint")
        print("TARGETS", str(first[0]), str(second[0]))
    """)
    result = project.scons("-j", "8", ".")
    unit_name = "out/unit.xml.%s_register" % digest(MANIFEST, "staging", "unit")
    lint_name = "out/unit.xml.%s_register" % digest(MANIFEST, "staging", "lint")
    assert unit_name != lint_name
    assert "TARGETS %s %s" % (unit_name, lint_name) in result.stdout
    assert "Registering report out/unit.xml [staging] for fw(debug)..." in result.stdout

    got = {c["kwargs"]["report_type"]: c for c in calls(project)}
    assert got["unit"]["args"] == [["out/unit.xml", "out/lint.xml"], MANIFEST]
    assert list(got["unit"]["kwargs"]) == ["stage", "overwrite", "report_type", "note"]
    assert got["unit"]["kwargs"] == {"stage": "staging", "overwrite": False, "report_type": "unit",
                                     "note": "x"}
    assert got["lint"]["args"] == [["out/unit.xml"], MANIFEST]
    assert got["lint"]["kwargs"]["overwrite"] is True
    assert json.loads(project.read(unit_name)) == got["unit"]
    assert json.loads(project.read(lint_name)) == got["lint"]

    # Up to date; a further keyword decides nothing, the stage does.
    assert project.up_to_date(".")
    assert project.up_to_date(".", "NOTE=other")
    assert not project.up_to_date(".", "STAGE=production")
    # a changed report registers again
    project.write("src/lint.txt", "two warnings")
    project.scons(".")
    assert [c["kwargs"]["report_type"] for c in calls(project)][2:] == ["unit"]


def test_result_file_name(fresh_env):
    fresh_env()
    import SCons.Tool.toolbelt as toolbelt
    name = toolbelt.calculate_report_registered_result_stored_filename(
        ["out/unit.xml", "out/lint.xml"], MANIFEST, None, "unit")
    assert name == "out/unit.xml.%s_register" % digest(MANIFEST, None, "unit")
    unreg = toolbelt.calculate_report_unregistered_result_stored_filename(
        ["out/unit.xml"], MANIFEST, None, "unit")
    assert unreg == name[:-len("_register")] + "_unregister"


class Manager:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def register_reports(self, reports, manifest, **kwargs):
        self.calls.append((reports, manifest, kwargs))
        if self.fail:
            from velk.exception import PackageError
            raise PackageError("refused %s" % (reports,))
        return {"registered": reports}


@pytest.mark.parametrize("reports", [["out/a.xml", "out/b.xml"], "out/a.xml"])
def test_path_texts_are_registered_at_once(fresh_env, reports):
    env = fresh_env()
    pm = Manager()
    answer = env.VkRegisterReports(reports, pm, MANIFEST, "develop", False, "unit", build=7)
    assert answer == {"registered": reports}
    assert pm.calls == [(reports, MANIFEST, {"stage": "develop", "overwrite": False,
                                              "report_type": "unit", "build": 7})]
    assert pm.calls[0][0] is reports
    assert not env.fs.Entry("out/a.xml").has_builder()


def test_path_texts_manager_exception_stops(fresh_env):
    env = fresh_env()
    with pytest.raises(SCons.Errors.StopError, match=r"refused \['out/a.xml'\]") as caught:
        env.VkRegisterReports(["out/a.xml"], Manager(fail=True), MANIFEST)
    assert type(caught.value.__cause__).__name__ == "PackageError"


@pytest.mark.parametrize("reports, message", [
    # nodes and paths do not mix, in either order
    ("['out/a.xml', env.File('out/b.xml')]", "Scons nodes and paths are not supported"),
    ("[env.File('out/b.xml'), 'out/a.xml']", "Scons nodes and paths are not supported"),
    # path texts without a manager
    ("['out/a.xml']", "Failed to register report out/a.xml : missing package manager information"),
    ("'out/a.xml'", "Failed to register report out/a.xml : missing package manager information"),
    # nothing to register
    ("[]", "Failed to register report fw : missing report information"),
    ("''", "Failed to register report fw : missing report information"),
])
def test_misuse_stops_before_anything_is_declared(fresh_env, reports, message):
    env = fresh_env()
    with pytest.raises(SCons.Errors.StopError) as caught:
        env.VkRegisterReports(eval(reports), manifest=MANIFEST)
    assert str(caught.value) == message
    assert not env.fs.Entry("out/b.xml").has_builder()


def test_node_way_needs_a_manifest(fresh_env):
    env = fresh_env()
    with pytest.raises(SCons.Errors.StopError,
                       match="^Failed to register report out/b.xml : missing manifest information$"):
        env.VkRegisterReports([env.File("out/b.xml")], pm=Manager())


@pytest.mark.parametrize("stage, manifest, display", [
    ("", {"name": "fw"}, "Registering report $SOURCE [] for fw..."),
    (None, {"name": "fw", "variant": ""}, "Registering report $SOURCE [] for fw..."),
    ("develop", {"variant": "rel"}, "Registering report $SOURCE [develop] for None(rel)..."),
])
def test_display_string(fresh_env, stage, manifest, display):
    env = fresh_env()
    [target] = env.VkRegisterReports(env.File("out/u.xml"), manifest=manifest, stage=stage)
    assert target.get_builder().action.cmdstr == display
    assert str(target) == "out/u.xml.%s_register" % digest(manifest, stage, "unit")


@pytest.mark.parametrize("manager, message", [
    ("None", "Failed to register report out/unit.xml : missing package manager information"),
    ("Recorder('A', fail='velk')", "registry A refuses ['out/unit.xml']"),
])
def test_node_way_failures_stop_the_build(project, manager, message):
    write(project, "env.VkRegisterReports([unit], pm=%s, manifest=MANIFEST)" % manager)
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert message in result.stderr
    assert not list(project.root.glob("out/*_register"))


# ---- unregistration -------------------------------------------------------

def test_unregistration_by_type_all_by_default(project):
    write(project, """
        kind = ARGUMENTS.get("TYPE")
        extra = {"report_type": kind} if kind else {}
        [first] = env.VkUnregisterReports(["out/unit.xml", "out/lint.xml"], MANIFEST, "staging",
                                          pm=Recorder("A"), reason=ARGUMENTS.get("WHY", "old"), **extra)
        [second] = env.VkUnregisterReports(lint, MANIFEST, "staging", pm=Recorder("A"), **extra)
        print("TARGETS", first, second, first.sources, second.sources)
    """)
    result = project.scons(".")
    key = digest(MANIFEST, "staging", "all")
    assert ("TARGETS out/unit.xml.%s_unregister out/lint.xml.%s_unregister [] []" % (key, key)
            in result.stdout)
    assert "Unregistering fw@1.2 [staging] ..." in result.stdout
    # the manager selects by manifest, stage and type: both calls ask the same
    first_call, second_call = sorted(calls(project), key=lambda c: -len(c["kwargs"]))
    assert (first_call["args"], first_call["kwargs"]) == (
        [MANIFEST], {"stage": "staging", "report_type": "all", "reason": "old"})
    assert (second_call["args"], second_call["kwargs"]) == (
        [MANIFEST], {"stage": "staging", "report_type": "all"})
    assert list(first_call["kwargs"]) == ["stage", "report_type", "reason"]
    assert json.loads(project.read("out/unit.xml.%s_unregister" % key)) == first_call
    assert project.up_to_date(".")
    assert project.up_to_date(".", "WHY=new")
    project.scons(".", "TYPE=unit")
    assert [c["kwargs"]["report_type"] for c in calls(project)[2:]] == ["unit", "unit"]
    assert project.path("out/lint.xml.%s_unregister" % digest(MANIFEST, "staging", "unit")).exists()
    assert project.up_to_date(".", "TYPE=unit")


def test_unregistration_display_with_stage_none(fresh_env):
    env = fresh_env()
    [target] = env.VkUnregisterReports("out/u.xml", MANIFEST, None)
    assert target.get_builder().action.cmdstr == "Unregistering fw@1.2 [None] ..."
    assert str(target) == "out/u.xml.%s_unregister" % digest(MANIFEST, None, "all")
    assert target.get_build_env()["REG_VARLIST"] == [None, None, MANIFEST, "all"]


@pytest.mark.parametrize("reports, manifest, error, message", [
    ("'out/u.xml'", "{'name': 'fw'}", KeyError, "version"),
    ("'out/u.xml'", "None", SCons.Errors.StopError,
     "Failed to unregister report out/u.xml : missing manifest information"),
    ("[]", "MANIFEST", SCons.Errors.StopError,
     "Failed to unregister report fw : missing report information"),
])
def test_unregistration_misuse(fresh_env, reports, manifest, error, message):
    env = fresh_env()
    with pytest.raises(error, match=message):
        env.VkUnregisterReports(eval(reports), eval(manifest))


def test_unregistration_without_manager_stops_the_build(project):
    write(project, "env.VkUnregisterReports(unit, MANIFEST)")
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert "Failed to register out/unit.xml : missing package manager infomation" in result.stderr
    assert not list(project.root.glob("out/*_unregister"))


def test_reports_with_the_stand_in_manager(project):
    """Registered at a stage, the stand-in keeps the reports and lists them
    in the version's index; unregistering "all" withdraws them."""
    project.write("src/unit.txt", "3 passed")
    project.sconstruct("""
        import os
        from velk.core.manager import StockistFactory
        pm = StockistFactory.new_pm(registry=os.path.abspath("registry"))
        unit = env.Command("out/unit.xml", "src/unit.txt", Copy("$TARGET", "$SOURCE"))
        manifest = {"name": "fw", "version": "1.2"}
        if ARGUMENTS.get("DROP"):
            env.VkUnregisterReports(unit, manifest, "staging", pm=pm)
        else:
            env.VkRegisterReports(unit, pm=pm, manifest=manifest, stage="staging")
    """)
    project.scons(".")
    [answer_file] = project.root.glob("out/unit.xml.*_register")
    answer = json.loads(answer_file.read_text())
    assert answer["report_type"] == "unit" and answer["reports"][0]["name"] == "unit.xml"
    [kept] = project.path("registry/staging/fw/1.2/reports/unit").glob("*/0/unit.xml/unit.xml")
    assert kept.read_text() == "3 passed"
    # the SHA-1 of the report's folder: its name, then the SHA-1 of its content
    assert answer["reports"][0]["sha1"] == hashlib.sha1(
        b"unit.xml\0" + hashlib.sha1(b"3 passed").hexdigest().encode() + b"\0").hexdigest()
    project.scons(".", "DROP=1")
    [gone] = project.root.glob("out/unit.xml.*_unregister")
    assert list(json.loads(gone.read_text())["removed"]) == ["unit"]
    assert not kept.exists()
