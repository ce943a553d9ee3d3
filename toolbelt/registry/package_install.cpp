// Package install and upload as steps of a build. VkInstallPackage declares
// "<package>.install" per package node through the builder PackageInstall,
// whose action installs each package with the package manager its
// VKPKG_METADATA names and writes {"pkg_dir": <installation>} into the
// target. InstallPackage is an action that installs the packages that
// metadata JSON files describe. VkActionUploadPackageFile makes an action
// that uploads a list of files, read as it is when the action runs.
#include <pybind11/pybind11.h>

#include <string>

#include "common/declared_items.h"
#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

constexpr const char *kUploadDisplay = "Uploading package files ...";

// A path text as a node of its own name: the build tool's substitution never
// sees it, so a name with "$" is kept.
py::object literal_node(py::handle env, py::handle item) {
    if (vk::is_text(item))
        return env.attr("fs").attr("Entry")(item);
    return py::reinterpret_borrow<py::object>(item);
}

// The packer named by a package node's metadata (its tag VKPKG_METADATA:
// metadata["manifest"]["packer"]), which makes the package manager that
// installs it. A node without one cannot be installed: a null object, and
// `problem` says why, for a message that begins with the method's name.
py::object packer_of(py::handle package, std::string &problem) {
    py::object metadata = package.attr("GetTag")("VKPKG_METADATA");
    if (metadata.is_none()) {
        problem = "`" + vk::shown(package) +
                  "` has no package metadata (the tag VKPKG_METADATA): no package manager can "
                  "install it";
        return py::object();
    }
    try {
        return metadata[py::str("manifest")][py::str("packer")];
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError))
            throw;
    }
    problem = "the package metadata (the tag VKPKG_METADATA) of `" + vk::shown(package) +
              "` names no packer under \"manifest\"";
    return py::object();
}

py::object vk_install_package(py::object env, py::object package) {
    py::object result;
    vk::stop_on_velk_error([&]() {
        // Naming an item runs its own code, which may change the caller's
        // list: the list is walked as it stood at the call.
        py::list packages;
        if (vk::is_list(package))
            packages = vk::snapshot(package);
        else
            packages.append(package);
        vk::refuse_bad_items("VkInstallPackage", packages);
        py::list targets;
        py::list sources;
        for (py::handle item : packages) {
            // A package node's path is a name: a leading "#" of it is kept.
            targets.append(env.attr("fs").attr("Entry")(
                vk::literal_path_from(item, py::str(item) + py::str(".install"))));
            sources.append(literal_node(env, item));
        }
        // A package that its build cannot install is told here, before
        // anything is declared.
        std::string problem;
        for (py::handle source : sources)
            if (py::isinstance(source, vk::node_class()) && !packer_of(source, problem))
                vk::raise_user_error("VkInstallPackage: " + problem);
        result = env.attr("PackageInstall")(targets, sources);
    });
    return result;
}

void install_packages(py::object target, py::object source, py::object /*env*/) {
    // Every package has its own result file: an unpaired one would be
    // skipped without a word.
    if (py::len(target) != py::len(source))
        vk::raise_stop_error(
            "PackageInstall needs one target per package: " + std::to_string(py::len(target)) +
            " targets for " + std::to_string(py::len(source)) + " packages");
    vk::stop_on_velk_error([&]() {
        for (size_t i = 0; i < py::len(source); ++i) {
            py::object result_file = target[py::int_(i)];
            py::object package = source[py::int_(i)];
            // Its metadata may have been taken away since it was declared.
            std::string problem;
            py::object packer = packer_of(package, problem);
            if (!packer)
                vk::raise_stop_error("PackageInstall: " + problem);
            py::object pm = vk::module_attr("StockistFactory").attr("new_pm")(packer);
            py::dict answer;
            answer["pkg_dir"] = pm.attr("install")(package);
            // The result file's own path: declared as a node, it is taken as
            // it is, not substituted again.
            vk::module_attr("util").attr("dump_json")(answer, py::str(result_file));
        }
    });
}

void install_package(py::object /*_*/, py::object /*target*/, py::object source,
                     py::object /*env*/) {
    py::object util = vk::module_attr("util");
    vk::stop_on_velk_error(
        [&]() {
            for (py::handle item : source) {
                py::object metadata = util.attr("load_json")(py::str(item));
                py::object packer = metadata["manifest"]["packer"];
                py::object package_path = metadata["package_info"]["packing_pkgpath"];
                vk::module_attr("StockistFactory")
                    .attr("new_pm")(packer)
                    .attr("install")(package_path);
            }
        },
        vk::VelkStop::message);
}

// The files to upload, as they are now: a list (a snapshot of it, since
// naming and uploading each file runs Python code), or a lone path or node.
py::list upload_entries(py::handle files) {
    if (vk::is_text(files) || !vk::is_list(files)) {
        py::list one;
        one.append(files);
        return one;
    }
    return vk::snapshot(files);
}

py::object vk_action_upload_package_file(py::object env, py::object manifest, py::object file,
                                         py::object rpath, py::object target_repo,
                                         py::object comstr) {
    py::object display = vk::truthy(comstr) ? comstr : py::object(py::str(kUploadDisplay));
    py::cpp_function upload(
        [manifest, file, rpath, target_repo](py::object /*target*/, py::object /*source*/,
                                             py::object /*env*/) {
            py::object factory = vk::module_attr("StockistFactory");
            for (py::handle entry : upload_entries(file))
                factory.attr("upload_package_file")(manifest, py::str(entry),
                                                    py::arg("rpath") = rpath,
                                                    py::arg("repo_tags") = target_repo);
        },
        py::name("_action"), py::arg("target"), py::arg("source"), py::arg("env"));
    return env.attr("VerboseAction")(upload, display);
}

} // namespace

void register_package_install(py::module_ &m) {
    m.def("InstallPackage", &install_package, py::arg("_"), py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: installs the package that each source (a metadata JSON file) "
          "describes; writes nothing into the targets.");
    m.def("_install_packages", &install_packages, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Action of PackageInstall: installs each source package and writes {'pkg_dir': ...} "
          "into the target at the same place.");
    m.def("VkInstallPackage", &vk_install_package, py::arg("env"), py::arg("package"),
          "Declares '<package>.install' for each package through PackageInstall; returns the "
          "targets in package order.");
    m.def("VkActionUploadPackageFile", &vk_action_upload_package_file, py::arg("env"),
          py::arg("manifest"), py::arg("file"), py::arg("rpath") = py::none(),
          py::arg("target_repo") = py::none(), py::arg("comstr") = py::none(),
          "An action that uploads every file of the list (as it is when the action runs) to "
          "the package repository.");
}

} // namespace toolbelt
