// The one place where the compiler runs.
//
// The builders compose a command text that reads like a compiler launcher's
// command line ("nuitka.bat" and Nuitka's options). run_nuitka splits it into
// words (backslashes become slashes first, quotes group words), puts the
// interpreter of NUITKA_EXECUTABLE with "-m" "nuitka" in place of the first
// word, adds the options of the running system and Python version, and runs
// it through the core package's call_command with a text copy of ENV as the
// child's whole environment. No shell ever sees the text, and the compiler
// runs as a module of that interpreter: this tool module is never on the
// child's search path, so the compiler's own package is what "-m" finds.
//
// A core-package error of the run (its BuildError when that is one) ends the
// build as the build tool's StopError.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

bool flag(const char *name) {
    return vk::truthy(vk::module_attr(name));
}

// The argument vector of a command text (see the file comment).
py::list argument_vector(py::handle env, py::handle cmd) {
    py::object text = cmd.attr("replace")("\\", "/");
    py::list args = vk::module_attr("shlex").attr("split")(text);
    py::object interpreter = env["NUITKA_EXECUTABLE"];
    if (PyObject_SetItem(args.ptr(), py::int_(0).ptr(), interpreter.ptr()) != 0)
        throw py::error_already_set();
    if (vk::truthy(vk::module_attr("util").attr("is_linux_system")())) {
        if (flag("PY2")) {
            args[0] = vk::path_join(vk::os_path().attr("dirname")(args[0]), "python");
        }
        args.insert(1, py::str("nuitka"));
        args.insert(1, py::str("-m"));
    } else {
        args.insert(1, py::str("nuitka"));
        args.insert(1, py::str("-m"));
        args.append("--mingw64");
        if (flag("PY3"))
            args.append("--lto=yes");
    }
    return args;
}

// The child's environment: every entry of ENV, the value as text.
py::dict child_environment(py::handle env) {
    py::dict result;
    for (py::handle item : vk::item_pairs(env["ENV"], "run_nuitka", "ENV")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        result[pair[0]] = py::str(pair[1]);
    }
    return result;
}

void run(py::handle env, py::handle cmd) {
    py::list args = argument_vector(env, cmd);
    py::dict new_env = child_environment(env);
    py::object result =
        vk::module_attr("util").attr("call_command")(args, py::arg("env") = new_env);
    if (vk::truthy(result)) {
        py::object message = vk::percent("Failed to invoke nuitka cmd \"%s\"", args);
        vk::raise_instance(vk::module_attr("exception").attr("BuildError")(message));
    }
}

// --- run_nuitka --------------------------------------------------------------

void run_nuitka(py::object env, py::object cmd) {
    vk::stop_on_velk_error([&]() { run(env, cmd); });
}

} // namespace

void register_compiler_run(py::module_ &m) {
    m.def("run_nuitka", &run_nuitka, py::arg("env"), py::arg("cmd"),
          "Runs the Nuitka compiler for a command text (its first word stands for the "
          "compiler); a core-package error of the run becomes the build tool's StopError.");
}

} // namespace nuitka
