// The toolbelt module: what its body imports when it loads, the tool entry
// points `exists` and `generate`, and the table of methods and builders that
// `generate` puts into a construction environment.
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "common/declared_items.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace py = pybind11;

namespace toolbelt {

namespace {

// Binds `name` in the module namespace.
void bind(py::module_ &m, const char *name, py::handle value) { m.attr(name) = value; }

// `from module import *` for a module without __all__: every name that does
// not begin with an underscore.
void star_import(py::module_ &m, const char *module) {
    py::module_ source = vk::import_module(module);
    for (auto item : py::reinterpret_borrow<py::dict>(source.attr("__dict__"))) {
        std::string name = vk::to_string(item.first);
        if (!name.empty() && name[0] != '_')
            m.attr(item.first) = item.second;
    }
}

// The module body's imports, in order. None is guarded: the first that fails
// ends the load with its ImportError. Where a name has moved in the current
// runtime or build tool, the current one is bound under the old name.
void import_names(py::module_ &m) {
    bind(m, "absolute_import", vk::import_from("__future__", "absolute_import"));
    for (const char *name : {"os", "sys", "glob", "string", "collections"})
        bind(m, name, vk::import_module(name));
    bind(m, "semantic_version", vk::import_module("semantic_version"));
    bind(m, "copy", vk::import_module("copy"));
    bind(m, "chardet", vk::import_module("chardet"));
    bind(m, "click", vk::import_module("click"));
    bind(m, "codecs", vk::import_module("codecs"));
    bind(m, "Callable", vk::import_from("typing", "Callable"));
    bind(m, "FileUnpacker", vk::import_from("velk.unpacker", "FileUnpacker"));
    bind(m, "PackageBase", vk::import_from("velk.core.package", "PackageBase"));
    bind(m, "SCons", vk::import_module("SCons"));
    bind(m, "Errors", vk::import_module("SCons.Errors"));
    star_import(m, "SCons.Errors");
    bind(m, "Action", vk::import_from("SCons.Action", "Action"));
    for (const char *name : {"ARGUMENTS", "DEFAULT_TARGETS", "BUILD_TARGETS", "COMMAND_LINE_TARGETS"})
        bind(m, name, vk::import_from("SCons.Script", name));
    bind(m, "processDefines", vk::import_from("SCons.Defaults", "processDefines"));
    bind(m, "Delete", vk::import_from("SCons.Defaults", "Delete"));
    bind(m, "Alias", vk::import_from("SCons.Node.Alias", "Alias"));
    // SCons.Warnings.Warning is SConsWarning in current SCons.
    bind(m, "Warning", vk::import_from("SCons.Warnings", "SConsWarning"));
    bind(m, "warn", vk::import_from("SCons.Warnings", "warn"));
    bind(m, "util", vk::import_from("velk", "util"));
    bind(m, "exception", vk::import_from("velk", "exception"));
    for (const char *name : {"StockistFactory", "SKF", "StockistBase"})
        bind(m, name, vk::import_from("velk.core.manager", name));
    for (const char *name : {"is_text_string", "map", "filter", "is_unicode", "get_python_version", "PY2"})
        bind(m, name, vk::import_from("velk.util.compat", name));
    bind(m, "md5_hex", vk::import_from("velk.util", "md5_hex"));
}

// Imported just before the archive action is defined.
void import_archive_names(py::module_ &m) {
    bind(m, "FilePacker", vk::import_from("velk.unpacker", "FilePacker"));
    bind(m, "probe_archive_path", vk::import_from("velk.unpacker", "probe_archive_path"));
}

// Methods attached by `generate`; each attachment uses the function's own
// name unless a second name is given.
struct Attachment {
    const char *function;
    const char *as = nullptr;
};

// `generate` attaches these tables in the order they stand here, with its
// other steps between them. Keep that order: it is the order of the
// environment's added methods, which Clone binds again one by one and build
// scripts have always seen; and a later step uses what an earlier one
// attached (the builders are made through VerboseAction).

const Attachment kBuildAndInstallMethods[] = {
    // command rewriting, one-off builders, build tools, verbose actions
    {"VkComSubStringReplace"}, {"VkEzBuild"}, {"VkClean"}, {"AddBuildTool"}, {"BuildVkTarget"},
    {"VerboseAction"},
    // data files, package roots, package installs and uploads, launch scripts
    {"VkCopyDataFiles"}, {"VkInstallFiles"}, {"VkPutIntoPackageRoot"}, {"InstallPackage"},
    {"InstallPypkg"}, {"VkActionUploadPackageFile"}, {"VkLaunchScript"}, {"VkInstallDataFiles"},
    // immediate builds, command-line targets, messages
    {"VkBuildNow"}, {"VkChanged"}, {"VkTargetInCmdTargets"}, {"VkRemoveCmdTargets"},
    {"VkWarning"}, {"VkError"},
};

const Attachment kVerbosityMethods[] = {{"VkVerbose"}, {"VkSilent"}};

const Attachment kPackageInstallMethods[] = {{"VkInstallPackage"}};

const Attachment kFileRegistryAndDefaultMethods[] = {
    // generated files, builder tools, compiler data
    {"VkDumpJson"}, {"VkWriteFile"}, {"VkLoadBuilderTools"}, {"GetCompilerType"},
    {"VkDumpIDEData"}, {"VkCalcSha1"},
    // the package registry
    {"VkRegisterPackage"}, {"VkUnregisterPackage"}, {"VkPublishPackage"}, {"VkRegisterReports"},
    {"VkUnregisterReports"},
    // action targets
    {"VkAction"}, {"VkActionTarget"}, {"VkGetActionTarget"}, {"VkGetAllActionTargets"},
    // defaults, the build tool's Default replaced
    {"VkDefault"}, {"_SConsDefault"}, {"VkDefault", "Default"},
};

const Attachment kNodeKindAndAliasMethods[] = {
    // the default targets, node kinds, absolute paths, our Alias
    {"VkGetDefaultTargets"}, {"VkIsFsNode"}, {"VkIsFileNode"}, {"VkIsDirNode"},
    {"VkEnsureAbspath"}, {"VkAlias"},
};

// The build tool's Alias replaced, once `_SConsAlias` holds it.
const Attachment kAliasReplacement[] = {{"VkAlias", "Alias"}};

const Attachment kTargetPackageAndTagMethods[] = {
    // aliases, the build tool's default and alias lists; zip archives
    {"SConsAlias"}, {"VkIsAlias"}, {"VkEnsureFsNodes"}, {"VkGetAliasTargets"},
    {"VkGetAllAliasTargets"}, {"VkGetSconsDefaultTargets"}, {"VkGetSconsAliasTargets"},
    {"VkRemoveSconsTargets"}, {"VkZip"},
    // the package environment
    {"VkAddPackageRequirements"}, {"VkRemovePackageRequirements"}, {"VkClone"},
    {"VkDumpRequirments"}, {"VkGetEnvPaths"}, {"VkGetEnvPath"}, {"VkIsSubenvNode"},
    {"VkGetFrozenRequirements"}, {"VkGetPackageObject"}, {"VkGetPackageDir"},
    // node tags, package attachments, installs
    {"VkTag"}, {"VkTagged"}, {"VkDelTags"}, {"VkGetTag"}, {"VkGetAllTags"}, {"VkMakeAttachment"},
    {"VkGetAttachInfo"}, {"VkPackageAttach"}, {"VkGetPackageAttachments"},
    {"VkBuildPackageAttachments"}, {"VkInstall"}, {"VkInstallAs"}, {"VkEnsureFileNodes"},
    // prepared packages, tools
    {"VkGetPackageDeparser"}, {"VkPreparePackage"}, {"VkPreparePackages"},
    {"VkGetPreparedPackages"}, {"VkToolList"}, {"VkToolPath"}, {"VkTool"},
    // package marks, node collections, links, archives
    {"VkIsPackage"}, {"VkCollectPackages"}, {"VkCollectPrograms"}, {"VkCollectLibs"},
    {"VkSymlink"}, {"VkArchive"},
};

template <std::size_t N>
void attach(py::handle env, const Attachment (&methods)[N]) {
    py::object add_method = env.attr("AddMethod");
    for (const Attachment &method : methods) {
        py::object function = vk::module_attr(method.function);
        if (method.as == nullptr)
            add_method(function);
        else
            add_method(function, method.as);
    }
}

// How a builder's action is shown: through VerboseAction (the build tool's
// own description when the command line sets VELK_VERBOSE), or always.
enum class Display { UnlessVerbose, Always };

// What a builder takes beyond its action.
enum BuilderOptions : unsigned {
    kPlain = 0,
    kEntrySources = 1u << 0, // sources made entries, directory sources scanned
    kEntryTargets = 1u << 1, // targets made entries
    kMulti = 1u << 2,        // several calls may add sources to one target
};

// One builder of the toolbelt: its action, a module function (made an Action
// with its varlist first when it has one) shown by `display`, its emitter
// (none when null) and options.
struct BuilderSpec {
    const char *name;
    const char *action;
    std::initializer_list<const char *> varlist;
    Display shown;
    const char *display;
    const char *emitter;
    unsigned options;
};

// Python distributions, files from templates, package installs. The package
// install method, attached next, declares through PackageInstall.
const BuilderSpec kDistributionBuilders[] = {
    {"VkPydist", "build_pydist", {}, Display::UnlessVerbose, "Distributing... $TARGET",
     "modify_pydist_targets", kEntrySources | kEntryTargets | kMulti},
    {"VkFileGen", "gen_file_from_template", {"FILE_TEMPLATE_VALUES"}, Display::UnlessVerbose,
     "Generating... $TARGET", nullptr, kPlain},
    {"PackageInstall", "_install_packages", {}, Display::Always, "Installing package ...",
     nullptr, kPlain},
};

const BuilderSpec kUnpackBuilders[] = {
    {"VkFileUnpack", "file_unpack", {}, Display::Always, "Unpacking $SOURCE ...",
     "modify_file_unpack_targets", kEntryTargets | kMulti},
};

// VELK_VERBOSE and VELK_SILENT from the command line, as integers (0 when
// absent); a value that is no integer text raises ValueError.
void copy_switch(py::handle env, const char *name) {
    py::object value = vk::module_attr("ARGUMENTS").attr("get")(name, 0);
    env[name] = vk::to_int(value);
}

py::object builder_action(py::handle env, const BuilderSpec &spec) {
    py::object Action = vk::module_attr("Action");
    py::object action = vk::module_attr(spec.action);
    if (spec.varlist.size() != 0) {
        py::list varlist;
        for (const char *name : spec.varlist)
            varlist.append(name);
        action = Action(action, py::arg("varlist") = varlist);
    }
    if (spec.shown == Display::UnlessVerbose)
        return env.attr("VerboseAction")(action, spec.display);
    return Action(action, spec.display);
}

// Each builder is given only the keywords its options ask for, the others
// left at the build tool's defaults.
template <std::size_t N> void add_builders(py::handle env, const BuilderSpec (&specs)[N]) {
    for (const BuilderSpec &spec : specs) {
        py::dict keywords;
        keywords["action"] = builder_action(env, spec);
        if (spec.options & kEntrySources) {
            keywords["source_factory"] = vk::entry_class();
            keywords["source_scanner"] = vk::dir_scanner();
        }
        if (spec.options & kEntryTargets)
            keywords["target_factory"] = vk::entry_class();
        if (spec.emitter != nullptr)
            keywords["emitter"] = vk::module_attr(spec.emitter);
        if (spec.options & kMulti)
            keywords["multi"] = 1;
        py::dict builders;
        builders[spec.name] = vk::checked_builder(vk::builder_factory()(**keywords), spec.name);
        env.attr("Append")(py::arg("BUILDERS") = builders);
    }
}

bool exists(py::object /*_*/) { return true; }

py::object generate(py::object env) {
    attach(env, kBuildAndInstallMethods);
    copy_switch(env, "VELK_VERBOSE");
    copy_switch(env, "VELK_SILENT");
    attach(env, kVerbosityMethods);
    add_builders(env, kDistributionBuilders);
    attach(env, kPackageInstallMethods);
    add_builders(env, kUnpackBuilders);
    attach(env, kFileRegistryAndDefaultMethods);
    attach(env, kNodeKindAndAliasMethods);
    py::setattr(env, "_SConsAlias", vk::import_from("SCons.Environment", "Base").attr("Alias"));
    attach(env, kAliasReplacement);
    attach(env, kTargetPackageAndTagMethods);
    return env;
}

} // namespace

} // namespace toolbelt

VK_MODULE(toolbelt, m) {
    using namespace toolbelt;
    import_names(m);
    register_verbose(m);
    register_tags(m);
    register_node_kinds(m);
    register_attachments(m);
    register_package_registry(m);
    register_report_registry(m);
    register_publishing(m);
    register_package_install(m);
    register_loading(m);
    register_immediate(m);
    register_generated_files(m);
    register_compiler(m);
    register_command_rewrite(m);
    register_copy_engine(m);
    register_datafiles(m);
    register_package_roots(m);
    register_folder_installs(m);
    register_made_folder_copies(m);
    register_symlinks(m);
    register_pydist(m);
    register_templates(m);
    import_archive_names(m); // the archive action's names come just before it
    register_archives(m);
    register_action_targets(m);
    register_alias_default_tables(m);
    register_command_line_targets(m);
    register_node_collections(m);
    register_nested_constructs(m);
    register_env_tree(m);
    register_package_requirements(m);
    register_package_objects(m);
    register_prepared_packages(m);
    m.def("exists", &exists, py::arg("_"),
          "Tool predicate: the toolbelt is always available.");
    m.def("generate", &generate, py::arg("env"),
          "Attaches the toolbelt's methods and builders to a construction environment.");
}
