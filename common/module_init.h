// The entry point of each extension module. It works like PYBIND11_MODULE
// (multi-phase initialisation), with two differences that tool loading
// relies on: an exception raised while the module body runs reaches the
// importer unchanged (an ImportError stays that ImportError, not a generic
// "initialization failed"), and a half-made module does not stay registered
// in sys.modules, also when the importer registered it before running it.
//
// The entry also captures the module object before the body runs, for the
// module's own later look-ups. The rule for looking things up from C++:
// - names of the module namespace (the imports its body bound, functions of
//   ours) go through vk::module_attr at the moment of the call, so that a
//   name replaced on the module is honoured;
// - classes and modules of other packages (SCons's, the runtime's) are cached
//   once with vk::once (common/pyutil.h) or taken from common/scons.h;
// - a module of ours is never imported by name from inside itself.
// Each extension module links its own copy of this library, so each has its
// own captured module.
#pragma once

#include <pybind11/pybind11.h>

namespace vk {

namespace py = pybind11;

// The module object captured by VK_MODULE while it loads (a borrowed module
// that lives in sys.modules for the rest of the process).
py::module_ this_module();

// A name of the module namespace, looked up at the moment of the call.
py::object module_attr(const char *name);

// Captures `module`, then runs `body` on it; returns 0, or -1 with the
// Python error set.
int run_module_body(PyObject *module, void (*body)(py::module_ &));

} // namespace vk

#define VK_MODULE(name, variable)                                                                  \
    static void vk_module_body_##name(::pybind11::module_ &);                                      \
    static int vk_module_exec_##name(PyObject *module) {                                           \
        return ::vk::run_module_body(module, &vk_module_body_##name);                              \
    }                                                                                              \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                         \
        static PyModuleDef_Slot slots[] = {                                                        \
            {Py_mod_exec, reinterpret_cast<void *>(&vk_module_exec_##name)}, {0, nullptr}};        \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,           \
                               nullptr, nullptr, nullptr};                                         \
        return PyModuleDef_Init(&def);                                                             \
    }                                                                                              \
    static void vk_module_body_##name(::pybind11::module_ &variable)
