#include "common/declared_items.h"

#include <string>

#include "common/errors.h"
#include "common/pyutil.h"
#include "common/scons.h"

namespace vk {

namespace {

bool holds_nul(py::handle name) {
    if (is_text(name))
        return to_string(name).find('\0') != std::string::npos;
    if (PyBytes_Check(name.ptr()))
        return std::string(py::bytes(py::reinterpret_borrow<py::object>(name))).find('\0') !=
               std::string::npos;
    return false;
}

[[noreturn]] void refuse(const char *method, py::handle item, const char *why) {
    // repr() shows the NUL character and the item's kind; made as Python text.
    py::object message = py::str("{}: refusing the target or source {!r}: {}")
                             .format(method, py::reinterpret_borrow<py::object>(item), why);
    raise_instance(scons_errors().attr("UserError")(message));
}

void refuse_one(const char *method, py::handle item) {
    if (item.is_none())
        refuse(method, item, "None names no file");
    if (holds_nul(item))
        refuse(method, item, "a name cannot hold a NUL character");
    if (py::isinstance(item, node_class())) {
        py::object name = py::getattr(item, "name", py::none());
        if (holds_nul(name))
            refuse(method, item, "a name cannot hold a NUL character");
    }
}

} // namespace

void refuse_bad_items(const char *method, py::handle items) {
    if (items.is_none())
        return;
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()) || is_list(items)) {
        // The build tool's own flattening (a new list, so checking an item
        // cannot change what is walked).
        for (py::handle item : scons_util().attr("flatten")(items))
            refuse_one(method, item);
        return;
    }
    refuse_one(method, items);
}

py::object checked_builder(py::object builder, const char *method) {
    // Every call of a builder goes through its _execute with the targets and
    // sources as given (BuilderBase.__call__): the check runs before it, in
    // the builder's own attribute, so the builder stays the build tool's.
    py::object declare = builder.attr("_execute");
    std::string name = method;
    builder.attr("__dict__")["_execute"] = py::cpp_function(
        [declare, name](py::object env, py::object target, py::object source, py::object warner,
                        py::object executor_kw) {
            refuse_bad_items(name.c_str(), target);
            refuse_bad_items(name.c_str(), source);
            return declare(env, target, source, warner, executor_kw);
        },
        py::arg("env"), py::arg("target"), py::arg("source"), py::arg("overwarn"),
        py::arg("executor_kw"));
    return builder;
}

} // namespace vk
