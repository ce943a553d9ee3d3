// The build tool's classes and modules that more than one file of ours uses,
// each imported once and kept for the life of the process (vk::once): the
// lookup rule of common/module_init.h for classes of other packages.
#pragma once

#include <pybind11/pybind11.h>

#include "common/folder_walks.h" // vk::dir_scanner(), the directory scanner of our builders
#include "common/pyutil.h"

namespace vk {

namespace py = pybind11;

// The plain tag `name` of `node` (the build tool's Tag/GetTag table); None
// when it has none.
inline py::object plain_tag(py::handle node, const char *name) {
    py::object tags = py::getattr(node, "_tags", py::none());
    if (!truthy(tags))
        return py::none();
    return tags.attr("get")(name);
}

// True when the build of the environment `env` only cleans (-c).
inline bool cleaning(py::handle env) {
    return truthy(env.attr("GetOption")("clean"));
}

// True while SCons reads the build scripts (not in its build phase, nor
// from a build action).
inline bool reading_scripts() {
    return truthy(py::getattr(import_module("SCons.Script"), "sconscript_reading", py::int_(0)));
}

// The module SCons.Util (CLVar, flatten, ...).
inline const py::object &scons_util() {
    return once([] { return import_module("SCons.Util"); });
}

// SCons.Util.is_List(value): true for a list, UserList or deque (not a
// tuple, not a text); looked up at each call.
inline bool is_list(py::handle value) {
    return truthy(scons_util().attr("is_List")(value));
}

// SCons.Util.is_String(value): true for a text or a UserString; looked up at
// each call.
inline bool is_string(py::handle value) {
    return truthy(scons_util().attr("is_String")(value));
}

// The module SCons.Node.FS (Base, File, Dir, Entry).
inline const py::object &scons_fs() {
    return once([] { return import_module("SCons.Node.FS"); });
}

// The module SCons.Errors (StopError, UserError, BuildError, ...).
inline const py::object &scons_errors() {
    return once([] { return import_module("SCons.Errors"); });
}

// The class SCons.Node.Node, base of every node.
inline const py::object &node_class() {
    return once([] { return import_from("SCons.Node", "Node"); });
}

// The class SCons.Node.Alias.Alias.
inline const py::object &alias_class() {
    return once([] { return import_from("SCons.Node.Alias", "Alias"); });
}

// The class SCons.Node.FS.File.
inline const py::object &file_class() {
    return once([] { return import_from("SCons.Node.FS", "File"); });
}

// The class SCons.Node.FS.Dir.
inline const py::object &dir_class() {
    return once([] { return import_from("SCons.Node.FS", "Dir"); });
}

// The class SCons.Node.FS.Entry: a file-system node not yet known as file or dir.
inline const py::object &entry_class() {
    return once([] { return import_from("SCons.Node.FS", "Entry"); });
}

// The builder factory SCons.Builder.Builder.
inline const py::object &builder_factory() {
    return once([] { return import_from("SCons.Builder", "Builder"); });
}

// The SHA-1 of the bytes `data`, in hexadecimal (plain ASCII).
inline py::object data_digest(py::handle data) {
    return import_module("hashlib").attr("sha1")(data).attr("hexdigest")();
}

// The SHA-1 of `text`'s exact characters, in hexadecimal: plain ASCII, and
// it changes with every character of the text, surrogate escapes of a name
// that is not UTF-8 included.
inline py::object text_digest(py::handle text) {
    return data_digest(text.attr("encode")("utf-8", "surrogatepass"));
}

// Makes `nodes` depend on a Value holding the text_digest of `text`. The
// build tool signs a varlist value by its substitution, which folds white
// space, drops "$( ... $)", joins list items, and cannot encode the
// surrogate escapes of a name that is not UTF-8.
inline void depend_on_digest(py::handle env, py::handle nodes, py::handle text) {
    env.attr("Depends")(nodes, env.attr("Value")(text_digest(text)));
}

// The object that `method` hands to `function` as its first argument, when
// `method` is `function` itself bound to it: as the build tool's AddMethod
// attaches a function to an environment (SCons.Util.MethodWrapper), or as a
// class's method is bound to an instance. A null object for anything else, a
// replaced method among them. A walk whose levels call one another through
// such a method goes on in place when it gets an object (its depth costing
// heap, not stack); otherwise it calls the method after vk::check_stack.
inline py::object bound_self(py::handle method, py::handle function) {
    PyObject *callable = method.ptr();
    if (PyMethod_Check(callable)) {
        if (PyMethod_GET_FUNCTION(callable) != function.ptr())
            return py::object();
        return py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(callable));
    }
    py::object wrapper_class =
        kept_import(once([] { return kept_import_cell("SCons.Util", "MethodWrapper"); }));
    if (reinterpret_cast<PyObject *>(Py_TYPE(callable)) != wrapper_class.ptr())
        return py::object();
    py::object bound = py::getattr(method, "method", py::none());
    if (!bound.is(function))
        return py::object();
    return method.attr("object");
}

} // namespace vk
