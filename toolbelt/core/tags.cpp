// Node tags: the node tag dictionary (one mapping per node, kept in the
// node's build-tool tag VK_TAGS, through which the system marks packages,
// attachments, manifests, programs and libraries), absolute paths of nodes
// and texts, and the expansion of a target description into file-system
// nodes with aliases replaced.
#include <pybind11/pybind11.h>

#include <vector>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

constexpr const char *kTagsKey = "VK_TAGS";

py::object tags_of(py::handle target) { return target.attr("GetTag")(kTagsKey); }

// --- tag dictionary ----------------------------------------------------

// Flags are added with the value True unless present; keywords overwrite.
void vk_tag(py::object /*env*/, py::object target, const py::args &tags, const py::kwargs &kwtags) {
    py::object current = tags_of(target);
    py::dict dictionary = vk::truthy(current) ? py::reinterpret_borrow<py::dict>(current) : py::dict();
    if (!PyDict_Check(dictionary.ptr()))
        vk::raise_error(PyExc_TypeError, "the VK_TAGS tag of a node must hold a dict");
    for (py::handle name : tags)
        if (!dictionary.contains(name))
            dictionary[name] = true;
    for (auto item : kwtags)
        dictionary[item.first] = item.second;
    target.attr("Tag")(kTagsKey, dictionary);
}

bool vk_tagged(py::object /*env*/, py::object target) { return !tags_of(target).is_none(); }

py::object vk_get_tag(py::object /*env*/, py::object target, py::object tag, py::object default_) {
    py::object tags = tags_of(target);
    if (tags.is_none())
        return default_;
    return tags.attr("get")(tag, default_);
}

py::object vk_get_all_tags(py::object /*env*/, py::object target) { return tags_of(target); }

// KeyError with `key` as its one argument (a tuple included).
[[noreturn]] void raise_key_error(py::handle key) {
    vk::raise_instance(py::reinterpret_borrow<py::object>(PyExc_KeyError)(key));
}

// Without names the node gets a new empty dictionary (the old object keeps
// its entries); with names each is removed in turn, and the first missing
// one raises KeyError with that name.
void vk_del_tags(py::object /*env*/, py::object target, const py::args &tags) {
    py::object current = tags_of(target);
    if (!vk::truthy(current))
        raise_key_error(py::tuple(tags));
    if (tags.empty()) {
        target.attr("Tag")(kTagsKey, py::dict());
        return;
    }
    for (py::handle name : tags) {
        if (!vk::is_in(name, current))
            raise_key_error(name);
        current.attr("pop")(name);
    }
    target.attr("Tag")(kTagsKey, current);
}

// --- paths -----------------------------------------------------------------

// A node's own absolute path; any other object's text resolved against
// basedir (the current directory when None; a node as base gives its path).
py::object vk_ensure_abspath(py::object env, py::object node, py::object basedir) {
    py::object util = vk::module_attr("util");
    if (basedir.is_none())
        basedir = vk::import_module("os").attr("getcwd")();
    if (vk::truthy(vk::module_attr("is_text_string")(basedir)))
        basedir = util.attr("normalize_abspath")(basedir, py::arg("normcase") = false);
    else
        basedir = vk_ensure_abspath(env, basedir, py::none());
    if (is_fs_node(node))
        return node.attr("get_abspath")();
    return util.attr("normalize_abspath")(py::str(node), py::arg("base") = basedir,
                                          py::arg("normcase") = false);
}

// --- expansion -------------------------------------------------------------

// Appends the leaves of `items` to `result` in order, each once, replacing
// every alias by those of its sources that belong to this environment or one
// beneath it. An alias is expanded once: one met again (also one that reaches
// itself through its sources) adds nothing new. Nested aliases are expanded
// with a stack of iterators rather than by recursion, so no depth of nesting
// exhausts the thread's stack.
class FsNodeExpansion {
public:
    explicit FsNodeExpansion(py::object env)
        : env_(std::move(env)), alias_class_(vk::alias_class()),
          is_subenv_node_(env_.attr("VkIsSubenvNode")) {}

    void expand(py::handle items) {
        std::vector<py::object> pending; // iterators, innermost last
        pending.push_back(iterate(items));
        while (!pending.empty()) {
            PyObject *next = PyIter_Next(pending.back().ptr());
            if (next == nullptr) {
                if (PyErr_Occurred())
                    throw py::error_already_set();
                pending.pop_back();
                continue;
            }
            py::object item = py::reinterpret_steal<py::object>(next);
            if (py::isinstance(item, alias_class_)) {
                if (add(expanded_aliases_, item))
                    pending.push_back(iterate(kept_sources(item)));
            } else if (add(seen_, item)) {
                result_.append(item);
            }
        }
    }

    py::list result() const { return result_; }

private:
    static py::object iterate(py::handle items) {
        PyObject *iterator = PyObject_GetIter(items.ptr());
        if (iterator == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(iterator);
    }

    // True when the item was not in the set yet (Python hashing: an
    // unhashable item raises TypeError).
    static bool add(py::set &set, py::handle item) {
        int present = PySet_Contains(set.ptr(), item.ptr());
        if (present < 0)
            throw py::error_already_set();
        if (present)
            return false;
        if (PySet_Add(set.ptr(), item.ptr()) < 0)
            throw py::error_already_set();
        return true;
    }

    py::list kept_sources(py::handle alias) {
        py::list kept;
        for (py::handle source : alias.attr("sources"))
            if (vk::truthy(is_subenv_node_(source)))
                kept.append(source);
        return kept;
    }

    py::object env_;
    py::object alias_class_;
    py::object is_subenv_node_;
    py::set seen_;
    py::set expanded_aliases_;
    py::list result_;
};

py::list vk_ensure_fs_nodes(py::object env, py::object node) {
    FsNodeExpansion expansion(env);
    expansion.expand(env.attr("arg2nodes")(node));
    return expansion.result();
}

} // namespace

void register_tags(py::module_ &m) {
    m.def("VkTag", &vk_tag, py::arg("env"), py::arg("target"),
          "Adds flag tags (True unless present) and keyword tags to the node's tag dictionary.");
    m.def("VkTagged", &vk_tagged, py::arg("env"), py::arg("target"),
          "True when the node has a tag dictionary (an empty one included).");
    m.def("VkGetTag", &vk_get_tag, py::arg("env"), py::arg("target"), py::arg("tag"),
          py::arg("default") = py::none(),
          "The value under tag in the node's tag dictionary, else default.");
    m.def("VkGetAllTags", &vk_get_all_tags, py::arg("env"), py::arg("target"),
          "The node's tag dictionary itself, or None.");
    m.def("VkDelTags", &vk_del_tags, py::arg("env"), py::arg("target"),
          "Removes the named tags (all of them when none is named); KeyError for a missing one.");
    m.def("VkEnsureAbspath", &vk_ensure_abspath, py::arg("env"), py::arg("node"),
          py::arg("basedir") = py::none(),
          "The absolute path of a node, or of a path text below basedir.");
    m.def("VkEnsureFsNodes", &vk_ensure_fs_nodes, py::arg("env"), py::arg("node"),
          "Nodes of a target description, aliases replaced by their sources of this environment "
          "tree, without duplicates, in first-seen order.");
}

} // namespace toolbelt
