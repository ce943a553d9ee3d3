/*
 * Builds plain Python classes by calling the runtime's `type` with the module's name, a qualified
 * name and a docstring, and optionally binds each one on its module. It also finds the C++
 * function behind a method that the class holds as an instance-method wrapper.
 */
#include "common/classes.h"

namespace vk {

py::handle object_class() {
    return py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
}

py::object new_class(py::handle module, const char *name, py::handle base, const char *doc) {
    py::dict members;
    members["__module__"] = module.attr("__name__");
    members["__qualname__"] = name;
    members["__doc__"] = doc;
    py::object type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(name, py::make_tuple(base), members);
}

py::object method_function(py::handle cls, const char *name) {
    if (!PyType_Check(cls.ptr()))
        return py::none();
    PyObject *members = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    PyObject *method = PyDict_GetItemString(members, name); // borrowed
    // Only the class's own dict is searched, so a method inherited from a base gives None, as does
    // any entry that is not an instance-method wrapper.
    if (method == nullptr || !PyInstanceMethod_Check(method))
        return py::none();
    return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(method));
}

py::object make_class(py::module_ &m, const char *name, py::handle base, const char *doc) {
    py::object cls = new_class(m, name, base, doc);
    m.attr(name) = cls;
    return cls;
}

} // namespace vk
