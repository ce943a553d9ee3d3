// Tool and script loading: the tool of a target type from the core package's
// source tree, the tools of builder packages (installed on demand), the
// shared tools beside the builder scripts, the build script of a target type
// and the launcher script; and emptying a directory to end the build.
//
// Tools are loaded only through the environment's Tool and scripts run only
// through its SConscript; the core package is asked only for directories.
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// --- helpers ---------------------------------------------------------------

py::list one_element(py::handle item) {
    py::list list;
    list.append(item);
    return list;
}

bool is_list_or_tuple(py::handle obj) {
    return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
}


// A file name's part before its first dot (the whole name when it has none),
// cut by the runtime's own text methods so any file name works.
py::object before_first_dot(py::handle name) {
    return name.attr("split")(".", 1)[py::int_(0)];
}

// The entries of a directory as os.listdir gives them (an error of the
// listing, a missing directory included, propagates).
py::list list_dir(py::handle directory) {
    return vk::import_module("os").attr("listdir")(directory);
}

// env.Tool(name, toolpath=[directory], **kwargs)
py::object load_from(py::handle env, py::handle name, py::handle directory,
                     const py::kwargs &kwargs = py::kwargs()) {
    return env.attr("Tool")(name, py::arg("toolpath") = one_element(directory), **kwargs);
}

// Tool names of a builder's tool directory: every entry ending with ".py",
// ".pyc" or ".pyd" gives its name up to the last dot, each name once.
py::list builder_tool_names(py::handle tool_dir) {
    py::tuple suffixes = py::make_tuple(".py", ".pyc", ".pyd");
    py::list names;
    py::set seen;
    for (py::handle entry : list_dir(tool_dir)) {
        if (!vk::truthy(entry.attr("endswith")(suffixes)))
            continue;
        py::object name = entry.attr("rsplit")(".", 1)[py::int_(0)];
        if (seen.contains(name))
            continue;
        seen.add(name);
        names.append(name);
    }
    return names;
}

// Module names of a tool directory given to VkTool: its files ending with
// ".py" or ".pyd" whose name holds exactly one dot, by their part before it.
py::list directory_tool_names(py::handle directory) {
    py::object isfile = vk::os_path().attr("isfile");
    py::tuple suffixes = py::make_tuple(".py", ".pyd");
    py::list names;
    for (py::handle entry : list_dir(directory)) {
        if (!vk::truthy(isfile(vk::path_join(directory, entry))))
            continue;
        if (entry.attr("count")(".").cast<long>() == 1 &&
            vk::truthy(entry.attr("endswith")(suffixes)))
            names.append(before_first_dot(entry));
    }
    return names;
}

// --- methods -----------------------------------------------------------------

// Loads the tool named after the type from the type's tool directory of the
// core package's source tree.
void add_build_tool(py::object env, py::object type_) {
    py::object directory = vk::path_join(vk::module_attr("util").attr("get_source_dir")(),
                                         "classes", type_, "builder", "tools");
    load_from(env, type_, directory);
}

// Empties the directory, then ends the build with status 0 (SystemExit): no
// target is built, whatever the command line asked for.
void vk_clean(py::object env, py::object clean_dir) {
    vk::module_attr("util").attr("clean_dir")(clean_dir, py::arg("title") = "Environment",
                                              py::arg("show_process") = true,
                                              py::arg("followlinks") = false);
    env.attr("Exit")(0);
}

// Sets the target's variables (the build directory stays unexpanded) and runs
// the type's build script with this environment exported as `env`. Scripts
// are read without changing directory from now on.
py::object build_vk_target(py::object env, py::object type_, py::object name) {
    env["VK_TARGET_NAME"] = name;
    env["VK_TARGET_BUILD_DIR"] = vk::path_join("$VK_BUILD_DIR", name);
    env["VK_TARGET_OPTION"] = vk::module_attr("util").attr("get_vktarget_option")(
        env.attr("subst")("$VK_SETUP_FILE"), type_);
    env.attr("SConscriptChdir")(0);
    py::dict exports;
    exports["env"] = env;
    return env.attr("SConscript")(vk::module_attr("util").attr("get_vktarget_script")(type_),
                                  py::arg("exports") = exports);
}

// Loads tools of builder packages ("wright.<builder>", installed first when
// missing) from each package's builder/tools directory. Without tool names,
// the first builder directory that holds modules names them for every builder.
void vk_load_builder_tools(py::object env, py::object builder_name, const py::args &tools) {
    py::object builders = builder_name;
    if (vk::truthy(vk::module_attr("is_text_string")(builder_name)))
        builders = one_element(builder_name);
    py::list names(tools);
    py::object get_package_dir = vk::module_attr("StockistFactory").attr("get_package_dir");
    for (py::handle builder : builders) {
        py::object package_dir =
            get_package_dir(vk::percent("wright.%s", builder), py::arg("try_install") = true);
        py::object tool_dir = vk::path_join(package_dir, "builder", "tools");
        if (names.empty())
            names = builder_tool_names(tool_dir);
        for (py::handle name : names)
            load_from(env, name, tool_dir);
    }
}

// Runs the launcher script with env, script_path and script_entry exported.
py::object vk_launch_script(py::object env, py::object script_path, py::object script_entry) {
    py::object launcher =
        vk::path_join(vk::module_attr("util").attr("get_wright_script_path")(), "kickoff.py");
    py::dict exports;
    exports["env"] = env;
    exports["script_path"] = script_path;
    exports["script_entry"] = script_entry;
    return env.attr("SConscript")(launcher, py::arg("exports") = exports);
}

py::object vk_tool_path(py::object /*env*/) {
    return vk::path_join(vk::module_attr("util").attr("get_wright_script_path")(), "tools");
}

// Every entry of the shared tool directory by its name up to the first dot,
// unfiltered and in listing order.
py::list vk_tool_list(py::object env) {
    py::list names;
    for (py::handle entry : list_dir(env.attr("VkToolPath")()))
        names.append(before_first_dot(entry));
    return names;
}

// The function as registered: while the environment's method is this one,
// the items of a list are loaded in place.
const py::object &vk_tool_function() {
    return vk::once([] { return vk::module_attr("VkTool"); });
}

py::object load_one_tool(py::object env, py::object tool, py::object toolpath,
                         const py::kwargs &kwargs);

// A list or tuple of tools: each item through the environment's VkTool, in
// the order the list had when it was opened (loading a tool runs its code,
// which may change the list). While that is this function, nested lists are opened in place, on
// a stack of the walk's own, so that no depth of nesting exhausts the
// thread's stack; a list met inside itself is a RecursionError, as the
// runtime's would be. A replaced method is called after a look at the
// stack left.
void load_tool_list(py::object env, py::object tools, py::object toolpath,
                    const py::kwargs &kwargs) {
    struct Open {
        py::object env;
        py::object list;
        py::object items;
    };
    std::vector<Open> open;
    std::unordered_set<PyObject *> opened; // the lists in `open`
    open.push_back({std::move(env), tools, py::iter(vk::snapshot(tools))});
    opened.insert(tools.ptr());
    while (!open.empty()) {
        PyObject *next = PyIter_Next(open.back().items.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            opened.erase(open.back().list.ptr());
            open.pop_back();
            continue;
        }
        py::object item = py::reinterpret_steal<py::object>(next);
        py::object method = open.back().env.attr("VkTool");
        py::object own = vk::bound_self(method, vk_tool_function());
        if (!own) {
            vk::check_stack("VkTool");
            method(item, py::arg("toolpath") = toolpath, **kwargs);
        } else if (is_list_or_tuple(item)) {
            if (!opened.insert(item.ptr()).second)
                vk::raise_error(PyExc_RecursionError,
                                "maximum recursion depth exceeded in VkTool (a tool list "
                                "holds itself)");
            py::object items = py::iter(vk::snapshot(item));
            open.push_back({std::move(own), std::move(item), std::move(items)});
        } else {
            load_one_tool(std::move(own), std::move(item), toolpath, kwargs);
        }
    }
}

// Loads a tool by the first case that fits: a list of tools one by one; a
// name with a toolpath; a name of the shared tool directory; the absolute
// path of a tool file; every module of an absolute directory; otherwise the
// build tool's own search.
py::object vk_tool(py::object env, py::object tool, py::object toolpath, const py::kwargs &kwargs) {
    if (is_list_or_tuple(tool)) {
        load_tool_list(std::move(env), std::move(tool), std::move(toolpath), kwargs);
        return py::none();
    }
    return load_one_tool(std::move(env), std::move(tool), std::move(toolpath), kwargs);
}

// VkTool for one tool (not a list or tuple).
py::object load_one_tool(py::object env, py::object tool, py::object toolpath,
                         const py::kwargs &kwargs) {
    if (vk::truthy(toolpath))
        return env.attr("Tool")(tool, py::arg("toolpath") = toolpath, **kwargs);
    py::object shared = env.attr("VkToolList")();
    if (vk::is_in(tool, shared))
        return env.attr("Tool")(tool, one_element(env.attr("VkToolPath")()), **kwargs);
    py::object path = vk::os_path();
    if (vk::truthy(path.attr("isabs")(tool))) {
        if (vk::truthy(path.attr("isfile")(tool))) {
            py::object name = before_first_dot(path.attr("basename")(tool));
            return load_from(env, name, path.attr("dirname")(tool), kwargs);
        }
        if (vk::truthy(path.attr("isdir")(tool))) {
            env.attr("VkTool")(directory_tool_names(tool), py::arg("toolpath") = one_element(tool),
                               **kwargs);
            return py::none();
        }
    }
    return env.attr("Tool")(tool, **kwargs);
}

} // namespace

void register_loading(py::module_ &m) {
    m.def("AddBuildTool", &add_build_tool, py::arg("env"), py::arg("type_"),
          "Loads the tool of a target type from the core package's source tree.");
    m.def("VkClean", &vk_clean, py::arg("env"), py::arg("clean_dir"),
          "Empties the directory and ends the build with status 0.");
    m.def("BuildVkTarget", &build_vk_target, py::arg("env"), py::arg("type_"), py::arg("name"),
          "Sets the target's construction variables and runs the build script of its type.");
    m.def("VkLoadBuilderTools", &vk_load_builder_tools, py::arg("env"), py::arg("builder_name"),
          "Loads the named tools (or every tool found) of builder packages, installing them "
          "when missing.");
    m.def("VkLaunchScript", &vk_launch_script, py::arg("env"), py::arg("script_path"),
          py::arg("script_entry"),
          "Runs the launcher script with env, script_path and script_entry exported.");
    m.def("VkToolPath", &vk_tool_path, py::arg("env"), "The shared tool directory.");
    m.def("VkToolList", &vk_tool_list, py::arg("env"),
          "The names of the entries of the shared tool directory, up to their first dot.");
    m.def("VkTool", &vk_tool, py::arg("env"), py::arg("tool"), py::arg("toolpath") = py::none(),
          "Loads a tool (or a list of tools, or every module of a directory) with the shared "
          "tool directory, a tool path or the build tool's own search.");
    vk_tool_function();
}

} // namespace toolbelt
