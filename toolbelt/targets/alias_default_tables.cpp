// Aliases and default targets: `Alias` and `Default` of every environment
// with the toolbelt record their nodes in two tables shared by the whole
// build (the main builder's alias table and default-target table), each node
// once, in first-seen order; SCons's own alias and default target are made
// too when VELK_ALIAS_ENABLE / VELK_DEFAULT_ENABLE are on. Getters read the
// tables back, the alias getter with SCons's alias nodes expanded to the
// file-system nodes behind them.
//
// Recording n nodes costs O(n) membership work: beside each ordered table
// list the module keeps a set of its members. The tables are handed out as
// they are (VkGetDefaultTargets, VkGetAliasTargets without file nodes, or the
// main builder's environment itself) and their readers may change them in
// place (replace, insert, remove, sort, clear, ...), which a plain list does
// not announce, through a reference they keep or one they drop at once. So
// the module also keeps a copy of each list as it was after the last
// recording, and before every recording compares the list with it: length
// first, then item by item, by identity (one memcmp of the two pointer
// arrays), making the set anew when they differ. Nothing cheaper can tell:
// a list keeps no count of its changes, and its reference count is the same
// before and after a change made through a reference that was dropped.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "common/declared_items.h"
#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

py::object main_env(py::handle env) {
    return env[VK_INTERNED("VELK_MAIN_BUILDER")].attr(VK_INTERNED("env"));
}

// --- table membership --------------------------------------------------------

// The membership records of the table lists, kept per main builder's
// environment (the tables' owner) and keyed by the list's id. Each record is
// a list [table, members, copy]: the table itself (which keeps its id from
// being reused), the set of its hashable items, and a list of its items as
// they were after the last recording (it holds them, so an item the table
// dropped cannot be freed and its address taken by a new object).
//
// The records of one owner live as long as the owner: a weak reference to it
// drops them when it goes, and with them the tables and nodes they hold (a
// process that makes main builders one after the other would otherwise keep
// every table it ever saw). The module attribute maps the owner's id to
// [weak reference, records].
constexpr const char *kMembershipRecords = "_table_members";
enum Field { kTable, kMembers, kCopy, kFields };

py::object table_key(py::handle table) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(table.ptr()));
}

// Adds `item` to `members`; false when it is there already. An unhashable
// item is looked for in the list itself and not kept in the set.
bool add_member(py::handle table, py::handle members, py::handle item) {
    // One look-up: the set grows only by an item it did not hold.
    Py_ssize_t before = PySet_GET_SIZE(members.ptr());
    if (PySet_Add(members.ptr(), item.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return !vk::is_in(item, table);
    }
    return PySet_GET_SIZE(members.ptr()) != before;
}

// The records of the tables of `owner`, made empty on first use.
py::dict records_of_owner(py::handle owner) {
    py::dict all = vk::this_module().attr(VK_INTERNED(kMembershipRecords));
    py::object key = table_key(owner);
    PyObject *found = PyDict_GetItemWithError(all.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    // The owner is alive, so an entry under its id is its own: a gone
    // owner's entry left with it. One of another shape was not made here
    // (the attribute is the module's, open to scripts): it is made anew.
    if (found != nullptr && PyList_CheckExact(found) && PyList_GET_SIZE(found) == 2 &&
        PyDict_CheckExact(PyList_GET_ITEM(found, 1)))
        return py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(found, 1));
    py::dict records;
    py::cpp_function drop(
        [all, key](py::handle /*ref*/) {
            if (PyDict_DelItem(all.ptr(), key.ptr()) < 0)
                PyErr_Clear();
        },
        py::arg("ref"));
    PyObject *ref = PyWeakref_NewRef(owner.ptr(), drop.ptr());
    if (ref == nullptr) {
        // An owner that takes no weak reference is held instead: its records
        // stay for the module's life, and its id is never reused for another.
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        ref = py::reinterpret_borrow<py::object>(owner).release().ptr();
    }
    py::list entry(2);
    entry[0] = py::reinterpret_steal<py::object>(ref);
    entry[1] = records;
    if (PyDict_SetItem(all.ptr(), key.ptr(), entry.ptr()) < 0)
        throw py::error_already_set();
    return records;
}

py::list find_record(py::handle records, py::handle table) {
    PyObject *found = PyDict_GetItemWithError(records.ptr(), table_key(table).ptr());
    if (found == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    if (found == nullptr || !PyList_CheckExact(found) || PyList_GET_SIZE(found) != kFields ||
        PyList_GET_ITEM(found, kTable) != table.ptr())
        return py::list(0);
    return py::reinterpret_borrow<py::list>(found);
}

// A new record of `table` as it is now.
py::list make_record(py::handle records, py::handle table) {
    py::list copy = vk::snapshot(table);
    py::set members;
    for (py::handle item : copy)
        add_member(copy, members, item);
    py::list record(static_cast<std::size_t>(kFields));
    record[kTable] = table;
    record[kMembers] = members;
    record[kCopy] = copy;
    if (PyDict_SetItem(records.ptr(), table_key(table).ptr(), record.ptr()) < 0)
        throw py::error_already_set();
    return record;
}

// The record of `table` for a recording, made anew when there is none yet or
// the table no longer holds what it held after the last recording.
py::list record_of(py::handle owner, py::handle table) {
    py::dict records = records_of_owner(owner);
    py::list record = find_record(records, table);
    if (!record.empty() && vk::same_objects(table, record[kCopy]))
        return record;
    return make_record(records, table);
}

// Appends each node of `nodes` that `table` does not hold yet, in order.
void record_nodes(py::handle owner, py::handle table, const py::list &nodes) {
    py::list record = record_of(owner, table);
    py::object members = record[kMembers];
    py::list copy = record[kCopy];
    bool plain = PyList_CheckExact(table.ptr());
    py::object append = plain ? py::object() : table.attr("append");
    for (py::handle node : nodes) {
        if (!add_member(table, members, node))
            continue;
        if (plain) {
            if (PyList_Append(table.ptr(), node.ptr()) < 0)
                throw py::error_already_set();
        } else {
            append(node);
        }
        copy.append(node);
    }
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

// True when env.arg2nodes is SCons's own: for arguments without text it
// returns their flattened items unchanged.
bool stock_arg2nodes(py::handle env) {
    py::object method = env.attr(VK_INTERNED("arg2nodes"));
    if (!PyMethod_Check(method.ptr()))
        return false;
    py::object stock = vk::kept_import(vk::once([] {
                           return vk::kept_import_cell("SCons.Environment", "Base");
                       })).attr(VK_INTERNED("arg2nodes"));
    return PyMethod_GET_FUNCTION(method.ptr()) == stock.ptr();
}

// env.arg2nodes(targets, <file or known folder>). Targets that hold no text
// come back from SCons's own arg2nodes as their flattened items: `flat`,
// when the caller has flattened them already, else flattened here.
py::list to_nodes(py::handle env, py::handle targets, const vk::FlatItems *flat = nullptr) {
    if (stock_arg2nodes(env)) {
        if (!vk::truthy(targets))
            return py::list();
        vk::FlatItems own;
        if (flat == nullptr) {
            own = vk::flatten_items(targets);
            flat = &own;
        }
        if (!flat->has_text)
            return flat->items;
    }
    py::object fs = env.attr("fs");
    py::cpp_function factory([fs](py::object name) { return file_or_known_dir(fs, name); },
                             py::arg("name"));
    // A copy: a replaced arg2nodes may hand back a list it keeps, and the
    // recording runs code (a node's hash, a table's own append) that could
    // change that list while it is walked.
    return vk::snapshot(env.attr("arg2nodes")(targets, factory));
}

// --- aliases -------------------------------------------------------------------

py::list vk_alias(py::object env, py::object target, py::object source, py::object action,
                  py::object cmdstr, const py::kwargs &kw) {
    // The sources are checked and flattened in one walk; with the switch off
    // they are what is recorded.
    vk::FlatItems given = vk::flatten_declared("VkAlias", source);
    if (source.is_none()) {
        source = py::list();
        given = vk::FlatItems();
    }
    py::list nodes;
    if (vk::truthy(env.attr(VK_INTERNED("get"))(VK_INTERNED("VELK_ALIAS_ENABLE"), false))) {
        if (vk::truthy(action) && !cmdstr.is_none())
            action = vk::module_attr("VkAction")(env, action, cmdstr);
        py::object result = env.attr(VK_INTERNED("_SConsAlias"))(
            env, target, py::arg("source") = source, py::arg("action") = action, **kw);
        nodes = to_nodes(env, result);
    } else {
        nodes = to_nodes(env, source, &given);
    }
    py::object owner = main_env(env);
    py::object table = owner[VK_INTERNED("VELK_ALIAS_TARGETS")];
    if (!vk::is_in(target, table))
        table[target] = py::list();
    record_nodes(owner, table[target], nodes);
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
    py::object result = vk::ordered_dict();
    for (py::handle alias : main_env(env)["VELK_ALIAS_TARGETS"])
        result[alias] = vk_get_alias_targets(env, py::reinterpret_borrow<py::object>(alias),
                                             ensure_file_nodes, py::bool_(true));
    return result;
}

// --- default targets -----------------------------------------------------------

void vk_default(py::object env, const py::args &targets) {
    // None alone is SCons's way to clear the default targets: it passes the
    // check, and the targets are checked and flattened in one walk.
    vk::FlatItems flat = vk::flatten_declared_args("VkDefault", targets);
    py::object owner = main_env(env);
    py::object table = owner[VK_INTERNED("VELK_DEFAULT_TARGETS")];
    record_nodes(owner, table, to_nodes(env, targets, &flat));
    if (vk::truthy(env.attr(VK_INTERNED("get"))(VK_INTERNED("VELK_DEFAULT_ENABLE"), false)))
        env.attr(VK_INTERNED("_SConsDefault"))(*targets);
}

void scons_default(py::object env, const py::args &targets) {
    // Looked up at each call: SCons rebinds its target functions as it goes.
    PyObject *script = PyImport_GetModule(VK_INTERNED("SCons.Script").ptr());
    if (script == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    py::object module = script != nullptr ? py::reinterpret_steal<py::object>(script)
                                          : vk::import_module("SCons.Script");
    module.attr(VK_INTERNED("_Set_Default_Targets"))(env, targets);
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
