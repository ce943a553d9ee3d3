"""Package unregistration, the mirror of registration: chained
'<package>.unregistry' targets for the nodes carrying a manifest, whose action
withdraws that version from a stage and writes the manager's answer."""

import json
import textwrap

import pytest

from recorder_log import RECORDER, calls


def write(project, body):
    project.write("recorder.py", RECORDER)
    project.sconstruct("import os\nfrom recorder import Recorder\n"
                       "from velk.core.manager import StockistFactory\n" + textwrap.dedent(body))


def test_registered_version_is_withdrawn_and_the_result_file_holds_it(project):
    project.write("dist/a.zip", "a")
    project.write("manifest.json", '{"name": "a", "version": "1.0", "board": "x1"}')
    write(project, """
        pm = StockistFactory.new_pm(registry=os.path.abspath("out/registry"))
        a = env.File("dist/a.zip")
        env.VkTag(a, "vkpkg", manifest_file="manifest.json")
        a.Tag("VKPKG_MANIFEST", {"name": "a", "version": "1.0", "board": "x1"})
        if ARGUMENTS.get("DROP"):
            env.VkUnregisterPackage(a, pm=pm, reason="withdrawn")
        else:
            env.VkRegisterPackage(a, pm=pm)
    """)
    project.scons(".")
    record = project.path("out/registry/develop/a/1.0.json")
    assert record.exists()
    result = project.scons(".", "DROP=1")
    assert "Unregistering a@1.0 [develop] ..." in result.stdout
    assert not record.exists()
    answer = json.loads(project.read("dist/a.zip.unregistry"))
    assert answer == json.loads(project.read("dist/a.zip.registry"))
    assert project.up_to_date(".", "DROP=1")
    last = json.loads(project.read("out/registry/journal.jsonl").splitlines()[-1])
    assert (last["op"], last["options"]) == ("unregister", {"reason": "withdrawn"})


def test_manager_call_shape_chain_and_signature(project):
    write(project, """
        nodes = [env.File("dist/%s.zip" % n) for n in "abc"]
        nodes[0].Tag("VKPKG_MANIFEST", {"name": "a", "version": "1.0", "board": "x1"})
        nodes[2].Tag("VKPKG_MANIFEST", {"name": "c", "version": "2.0"})
        nodes[0].Tag("VKPKG_MANAGER", Recorder("A"))
        stage = ARGUMENTS.get("STAGE", "develop")
        first, third = env.VkUnregisterPackage(["dist/a.zip", "dist/b.zip", nodes[2]],
                                               stage=None if stage == "none" else stage,
                                               channel=ARGUMENTS.get("CHANNEL", "beta"))
        assert (str(first), str(third)) == ("dist/a.zip.unregistry", "dist/c.zip.unregistry")
        assert first in third.depends and first.sources == [] and third.sources == []
        assert not any(n in t.depends for n in nodes for t in (first, third))
    """)
    result = project.scons("-j", "8", ".")
    assert "Unregistering a@1.0 [develop] ...\nUnregistering c@2.0 [develop] ..." in result.stdout
    a, c = calls(project)
    assert (a["pm"], a["args"], c["pm"], c["args"]) == ("A", ["a", "1.0"], "A", ["c", "2.0"])
    assert list(a["kwargs"]) == ["stage", "match_args", "channel"]
    assert a["kwargs"] == {"stage": "develop", "match_args": {"board": "x1"}, "channel": "beta"}
    assert c["kwargs"]["match_args"] == {}
    assert json.loads(project.read("dist/c.zip.unregistry")) == c

    # further keywords never decide a rebuild; the stage does
    assert project.up_to_date(".", "CHANNEL=stable")
    assert not project.up_to_date(".", "STAGE=staging")
    result = project.scons(".", "STAGE=none")
    assert "Unregistering a@1.0 [None] ..." in result.stdout
    assert calls(project)[-1]["kwargs"]["stage"] is None


def test_manifest_in_the_tag_is_left_whole(fresh_env, tmp_path):
    env = fresh_env()
    node = env.File("dist/a.zip")
    manifest = {"name": "a", "version": "1.0", "board": "x1"}
    node.Tag("VKPKG_MANIFEST", manifest)
    [target] = env.VkUnregisterPackage(node, pm="pm-text", stage="staging")
    build_env = target.get_build_env()
    assert build_env["REG_VARLIST"] == ["pm-text", "staging", manifest]
    assert build_env["MANIFEST"] == manifest and build_env["KWARGS"] == {}
    assert target.get_builder().action.cmdstr == "Unregistering a@1.0 [staging] ..."

    class Manager:
        def unregister_package(self, name, version, **kwargs):
            self.seen = (name, version, kwargs)
            return {"withdrawn": name}

    pm = Manager()
    other = env.File("dist/other.zip")
    other.Tag("VKPKG_MANIFEST", manifest)
    [target] = env.VkUnregisterPackage(other, pm=pm, stage="staging")
    (tmp_path / "dist").mkdir()
    import SCons.Tool.toolbelt as toolbelt
    toolbelt._unregister_package(target=[target], source=[], env=target.get_build_env())
    assert pm.seen == ("a", "1.0", {"stage": "staging", "match_args": {"board": "x1"}})
    assert manifest == {"name": "a", "version": "1.0", "board": "x1"}
    assert json.loads((tmp_path / "dist" / "other.zip.unregistry").read_text()) == {"withdrawn": "a"}
    assert env.VkUnregisterPackage([env.File("dist/b.zip")]) == []


@pytest.mark.parametrize("call, error, message", [
    ("env.VkUnregisterPackage(a, manifest={})", TypeError,
     "multiple values for keyword argument 'manifest'"),
    ("a.Tag('VKPKG_MANIFEST', {'name': 'a'}); env.VkUnregisterPackage(a)", KeyError, "version"),
])
def test_declaration_errors(fresh_env, call, error, message):
    env = fresh_env()
    a = env.File("dist/a.zip")
    a.Tag("VKPKG_MANIFEST", {"name": "a", "version": "1.0"})
    with pytest.raises(error, match=message):
        exec(call, {"env": env, "a": a})


@pytest.mark.parametrize("manager, message", [
    ("None", "Failed to register dist/a.zip : missing package manager infomation"),
    ("Recorder('A', fail='velk')", "registry A refuses a"),
    ("Recorder('A'), match_args={}", "unregister_package() got multiple values for keyword "
                                     "argument 'match_args'"),
    # the stand-in knows no such version
    ("StockistFactory.new_pm(registry=os.path.abspath('reg'))",
     "Package `a@1.0` is not registered at stage `develop`"),
])
def test_failures_stop_the_build_and_leave_no_result(project, manager, message):
    write(project, """
        a = env.File("dist/a.zip")
        a.Tag("VKPKG_MANIFEST", {"name": "a", "version": "1.0"})
        env.VkUnregisterPackage(a, pm=%s)
    """ % manager)
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert message in result.stderr
    assert not project.path("dist/a.zip.unregistry").exists()
