// Aliases and default targets: `Alias` and `Default` of every environment
// with the toolbelt record their nodes in two tables shared by the whole
// build (the main builder's alias table and default-target table), each node
// once, in first-seen order; SCons's own alias and default target are made
// too when VELK_ALIAS_ENABLE / VELK_DEFAULT_ENABLE are on. Getters read the
// tables back, the alias getter with SCons's alias nodes expanded to the
// file-system nodes behind them.
//
// Recording n nodes costs O(n): beside each ordered table list the module
// keeps a set of its members. The set is checked against the list's length,
// first and last item at each use and rebuilt when the list was changed from
// outside (the tables are handed out as they are); a change that keeps all
// three (an item replaced in the middle) goes unnoticed.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

py::object main_env(py::handle env) {
    return env["VELK_MAIN_BUILDER"].attr("env");
}

// --- table membership --------------------------------------------------------

// The membership sets of the table lists, keyed by the list's id; a module
// attribute, so that it lives and dies with the module. Each record holds the
// list, its set, and the list's shape after the last recording (length, first
// and last item); holding the list keeps its id from being reused.
constexpr const char *kMembershipRecords = "_table_members";

py::object table_key(py::handle table) {
    return py::int_(reinterpret_cast<std::uintptr_t>(table.ptr()));
}

// Length, first and last item of the list: what a change made from outside
// (an append, a removal, a clear) alters.
py::tuple shape_of(py::handle table) {
    Py_ssize_t length = PySequence_Size(table.ptr());
    if (length < 0)
        throw py::error_already_set();
    if (length == 0)
        return py::make_tuple(0, py::none(), py::none());
    py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(table.ptr(), 0));
    py::object last =
        py::reinterpret_steal<py::object>(PySequence_GetItem(table.ptr(), length - 1));
    if (!first || !last)
        throw py::error_already_set();
    return py::make_tuple(length,
                          py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(first.ptr())),
                          py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(last.ptr())));
}

// Adds `item` to `members`; false when it is there already. An unhashable
// item is looked for in the list itself and not kept in the set.
bool add_member(py::handle table, py::handle members, py::handle item) {
    int present = PySet_Contains(members.ptr(), item.ptr());
    if (present < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return !vk::is_in(item, table);
    }
    if (present)
        return false;
    if (PySet_Add(members.ptr(), item.ptr()) < 0)
        throw py::error_already_set();
    return true;
}

// The membership set of `table`, made anew when there is none yet or the
// list's shape differs from the one it had after the last recording.
py::object members_of(py::handle table) {
    py::object record = vk::module_attr(kMembershipRecords).attr("get")(table_key(table));
    if (!record.is_none()) {
        py::tuple fields = record;
        if (fields[0].ptr() == table.ptr() && vk::truthy(fields[2].attr("__eq__")(shape_of(table))))
            return fields[1];
    }
    py::set members;
    for (py::handle item : table)
        add_member(table, members, item);
    return std::move(members);
}

// Appends each node of `nodes` that `table` does not hold yet, in order.
void record_nodes(py::handle table, py::handle nodes) {
    py::object members = members_of(table);
    py::object append = table.attr("append");
    for (py::handle node : nodes)
        if (add_member(table, members, node))
            append(node);
    vk::module_attr(kMembershipRecords)[table_key(table)] =
        py::make_tuple(table, members, shape_of(table));
}

// --- name conversion -----------------------------------------------------------

// The file factory of the environment's file system, except that a name the
// build knows as a folder (a directory node, or a directory on disk) gives
// that folder, as SCons's own Alias and Default accept it.
py::object file_or_known_dir(py::object fs, py::object name) {
    try {
        return fs.attr("File")(name);
    } catch (py::error_already_set &file_error) {
        if (!file_error.matches(PyExc_TypeError))
            throw;
        try {
            return fs.attr("Dir")(name);
        } catch (py::error_already_set &) {
            throw file_error;
        }
    }
}

py::list to_nodes(py::handle env, py::handle targets) {
    py::object fs = env.attr("fs");
    py::cpp_function factory([fs](py::object name) { return file_or_known_dir(fs, name); },
                             py::arg("name"));
    return env.attr("arg2nodes")(targets, factory);
}

// --- aliases -------------------------------------------------------------------

py::list vk_alias(py::object env, py::object target, py::object source, py::object action,
                  py::object cmdstr, const py::kwargs &kw) {
    if (source.is_none())
        source = py::list();
    py::object result = source;
    if (vk::truthy(env.attr("get")("VELK_ALIAS_ENABLE", false))) {
        if (vk::truthy(action) && !cmdstr.is_none())
            action = vk::module_attr("VkAction")(env, action, cmdstr);
        result = env.attr("_SConsAlias")(env, target, py::arg("source") = source,
                                         py::arg("action") = action, **kw);
    }
    py::list nodes = to_nodes(env, result);
    py::object table = main_env(env)["VELK_ALIAS_TARGETS"];
    if (!vk::is_in(target, table))
        table[target] = py::list();
    record_nodes(table[target], nodes);
    return nodes;
}

py::object scons_alias(py::object env, py::object target, py::object source, py::object action,
                       py::object /*cmdstr*/, const py::kwargs &kw) {
    return env.attr("_SConsAlias")(env, target, py::arg("source") = source,
                                   py::arg("action") = action, **kw);
}

py::object vk_get_alias_targets(py::object env, py::object alias, py::object ensure_file_nodes,
                                py::object exists_error) {
    py::object entry = main_env(env)["VELK_ALIAS_TARGETS"].attr("get")(alias);
    if (vk::truthy(exists_error) && entry.is_none()) {
        py::object message =
            py::str("Missing alias targets named `{}` ! tips. use env.VkAlias() to define alias "
                    "targets.")
                .attr("format")(alias);
        vk::raise_instance(vk::velk_exception_class("BuildError")(message));
    }
    if (!vk::truthy(entry))
        return entry;
    if (vk::truthy(ensure_file_nodes))
        return env.attr("VkEnsureFsNodes")(entry);
    return entry;
}

py::object vk_get_all_alias_targets(py::object env, py::object ensure_file_nodes) {
    py::object result = vk::import_from("collections", "OrderedDict")();
    for (py::handle alias : main_env(env)["VELK_ALIAS_TARGETS"])
        result[alias] = vk_get_alias_targets(env, py::reinterpret_borrow<py::object>(alias),
                                             ensure_file_nodes, py::bool_(true));
    return result;
}

// --- default targets -----------------------------------------------------------

void vk_default(py::object env, const py::args &targets) {
    py::object table = main_env(env)["VELK_DEFAULT_TARGETS"];
    record_nodes(table, to_nodes(env, targets));
    if (vk::truthy(env.attr("get")("VELK_DEFAULT_ENABLE", false)))
        env.attr("_SConsDefault")(*targets);
}

void scons_default(py::object env, const py::args &targets) {
    // Looked up at each call: SCons rebinds its target functions as it goes.
    vk::import_module("SCons.Script").attr("_Set_Default_Targets")(env, targets);
}

py::object vk_get_default_targets(py::object env) {
    return main_env(env)["VELK_DEFAULT_TARGETS"];
}

} // namespace

void register_alias_default_tables(py::module_ &m) {
    m.attr(kMembershipRecords) = py::dict();
    m.def("VkDefault", &vk_default, py::arg("env"),
          "Records the targets in the build's default-target table (each node once); makes them "
          "SCons default targets too when VELK_DEFAULT_ENABLE is on.");
    m.def("_SConsDefault", &scons_default, py::arg("env"), "SCons's own Default.");
    m.def("VkGetDefaultTargets", &vk_get_default_targets, py::arg("env"),
          "The build's default-target table itself.");
    m.def("VkAlias", &vk_alias, py::arg("env"), py::arg("target"), py::arg("source") = py::none(),
          py::arg("action") = py::none(), py::arg("cmdstr") = py::none(),
          "Records the nodes under the alias name in the build's alias table (each once); makes "
          "SCons's alias too when VELK_ALIAS_ENABLE is on, the action shown by cmdstr.");
    m.def("SConsAlias", &scons_alias, py::arg("env"), py::arg("target"),
          py::arg("source") = py::none(), py::arg("action") = py::none(),
          py::arg("cmdstr") = py::none(), "SCons's own Alias (cmdstr is not used).");
    m.def("VkGetAliasTargets", &vk_get_alias_targets, py::arg("env"), py::arg("alias"),
          py::arg("ensure_file_nodes") = true, py::arg("exists_error") = true,
          "The nodes recorded under the alias, aliases expanded to file-system nodes when "
          "ensure_file_nodes; BuildError (or None) for an unknown alias.");
    m.def("VkGetAllAliasTargets", &vk_get_all_alias_targets, py::arg("env"),
          py::arg("ensure_file_nodes") = true,
          "An ordered mapping of every recorded alias to its nodes.");
}

} // namespace toolbelt
