// The deparser and prepared packages: the core package's per-environment
// parser of package dependencies (kept in VELK_ENVPACKAGE_DEPARSER and made
// anew for an environment it does not belong to), and the preparation of the
// packages a build step depends on: one dependency, every dependency of a
// requirement table (how the tools obtain their own tool packages), and the
// dependency packages of a package.
//
// Nothing is caught: errors of the core package reach the caller.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

py::object true_when_none(py::object value) {
    return value.is_none() ? py::bool_(true) : value;
}

py::object vk_get_package_deparser(py::object env) {
    py::object deparser_class = vk::import_from("velk.deparser", "EnvPackageDeparser");
    py::object cached = env.attr("get")("VELK_ENVPACKAGE_DEPARSER");
    if (vk::truthy(cached) && py::object(cached.attr("env")).is(env))
        return cached;
    py::object deparser = deparser_class(env);
    env["VELK_ENVPACKAGE_DEPARSER"] = deparser;
    return deparser;
}

// None when the dependency does not apply to this build; else what the
// deparser finds for it.
py::object vk_prepare_package(py::object env, py::object name, py::object requirements,
                              py::object ignore_optional, py::object try_install,
                              py::object try_reparse, const py::kwargs &match_args) {
    try_install = true_when_none(try_install);
    py::object deparser = env.attr("VkGetPackageDeparser")();
    py::object req = deparser.attr("parse_pkg_req")(name, py::arg("requirements") = requirements,
                                                    py::arg("match_args") = py::dict(match_args));
    if (!vk::truthy(deparser.attr("check_dependency_compatible")(req)))
        return py::none();
    return deparser.attr("get_package_object")(req, py::arg("ignore_optional") = ignore_optional,
                                               py::arg("try_install") = try_install,
                                               py::arg("try_reparse") = try_reparse);
}

// The package objects of a requirement table, in the table's order; optional
// dependencies are skipped unless ignore_optional is false, and dependencies
// that yield nothing leave no entry.
py::list vk_prepare_packages(py::object env, py::object reqs, py::object base_bir,
                             py::object ignore_optional, py::object try_install,
                             py::object try_reparse) {
    ignore_optional = true_when_none(ignore_optional);
    try_install = true_when_none(try_install);
    py::object specs = vk::module_attr("util").attr("normalize_deps")(
        reqs, py::arg("env") = env, py::arg("base_dir") = base_bir);
    bool skip_optional = vk::truthy(ignore_optional);
    py::object prepare = env.attr("VkPreparePackage");
    py::list prepared;
    for (py::handle spec : specs) {
        if (skip_optional && vk::truthy(spec["optional"]))
            continue;
        prepared.append(prepare(spec, py::arg("ignore_optional") = ignore_optional,
                                py::arg("try_install") = try_install,
                                py::arg("try_reparse") = try_reparse));
    }
    py::list packages;
    for (py::handle package : prepared)
        if (vk::truthy(package))
            packages.append(package);
    return packages;
}

py::object vk_get_prepared_packages(py::object env, py::object name, py::object requirements,
                                    py::object deptype, const py::kwargs &kwargs) {
    py::object deparser = env.attr("VkGetPackageDeparser")();
    return deparser.attr("get_dept_pkgobjs")(py::arg("name") = name,
                                             py::arg("requirements") = requirements,
                                             py::arg("deptype") = deptype, **kwargs);
}

} // namespace

void register_prepared_packages(py::module_ &m) {
    using py::arg;
    m.def("VkGetPackageDeparser", &vk_get_package_deparser, arg("env"),
          "The environment's package deparser, made on first use.");
    m.def("VkPreparePackage", &vk_prepare_package, arg("env"), arg("name"),
          arg("requirements") = py::none(), arg("ignore_optional") = py::none(),
          arg("try_install") = py::none(), arg("try_reparse") = py::none(),
          "Prepares one dependency: None when it does not apply to this build, else its package "
          "object (a false value when it yields none).");
    m.def("VkPreparePackages", &vk_prepare_packages, arg("env"), arg("reqs"),
          arg("base_bir") = py::none(), arg("ignore_optional") = py::none(),
          arg("try_install") = py::none(), arg("try_reparse") = py::none(),
          "Prepares the dependencies of a requirement table; the package objects, in order.");
    m.def("VkGetPreparedPackages", &vk_get_prepared_packages, arg("env"), arg("name") = py::none(),
          arg("requirements") = py::none(), arg("deptype") = py::none(),
          "The dependency packages that the deparser finds for a package.");
}

} // namespace toolbelt
