// Publishing: VkPublishPackage promotes a package version from "staging" to
// "production". For each package node carrying a manifest it declares
// "<package>.publish", whose action looks the version up at "staging",
// downloads the package, its attachments and its reports, registers them at
// "production", writes the package manager's answer (with the report answers
// under "reports") as the result file, and then withdraws the version and its
// reports from "staging". A version no longer at "staging" whose package at
// "production" is the local package file (a publish whose result file was
// lost) gets production's record as its result, the registry untouched;
// otherwise the build stops, saying where the version is. A node tagged
// `publish_rebuild` is registered afresh at "production" and withdrawn from
// "staging" instead. The targets of one call are chained (registry_builder.h).
#include <pybind11/pybind11.h>

#include "common/errors.h"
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

constexpr const char *kPublishDisplay = "Publishing %s@%s [%s] ...";
constexpr const char *kPublishNoManager =
    "Failed to register %s : missing package manager information";
constexpr const char *kFolderWithoutSha1 =
    "Failed to publish %s : the package was downloaded as a folder (%s) and its index entry "
    "holds no \"sha1\"; a folder has no SHA-1 to register";
constexpr const char *kWrongStage =
    "Not allow to publish package under `%s` stage, `production` stage excepted";

// The per-call values of a publish (registry_builder.h; their order is that of
// the signature). The keywords are those of the registration at "production";
// the manifest names the version to look up at "staging", and the stage is
// checked to be "production".
const RegistryOperation kPublishPackage{
    "_publish_package",
    {
        {"pm", "PM", nullptr, ReadAs::Passed},
        {"stage", "STAGE", nullptr, ReadAs::Passed},
        {"manifest", "MANIFEST", nullptr, ReadAs::Passed},
        {"overwrite", "OVERWRITE", "overwrite", ReadAs::Passed},
    }};

// Attachments are fetched from the web addresses only: other schemes (a
// local path, ftp, ...) are passed over.
bool is_web_address(py::handle url) {
    if (!vk::is_text(url))
        return false;
    return vk::truthy(url.attr("startswith")(py::make_tuple("http://", "https://")));
}

// The address of the directory that holds a report: up to and including the
// last slash ("/" appended when there is none).
py::object report_directory_url(py::handle url) {
    py::str text(url);
    if (vk::truthy(text.attr("endswith")("/")))
        return std::move(text);
    py::object cut = text.attr("rfind")("/");
    if (cut.cast<Py_ssize_t>() < 0)
        return text + py::str("/");
    return text[py::slice(0, cut.cast<Py_ssize_t>() + 1, 1)];
}

// ---- declaring -------------------------------------------------------------

py::object publish_package(py::object env, py::object package, py::object pm, py::object overwrite,
                           py::object stage, py::object manifest, const py::kwargs &kwargs) {
    RegistryCall call(kPublishPackage, {pm, stage, manifest, overwrite}, kwargs);
    RegistryRow row;
    row.display = version_display(kPublishDisplay, manifest, stage);
    row.target = vk::literal_path_from(package, py::str(package).attr("__add__")(".publish"));
    return declare_registry_target(env, call, row);
}

// The re-registration road of one node: registered at "production", then
// withdrawn from "staging" once that is done. A node that registration
// passes over (no manifest file) stays at "staging": withdrawing it would
// lose the version at both stages.
py::list republish(py::object env, py::handle node, py::object pm, py::object overwrite,
                   const py::kwargs &kwargs) {
    py::dict own;
    own["pm"] = pm;
    own["stage"] = "production";
    own["overwrite"] = overwrite;
    py::list result(
        call_with_keywords(env.attr("VkRegisterPackage"), py::make_tuple(node), own, kwargs));
    if (result.empty())
        return result;
    py::dict withdraw;
    withdraw["pm"] = pm;
    withdraw["stage"] = "staging";
    py::object unregistered =
        call_with_keywords(env.attr("VkUnregisterPackage"), py::make_tuple(node), withdraw, kwargs);
    env.attr("Depends")(unregistered, result);
    for (py::handle target : unregistered)
        result.append(target);
    return result;
}

py::list vk_publish_package(py::object env, py::object packages, py::object stage,
                            py::object overwrite, py::object pm, const py::kwargs &kwargs) {
    py::list result;
    ManagerChoice manager(pm);
    for (py::handle node : registry_nodes(env, packages)) {
        py::object manifest = node.attr("GetTag")("VKPKG_MANIFEST");
        py::object node_pm = manager.offer(node);
        if (!vk::truthy(manifest))
            continue;
        py::object targets;
        if (vk::truthy(env.attr("VkGetTag")(node, "publish_rebuild"))) {
            targets = republish(env, node, node_pm, overwrite, kwargs);
        } else {
            RegistryCall call(kPublishPackage, {node_pm, stage, manifest, overwrite}, kwargs);
            targets = call_with_keywords(vk::module_attr("publish_package"),
                                         py::make_tuple(env, node), call.arguments(),
                                         call.kwargs());
        }
        chain_registry_targets(env, result, targets);
    }
    return result;
}

// ---- the action ------------------------------------------------------------

// Removes the temporary folders of a publish (the temporary-directory
// objects that made them) as the temporary-directory context removes its
// own: whatever cannot be removed stays, and the error that ended the
// publish, if any, is the one reported. The objects stay with the caller
// until then: while one lives, its folder is known to be in use (a killed
// build's folders, whose objects went with it, are removed by the next
// publish that makes one in the same place).
void remove_folders(const py::list &folders) {
    py::object rmtree = vk::import_from("shutil", "rmtree");
    for (py::handle folder : folders)
        rmtree(folder.attr("tmpdir"), py::arg("ignore_errors") = true);
}

// Downloads the reports that the index entry lists, each into a temporary
// folder of its own, whose temporary-directory object is appended to
// `folders` as soon as it is made. `function` is the one that errors name.
py::dict collect_reports_into(py::object pm, py::object indexing, py::object publish_dir,
                              py::list &folders, const char *function) {
    py::dict reports;
    py::object listed = indexing.attr("get")("reports", py::dict());
    for (py::handle entry : vk::item_pairs(listed, function, "the index entry's reports")) {
        py::object report_type = entry[py::int_(0)];
        py::list paths;
        for (py::handle item : entry[py::int_(1)]) {
            py::object url = report_directory_url(item["url"]);
            // Not entered as a context: the folder outlives this function.
            py::object made = vk::module_attr("util").attr("tmpdir")(py::arg("dir") = publish_dir);
            folders.append(made);
            py::object directory = made.attr("tmpdir");
            paths.append(pm.attr("download")(url, directory, py::arg("silent") = true));
        }
        reports[report_type] = paths;
    }
    return reports;
}

// The report folders stay for the caller when every download succeeds (their
// temporary-directory objects go here, and with them the claim that the
// folders are in use); a failed download leaves none of them behind.
py::object collect_reports(py::object pm, py::object indexing, py::object publish_dir) {
    py::list folders;
    try {
        return collect_reports_into(pm, indexing, publish_dir, folders, "_collect_reports");
    } catch (py::error_already_set &) {
        remove_folders(folders);
        throw;
    }
}

// The manifest inside the downloaded package: a package folder names its
// manifest file; an archive has its manifest member extracted into `tmpdir`.
py::object downloaded_manifest(py::object pm, py::object package_path, py::object tmpdir) {
    py::object manifest_path;
    if (vk::truthy(vk::os_path().attr("isdir")(package_path))) {
        manifest_path = pm.attr("get_manifest_path")(package_path);
    } else {
        py::object unpacker =
            vk::module_attr("FileUnpacker")(package_path, py::arg("dest_dir") = tmpdir);
        vk::with_context(unpacker, [&](py::handle opened) {
            manifest_path = opened.attr("extract_file")(pm.attr("manifest_name"));
        });
    }
    return vk::module_attr("util").attr("load_json")(manifest_path);
}

// The package that a version's index entry names, downloaded into `tmpdir`.
py::object download_package(py::object pm, py::object indexing, py::object tmpdir) {
    return pm.attr("download")(indexing["url"], tmpdir,
                               py::arg("sha1") = indexing.attr("get")("sha1"),
                               py::arg("silent") = true);
}

// The attachments that a version's index entry lists, those at web
// addresses downloaded into `tmpdir`/attachments/: [{path: tags}].
py::list download_attachments(py::object pm, py::object indexing, py::object tmpdir) {
    py::list attachments;
    py::object attachment_dir = vk::os_path().attr("join")(tmpdir, "attachments", "");
    py::object tagged = indexing.attr("get")("tagged_targets", py::dict());
    for (py::handle entry :
         vk::item_pairs(tagged, "_publish_package", "the index entry's tagged_targets")) {
        py::object url = vk::module_attr("util").attr("unicode_to_local")(entry[py::int_(0)]);
        py::object tags = entry[py::int_(1)];
        if (!is_web_address(url))
            continue;
        py::object path =
            pm.attr("download")(url, attachment_dir, py::arg("sha1") = tags.attr("get")("sha1"),
                                py::arg("silent") = true);
        py::dict attachment;
        attachment[path] = tags;
        attachments.append(attachment);
    }
    return attachments;
}

// The changelog and readme of the index entry's version object, when it has
// a callable one, into the registration's keywords.
void add_version_texts(py::object indexing, py::dict &kwargs) {
    py::object version_obj = indexing.attr("get")("version_obj");
    if (!PyCallable_Check(version_obj.ptr()))
        return;
    py::object texts = version_obj();
    kwargs["changelog"] = texts.attr("get")("changelog_");
    kwargs["readme"] = texts.attr("get")("readme_");
}

// The SHA-1 that the registration at "production" records: the index
// entry's, else the downloaded package file's own.
py::object registered_sha1(py::object indexing, py::object package_path) {
    if (vk::is_in(py::str("sha1"), indexing))
        return indexing["sha1"];
    return vk::module_attr("util").attr("calc_sha1")(package_path);
}

// The keywords of the registration at "production", before the caller's.
py::dict production_keywords(py::object manifest, py::object overwrite, py::object sha1,
                             py::object attachments) {
    py::dict own;
    own["manifest"] = manifest;
    own["overwrite"] = overwrite;
    own["stage"] = "production";
    own["sha1"] = sha1;
    own["attachments"] = attachments;
    return own;
}

[[noreturn]] void raise_unknown_package(py::handle name, py::handle message) {
    // Made with the name alone, as the core package makes it; the message
    // then says where the version is.
    py::object error = vk::velk_exception_class("UnknownPackage")(name);
    error.attr("message") = message;
    error.attr("args") = py::make_tuple(message);
    vk::raise_instance(error);
}

// A publish that finds its version no longer at "staging": a publish of this
// very package that finished without its result file reaching the disk (the
// file deleted, or the build stopped after the version moved) has left it at
// "production". When "production" holds the same package file (same
// SHA-1) as the local one, the version's registration there is asked for
// again, without overwrite, and a package manager answers a registration of
// identical content with the record it stored; that answer, with the
// version's reports at "production" under "reports", is the result. Nothing
// is registered, withdrawn or moved. Otherwise the version is unknown, and
// the message says where it is. A package folder has no file SHA-1: it is
// never taken as the same package.
void recover_published(py::object target, const RegistryCall &call, py::object name,
                       py::object version, py::object match_args, py::object tmpdir,
                       py::dict &kwargs) {
    py::object pm = call["pm"];
    py::object label = py::str("{}@{}").format(name, version);
    py::object local = vk::os_path().attr("splitext")(target.attr("get_abspath")())[py::int_(0)];
    py::object shown = vk::os_path().attr("splitext")(py::str(target))[py::int_(0)];

    py::object indexing = pm.attr("get_package_indexing")(
        name, version, py::arg("stage") = "production", py::arg("status") = "any",
        py::arg("match_args") = match_args);
    if (!vk::truthy(indexing))
        raise_unknown_package(
            name, vk::percent("Package `%s` is not at stage `staging`, and not at stage "
                              "`production` either",
                              py::make_tuple(label)));
    if (!vk::truthy(vk::os_path().attr("isfile")(local)))
        raise_unknown_package(
            name, vk::percent("Package `%s` is not at stage `staging`; it is at stage "
                              "`production`, and `%s` is no package file to compare it with",
                              py::make_tuple(label, shown)));
    py::object package_path = download_package(pm, indexing, tmpdir);
    if (vk::truthy(vk::os_path().attr("isdir")(package_path)))
        raise_unknown_package(
            name, vk::percent("Package `%s` is not at stage `staging`; it is at stage "
                              "`production` as a package folder, whose content cannot be "
                              "compared with `%s`",
                              py::make_tuple(label, shown)));
    py::object calc_sha1 = vk::module_attr("util").attr("calc_sha1");
    if (!calc_sha1(package_path).equal(calc_sha1(local)))
        raise_unknown_package(name, vk::percent("Package `%s` is not at stage `staging`; it is "
                                                "at stage `production` with other content",
                                                py::make_tuple(label)));

    py::object manifest = downloaded_manifest(pm, package_path, tmpdir);
    py::list attachments = download_attachments(pm, indexing, tmpdir);
    add_version_texts(indexing, kwargs);
    py::dict own = production_keywords(manifest, py::bool_(false),
                                       registered_sha1(indexing, package_path), attachments);
    py::object result =
        call_with_keywords(pm.attr("register_package"), py::make_tuple(package_path), own, kwargs);
    py::object reports = result.attr("get")("reports");
    result["reports"] = py::isinstance<py::dict>(reports) ? reports : py::dict();
    write_registry_answer(target, [&]() { return result; });
}

// One publish, inside the temporary directory `tmpdir`.
// The temporary-directory objects of the report folders made are appended to
// `report_folders`; the caller removes the folders, also when the publish
// fails.
void publish_in(py::object target, const RegistryCall &call, py::object publish_dir,
                py::object name, py::object version, py::object match_args, py::object tmpdir,
                py::list &report_folders) {
    py::object pm = call["pm"];
    py::object stage = call["stage"];
    py::object overwrite = call["overwrite"];
    py::dict kwargs = call.kwargs();
    kwargs["tmpdir"] = tmpdir;

    py::object indexing = pm.attr("get_package_indexing")(
        name, version, py::arg("stage") = "staging", py::arg("status") = "any",
        py::arg("match_args") = match_args);
    if (!vk::truthy(indexing)) {
        recover_published(target[py::int_(0)], call, name, version, match_args, tmpdir, kwargs);
        return;
    }

    py::object package_path = download_package(pm, indexing, tmpdir);
    // Without a SHA-1 in the index entry the registration needs the package's
    // own, which a folder does not have: stop before anything else is fetched.
    if (!vk::is_in(py::str("sha1"), indexing) &&
        vk::truthy(vk::os_path().attr("isdir")(package_path))) {
        py::object package = py::str("{}@{}").format(name, version);
        vk::raise_stop_error(
            vk::percent(kFolderWithoutSha1, py::make_tuple(package, package_path)));
    }
    py::object manifest = downloaded_manifest(pm, package_path, tmpdir);
    py::list attachments = download_attachments(pm, indexing, tmpdir);
    py::dict reports =
        collect_reports_into(pm, indexing, publish_dir, report_folders, "_publish_package");
    add_version_texts(indexing, kwargs);

    py::dict own = production_keywords(manifest, overwrite,
                                       registered_sha1(indexing, package_path), attachments);
    py::object result =
        call_with_keywords(pm.attr("register_package"), py::make_tuple(package_path), own, kwargs);

    py::dict report_results;
    for (auto entry : reports.attr("items")()) {
        py::object report_type = entry[py::int_(0)];
        py::object paths = entry[py::int_(1)];
        report_results[report_type] = pm.attr("register_reports")(
            paths, manifest, py::arg("stage") = stage, py::arg("overwrite") = overwrite,
            py::arg("report_type") = report_type);
        for (py::handle path : paths)
            vk::module_attr("util").attr("rmtree_")(path);
    }
    result["reports"] = report_results;
    write_registry_answer(target[py::int_(0)], [&]() { return result; });

    try {
        pm.attr("unregister_reports")(manifest, py::arg("stage") = "staging");
    } catch (py::error_already_set &error) {
        // Left-over reports at "staging" do not undo a finished publish.
        if (!vk::is_velk_error(error))
            throw;
    }
    pm.attr("unregister_package")(name, version, py::arg("stage") = "staging",
                                  py::arg("status") = "any", py::arg("match_args") = match_args);
}

void publish_package_action(py::object target, py::object /*source*/, py::object env) {
    RegistryCall call = RegistryCall::read(env, kPublishPackage);
    py::object pm = call["pm"];
    py::object stage = call["stage"];
    // Substituted raw, as the registry's other paths: a folder "my  dist"
    // keeps its blanks.
    py::object publish_dir =
        vk::is_in(py::str("VELK_DIST_DIR"), env)
            ? py::object(env.attr("subst")(env["VELK_DIST_DIR"], py::arg("raw") = 1))
            : py::object(py::none());

    // No source names the package: its path is the result file's without
    // the suffix.
    py::object package = vk::os_path().attr("splitext")(py::str(target[py::int_(0)]))[py::int_(0)];
    if (!vk::truthy(pm))
        stop_registry(kPublishNoManager, package);
    if (!stage.equal(py::str("production")))
        stop_registry(kWrongStage, stage);

    vk::stop_on_velk_error([&]() {
        py::object match_args = vk::module_attr("copy").attr("copy")(call["manifest"]);
        py::object name = match_args.attr("pop")("name");
        py::object version = match_args.attr("pop")("version");
        if (vk::truthy(publish_dir))
            vk::module_attr("util").attr("make_dirs")(publish_dir);
        py::object context = vk::module_attr("util").attr("tmpdir")(py::arg("dir") = publish_dir);
        // The download folder goes with the context; the report folders are
        // temporary too and go after success and failure alike.
        py::list report_folders;
        try {
            vk::with_context(context, [&](py::handle tmpdir) {
                publish_in(target, call, publish_dir, name, version, match_args,
                           py::reinterpret_borrow<py::object>(tmpdir), report_folders);
            });
        } catch (py::error_already_set &) {
            remove_folders(report_folders);
            throw;
        }
        remove_folders(report_folders);
    });
}

} // namespace

void register_publishing(py::module_ &m) {
    m.def("publish_package", &publish_package, py::arg("env"), py::arg("package"),
          py::arg("pm") = py::none(), py::arg("overwrite") = false, py::arg("stage") = "develop",
          py::arg("manifest") = py::none(),
          "Declares the publish target '<package>.publish' of one package node and returns the "
          "list holding it.");
    m.def("_collect_reports", &collect_reports, py::arg("pm"), py::arg("indexing"),
          py::arg("publish_dir"),
          "Downloads the reports that an index entry lists, each into a temporary directory of "
          "its own; returns {report type: [local paths]}.");
    m.def("_publish_package", &publish_package_action, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: promotes the version named by MANIFEST from 'staging' to 'production' "
          "and writes the package manager's answer as JSON into the first target (production's "
          "record when the local package was published there already).");
    m.def("VkPublishPackage", &vk_publish_package, py::arg("env"), py::arg("packages"),
          py::arg("stage") = "production", py::arg("overwrite") = false, py::arg("pm") = py::none(),
          "Declares one chained publish per package node carrying a manifest (registered again "
          "when tagged publish_rebuild); returns the targets in package order.");
}

} // namespace toolbelt
