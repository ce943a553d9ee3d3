// Python source distributions and the install of Python packages with pip.
//
// VkPydist names the archive from VELK_BUILD_OPTIONS (the version in its PEP
// 440 form) and runs the project's setup.py "sdist" with the build's
// interpreter. InstallPypkg installs package files with the package manager,
// then pip-installs the source archive found in each installed package's
// directory. Every child process gets its working directory as an argument:
// the build process never changes its own, so parallel builds stay correct.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// Runs a child process in `cwd` and returns its exit status.
py::object run_in(const py::list &command, py::handle cwd) {
    py::object result = vk::module_attr("util").attr("exec_command")(command, py::arg("cwd") = cwd);
    return result[py::str("returncode")];
}

bool failed(py::handle returncode) { return !returncode.equal(py::int_(0)); }

// The PEP 440 version of the build options; a version that is not semantic is
// tried again as "<changelog's latest version>+<version>".
py::object pep_version(py::handle options) {
    py::object semver_to_pepver = vk::module_attr("util").attr("semver_to_pepver");
    try {
        return semver_to_pepver(options[py::str("version")]);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) // not a semantic version
            throw;
    }
    py::object latest = vk::module_attr("util").attr("get_latest_version_from_changelog")();
    return semver_to_pepver(
        vk::percent("%s+%s", py::make_tuple(latest, options[py::str("version")])));
}

// Emitter of VkPydist: the only target is <first target>/dist/<name>-<version>.tar.gz.
py::object modify_pydist_targets(py::object target, py::object source, py::object env) {
    py::object options = env[py::str("VELK_BUILD_OPTIONS")];
    py::object version = pep_version(options);
    py::object archive =
        vk::percent("%s-%s.tar.gz", py::make_tuple(options[py::str("name")], version));
    py::object path = vk::os_path().attr("join")(py::str(target[py::int_(0)]), "dist", archive);
    // Made from the target node's path: a leading "#" of it is part of a name.
    return py::make_tuple(vk::literal_path(path), source);
}

// Action of VkPydist: setup.py sdist in the directory of the first source
// that is an existing "...setup.py".
void build_pydist(py::object /*target*/, py::object source, py::object /*env*/) {
    py::object setup_dir = py::none();
    for (py::handle node : source) {
        py::str text(node);
        if (vk::truthy(text.attr("endswith")("setup.py")) &&
            vk::truthy(vk::os_path().attr("isfile")(text))) {
            setup_dir = vk::os_path().attr("dirname")(text);
            break;
        }
    }
    if (!vk::truthy(setup_dir))
        // The platform's own wording, kept as users have always seen it.
        vk::raise_user_error("PydistBuilder Not found setup.py");

    py::list command;
    command.append(vk::module_attr("util").attr("get_pythonexe_path")());
    for (const char *word : {"setup.py", "sdist", "--formats=gztar"})
        command.append(word);
    if (failed(run_in(command, vk::os_path().attr("abspath")(setup_dir))))
        vk::raise_stop_error("PydistBuilder FAILED!");
}

// pip with `words` and then `archive`, run by the build's interpreter in `cwd`.
py::object pip(const std::initializer_list<const char *> &words, py::handle archive,
               py::handle cwd) {
    py::list command;
    command.append(vk::module_attr("util").attr("get_pythonexe_path")());
    command.append("-m");
    command.append("pip");
    for (const char *word : words)
        command.append(word);
    command.append(archive);
    return run_in(command, cwd);
}

// Build action: for each package node in order, install its package file with
// the package manager, then pip-install the source archive in the installed
// package's directory. The first parameter is the bound environment.
void install_pypkg(py::object /*_*/, py::object /*target*/, py::object source,
                   py::object /*env*/) {
    py::object factory = vk::module_attr("StockistFactory");
    for (py::handle node : source) {
        py::object metadata = node.attr("GetTag")("VKPKG_METADATA");
        py::object manifest = metadata[py::str("manifest")];
        py::object packer = manifest[py::str("packer")];
        py::object name = manifest[py::str("name")];
        py::object version = manifest[py::str("version")];
        py::object package_file = metadata[py::str("package_info")][py::str("package_target")];

        factory.attr("new_pm")(packer).attr("install")(package_file);
        py::print(
            vk::percent("Installing python package %s @ %s , may need some time, please wait... ",
                        py::make_tuple(name, version)));

        py::object package_dir =
            factory.attr("new_pm")(packer).attr("get_package_dir")(name, version);
        if (!vk::truthy(package_dir) || !vk::truthy(vk::os_path().attr("isdir")(package_dir))) {
            // A bare AssertionError, as the platform's own check raises it.
            vk::raise_instance(py::reinterpret_borrow<py::object>(PyExc_AssertionError)());
        }

        py::object found =
            vk::module_attr("glob").attr("glob")("*.tar.gz", py::arg("root_dir") = package_dir);
        py::object archive = found.attr("__getitem__")(0);
        // "./<name>": a file name can never be taken for one of pip's options.
        py::object archive_arg =
            vk::os_path().attr("join")(vk::module_attr("os").attr("curdir"), archive);

        pip({"uninstall", "-y"}, archive_arg, package_dir); // outcome ignored
        if (failed(pip({"install"}, archive_arg, package_dir)))
            vk::raise_stop_error("InstallPypkg FAILED!");
    }
}

} // namespace

void register_pydist(py::module_ &m) {
    m.def("modify_pydist_targets", &modify_pydist_targets, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Emitter of VkPydist: <target>/dist/<name>-<PEP 440 version>.tar.gz from "
          "VELK_BUILD_OPTIONS.");
    m.def("build_pydist", &build_pydist, py::arg("target"), py::arg("source"), py::arg("env"),
          "Action of VkPydist: runs setup.py sdist --formats=gztar in the setup directory.");
    m.def("InstallPypkg", &install_pypkg, py::arg("_"), py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Build action: installs each package node's package file, then pip-installs the "
          "source archive of the installed package.");
}

} // namespace toolbelt
