"""Package install and upload: '<package>.install' result files through the
PackageInstall builder, the InstallPackage action over metadata files, and
the upload action over a list of files read when it runs."""

import json
import os
import zipfile

import pytest
import SCons.Errors

from projects import SCONSTRUCT_HEADER


def package_file(path, name, broken=False, extra=()):
    path.parent.mkdir(parents=True, exist_ok=True)
    if broken:
        path.write_text("not an archive")
        return
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("manifest.json", json.dumps({"name": name, "version": "1.0"}))
        for member in ("lib/%s.txt" % name,) + tuple(extra):
            zf.writestr(member, name)


SCRIPT = """
def package(name):
    node = env.File("pkgs/%s.zip" % name)
    node.Tag("VKPKG_METADATA", {"manifest": {"name": name, "version": "1.0", "packer": "package"},
                                "package_info": {"package_target": str(node)}})
    return node
"""


@pytest.fixture
def three(project):
    for name in "abc":
        package_file(project.path("pkgs/%s.zip" % name), name)
    project.sconstruct(SCRIPT + """
targets = env.VkInstallPackage([package("a"), package("b"), package("c")])
print("TARGETS", [str(t) for t in targets])
""")
    return project


def installed(project):
    return project.path("_velk/packages")


def test_three_packages_installed_by_one_action(three):
    project = three
    result = project.scons(".")
    assert "TARGETS ['pkgs/a.zip.install', 'pkgs/b.zip.install', 'pkgs/c.zip.install']" in result.stdout
    assert result.stdout.count("Installing package ...") == 1
    for name in "abc":
        answer = json.loads(project.read("pkgs/%s.zip.install" % name))
        assert answer == {"pkg_dir": str(installed(project) / name / "1.0")}
        assert (installed(project) / name / "1.0" / "lib" / ("%s.txt" % name)).read_text() == name
    assert project.up_to_date(".")
    # a changed package installs again
    package_file(project.path("pkgs/b.zip"), "b", extra=["lib/extra.txt"])
    assert not project.up_to_date(".")
    project.scons(".")
    assert (installed(project) / "b" / "1.0" / "lib" / "extra.txt").exists()
    assert project.up_to_date(".")


def test_failing_second_install_keeps_the_first_and_stops(project):
    package_file(project.path("pkgs/a.zip"), "a")
    package_file(project.path("pkgs/b.zip"), "b", broken=True)
    package_file(project.path("pkgs/c.zip"), "c")
    project.sconstruct(SCRIPT + 'env.VkInstallPackage([package("a"), package("b"), package("c")])\n')
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert "Not a package file: pkgs/b.zip" in result.stderr
    assert json.loads(project.read("pkgs/a.zip.install"))["pkg_dir"].endswith("a/1.0")
    assert not project.path("pkgs/b.zip.install").exists()
    assert not project.path("pkgs/c.zip.install").exists()
    assert not (installed(project) / "c").exists()


def test_one_node_and_unpaired_targets(project):
    package_file(project.path("pkgs/a.zip"), "a")
    package_file(project.path("pkgs/b.zip"), "b")
    project.sconstruct(SCRIPT + """
[one] = env.VkInstallPackage(package("a"))
assert str(one) == "pkgs/a.zip.install"
env.PackageInstall(["pkgs/both.install"], [package("a"), package("b")])
""")
    result = project.scons("pkgs/a.zip.install")
    assert json.loads(project.read("pkgs/a.zip.install"))["pkg_dir"].endswith("a/1.0")
    result = project.scons("pkgs/both.install", check=False)
    assert result.returncode == 2
    assert "PackageInstall needs one target per package: 1 targets for 2 packages" in result.stderr
    assert not (installed(project) / "b").exists()


def test_an_item_that_empties_the_list_while_named_installs_every_package(project):
    for name in "abc":
        package_file(project.path("pkgs/%s.zip" % name), name)
    project.sconstruct(SCRIPT + """
class Emptying(str):
    def __str__(self):
        packages.clear()
        return str.__str__(self)

package("a")
packages = [Emptying("pkgs/a.zip"), package("b"), package("c")]
targets = env.VkInstallPackage(packages)
print("TARGETS", [str(t) for t in targets], len(packages))
""")
    result = project.scons(".")
    assert "TARGETS ['pkgs/a.zip.install', 'pkgs/b.zip.install', 'pkgs/c.zip.install'] 0" in result.stdout
    for name in "abc":
        assert (installed(project) / name / "1.0" / "lib" / ("%s.txt" % name)).read_text() == name


@pytest.mark.parametrize("tag, problem", [
    (None, "`pkgs/a.zip` has no package metadata (the tag VKPKG_METADATA): no package manager can install it"),
    ({"package_info": {}}, 'the package metadata (the tag VKPKG_METADATA) of `pkgs/a.zip` names no packer '
                           'under "manifest"'),
    ({"manifest": {"name": "a"}}, 'the package metadata (the tag VKPKG_METADATA) of `pkgs/a.zip` names no '
                                  'packer under "manifest"'),
    ("not a mapping", 'the package metadata (the tag VKPKG_METADATA) of `pkgs/a.zip` names no packer under '
                      '"manifest"'),
])
@pytest.mark.parametrize("given", ["a path", "a node"])
def test_a_package_without_metadata_is_refused_when_the_script_is_read(project, tag, problem, given):
    package_file(project.path("pkgs/a.zip"), "a")
    project.sconstruct("""
node = env.File("pkgs/a.zip")
tag = %r
if tag is not None:
    node.Tag("VKPKG_METADATA", tag)
try:
    env.VkInstallPackage(%s)
except SCons.Errors.UserError:
    print("REFUSED", "a.zip.install" in map(str, env.fs.Dir("pkgs").entries.values()))
    raise
""" % (tag, '"pkgs/a.zip"' if given == "a path" else "[node]"), header=SCONSTRUCT_HEADER + "import SCons.Errors\n")
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert "REFUSED False" in result.stdout  # nothing was declared
    assert "scons: *** VkInstallPackage: %s" % problem in result.stderr
    assert "Traceback" not in result.stderr
    assert not installed(project).exists()


def test_metadata_taken_away_after_the_declaration_stops_the_build(project):
    package_file(project.path("pkgs/a.zip"), "a")
    project.sconstruct(SCRIPT + """
node = package("a")
env.VkInstallPackage(node)
node.Tag("VKPKG_METADATA", None)
""")
    result = project.scons(".", check=False)
    assert result.returncode == 2
    assert ("scons: *** [pkgs/a.zip.install] PackageInstall: `pkgs/a.zip` has no package metadata (the tag "
            "VKPKG_METADATA): no package manager can install it") in result.stderr
    assert "TypeError" not in result.stderr and not project.path("pkgs/a.zip.install").exists()


def test_install_package_action_reads_metadata_files(fresh_env, tmp_path):
    env = fresh_env()
    package_file(tmp_path / "pkgs" / "a.zip", "a")
    package_file(tmp_path / "pkgs" / "b.zip", "b", broken=True)
    for name in "ab":
        (tmp_path / ("%s.json" % name)).write_text(json.dumps({
            "manifest": {"packer": "package"},
            "package_info": {"packing_pkgpath": "pkgs/%s.zip" % name}}))
    target = env.File("out/installed")
    assert env.InstallPackage(target=[target], source=[env.File("a.json")], env=env) is None
    assert (tmp_path / "_velk" / "packages" / "a" / "1.0" / "lib" / "a.txt").exists()
    assert not target.exists()
    with pytest.raises(SCons.Errors.StopError) as caught:
        env.InstallPackage([target], [env.File("b.json"), env.File("a.json")], env)
    # made from the exception's message text
    assert caught.value.args == ("Not a package file: pkgs/b.zip",)


def test_upload_reads_the_file_list_when_it_runs(fresh_env, tmp_path, monkeypatch):
    monkeypatch.setenv("VELK_REGISTRY_DIR", str(tmp_path / "registry"))
    env = fresh_env()
    for name in ("fw.bin", "fw.sha1", "late.txt"):
        (tmp_path / name).write_text(name)
    files = [env.File("fw.bin"), "fw.sha1"]
    manifest = {"name": "fw", "version": "1.2"}
    action = env.VkActionUploadPackageFile(manifest, files, rpath="boards/x1", target_repo=["beta"])
    assert action.cmdstr == "Uploading package files ..."
    files.append("late.txt")
    action([], [], env)
    uploaded = tmp_path / "registry" / "uploads" / "fw" / "1.2" / "boards" / "x1"
    assert sorted(os.listdir(uploaded)) == ["fw.bin", "fw.sha1", "late.txt"]
    journal = [json.loads(line) for line in (tmp_path / "registry" / "journal.jsonl").read_text().splitlines()]
    assert [os.path.basename(e["options"]["file"]) for e in journal] == ["fw.bin", "fw.sha1", "late.txt"]
    assert all(e["options"]["repo_tags"] == ["beta"] for e in journal)
    # every run uploads every file again
    action([], [], env)
    assert len((tmp_path / "registry" / "journal.jsonl").read_text().splitlines()) == 6


@pytest.mark.parametrize("comstr, shown", [(None, "Uploading package files ..."),
                                           ("", "Uploading package files ..."),
                                           ("Sending $TARGET", "Sending $TARGET")])
def test_upload_display(fresh_env, comstr, shown):
    env = fresh_env()
    assert env.VkActionUploadPackageFile({}, [], comstr=comstr).cmdstr == shown


def test_upload_failure_passes_unchanged(fresh_env, tmp_path):
    env = fresh_env()
    action = env.VkActionUploadPackageFile({"name": "fw", "version": "1"}, ["missing.bin"])
    from velk.exception import PackageError
    # the action's own function raises the manager's exception as it is
    with pytest.raises(PackageError, match="Cannot upload missing.bin"):
        action.execfunction(target=[], source=[], env=env)


def test_upload_walks_the_list_as_it_stood_when_the_run_began(fresh_env, tmp_path, monkeypatch):
    monkeypatch.setenv("VELK_REGISTRY_DIR", str(tmp_path / "registry"))
    env = fresh_env()
    for name in ("a.bin", "b.bin", "c.bin"):
        (tmp_path / name).write_text(name)

    class Emptying(str):
        def __str__(self):
            files.clear()
            return str.__str__(self)

    files = [Emptying("a.bin"), "b.bin", "c.bin"]
    action = env.VkActionUploadPackageFile({"name": "fw", "version": "1.0"}, files)
    action([], [], env)
    uploaded = tmp_path / "registry" / "uploads" / "fw" / "1.0"
    assert sorted(os.listdir(uploaded)) == ["a.bin", "b.bin", "c.bin"]
