// The module builder NuitkaModule: one Python source (a ".py" file or a
// package directory) compiled into one extension module in the output
// directory that the caller names as the target.
//
// The emitter names the module file after the source, with the extension
// suffix of the running interpreter (".cpython-311-x86_64-linux-gnu.so",
// ".cp311-win_amd64.pyd"), so the declared target is the file the compiler
// writes; under Python 2 the platform extension alone. One call compiles one
// source: several sources stop the build instead of compiling the first.
//
// The action composes the compile command (paths quoted, so a blank stays
// inside its word) and runs it inside the core package's Sysenv context with
// the build's search path copied into the process environment. That context
// changes the environment of the whole process, so one compile at a time
// holds it: two overlapping contexts would restore each other's changes.
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

// --- helpers ---------------------------------------------------------------

py::object os_path() {
    return vk::module_attr("os").attr("path");
}

bool asks(const char *query) {
    return vk::truthy(vk::module_attr("util").attr(query)());
}

bool py2() {
    return vk::truthy(vk::module_attr("PY2"));
}

// The extension suffix of the running interpreter on Windows or on Linux:
// the interpreter's own first suffix when it runs on that system, else the
// same tag composed for the other system.
py::object extension_suffix(bool windows) {
    py::object sys = vk::import_module("sys");
    bool host_windows = vk::to_string(sys.attr("platform")) == "win32";
    if (windows == host_windows)
        return vk::import_module("importlib.machinery").attr("EXTENSION_SUFFIXES")[py::int_(0)];
    py::tuple version = sys.attr("version_info");
    std::string tag = vk::to_string(version[0]) + vk::to_string(version[1]);
    return py::str(windows ? ".cp" + tag + "-win_amd64.pyd"
                           : ".cpython-" + tag + "-x86_64-linux-gnu.so");
}

py::object platform_extension() {
    return py::str(asks("is_windows_system") ? ".pyd" : ".so");
}

const char *const kOneModule = "NuitkaModule compiles one source into one module";

// Held by the one compile that is inside the Sysenv context.
std::mutex &sysenv_mutex() {
    static std::mutex mutex;
    return mutex;
}

// --- emitter -------------------------------------------------------------------

py::tuple modify_module_targets(py::object target, py::object source, py::object env) {
    (void)env;
    py::object base = os_path().attr("basename")(py::str(source[py::int_(0)]));
    require_one_source(kOneModule, target[py::int_(0)], source);
    py::object stem = os_path().attr("splitext")(base)[py::int_(0)];
    py::object suffix;
    if (!py2() && asks("is_linux_system"))
        suffix = extension_suffix(false);
    else if (!py2() && asks("is_windows_system"))
        suffix = extension_suffix(true);
    else
        suffix = platform_extension();
    py::object name = stem + suffix;
    return py::make_tuple(os_path().attr("join")(py::str(target[py::int_(0)]), name), source);
}

// --- action --------------------------------------------------------------------

void build_module(py::object target, py::object source, py::object env) {
    require_one_source(kOneModule, target[py::int_(0)], source);
    py::str source_text(source[py::int_(0)]);
    py::str target_text(target[py::int_(0)]);
    py::object output_dir = os_path().attr("dirname")(target_text);
    py::object option = env.attr("get")("NUITKA_MODULE_OPTION", "");
    py::object quote = vk::module_attr("shlex").attr("quote");
    py::object cmd =
        py::str("nuitka.bat --module %s --output-dir=%s  --nofollow-imports --remove-output %s")
            .attr("__mod__")(py::make_tuple(quote(source_text), quote(output_dir), option));

    std::unique_lock<std::mutex> lock(sysenv_mutex(), std::defer_lock);
    {
        py::gil_scoped_release unlocked;
        lock.lock();
    }
    py::object util = vk::module_attr("util");
    vk::with_context(util.attr("Sysenv")(), [&](py::handle) {
        util.attr("copy_pythonpath_to_osenv")();
        vk::module_attr("run_nuitka")(env, cmd);
    });
}

} // namespace

void require_one_source(const char *rule, py::handle target, py::handle source) {
    py::ssize_t count = py::len(source);
    if (count <= 1)
        return;
    // Made as Python text: a path need not be valid UTF-8.
    py::list names;
    for (py::handle node : source)
        names.append(py::str(node));
    py::object message = py::str("{}: `{}` has {} sources ({})")
                             .attr("format")(rule, py::str(target), count,
                                             py::str(", ").attr("join")(names));
    vk::raise_instance(vk::scons_errors().attr("StopError")(message));
}

void register_module_builder(py::module_ &m) {
    m.def("modify_module_targets", &modify_module_targets, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Emitter of NuitkaModule: the module file in the output directory, named after "
          "the source with the interpreter's extension suffix.");
    m.def("build_module", &build_module, py::arg("target"), py::arg("source"), py::arg("env"),
          "Action of NuitkaModule: compiles the source into the module with the Nuitka "
          "compiler (NUITKA_MODULE_OPTION appended to its options).");
}

} // namespace nuitka
