// Package attachments: further files and folders recorded on a package node
// (its 'attachments' tag, a list of one-entry mappings {node: tags}) that go
// with the package to the package manager, their build into the package's
// attachment folder (folders zipped unless their tags say autozip=False), and
// the separate attachment information ('attach_info') of any node. Every tag
// is read and written through the environment's VkTag and VkGetTag.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// The last component of the node's path text.
py::object base_name(py::handle node) {
    return vk::os_path().attr("basename")(py::str(node));
}

// The flags mapped to true, then the keywords (a keyword wins over a flag).
py::dict tag_mapping(const py::args &flags, const py::kwargs &keywords) {
    py::dict tags;
    for (py::handle flag : flags)
        tags[flag] = true;
    for (auto item : keywords)
        tags[item.first] = item.second;
    return tags;
}

// The key and value of an entry's pair added last (an entry should hold one);
// the entry itself is not changed.
std::pair<py::object, py::object> last_pair(py::handle entry) {
    py::list items = vk::item_pairs(entry, "VkBuildPackageAttachments", "an attachment entry");
    if (items.empty())
        vk::raise_error(PyExc_ValueError, "an attachment entry holds no attachment");
    py::object pair = items[items.size() - 1];
    return {pair[py::int_(0)], pair[py::int_(1)]};
}

// An attachment folder is zipped unless its tags set autozip to a false value.
bool autozip(py::handle tags) {
    return vk::truthy(tags.attr("get")("autozip", true));
}

// ---- methods -------------------------------------------------------------

void vk_make_attachment(py::object env, py::object target, const py::args &flags,
                        const py::kwargs &keywords) {
    py::dict info = tag_mapping(flags, keywords);
    if (!info.contains("name"))
        info["name"] = base_name(target);
    env.attr("VkTag")(target, py::arg("attach_info") = info);
}

py::object vk_get_attach_info(py::object env, py::object target) {
    return env.attr("VkGetTag")(target, "attach_info");
}

void vk_package_attach(py::object env, py::object package, py::object attachments,
                       const py::args &flags, const py::kwargs &keywords) {
    py::object nodes = env.attr("arg2nodes")(attachments, env.attr("fs").attr("Entry"));
    if (!vk::truthy(env.attr("VkIsPackage")(package))) {
        vk::raise_stop_error(vk::percent("Try to add attachments to non-package node `%s` ",
                                         py::make_tuple(py::str(package))));
    }
    py::object entries = env.attr("VkGetTag")(package, "attachments", py::list());
    for (py::handle node : nodes) {
        bool recorded = false;
        for (py::handle entry : entries)
            if (entry.contains(node)) {
                recorded = true;
                break;
            }
        if (recorded)
            continue;
        py::dict entry;
        entry[node] = tag_mapping(flags, keywords);
        entries.attr("append")(entry);
    }
    env.attr("VkTag")(package, py::arg("attachments") = entries);
}

py::object vk_get_package_attachments(py::object env, py::object package) {
    return env.attr("VkGetTag")(package, "attachments", py::list());
}

// Declares the built form of every recorded attachment of each package in its
// attachment folder and points the package's record at the built nodes. The
// new record is stored only once all of a package's attachments are declared,
// and the old list is never changed, so a copy of the package that shares it
// keeps its unbuilt attachments.
py::list vk_build_package_attachments(py::object env, py::object packages, py::object dest_dir) {
    py::list built_all;
    py::object fs = env.attr("fs");
    py::object nodes = env.attr("arg2nodes")(packages, fs.attr("Entry"));
    for (py::handle package : nodes) {
        if (!vk::truthy(env.attr("VkIsPackage")(package)))
            continue;
        py::object entries = env.attr("VkGetPackageAttachments")(package);
        // A folder named after the package is a computed path: a leading "#"
        // of the package's name is part of that name. A folder the caller
        // gave as text keeps the build tool's meaning.
        py::object folder =
            vk::truthy(dest_dir)
                ? vk::literal_path_from(dest_dir, py::str(dest_dir))
                : vk::literal_path(py::str(package).attr("__add__")(".attachments"));
        py::list rebuilt;
        for (py::handle entry : entries) {
            auto [node, tags] = last_pair(entry);
            py::object built;
            // Paths made from node names are handed on as nodes, so that the
            // builders never substitute a "$" in them.
            if (vk::truthy(node.attr("isdir")()) && autozip(tags)) {
                py::object archive =
                    vk::os_path().attr("join")(folder, base_name(node) + py::str(".zip"));
                built =
                    env.attr("VkZip")(fs.attr("Entry")(archive), node, py::arg("ziproot") = node);
            } else {
                built = env.attr("Install")(fs.attr("Dir")(folder), node);
            }
            py::list built_nodes(built);
            py::dict rebuilt_entry;
            rebuilt_entry[built_nodes[0]] = tags;
            rebuilt.append(rebuilt_entry);
            for (py::handle built_node : built_nodes)
                built_all.append(built_node);
        }
        env.attr("VkTag")(package, py::arg("attachments") = rebuilt);
    }
    return built_all;
}

} // namespace

void register_attachments(py::module_ &m) {
    m.def("VkMakeAttachment", &vk_make_attachment, py::arg("env"), py::arg("target"),
          "Stores the node's attachment information: the flags mapped to True, the keywords, "
          "and 'name' (the last component of its path unless given).");
    m.def("VkGetAttachInfo", &vk_get_attach_info, py::arg("env"), py::arg("target"),
          "The node's attachment information, or None.");
    m.def("VkPackageAttach", &vk_package_attach, py::arg("env"), py::arg("package"),
          py::arg("attachments"),
          "Records attachments with their tags on a package node; a node attached already "
          "keeps its first tags. StopError when the node is not a package.");
    m.def("VkGetPackageAttachments", &vk_get_package_attachments, py::arg("env"),
          py::arg("package"),
          "The package's attachment entries ({node: tags} each), or a new empty list.");
    m.def("VkBuildPackageAttachments", &vk_build_package_attachments, py::arg("env"),
          py::arg("packages"), py::arg("dest_dir") = py::none(),
          "Declares the packages' attachments in their attachment folders (folders zipped "
          "unless autozip is false) and returns the built nodes.");
}

} // namespace toolbelt
