// Methods and build functions that this build does not provide yet. Each has
// its final name, parameter names and defaults, so that scripts bind to the
// real signature, and raises NotImplementedError naming itself when called.
// A group's lines go away when the group's own file defines the functions.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common/errors.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;
using py::arg;
using py::none;

template <std::size_t, typename T>
using always = T;

// Defines `name` with one py::object parameter per py::arg in `extra`,
// followed by the parameters in Tail (py::args, py::kwargs).
template <typename... Tail, std::size_t... I, typename... Extra>
void define(py::module_ &m, const char *name, std::index_sequence<I...>, const Extra &...extra) {
    std::string method(name);
    m.def(
        name,
        [method](always<I, py::object>..., Tail...) -> py::object {
            vk::raise_not_implemented(method);
        },
        extra...);
}

template <typename... Extra>
void fixed(py::module_ &m, const char *name, const Extra &...extra) {
    define<>(m, name, std::make_index_sequence<sizeof...(Extra)>{}, extra...);
}

template <typename... Extra>
void with_args(py::module_ &m, const char *name, const Extra &...extra) {
    define<py::args>(m, name, std::make_index_sequence<sizeof...(Extra)>{}, extra...);
}

template <typename... Extra>
void with_kwargs(py::module_ &m, const char *name, const Extra &...extra) {
    define<py::kwargs>(m, name, std::make_index_sequence<sizeof...(Extra)>{}, extra...);
}

template <typename... Extra>
void with_args_kwargs(py::module_ &m, const char *name, const Extra &...extra) {
    define<py::args, py::kwargs>(m, name, std::make_index_sequence<sizeof...(Extra)>{}, extra...);
}

// Build actions and emitters: (target, source, env).
void action(py::module_ &m, const char *name) {
    fixed(m, name, arg("target"), arg("source"), arg("env"));
}

} // namespace

void register_placeholders(py::module_ &m) {
    // Package install, report registry and publishing.
    fixed(m, "InstallPackage", arg("_"), arg("target"), arg("source"), arg("env"));
    action(m, "_install_packages");
    fixed(m, "VkInstallPackage", arg("env"), arg("package"));
    fixed(m, "VkActionUploadPackageFile", arg("env"), arg("manifest"), arg("file"),
          arg("rpath") = none(), arg("target_repo") = none(), arg("comstr") = none());
    with_kwargs(m, "VkPublishPackage", arg("env"), arg("packages"), arg("stage") = "production",
                arg("overwrite") = false, arg("pm") = none());
    with_kwargs(m, "VkRegisterReports", arg("env"), arg("reports"), arg("pm") = none(),
                arg("manifest") = none(), arg("stage") = "develop", arg("overwrite") = false,
                arg("report_type") = "unit");
    with_kwargs(m, "VkUnregisterReports", arg("env"), arg("reports"), arg("manifest"),
                arg("stage") = "develop", arg("report_type") = "all", arg("pm") = none());
}

} // namespace toolbelt
