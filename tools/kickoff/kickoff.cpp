// The kickoff module: the build script that hands a build over to a
// framework. Its statements run each time the module is executed, with the
// module namespace as the script's global names: it imports the environment
// `env` and the framework object `framework` with the build tool's `Import`,
// loads the framework's own tool from <framework dir>/velk/builder and calls
// the environment method `framework_main` that the tool attaches. An error of
// the core package or of the operating system out of `framework_main` stops
// the build.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"

namespace py = pybind11;

namespace kickoff {

namespace {

// A global name of the script as a name lookup finds it: the module's own
// names, then the runtime's built-in names, else NameError.
py::object global_name(py::module_ &m, const char *name) {
    py::dict globals = m.attr("__dict__");
    if (globals.contains(name))
        return globals[name];
    py::dict builtins = vk::import_module("builtins").attr("__dict__");
    if (builtins.contains(name))
        return builtins[name];
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

} // namespace

void run(py::module_ &m) {
    m.attr("join") = vk::import_from("os.path", "join");
    m.attr("VelkException") = vk::import_from("velk.exception", "VelkException");
    m.attr("Errors") = vk::import_from("SCons", "Errors");

    global_name(m, "Import")("env", "framework");

    py::object env = global_name(m, "env");
    py::object framework = global_name(m, "framework");
    py::object tool = env.attr("Tool");
    py::object name = framework.attr("name");
    py::object directory = framework.attr("get_dir")();
    py::object tool_dir = global_name(m, "join")(directory, "velk", "builder");
    // The build tool expands the entries of a tool path: a "$" of the folder
    // is doubled, or the tool would be looked up in another folder.
    py::list toolpath;
    toolpath.append(vk::escape_subst(tool_dir));
    tool(name, py::arg("toolpath") = toolpath);

    // The error stays the StopError's context, not its cause: the traceback
    // reads "during handling of", as for an error raised in an except clause.
    py::tuple counted = py::make_tuple(global_name(m, "VelkException"), py::handle(PyExc_OSError));
    vk::stop_on_velk_error([&]() { env.attr("framework_main")(); }, vk::VelkStop::context, counted);
}

} // namespace kickoff

VK_SCRIPT_MODULE(kickoff, m) {
    kickoff::run(m);
}
