// Verbose actions and messages: actions whose display follows the verbosity
// switches, the two switches themselves, warnings, build errors, and the
// one-off builder that declares a target with a builder made for one call.
#include <pybind11/pybind11.h>

#include "common/folder_walks.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// int(value): the runtime's integer conversion, ValueError for other text.
py::object to_int(py::handle value) {
    PyObject *number = PyNumber_Long(value.ptr());
    if (number == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// An action whose display is decided by the command-line argument VELK_VERBOSE
// at the moment it is made: the build tool's own description when verbose,
// else `actstr` (None shows nothing). The first parameter is the bound
// environment and is not used.
py::object verbose_action(py::object /*_*/, py::object act, py::object actstr,
                          const py::kwargs &kwargs) {
    py::object level = to_int(module_attr("ARGUMENTS").attr("get")("VELK_VERBOSE", 0));
    py::object Action = module_attr("Action");
    if (vk::truthy(level))
        return Action(act, **kwargs);
    return Action(act, actstr, **kwargs);
}

// Like verbose_action, but verbosity is the environment's VELK_VERBOSE, and a
// missing `cmdstr` falls back to the build tool's own description.
py::object vk_action(py::object env, py::object action, py::object cmdstr,
                     const py::kwargs &kwargs) {
    py::object Action = module_attr("Action");
    if (vk::truthy(env.attr("VkVerbose")()) || !vk::truthy(cmdstr))
        return Action(action, **kwargs);
    return Action(action, cmdstr, **kwargs);
}

py::object vk_verbose(py::object env) { return env.attr("get")("VELK_VERBOSE", 0); }

py::object vk_silent(py::object env) { return env.attr("get")("VELK_SILENT"); }

// "warning: " and the message on standard error, a line end added when the
// message has none. The stream is looked up at each write; nothing is flushed.
void vk_warning(py::object /*env_*/, py::object msg) {
    vk::sys_attr("stderr").attr("write")("warning: ");
    bool has_line_end = vk::truthy(msg.attr("endswith")("\n"));
    py::object text = has_line_end ? msg : msg + py::str("\n");
    vk::sys_attr("stderr").attr("write")(text);
}

// Fails the build: the build tool turns `status` into its BuildError.
[[noreturn]] void vk_error(py::object /*env_*/, py::object status, py::object exec_info) {
    py::object convert = vk::import_from("SCons.Errors", "convert_to_BuildError");
    py::object error = convert(status, py::arg("exc_info") = exec_info);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Declares `target` with a builder made for this call. Every keyword becomes
// a construction variable of this call only and part of the action's
// signature, so a changed value rebuilds the target.
py::object vk_ez_build(py::object env, py::object target, py::object source, py::object action,
                       py::object comstr, const py::kwargs &kwargs) {
    py::list varlist;
    for (auto item : kwargs)
        varlist.append(item.first);
    py::object sources = env.attr("arg2nodes")(source, env.attr("fs").attr("Entry"));

    py::object entry = vk::import_from("SCons.Node.FS", "Entry");
    // The build tool's directory scanner, without files being written and
    // folders that links make their own ancestors.
    const py::object &dir_scanner = vk::folder_scanner();
    py::object builder = vk::import_from("SCons.Builder", "Builder")(
        py::arg("action") = env.attr("VerboseAction")(action, comstr, py::arg("varlist") = varlist),
        py::arg("target_factory") = entry, py::arg("source_factory") = entry,
        py::arg("target_scanner") = dir_scanner, py::arg("source_scanner") = dir_scanner);
    return builder(env, target, sources, **kwargs);
}

} // namespace

void register_verbose(py::module_ &m) {
    m.def("VerboseAction", &verbose_action, py::arg("_"), py::arg("act"), py::arg("actstr"),
          "An action displayed by actstr, or by the build tool's own description when the "
          "command line sets VELK_VERBOSE.");
    m.def("VkAction", &vk_action, py::arg("env"), py::arg("action"), py::arg("cmdstr") = py::none(),
          "An action displayed by cmdstr unless the environment's VELK_VERBOSE is set.");
    m.def("VkVerbose", &vk_verbose, py::arg("env"), "The environment's VELK_VERBOSE (0 when unset).");
    m.def("VkSilent", &vk_silent, py::arg("env"), "The environment's VELK_SILENT (None when unset).");
    m.def("VkWarning", &vk_warning, py::arg("env_"), py::arg("msg"),
          "Writes 'warning: ' and the message to standard error.");
    m.def("VkError", &vk_error, py::arg("env_"), py::arg("status"), py::arg("exec_info") = py::none(),
          "Raises the build tool's BuildError for status.");
    m.def("VkEzBuild", &vk_ez_build, py::arg("env"), py::arg("target"), py::arg("source"),
          py::arg("action"), py::arg("comstr") = "Building.. $TARGET",
          "Declares target with a builder made for this call; keywords become per-call "
          "construction variables that decide a rebuild.");
}

} // namespace toolbelt
