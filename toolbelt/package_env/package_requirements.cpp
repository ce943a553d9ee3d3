// Package requirements and frozen versions: the requirement texts of the
// packages a build resolves, recorded in the package requirement table of the
// environment in VELK_MAIN_ENV under "<category>s", and the frozen
// requirement an environment holds for a package.
//
// Packages that are not package objects yet are resolved through a new
// package manager of the given category, one per package.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// --- helpers ---------------------------------------------------------------

// category + "s", as the runtime adds them (a category that is no text
// raises the runtime's TypeError).
py::object category_key(py::handle category) {
    PyObject *key = PyNumber_Add(category.ptr(), py::str("s").ptr());
    if (key == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
}

// The package object itself, or what a new manager of the category resolves
// the package (a name, a requirement text, a path) to.
py::object resolve_package(py::handle package, py::handle category) {
    if (py::isinstance(package, vk::module_attr("PackageBase")))
        return py::reinterpret_borrow<py::object>(package);
    py::object manager = vk::module_attr("StockistFactory").attr("new_pm")(category);
    return manager.attr("get_package_object")(package, py::arg("ignore_pkgcls") = true,
                                              py::arg("name_is_manifest") = true);
}

py::list flat_packages(py::handle packages) {
    return vk::module_attr("util").attr("expand_lists")(packages);
}

py::object requirement_table(py::handle env) {
    return env["VELK_MAIN_ENV"]["VELK_PACKAGE_REQUIREMENTS"];
}

// --- methods ---------------------------------------------------------------

void vk_add_package_requirements(py::object env, py::object packages, py::object category) {
    for (py::handle package : flat_packages(packages)) {
        py::object object = resolve_package(package, category);
        py::object text = object.attr("as_package_requirements")(py::arg("noname") = true,
                                                                 py::arg("as_text") = true);
        py::object key = category_key(object.attr("manager").attr("package_category"));
        py::object table = requirement_table(env);
        if (!vk::is_in(key, table))
            table[key] = py::dict();
        table[key][object.attr("name")] = text;
    }
}

void vk_remove_package_requirements(py::object env, py::object packages, py::object category) {
    for (py::handle package : flat_packages(packages)) {
        py::object object = resolve_package(package, category);
        py::object key = category_key(object.attr("manager").attr("package_category"));
        py::object table = requirement_table(env);
        if (vk::is_in(key, table))
            table[key].attr("pop")(object.attr("name"), py::none());
    }
}

// The frozen entry of the package, parsed; a missing one is parsed too (the
// parser's false answer comes back) and, when VELK_WITH_FROZEN is set and the
// build is verbose, warned about once.
py::object vk_get_frozen_requirements(py::object env, py::object name, py::object category,
                                      py::object as_text) {
    py::object frozen = env["VELK_FROZEN_PACKAGES"];
    py::object entry = frozen.attr("get")(category_key(category), py::dict()).attr("get")(name);
    if (entry.is_none() && vk::truthy(env["VELK_WITH_FROZEN"]) &&
        vk::truthy(env.attr("VkVerbose")())) {
        py::object message = py::str("{} : missing frozen requirements for {}.{}")
                                 .format(env.attr("VkGetEnvPath")(), category, name);
        vk::module_attr("util").attr("warn")(message, py::arg("ensure_once") = true);
    }
    return vk::module_attr("SKF").attr("parse_pkg_req")(entry, py::arg("as_text") = as_text);
}

} // namespace

void register_package_requirements(py::module_ &m) {
    m.def("VkAddPackageRequirements", &vk_add_package_requirements, py::arg("env"),
          py::arg("packages"), py::arg("category") = "package",
          "Records each package's requirement text in the tree's package requirement table.");
    m.def("VkRemovePackageRequirements", &vk_remove_package_requirements, py::arg("env"),
          py::arg("packages"), py::arg("category") = "package",
          "Removes each package's entry from the tree's package requirement table.");
    m.def("VkGetFrozenRequirements", &vk_get_frozen_requirements, py::arg("env"), py::arg("name"),
          py::arg("category") = "package", py::arg("as_text") = false,
          "The frozen requirement this environment holds for the package, parsed; a false value "
          "when it holds none.");
}

} // namespace toolbelt
