// Verbose actions and messages: actions whose display follows the verbosity
// switches, the two switches themselves, warnings, build errors, and the
// one-off builder that declares a target with a builder made for one call.
#include <pybind11/pybind11.h>

#include "common/declared_items.h"
#include "common/errors.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// An action whose display is decided by the command-line argument VELK_VERBOSE
// at the moment it is made: the build tool's own description when verbose,
// else `actstr` (None shows nothing). The first parameter is the bound
// environment and is not used.
py::object verbose_action(py::object /*_*/, py::object act, py::object actstr,
                          const py::kwargs &kwargs) {
    py::int_ level(vk::module_attr("ARGUMENTS").attr("get")("VELK_VERBOSE", 0));
    py::object Action = vk::module_attr("Action");
    if (vk::truthy(level))
        return Action(act, **kwargs);
    return Action(act, actstr, **kwargs);
}

// Like verbose_action, but verbosity is the environment's VELK_VERBOSE, and a
// missing `cmdstr` falls back to the build tool's own description.
py::object vk_action(py::object env, py::object action, py::object cmdstr,
                     const py::kwargs &kwargs) {
    py::object Action = vk::module_attr("Action");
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
    vk::raise_instance(error);
}

py::object vk_ez_build(py::object env, py::object target, py::object source, py::object action,
                       py::object comstr, const py::kwargs &kwargs) {
    return one_off_build(env, target, source, action, comstr, kwargs, vk::entry_class());
}

} // namespace

py::object one_off_build(py::handle env, py::handle target, py::handle source, py::handle action,
                         py::handle comstr, const py::dict &variables, py::handle target_factory,
                         py::handle signed_names, const char *method) {
    // Refused before anything is declared: a None item or a name with NUL
    // would fail only at build time, in a job of its own.
    vk::refuse_bad_items(method, target);
    vk::refuse_bad_items(method, source);
    py::list varlist;
    if (signed_names) {
        varlist = py::list(py::reinterpret_borrow<py::object>(signed_names));
    } else {
        for (auto item : variables)
            varlist.append(item.first);
    }
    py::object sources = env.attr("arg2nodes")(source, env.attr("fs").attr("Entry"));

    py::object builder = vk::builder_factory()(
        py::arg("action") = env.attr("VerboseAction")(action, comstr, py::arg("varlist") = varlist),
        py::arg("target_factory") = target_factory, py::arg("source_factory") = vk::entry_class(),
        py::arg("target_scanner") = vk::dir_scanner(),
        py::arg("source_scanner") = vk::dir_scanner());
    vk::refuse_finished_targets(builder, method);
    return builder(env, target, sources, **variables);
}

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
    // "Building.." with two dots is the platform's display; it stays.
    m.def("VkEzBuild", &vk_ez_build, py::arg("env"), py::arg("target"), py::arg("source"),
          py::arg("action"), py::arg("comstr") = "Building.. $TARGET",
          "Declares target with a builder made for this call; keywords become per-call "
          "construction variables that decide a rebuild.");
}

} // namespace toolbelt
