// Package marks on nodes: whether a node stands for a package.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// The `vkpkg` entry of the node's tag dictionary (None when absent); a true
// value marks a package node. Read through the environment's VkGetTag.
py::object vk_is_package(py::object env, py::object package) {
    return env.attr("VkGetTag")(package, "vkpkg", py::none());
}

} // namespace

void register_packages(py::module_ &m) {
    m.def("VkIsPackage", &vk_is_package, py::arg("env"), py::arg("package"),
          "The node's package mark (its 'vkpkg' tag), None when it has none.");
}

} // namespace toolbelt
