// Node kinds: whether a node is a file-system node (file, directory or
// entry), a file, a directory or an alias, told by the build tool's own node
// classes. `is_fs_node` serves the other files of the module too.
#include <pybind11/pybind11.h>

#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

bool is_fs_node(py::handle node) {
    return py::isinstance(node, vk::scons_fs().attr("Base"));
}

namespace {

bool vk_is_fs_node(py::object /*env*/, py::object node) { return is_fs_node(node); }

bool vk_is_file_node(py::object /*env*/, py::object node) {
    return py::isinstance(node, vk::file_class());
}

bool vk_is_dir_node(py::object /*env*/, py::object node) {
    return py::isinstance(node, vk::dir_class());
}

bool vk_is_alias(py::object /*env*/, py::object node) {
    return py::isinstance(node, vk::alias_class());
}

} // namespace

void register_node_kinds(py::module_ &m) {
    m.def("VkIsFsNode", &vk_is_fs_node, py::arg("env"), py::arg("node"),
          "True for file, directory and entry nodes.");
    m.def("VkIsFileNode", &vk_is_file_node, py::arg("env"), py::arg("node"), "True for file nodes.");
    m.def("VkIsDirNode", &vk_is_dir_node, py::arg("env"), py::arg("node"),
          "True for directory nodes.");
    m.def("VkIsAlias", &vk_is_alias, py::arg("env"), py::arg("node"), "True for alias nodes.");
}

} // namespace toolbelt
