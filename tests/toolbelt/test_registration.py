"""Loading the toolbelt: what `generate` attaches, installs and replaces, and
the Python-visible signature of every function of the module."""

import subprocess
import sys

import pytest

from build_paths import COREPKG
from inspection import is_folder_scanner, signature
from projects import child_env

# generate's attachments in order, with the name each is attached under.
ATTACHED = [
    # first block
    "VkComSubStringReplace", "VkEzBuild", "VkClean", "AddBuildTool", "BuildVkTarget",
    "VerboseAction", "VkCopyDataFiles", "VkInstallFiles", "VkPutIntoPackageRoot",
    "InstallPackage", "InstallPypkg", "VkActionUploadPackageFile", "VkLaunchScript",
    "VkInstallDataFiles", "VkBuildNow", "VkChanged", "VkTargetInCmdTargets",
    "VkRemoveCmdTargets", "VkWarning", "VkError",
    # verbosity switches, package install
    "VkVerbose", "VkSilent", "VkInstallPackage",
    # generated files, registry, action targets, defaults
    "VkDumpJson", "VkWriteFile", "VkLoadBuilderTools", "GetCompilerType", "VkDumpIDEData",
    "VkCalcSha1", "VkRegisterPackage", "VkUnregisterPackage", "VkPublishPackage",
    "VkRegisterReports", "VkUnregisterReports", "VkAction", "VkActionTarget",
    "VkGetActionTarget", "VkGetAllActionTargets", "VkDefault", "_SConsDefault",
    ("VkDefault", "Default"),
    "VkGetDefaultTargets", "VkIsFsNode", "VkIsFileNode", "VkIsDirNode", "VkEnsureAbspath",
    "VkAlias", ("VkAlias", "Alias"),
    # the last block
    "SConsAlias", "VkIsAlias", "VkEnsureFsNodes", "VkGetAliasTargets", "VkGetAllAliasTargets",
    "VkGetSconsDefaultTargets", "VkGetSconsAliasTargets", "VkRemoveSconsTargets", "VkZip",
    "VkAddPackageRequirements", "VkRemovePackageRequirements", "VkClone", "VkDumpRequirments",
    "VkGetEnvPaths", "VkGetEnvPath", "VkIsSubenvNode", "VkGetFrozenRequirements",
    "VkGetPackageObject", "VkGetPackageDir", "VkTag", "VkTagged", "VkDelTags", "VkGetTag",
    "VkGetAllTags", "VkMakeAttachment", "VkGetAttachInfo", "VkPackageAttach",
    "VkGetPackageAttachments", "VkBuildPackageAttachments", "VkInstall", "VkInstallAs",
    "VkEnsureFileNodes", "VkGetPackageDeparser", "VkPreparePackage", "VkPreparePackages",
    "VkGetPreparedPackages", "VkToolList", "VkToolPath", "VkTool", "VkIsPackage",
    "VkCollectPackages", "VkCollectPrograms", "VkCollectLibs", "VkSymlink", "VkArchive",
]
ATTACHMENTS = [(a, a) if isinstance(a, str) else a for a in ATTACHED]
FUNCTIONS = sorted({function for function, _ in ATTACHMENTS})
BUILDERS = ["VkPydist", "VkFileGen", "PackageInstall", "VkFileUnpack"]

# Python-visible signatures of the module's functions (annotations dropped).
SIGNATURES = {
    "exists": "_",
    "generate": "env",
    "VerboseAction": "_, act, actstr, **kwargs",
    "VkAction": "env, action, cmdstr=None, **kwargs",
    "VkVerbose": "env",
    "VkSilent": "env",
    "VkWarning": "env_, msg",
    "VkError": "env_, status, exec_info=None",
    "VkEzBuild": "env, target, source, action, comstr='Building.. $TARGET', **kwargs",
    "VkTag": "env, target, *args, **kwargs",
    "VkTagged": "env, target",
    "VkGetTag": "env, target, tag, default=None",
    "VkGetAllTags": "env, target",
    "VkDelTags": "env, target, *args",
    "VkIsFsNode": "env, node",
    "VkIsFileNode": "env, node",
    "VkIsDirNode": "env, node",
    "VkIsAlias": "env, node",
    "VkEnsureAbspath": "env, node, basedir=None",
    "VkEnsureFsNodes": "env, node",
    "AddBuildTool": "env, type_",
    "VkClean": "env, clean_dir",
    "BuildVkTarget": "env, type_, name",
    "VkLoadBuilderTools": "env, builder_name, *args",
    "VkLaunchScript": "env, script_path, script_entry",
    "VkToolPath": "env",
    "VkToolList": "env",
    "VkTool": "env, tool, toolpath=None, **kwargs",
    "VkBuildNow": "env_, node",
    "VkChanged": "env_, node",
    "VkDumpJson": "env, fpath, data, comstr='Generating ... $TARGET'",
    "VkWriteFile": "env, fpath, content, encoding=None, raw_encoding=None, subst=False",
    "VkCalcSha1": "env, fpath, source, block_size=65536",
    "GetCompilerType": "env",
    "VkDumpIDEData": "env",
    "VkComSubStringReplace": "env, name, old, new",
    "VkCopyDataFiles": "env, target, source, target_base, source_base, dummy=False, "
                       "dump_source=False, ignore_targets=None, ignore_sources=None",
    "VkInstallFiles": "env, desc_tbl, target_root, source_root, auto_ignore=True",
    "VkInstallDataFiles": "env, datafiles_spec, target_root, source_root, ignores=None, "
                          "gitignore=True, followlinks=True, keeplinks=False",
    "VkPutIntoPackageRoot": "env, source, pkgroot, srcroot=None",
    "VkInstall": "env, pkgroot, source",
    "VkInstallAs": "env, target, source, explict_entries=None",
    "VkSymlink": "env, link, source",
    "VkEnsureFileNodes": "env, nodes",
    "InstallPypkg": "_, target, source, env",
    "VkZip": "env, target, source, ziproot='.', deflated=True, ziptype=None, suffix=None, "
             "comstr='Compressing $TARGET ...'",
    "VkArchive": "env, target, source, relto=None, archtype=None, comstr='Archving $TARGET ...'",
    "InstallPackage": "_, target, source, env",
    "VkInstallPackage": "env, package",
    "VkActionUploadPackageFile": "env, manifest, file, rpath=None, target_repo=None, comstr=None",
    "VkRegisterPackage": "env, packages, pm=None, overwrite=False, stage='develop', **kwargs",
    "VkUnregisterPackage": "env, packages, stage='develop', pm=None, **kwargs",
    "VkPublishPackage": "env, packages, stage='production', overwrite=False, pm=None, **kwargs",
    "VkRegisterReports": "env, reports, pm=None, manifest=None, stage='develop', overwrite=False, "
                         "report_type='unit', **kwargs",
    "VkUnregisterReports": "env, reports, manifest, stage='develop', report_type='all', pm=None, "
                           "**kwargs",
    "VkMakeAttachment": "env, target, *args, **kwargs",
    "VkGetAttachInfo": "env, target",
    "VkPackageAttach": "env, package, attachments, *args, **kwargs",
    "VkGetPackageAttachments": "env, package",
    "VkBuildPackageAttachments": "env, packages, dest_dir=None",
    "VkIsPackage": "env, package",
    "VkTargetInCmdTargets": "env, target",
    "VkRemoveCmdTargets": "env, targets, auto_exit=True",
    "VkActionTarget": "env, name, action",
    "VkGetActionTarget": "env, name",
    "VkGetAllActionTargets": "env",
    "VkDefault": "env, *args",
    "_SConsDefault": "env, *args",
    "VkGetDefaultTargets": "env",
    "VkAlias": "env, target, source=None, action=None, cmdstr=None, **kwargs",
    "SConsAlias": "env, target, source=None, action=None, cmdstr=None, **kwargs",
    "VkGetAliasTargets": "env, alias, ensure_file_nodes=True, exists_error=True",
    "VkGetAllAliasTargets": "env, ensure_file_nodes=True",
    "VkGetSconsDefaultTargets": "env",
    "VkGetSconsAliasTargets": "env",
    "VkRemoveSconsTargets": "env, *args",
    "VkCollectPackages": "env, nodes",
    "VkCollectPrograms": "env, nodes",
    "VkCollectLibs": "env, nodes",
    "VkSearchTargets": "env, *args, **kwargs",
    "VkNewConstruct": "env, path, **kwargs",
    "VkClone": "env, identifier='.', **kwargs",
    "VkDumpRequirments": "env, root_env=None",
    "VkGetEnvPaths": "env",
    "VkGetEnvPath": "env",
    "VkIsSubenvNode": "env, node",
    "VkAddPackageRequirements": "env, packages, category='package'",
    "VkRemovePackageRequirements": "env, packages, category='package'",
    "VkGetFrozenRequirements": "env, name, category='package', as_text=False",
    "VkGetPackageObject": "env, name, requirements=None, pm=None, try_install=False, "
                          "package_storage=None, extra_package_dirs=None, extra_packages=None, "
                          "url=None, match_args=None, stage=None, status=None, try_latest=None, "
                          "symlink_to=None, **kwargs",
    "VkGetPackageDir": "env, name, requirements=None, pm=None, **kwargs",
    "VkGetPackageDeparser": "env",
    "VkPreparePackage": "env, name, requirements=None, ignore_optional=None, try_install=None, "
                        "try_reparse=None, **kwargs",
    "VkPreparePackages": "env, reqs, base_bir=None, ignore_optional=None, try_install=None, "
                         "try_reparse=None",
    "VkGetPreparedPackages": "env, name=None, requirements=None, deptype=None, **kwargs",
    "_collect_requirements": "env",
    # build actions and emitters of the builders
    "build_pydist": "target, source, env",
    "modify_pydist_targets": "target, source, env",
    "gen_file_from_template": "target, source, env",
    "_make_folder": "target, source, env",
    "_install_copy": "target, source, env",
    "_copy_folder": "target, source, env",
    "_record_sources": "target, source, env",
    "_forget_sources": "target, source, env",
    "_keep_sources": "target, source, env",
    "_install_packages": "target, source, env",
    "file_unpack": "target, source, env",
    "modify_file_unpack_targets": "target, source, env",
    # registry operations: declaring functions and their actions
    "register_package": "env, package, pm=None, overwrite=False, stage='develop', sha1_file=None, "
                        "manifest_file=None, **kwargs",
    "_register_package": "target, source, env",
    "unregister_package": "env, package, pm=None, stage='develop', manifest=None, **kwargs",
    "_unregister_package": "target, source, env",
}


@pytest.fixture
def toolbelt(fresh_env):
    fresh_env()
    import SCons.Tool.toolbelt as module
    return module


def test_exactly_the_documented_methods_are_attached(fresh_env):
    env = fresh_env()
    scons_own = {"_InternalInstall", "_InternalInstallAs", "_InternalInstallVersionedLib", "Install",
                 "InstallAs", "InstallVersionedLib"}
    # The platform (the stand-in's environment set-up) attaches VkSearchTargets
    # after generate; nobody attaches VkNewConstruct.
    platform_own = {"VkSearchTargets"}
    ours = [m for m in env.added_methods if m.name not in scons_own | platform_own]
    assert [(m.method.__name__, m.name) for m in ours] == ATTACHMENTS
    assert len(ours) == 93 and len(FUNCTIONS) == 91
    assert [m.name for m in env.added_methods][-1] == "VkSearchTargets"
    assert not hasattr(env, "VkNewConstruct")


def test_default_and_alias_are_replaced(fresh_env, toolbelt):
    import SCons.Environment

    env = fresh_env()
    assert env.Default.method is toolbelt.VkDefault
    assert env.VkDefault.method is toolbelt.VkDefault
    assert env.Alias.method is toolbelt.VkAlias
    assert env.VkAlias.method is toolbelt.VkAlias
    assert env._SConsAlias is SCons.Environment.Base.Alias


def test_generate_twice_and_clone_keep_the_same_methods(fresh_env, toolbelt):
    import SCons.Environment

    env = fresh_env()
    toolbelt.generate(env)
    for name, attached in ATTACHMENTS:
        assert getattr(env, attached).method is getattr(toolbelt, name)
    assert env._SConsAlias is SCons.Environment.Base.Alias

    clone = env.Clone()
    for name, attached in ATTACHMENTS:
        wrapper = getattr(clone, attached)
        assert wrapper.method is getattr(toolbelt, name) and wrapper.object is clone
    assert set(BUILDERS) <= set(clone["BUILDERS"].keys())
    assert clone._SConsAlias is SCons.Environment.Base.Alias


def test_builders(fresh_env, toolbelt):
    import SCons.Node.FS

    env = fresh_env()
    builders = env["BUILDERS"]
    pydist = builders["VkPydist"]
    assert pydist.multi == 1
    assert pydist.emitter is toolbelt.modify_pydist_targets
    assert pydist.source_factory is SCons.Node.FS.Entry
    assert pydist.target_factory is SCons.Node.FS.Entry
    # The build tool's directory scanner, keeping out files being written and
    # folders that links make their own ancestors.
    assert is_folder_scanner(pydist.source_scanner)
    ez = env.VkEzBuild("ez.txt", [], toolbelt.write_file)[0].builder
    assert ez.source_scanner is ez.target_scanner is pydist.source_scanner
    assert pydist.action.execfunction is toolbelt.build_pydist
    assert pydist.action.cmdstr == "Distributing... $TARGET"

    filegen = builders["VkFileGen"]
    assert filegen.action.execfunction is toolbelt.gen_file_from_template
    assert filegen.action.varlist == ("FILE_TEMPLATE_VALUES",)
    assert filegen.emitter is None and not filegen.multi
    # The display string given over an existing action has no effect: the
    # build tool shows the function call, verbose or not.
    shown = filegen.action.strfunction([env.File("out.txt")], [env.File("in.tpl")], env)
    assert shown == 'gen_file_from_template(["out.txt"], ["in.tpl"])'

    install = builders["PackageInstall"]
    assert install.action.execfunction is toolbelt._install_packages
    assert install.action.cmdstr == "Installing package ..."

    unpack = builders["VkFileUnpack"]
    assert unpack.action.execfunction is toolbelt.file_unpack
    assert unpack.action.cmdstr == "Unpacking $SOURCE ..."
    assert unpack.emitter is toolbelt.modify_file_unpack_targets
    assert unpack.target_factory is SCons.Node.FS.Entry and unpack.multi == 1


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature(toolbelt, name):
    assert signature(getattr(toolbelt, name)) == SIGNATURES[name]


def test_every_attached_function_has_a_pinned_signature():
    assert set(FUNCTIONS) <= set(SIGNATURES)


@pytest.mark.parametrize("argument", [None, 0, "text", object()])
def test_exists_is_always_true(toolbelt, argument):
    assert toolbelt.exists(argument) is True


def test_module_namespace_holds_its_imports(toolbelt):
    import collections
    import SCons.Errors
    import SCons.Warnings
    import velk.util
    import velk.util.compat as compat

    assert toolbelt.Warning is SCons.Warnings.SConsWarning
    assert toolbelt.map is compat.map and toolbelt.filter is compat.filter
    assert toolbelt.StopError is SCons.Errors.StopError  # star import of the error module
    assert toolbelt.util is velk.util and toolbelt.collections is collections
    assert toolbelt.md5_hex is velk.util.md5_hex
    for name in ("FileUnpacker", "FilePacker", "probe_archive_path", "PackageBase", "StockistFactory",
                 "SKF", "StockistBase", "ARGUMENTS", "COMMAND_LINE_TARGETS", "processDefines", "Alias"):
        assert hasattr(toolbelt, name), name


@pytest.mark.parametrize("missing, message", [
    ("semantic_version", "semantic_version"),
    ("velk.unpacker:FilePacker", "cannot import name 'FilePacker'"),
    ("velk.util:md5_hex", "cannot import name 'md5_hex'"),
])
def test_a_failing_import_fails_the_load(tmp_path, missing, message):
    module, _, name = missing.partition(":")
    hide = ("sys.modules[%r] = None" % module if not name
            else "import %s as m; delattr(m, %r)" % (module, name))
    script = f"""
import sys
import SCons.Script
{hide}
from velk.building import make_environment
try:
    make_environment(tools=[])
except ImportError as exc:
    print("ImportError:", exc)
print("registered:", "SCons.Tool.toolbelt" in sys.modules)
"""
    result = subprocess.run([sys.executable, "-c", script], env=child_env(tmp_path),
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "ImportError:" in result.stdout and message in result.stdout
    assert "registered: False" in result.stdout
