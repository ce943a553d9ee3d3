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
//
// The body runs once per process. The same file loaded again as another
// module (imported by name beside SCons's `SCons.Tool.<name>`, or from the
// file under another name) does not run it again: the new module is given
// every name of the first one, the very same objects (functions, classes,
// tables), and keeps only its own module attributes (`__name__`, `__spec__`,
// `__file__`, ...). So whatever the body put in place once, in its module or
// in another package, serves either module object, and a call through either
// reaches the same state; nothing of pybind11 is initialised twice. A module
// that is a build script (VK_SCRIPT_MODULE) runs its body at every load
// instead, as Python runs a script each time it is executed.
#pragma once

#include <pybind11/pybind11.h>

namespace vk {

namespace py = pybind11;

// The module object captured by VK_MODULE while its body runs, and kept for
// the rest of the process once the body has run (the first module loaded
// from the file). Raises ImportError before any load.
py::module_ this_module();

// A name of the module namespace, looked up at the moment of the call.
py::object module_attr(const char *name);

// Captures `module`, then runs `body` on it; once a body has run in full,
// a later module loaded from the same file takes the names of the first one
// instead. Returns 0, or -1 with the Python error set.
int run_module_body(PyObject *module, void (*body)(py::module_ &));

// Runs `body` on `module` at every load, as Python runs a script's
// statements each time it is executed: for a module that is a build script
// (its body reads and writes its own names, and puts nothing in place
// elsewhere). Returns 0, or -1 with the Python error set.
int run_script_body(PyObject *module, void (*body)(py::module_ &));

} // namespace vk

// The entry of a module whose body runs once per process (see above).
#define VK_MODULE(name, variable) VK_MODULE_ENTRY(name, variable, ::vk::run_module_body)

// The entry of a build script whose body runs at every load.
#define VK_SCRIPT_MODULE(name, variable) VK_MODULE_ENTRY(name, variable, ::vk::run_script_body)

#define VK_MODULE_ENTRY(name, variable, run)                                                       \
    static void vk_module_body_##name(::pybind11::module_ &);                                      \
    static int vk_module_exec_##name(PyObject *module) {                                           \
        return run(module, &vk_module_body_##name);                                                \
    }                                                                                              \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                         \
        static PyModuleDef_Slot slots[] = {                                                        \
            {Py_mod_exec, reinterpret_cast<void *>(&vk_module_exec_##name)}, {0, nullptr}};        \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,           \
                               nullptr, nullptr, nullptr};                                         \
        return PyModuleDef_Init(&def);                                                             \
    }                                                                                              \
    static void vk_module_body_##name(::pybind11::module_ &variable)
