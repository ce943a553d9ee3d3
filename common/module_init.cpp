#include "common/module_init.h"

#include <exception>

namespace vk {

namespace {

// The module of this library's copy: while its body runs, the module being
// made (borrowed: the importer holds it); once the body has run in full, the
// first module (a reference kept for the process, never released: the
// functions of the body look their names up there until the end).
PyObject *g_module = nullptr;
bool g_body_done = false;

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

// Gives `module` every name of `first` that it does not hold itself (its own
// are the import system's: __name__, __spec__, __file__, ...). 0, or -1 with
// the Python error set.
int share_names(PyObject *first, PyObject *module) {
    if (first == module)
        return 0; // the same module executed again (importlib.reload)
    PyObject *names = PyDict_Copy(PyModule_GetDict(first));
    if (names == nullptr)
        return -1;
    PyObject *into = PyModule_GetDict(module); // borrowed
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    int status = 0;
    while (status == 0 && PyDict_Next(names, &pos, &key, &value)) {
        int held = PyDict_Contains(into, key);
        if (held < 0)
            status = -1;
        else if (held == 0 && PyDict_SetItem(into, key, value) < 0)
            status = -1;
    }
    Py_DECREF(names);
    return status;
}

// Runs `body` on `module`: true, or false with the Python error set.
bool run_body(PyObject *module, void (*body)(py::module_ &)) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return true;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return false;
}

} // namespace

py::module_ this_module() {
    if (g_module == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the module has not been loaded");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::module_>(g_module);
}

py::object module_attr(const char *name) {
    return this_module().attr(name);
}

int run_module_body(PyObject *module, void (*body)(py::module_ &)) {
    // Loaded again from the same file: the body has put its functions and
    // tables in place once, and whatever it changed in other packages.
    if (g_body_done) {
        if (share_names(g_module, module) == 0)
            return 0;
        unregister(module);
        return -1;
    }
    PyObject *before = g_module;
    g_module = module;
    if (run_body(module, body)) {
        Py_INCREF(module); // kept for the process
        g_body_done = true;
        return 0;
    }
    g_module = before;
    unregister(module);
    return -1;
}

int run_script_body(PyObject *module, void (*body)(py::module_ &)) {
    PyObject *before = g_module;
    g_module = module;
    bool done = run_body(module, body);
    g_module = before;
    if (done)
        return 0;
    unregister(module);
    return -1;
}

} // namespace vk
