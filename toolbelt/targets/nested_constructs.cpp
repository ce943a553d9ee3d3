// Target search and nested constructs: which nodes a set of target names
// stands for, or what the build's default targets are made of, found the way
// SCons resolves its own command line (names looked up against a top
// directory, default targets narrowed to those of the top directory on
// request); and the reading of another project's main script into the running
// build, with the call's keywords standing in for the command-line arguments,
// giving back what that script contributed. A default target found is given
// as itself, an alias as what it holds: a default built from sources stands
// for the target, never for its sources.
//
// Neither function is attached by `generate`: the platform attaches
// VkSearchTargets to its environments, and VkNewConstruct reaches it only as
// an environment method.
#include <pybind11/pybind11.h>

#include <exception>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// The object that a == b gives (a rich comparison may give any object).
py::object compare_equal(py::handle a, py::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// --- target search -----------------------------------------------------------

// One target name turned into a node as SCons turns a command-line name: a
// node stays itself; a name goes through SCons's lookups relative to the
// lookup top (the current directory when there is none), else becomes an
// entry of the file system. The node found is not restricted to the top.
py::object lookup_entry(py::handle x, py::handle lookup_top, py::handle fs) {
    if (py::isinstance(x, vk::node_class()))
        return py::reinterpret_borrow<py::object>(x);
    py::object ltop =
        lookup_top.is_none() ? py::str("") : py::reinterpret_borrow<py::object>(lookup_top);
    py::object cwd = vk::import_module("os").attr("getcwd")();
    py::object curdir = vk::os_path().attr("join")(cwd, py::str(ltop));
    py::object node = py::none();
    for (py::handle lookup : vk::import_from("SCons.Node", "arg2nodes_lookups")) {
        node = lookup(x, py::arg("curdir") = curdir);
        if (!node.is_none())
            break;
    }
    if (node.is_none())
        node = fs.attr("Entry")(x, py::arg("directory") = ltop, py::arg("create") = 1);
    return node;
}

// A default target stays when its SConscript directory is the top directory,
// or when it has no such directory.
py::object same_top_dir(py::handle x, py::handle target_top) {
    if (py::hasattr(x, "cwd")) {
        py::object cwd = x.attr("cwd");
        if (!cwd.is_none())
            return compare_equal(cwd.attr("srcnode")(), target_top);
    }
    return py::int_(1);
}

// Names given: their nodes, in order, false ones dropped.
py::list search_named(const py::args &targets, py::handle target_top, py::handle fs) {
    py::object lookup_top = vk::truthy(target_top) ? fs.attr("Dir")(target_top) : py::none();
    py::object fs_object = py::reinterpret_borrow<py::object>(fs);
    py::cpp_function entry(
        [lookup_top, fs_object](py::object x) { return lookup_entry(x, lookup_top, fs_object); },
        py::arg("x"));
    py::list result;
    for (py::handle node : vk::module_attr("map")(entry, targets))
        if (vk::truthy(node))
            result.append(node);
    return result;
}

// No names: the default targets, an alias given by its children. With a top
// directory and climb_up 3 the build's default-target list keeps only the top
// directory's targets, in place, for the rest of the build.
py::list search_defaults(py::handle target_top, py::handle climb_up, py::handle fs) {
    py::module_ script = vk::import_module("SCons.Script");
    py::object d = py::none();
    if (vk::truthy(target_top)) {
        if (climb_up.equal(py::int_(1))) {
            // Looked up as SCons does for -u; the defaults stay unfiltered.
            fs.attr("Dir")(target_top);
        } else if (climb_up.equal(py::int_(2))) {
            // -D: every default target.
        } else if (climb_up.equal(py::int_(3))) {
            py::object top = fs.attr("Dir")(target_top);
            py::cpp_function check_dir([top](py::object x) { return same_top_dir(x, top); },
                                       py::arg("x"));
            py::object defaults = script.attr("DEFAULT_TARGETS");
            py::list kept;
            for (py::handle node : vk::module_attr("filter")(check_dir, defaults))
                kept.append(node);
            d = kept;
            // The build tool's list object stays; only its content changes.
            py::slice all{py::none(), py::none(), py::none()};
            if (PyObject_SetItem(defaults.ptr(), all.ptr(), d.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    // Looked up now: SCons rebinds it the first time Default is called.
    py::object targets = script.attr("_Get_Default_Targets")(d, fs);
    py::list result;
    for (py::handle target : targets) {
        // An alias stands for what it holds, as on SCons's command line; any
        // other default stands for itself, not for the sources it is built from.
        if (!py::isinstance(target, vk::alias_class())) {
            result.append(target);
            continue;
        }
        for (py::handle child : target.attr("get_executor")().attr("get_all_children")())
            result.append(child);
    }
    return result;
}

py::list vk_search_targets(py::object /*env*/, const py::args &targets, const py::kwargs &options) {
    py::object target_top = options.attr("get")("target_top", py::none());
    py::object climb_up = options.attr("get")("climb_up", 0);
    py::object fs = vk::scons_fs().attr("get_default_fs")();
    if (!targets.empty())
        return search_named(targets, target_top, fs);
    return search_defaults(target_top, climb_up, fs);
}

// --- nested constructs -------------------------------------------------------

// The items of `results` that are not in `excludes`, in order (the list's own
// membership test).
py::list without(py::handle results, py::handle excludes) {
    py::list kept;
    for (py::handle item : results)
        if (!vk::is_in(item, excludes))
            kept.append(item);
    return kept;
}

py::object read_nested(py::handle env, py::handle script_path) {
    py::object excludes = env.attr("VkSearchTargets")();
    // The path was found on the disk as it stands: the build tool's
    // substitution must give it back so ("$" of a folder name kept).
    py::object literal = vk::is_text(script_path) ? vk::escape_subst(script_path)
                                                  : py::reinterpret_borrow<py::object>(script_path);
    py::object results = env.attr("SConscript")(literal);
    if (!vk::truthy(results))
        results = env.attr("VkSearchTargets")();
    return without(results, excludes);
}

py::object vk_new_construct(py::object env, py::object path, const py::kwargs &kwargs) {
    py::module_ script = vk::import_module("SCons.Script");
    py::object with_velk_default_env = vk::import_from("SCons.Script", "WithVelkDefaultEnv");

    const py::object &os_path = vk::os_path();
    if (!vk::truthy(os_path.attr("exists")(path))) {
        // Kept as the runtime's text: a path of undecodable bytes stays as given.
        vk::raise_stop_error(vk::percent("SConstruct path `%s` not exists", py::make_tuple(path)));
    }
    py::object script_path =
        vk::truthy(os_path.attr("isdir")(path)) ? os_path.attr("join")(path, "SConstruct") : path;

    py::object last_args = vk::import_from("copy", "deepcopy")(script.attr("ARGUMENTS"));
    auto set_back = [&] { script.attr("ARGUMENTS") = last_args; };
    // Nothing found when the context manager suppresses an exception.
    py::object results = py::list();
    try {
        script.attr("ARGUMENTS") = kwargs;
        // str() of a value runs its own code, which may change ARGUMENTS
        // (now this very mapping): its entries are walked as a snapshot.
        py::list texts;
        for (py::handle entry : vk::snapshot(kwargs.attr("items")()))
            texts.append(py::str(entry[py::int_(0)]) + py::str("=") + py::str(entry[py::int_(1)]));
        script.attr("_Add_Arguments")(texts);

        vk::with_context(with_velk_default_env(env),
                         [&](py::handle) { results = read_nested(env, script_path); });
    } catch (py::error_already_set &) {
        set_back();
        throw;
    } catch (const std::exception &) {
        set_back();
        throw;
    }
    set_back();
    return results;
}

} // namespace

void register_nested_constructs(py::module_ &m) {
    m.def("VkSearchTargets", &vk_search_targets, py::arg("env"),
          "Nodes of the given target names as SCons's command line finds them (options "
          "target_top, climb_up), or, without names, the default targets (an alias by its "
          "children).");
    m.def("VkNewConstruct", &vk_new_construct, py::arg("env"), py::arg("path"),
          "Reads another project's SConstruct (a file, or a directory holding one) with the "
          "keywords as its command-line arguments; returns the nodes it contributed.");
}

} // namespace toolbelt
