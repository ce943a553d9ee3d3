// Action targets: named pieces of work that a build script offers. A
// requested name runs its work at once, while the scripts are read, and ends
// the build with status 1 for a true result, else 0. When "listtargets" is
// requested the actions are recorded in the build's shared action-target
// table instead, and only the one registered under "listtargets" runs.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

constexpr const char *kListTargets = "listtargets";

// The action-target table of the build (the main builder's), looked up anew
// at each call; a missing key raises the lookup's KeyError.
py::object action_table(py::handle main_builder) {
    return main_builder.attr("env")["VELK_ACTIONS_TARGET"];
}

// True when name is the text `text` itself.
bool equals_text(py::handle name, const char *text) {
    return vk::is_text(name) && PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0;
}

void vk_action_target(py::object env, py::object name, py::object action) {
    py::object main_builder = env["VELK_MAIN_BUILDER"];
    py::object table = action_table(main_builder);
    py::object targets = main_builder.attr("targets");
    if (vk::is_in(py::str(kListTargets), targets)) {
        py::object entry = table.attr("get")(name);
        if (entry.is_none()) {
            entry = py::list();
            table[name] = entry;
        }
        entry.attr("append")(action);
        if (!equals_text(name, kListTargets))
            return;
    }
    if (vk::is_in(name, targets)) {
        bool failed = vk::truthy(action());
        env.attr("Exit")(failed ? 1 : 0);
    }
}

py::object vk_get_action_target(py::object env, py::object name) {
    return action_table(env["VELK_MAIN_BUILDER"]).attr("get")(name);
}

py::object vk_get_all_action_targets(py::object env) {
    return action_table(env["VELK_MAIN_BUILDER"]);
}

} // namespace

void register_action_targets(py::module_ &m) {
    m.def("VkActionTarget", &vk_action_target, py::arg("env"), py::arg("name"), py::arg("action"),
          "Runs action at once and ends the build (status 1 for a true result) when name is "
          "requested; records it instead while 'listtargets' is requested.");
    m.def("VkGetActionTarget", &vk_get_action_target, py::arg("env"), py::arg("name"),
          "The actions recorded under name (the table's own list), or None.");
    m.def("VkGetAllActionTargets", &vk_get_all_action_targets, py::arg("env"),
          "The build's action-target table itself.");
}

} // namespace toolbelt
