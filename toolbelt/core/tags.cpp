// The node tag dictionary: one mapping per node, kept in the node's build-tool
// tag VK_TAGS, through which the system annotates nodes (package marks,
// attachments, manifests, program and library marks).
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// The value under `tag` in the node's dictionary, `default_` when the node is
// untagged or the key is absent. A non-node fails with AttributeError.
py::object vk_get_tag(py::object /*env*/, py::object target, py::object tag, py::object default_) {
    py::object tags = target.attr("GetTag")("VK_TAGS");
    if (tags.is_none())
        return default_;
    return tags.attr("get")(tag, default_);
}

} // namespace

void register_tags(py::module_ &m) {
    m.def("VkGetTag", &vk_get_tag, py::arg("env"), py::arg("target"), py::arg("tag"),
          py::arg("default") = py::none(),
          "The value under tag in the node's tag dictionary, else default.");
}

} // namespace toolbelt
