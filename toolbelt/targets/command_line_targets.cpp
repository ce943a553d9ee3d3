// The build tool's own target lists: whether a name was requested on the
// command line, taking requested targets out again (strictly, ending the
// build when none is left, or leniently), and SCons's own default targets and
// aliases. Nothing here touches the system's shared target tables; the lists
// are changed in place, never replaced.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

bool vk_target_in_cmd_targets(py::object /*env*/, py::object target) {
    return vk::is_in(target, vk::module_attr("COMMAND_LINE_TARGETS"));
}

// Each target's first occurrence leaves the command-line targets, then the
// build targets; a missing one raises ValueError there. With no command-line
// target left the build ends with status 0, unless auto_exit is false.
void vk_remove_cmd_targets(py::object env, py::object targets, py::object auto_exit) {
    py::object command_line = vk::module_attr("COMMAND_LINE_TARGETS");
    py::object build = vk::module_attr("BUILD_TARGETS");
    // A snapshot: the list given may be one of those changed here
    // (COMMAND_LINE_TARGETS itself), and every target in it goes.
    py::list items;
    if (PyList_Check(targets.ptr()))
        items = vk::snapshot(targets);
    else
        items.append(targets);
    for (py::handle target : items) {
        command_line.attr("remove")(target);
        build.attr("remove")(target);
    }
    if (py::len(command_line) == 0 && vk::truthy(auto_exit))
        env.attr("Exit")(0);
}

// Takes each given target out of the lists where it stands; never fails for
// an absent one and never ends the build. The lists are SCons's current ones.
void vk_remove_scons_targets(py::object /*env*/, const py::args &targets) {
    py::module_ script = vk::import_module("SCons.Script");
    py::object command_line = script.attr("COMMAND_LINE_TARGETS");
    py::object build = script.attr("BUILD_TARGETS");
    for (py::handle target : targets) {
        if (vk::is_in(target, command_line))
            command_line.attr("remove")(target);
        if (vk::is_in(target, build))
            build.attr("remove")(target);
    }
}

py::object vk_get_scons_default_targets(py::object /*env*/) {
    return vk::module_attr("DEFAULT_TARGETS");
}

// SCons's aliases as an ordered mapping, sorted by name, from each alias name
// to the sorted distinct sources of that alias in every alias namespace that
// the environment looks names up in. Sources are ordered by their text form,
// which is how SCons orders file-system nodes, and which also orders nodes of
// other kinds (aliases, values) that do not compare.
py::object vk_get_scons_alias_targets(py::object env) {
    py::dict sources_by_name;
    for (py::handle lookup : env.attr("lookup_list")) {
        py::object data = lookup.attr("__self__").attr("data");
        for (py::handle item :
             vk::item_pairs(data, "VkGetSconsAliasTargets", "an alias name space")) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object sources = sources_by_name.attr("setdefault")(pair[0], py::dict());
            for (py::handle source : pair[1].attr("sources"))
                sources.attr("setdefault")(source, py::none());
        }
    }
    py::object builtins = vk::import_module("builtins");
    py::object sorted = builtins.attr("sorted");
    py::object result = vk::ordered_dict();
    for (py::handle name : sorted(sources_by_name))
        result[name] = sorted(sources_by_name[name], py::arg("key") = builtins.attr("str"));
    return result;
}

} // namespace

void register_command_line_targets(py::module_ &m) {
    m.def("VkTargetInCmdTargets", &vk_target_in_cmd_targets, py::arg("env"), py::arg("target"),
          "True when target was requested on the command line.");
    m.def("VkRemoveCmdTargets", &vk_remove_cmd_targets, py::arg("env"), py::arg("targets"),
          py::arg("auto_exit") = true,
          "Takes requested targets out of the command-line and build targets (ValueError for an "
          "absent one); ends the build with status 0 when none is left, unless auto_exit is "
          "false.");
    m.def("VkRemoveSconsTargets", &vk_remove_scons_targets, py::arg("env"),
          "Takes the given targets out of the command-line and build targets where they stand.");
    m.def("VkGetSconsDefaultTargets", &vk_get_scons_default_targets, py::arg("env"),
          "SCons's own default-target list itself.");
    m.def("VkGetSconsAliasTargets", &vk_get_scons_alias_targets, py::arg("env"),
          "SCons's aliases: an ordered mapping, sorted by name, to the sorted sources of each.");
}

} // namespace toolbelt
