"""Packages and reports whose names begin with "#" (or lie in such a
folder): their attachment folders, registration, unregistration, report and
install result files, and publish targets lie beside them, the project's own
files of the misread names are left alone, nothing else is written, and a
second run is up to date."""

import hashlib
import io
import json
import zipfile

import pytest

from hash_names import build_writes_only

MANIFEST = {"name": "app", "version": "1.0"}

# The package (or report) by the kind of name that begins with "#".
NAMES = {"file": "#app.zip", "folder": "#dist/app.zip"}
REPORTS = {"file": "#unit.xml", "folder": "#reports/unit.xml"}

SCRIPT = """
import os
from velk.core.manager import StockistFactory
pm = StockistFactory.new_pm(registry={registry!r})
"""

PACKAGE = """
pkg = env.Command(env.File("./{name}"), "src/app.txt", Copy("$TARGET", "$SOURCE"))[0]
env.VkTag(pkg, "vkpkg", manifest_file="src/manifest.json")
pkg.Tag("VKPKG_MANIFEST", {manifest!r})
"""

REPORT = """
report = env.Command(env.File("./{report}"), "src/unit.txt", Copy("$TARGET", "$SOURCE"))[0]
"""


def digest(stage, report_type):
    return hashlib.md5((str(MANIFEST) + stage + report_type).encode()).hexdigest()


# Per operation: the script after the package (or report) is made, and the
# outputs ({name}: the package, {report}: the report).
OPERATIONS = {
    "register-with-attachments": (
        PACKAGE + 'env.VkPackageAttach(pkg, ["docs/#notes.txt", "docs/#html"])\n'
                  'env.VkRegisterPackage(pkg, pm=pm)\n',
        ["{name}", "{name}.registry", "{name}.attachments/#notes.txt", "{name}.attachments/#html.zip"]),
    "attachments-into-dest-dir": (
        PACKAGE + 'env.VkPackageAttach(pkg, ["docs/#notes.txt", "docs/#html"])\n'
                  'env.VkBuildPackageAttachments(pkg, dest_dir="att")\n',
        ["{name}", "att/#notes.txt", "att/#html.zip"]),
    "register-then-unregister": (
        PACKAGE + 'reg = env.VkRegisterPackage(pkg, pm=pm)\n'
                  'env.Depends(env.VkUnregisterPackage(pkg, pm=pm), reg)\n',
        ["{name}", "{name}.registry", "{name}.unregistry"]),
    "reports": (
        REPORT + 'reg = env.VkRegisterReports([report], pm=pm, manifest={manifest!r})\n'
                 'env.Depends(env.VkUnregisterReports([report], {manifest!r}, pm=pm), reg)\n',
        ["{report}", "{report}.%s_register" % digest("develop", "unit"),
         "{report}.%s_unregister" % digest("develop", "all")]),
}


@pytest.fixture
def sources(project):
    project.write("src/app.txt", "package app")
    project.write("src/unit.txt", "3 passed")
    project.write("src/manifest.json", json.dumps(MANIFEST))
    project.write("docs/#notes.txt", "notes")
    project.write("docs/#html/index.html", "<p>index</p>")
    return project


@pytest.mark.parametrize("kind", sorted(NAMES))
@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_results_lie_beside_the_package(sources, tmp_path, operation, kind):
    project = sources
    fields = {"name": NAMES[kind], "report": REPORTS[kind], "manifest": MANIFEST,
              "registry": str(tmp_path / "registry")}
    script, outputs = OPERATIONS[operation]
    project.sconstruct(SCRIPT.format(**fields) + script.format(**fields))
    build_writes_only(project, {rel.format(**fields): None for rel in outputs})


def package_file(name):
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w") as archive:
        archive.writestr("manifest.json", json.dumps({"name": name, "version": "1.0"}))
        archive.writestr("lib/%s.txt" % name, name)
    return packed.getvalue()


@pytest.mark.parametrize("kind", sorted(NAMES))
def test_install_result_lies_beside_the_package(project, tmp_path, kind):
    name = NAMES[kind]
    project.env_extra["VELK_PACKAGES_DIR"] = str(tmp_path / "packages")
    project.write(name, package_file("app"))
    project.sconstruct("""
        node = env.File("./%s")
        node.Tag("VKPKG_METADATA", {"manifest": {"name": "app", "version": "1.0", "packer": "package"},
                                    "package_info": {"package_target": str(node)}})
        env.VkInstallPackage(node)
    """ % name)
    after = build_writes_only(project, {name + ".install": None})
    assert json.loads(after[name + ".install"]) == {"pkg_dir": str(tmp_path / "packages" / "app" / "1.0")}


# Declared only: publishing needs a remote to promote from. The publish
# target, and the registration road of a package tagged publish_rebuild.
@pytest.mark.parametrize("rebuild", [False, True], ids=["publish", "rebuild"])
@pytest.mark.parametrize("kind", sorted(NAMES))
def test_publish_targets_lie_beside_the_package(fresh_env, tmp_path, kind, rebuild):
    env = fresh_env()
    name = NAMES[kind]
    (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / "manifest.json").write_text(json.dumps(MANIFEST))
    node = env.File("./" + name)
    node.Tag("VKPKG_MANIFEST", dict(MANIFEST))
    env.VkTag(node, "vkpkg", manifest_file="manifest.json", publish_rebuild=rebuild)
    targets = env.VkPublishPackage(node, stage="production", pm="a manager")
    suffixes = [".registry", ".unregistry"] if rebuild else [".publish"]
    assert [t.get_abspath() for t in targets] == [str(tmp_path / name) + s for s in suffixes]
