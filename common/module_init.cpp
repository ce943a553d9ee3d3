#include "common/module_init.h"

#include <exception>

namespace vk {

namespace {

PyObject *g_module = nullptr; // borrowed: the module lives in sys.modules

// Drops the module from sys.modules when it is registered there under its
// spec name; the pending error is kept.
void unregister(PyObject *module) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *spec = PyObject_GetAttrString(module, "__spec__");
    PyObject *name = spec ? PyObject_GetAttrString(spec, "name") : nullptr;
    PyObject *modules = PyImport_GetModuleDict(); // borrowed
    if (name != nullptr && PyDict_GetItem(modules, name) == module)
        PyDict_DelItem(modules, name);
    Py_XDECREF(name);
    Py_XDECREF(spec);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

} // namespace

py::module_ this_module() {
    return py::reinterpret_borrow<py::module_>(g_module);
}

py::object module_attr(const char *name) {
    return this_module().attr(name);
}

int run_module_body(PyObject *module, void (*body)(py::module_ &)) {
    g_module = module;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    unregister(module);
    return -1;
}

} // namespace vk
