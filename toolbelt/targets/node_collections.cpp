// Node collections and package marks: the packages, programs or libraries
// among a set of nodes, told by a marking key in each node's tag dictionary
// ("manifest", "VK_PROGRAM", "VK_LIBRARY"), names made entry nodes first,
// order and repetitions of the input kept; and a node's own package mark,
// its "vkpkg" tag.
#include <pybind11/pybind11.h>

#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

py::list collect_marked(py::handle env, py::handle nodes, const char *key) {
    py::object converted = env.attr("arg2nodes")(nodes, env.attr("fs").attr("Entry"));
    py::object get_tag = env.attr("VkGetTag");
    py::list kept;
    for (py::handle node : converted)
        if (vk::truthy(get_tag(node, key)))
            kept.append(node);
    return kept;
}

py::list vk_collect_packages(py::object env, py::object nodes) {
    return collect_marked(env, nodes, "manifest");
}

py::list vk_collect_programs(py::object env, py::object nodes) {
    return collect_marked(env, nodes, "VK_PROGRAM");
}

py::list vk_collect_libs(py::object env, py::object nodes) {
    return collect_marked(env, nodes, "VK_LIBRARY");
}

// The `vkpkg` entry of the node's tag dictionary (None when absent); a true
// value marks a package node. Read through the environment's VkGetTag.
py::object vk_is_package(py::object env, py::object package) {
    return env.attr("VkGetTag")(package, "vkpkg", py::none());
}

} // namespace

void register_node_collections(py::module_ &m) {
    m.def("VkIsPackage", &vk_is_package, py::arg("env"), py::arg("package"),
          "The node's package mark (its 'vkpkg' tag), None when it has none.");
    m.def("VkCollectPackages", &vk_collect_packages, py::arg("env"), py::arg("nodes"),
          "The package nodes (tag 'manifest') among nodes, in order.");
    m.def("VkCollectPrograms", &vk_collect_programs, py::arg("env"), py::arg("nodes"),
          "The program nodes (tag 'VK_PROGRAM') among nodes, in order.");
    m.def("VkCollectLibs", &vk_collect_libs, py::arg("env"), py::arg("nodes"),
          "The library nodes (tag 'VK_LIBRARY') among nodes, in order.");
}

} // namespace toolbelt
