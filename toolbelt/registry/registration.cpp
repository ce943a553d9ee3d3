// Package registration and unregistration: VkRegisterPackage declares, for
// each package node naming a manifest file, a target "<package>.registry"
// whose action registers the package with its attachments, SHA-1, manifest,
// changelog and readme; VkUnregisterPackage declares "<package>.unregistry"
// for each node carrying a manifest, whose action withdraws that version from
// a stage. Both follow the registry builder pattern (registry_builder.h): the
// package manager is asked when the target is built, and its answer is the
// result file.
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/registry/registry_builder.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

constexpr const char *kRegisterDisplay = "Registering $SOURCE [%s] ...";
constexpr const char *kUnregisterDisplay = "Unregistering %s@%s [%s] ...";
constexpr const char *kRegisterNoManager =
    "Failed to register %s : missing package manager information";
// The unregistration message is the platform's own, spelling included.
constexpr const char *kUnregisterNoManager =
    "Failed to register %s : missing package manager infomation";

// The per-call values of each operation (registry_builder.h; their order is
// that of the signature).
const RegistryOperation kRegisterPackage{
    "_register_package",
    {
        {"pm", "PM", nullptr, ReadAs::Passed},
        {"stage", "STAGE", "stage", ReadAs::Passed},
        {"overwrite", "OVERWRITE", "overwrite", ReadAs::Passed},
        // The action hands on the file's text, as "sha1".
        {"sha1_file", "SHA1_FILE", nullptr, ReadAs::Path},
        // The action hands on the loaded manifest, as the second argument.
        {"manifest_file", "MANIFEST_FILE", nullptr, ReadAs::Path},
    }};

const RegistryOperation kUnregisterPackage{
    "_unregister_package",
    {
        {"pm", "PM", nullptr, ReadAs::Passed},
        {"stage", "STAGE", "stage", ReadAs::Passed},
        // The action hands on its name and version as arguments, the rest as
        // "match_args".
        {"manifest", "MANIFEST", nullptr, ReadAs::Passed},
    }};

// The whole text of a file opened with the given open() keywords.
py::object read_text(py::handle path, const py::kwargs &options) {
    py::object text;
    vk::with_context(vk::import_from("builtins", "open")(path, **options),
                     [&](py::handle file) { text = file.attr("read")(); });
    return text;
}

// The SHA-1 file's text exactly as read (default encoding, usual line-end
// translation, a final line end kept); None without a file.
py::object read_sha1(const py::str &path) {
    if (py::len(path) == 0)
        return py::none();
    return read_text(path, py::kwargs());
}

// A changelog or readme named in `kwargs` under `path_key` is handed on as
// its text under `text_key` when it names an existing, non-empty file;
// otherwise the path stays for the package manager. A path that names no
// file is most likely a typo in the build script: it is warned about, since
// the package would otherwise be registered without the text silently.
void inline_text_file(py::dict &kwargs, const char *path_key, const char *text_key,
                      py::handle package) {
    py::object path = kwargs.attr("get")(path_key);
    if (!vk::truthy(path))
        return;
    py::str path_text(path);
    if (!vk::is_file(path_text)) {
        py::object message =
            py::str("{} : {} `{}` names no file; the package is registered without its {}")
                .format(package, path_key, path_text, text_key);
        vk::module_attr("util").attr("warn")(message);
        return;
    }
    py::kwargs options;
    options["encoding"] = "utf-8";
    options["errors"] = "replace";
    options["newline"] = "";
    py::object text = read_text(path_text, options);
    if (!vk::truthy(text))
        return;
    kwargs.attr("pop")(path_key);
    kwargs[text_key] = text;
}

// Files the action reads that are build targets themselves (a SHA-1 file made
// from the package, a generated manifest) must be made before it runs, or a
// parallel build could register a stale or missing file. They are order-only
// prerequisites: what decides a rebuild stays the sources and REG_VARLIST.
void require_read_files(py::object env, py::object targets,
                        std::initializer_list<py::handle> files) {
    py::list nodes;
    for (py::handle file : files)
        if (py::isinstance(file, vk::node_class()))
            nodes.append(file);
    if (!nodes.empty())
        env.attr("Requires")(targets, nodes);
}

// ---- registration ---------------------------------------------------------

// Declares the registration target of one package: its attachments are
// declared first and become sources after the package.
py::object register_package(py::object env, py::object package, py::object pm, py::object overwrite,
                            py::object stage, py::object sha1_file, py::object manifest_file,
                            const py::kwargs &kwargs) {
    py::object attachments = env.attr("VkBuildPackageAttachments")(package);

    RegistryCall call(kRegisterPackage, {pm, stage, overwrite, sha1_file, manifest_file}, kwargs);
    RegistryRow row;
    row.display = vk::truthy(stage)
                      ? vk::percent(kRegisterDisplay, py::make_tuple(display_text(stage)))
                      : py::object(py::str(""));
    row.target = vk::literal_path_from(package, py::str(package).attr("__add__")(".registry"));
    row.sources.append(package);
    for (py::handle node : attachments)
        row.sources.append(node);
    py::object targets = declare_registry_target(env, call, row);
    require_read_files(env, targets,
                       {sha1_file, manifest_file, kwargs.attr("get")("changelog_file"),
                        kwargs.attr("get")("readme_file")});
    return targets;
}

void register_package_action(py::object target, py::object source, py::object env) {
    RegistryCall call = RegistryCall::read(env, kRegisterPackage);
    py::object pm = call["pm"];
    py::str sha1_file = call["sha1_file"];
    py::str manifest_file = call["manifest_file"];
    py::dict kwargs = call.kwargs();

    py::object package_node = source[py::int_(0)];
    py::str package(package_node);
    // The manager receives each attachment keyed by its path text; the
    // package's own entries stay as they are.
    py::list attachments;
    for (py::handle entry : env.attr("VkGetPackageAttachments")(package_node)) {
        py::object pair = entry.attr("copy")().attr("popitem")();
        py::dict keyed;
        keyed[py::str(pair[py::int_(0)])] = pair[py::int_(1)];
        attachments.append(keyed);
    }

    if (!vk::truthy(pm))
        stop_registry(kRegisterNoManager, package);

    py::object sha1 = read_sha1(sha1_file);
    py::object manifest = py::len(manifest_file) == 0
                              ? py::none()
                              : vk::module_attr("util").attr("load_json")(manifest_file);
    inline_text_file(kwargs, "changelog_file", "changelog", package);
    inline_text_file(kwargs, "readme_file", "readme", package);

    write_registry_answer(target[py::int_(0)], [&]() {
        py::dict own;
        call.add_keywords(own);
        own["sha1"] = sha1;
        own["attachments"] = attachments;
        return call_with_keywords(pm.attr("register_package"), py::make_tuple(package, manifest),
                                  own, kwargs);
    });
}

py::list vk_register_package(py::object env, py::object packages, py::object pm,
                             py::object overwrite, py::object stage, const py::kwargs &kwargs) {
    py::list result;
    py::list registered;
    ManagerChoice manager(pm);
    for (py::handle node : registry_nodes(env, packages)) {
        py::object sha1_file = node.attr("GetTag")("VKPKG_SHA1_FILE");
        py::object manifest_file = env.attr("VkGetTag")(node, "manifest_file");
        py::object node_pm = manager.offer(node);
        py::object changelog_file = env.attr("VkGetTag")(node, "changelog_file");
        py::object readme_file = env.attr("VkGetTag")(node, "readme_file");

        // Each package gets a mapping of its own: no node sees another's files.
        py::dict package_kwargs;
        for (auto item : kwargs)
            package_kwargs[item.first] = item.second;
        if (vk::truthy(changelog_file))
            package_kwargs["changelog_file"] = changelog_file;
        if (vk::truthy(readme_file))
            package_kwargs["readme_file"] = readme_file;

        if (!vk::truthy(manifest_file))
            continue;
        registered.append(node);
        RegistryCall call(kRegisterPackage, {node_pm, stage, overwrite, sha1_file, manifest_file},
                          package_kwargs);
        py::object targets = call_with_keywords(vk::module_attr("register_package"),
                                                py::make_tuple(env, node), call.arguments(),
                                                call.kwargs());
        chain_registry_targets(env, result, targets);
    }
    if (!result.empty())
        env.attr("Depends")(result, registered);
    return result;
}

// ---- unregistration -------------------------------------------------------

py::object unregister_package(py::object env, py::object package, py::object pm, py::object stage,
                              py::object manifest, const py::kwargs &kwargs) {
    RegistryCall call(kUnregisterPackage, {pm, stage, manifest}, kwargs);
    RegistryRow row;
    row.display = version_display(kUnregisterDisplay, manifest, stage);
    row.target = vk::literal_path_from(package, py::str(package).attr("__add__")(".unregistry"));
    return declare_registry_target(env, call, row);
}

void unregister_package_action(py::object target, py::object /*source*/, py::object env) {
    RegistryCall call = RegistryCall::read(env, kUnregisterPackage);
    py::object pm = call["pm"];

    py::object result_file = target[py::int_(0)];
    // No source names the package: its path is the result file's without
    // the suffix.
    py::object package = vk::os_path().attr("splitext")(py::str(result_file))[py::int_(0)];
    if (!vk::truthy(pm))
        stop_registry(kUnregisterNoManager, package);

    write_registry_answer(result_file, [&]() {
        py::object match_args = vk::module_attr("copy").attr("copy")(call["manifest"]);
        py::object name = match_args.attr("pop")("name");
        py::object version = match_args.attr("pop")("version");
        py::dict own;
        call.add_keywords(own);
        own["match_args"] = match_args;
        return call_with_keywords(pm.attr("unregister_package"), py::make_tuple(name, version), own,
                                  call.kwargs());
    });
}

py::list vk_unregister_package(py::object env, py::object packages, py::object stage, py::object pm,
                               const py::kwargs &kwargs) {
    py::list result;
    ManagerChoice manager(pm);
    for (py::handle node : registry_nodes(env, packages)) {
        py::object manifest = node.attr("GetTag")("VKPKG_MANIFEST");
        py::object node_pm = manager.offer(node);
        if (!vk::truthy(manifest))
            continue;
        RegistryCall call(kUnregisterPackage, {node_pm, stage, manifest}, kwargs);
        py::object targets = call_with_keywords(vk::module_attr("unregister_package"),
                                                py::make_tuple(env, node), call.arguments(),
                                                call.kwargs());
        chain_registry_targets(env, result, targets);
    }
    return result;
}

} // namespace

void register_package_registry(py::module_ &m) {
    m.def("register_package", &register_package, py::arg("env"), py::arg("package"),
          py::arg("pm") = py::none(), py::arg("overwrite") = false, py::arg("stage") = "develop",
          py::arg("sha1_file") = py::none(), py::arg("manifest_file") = py::none(),
          "Declares the registration target '<package>.registry' of one package node and "
          "returns the list holding it.");
    m.def("_register_package", &register_package_action, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: registers the first source with the package manager and writes its "
          "answer as JSON into the first target.");
    m.def("VkRegisterPackage", &vk_register_package, py::arg("env"), py::arg("packages"),
          py::arg("pm") = py::none(), py::arg("overwrite") = false, py::arg("stage") = "develop",
          "Declares one chained registration target per package node that names a manifest "
          "file; returns them in package order.");
    m.def("unregister_package", &unregister_package, py::arg("env"), py::arg("package"),
          py::arg("pm") = py::none(), py::arg("stage") = "develop",
          py::arg("manifest") = py::none(),
          "Declares the unregistration target '<package>.unregistry' of one package node and "
          "returns the list holding it.");
    m.def("_unregister_package", &unregister_package_action, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: withdraws the version named by MANIFEST from the stage and writes the "
          "package manager's answer as JSON into the first target.");
    m.def("VkUnregisterPackage", &vk_unregister_package, py::arg("env"), py::arg("packages"),
          py::arg("stage") = "develop", py::arg("pm") = py::none(),
          "Declares one chained unregistration target per package node that carries a manifest; "
          "returns them in package order.");
}

} // namespace toolbelt
