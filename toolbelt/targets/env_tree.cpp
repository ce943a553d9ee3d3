// The environment tree: VkClone makes a copy of an environment and files it
// as a sub-environment of the one it was made from (or starts a new tree),
// with an identifier, links to its parent, root and sub-environments, a
// package requirement table and a frozen table. The path of identifiers from
// the root names an environment in messages and tells whether a node was
// made in an environment or below it; the requirement tables of a whole tree
// dump as one nested mapping.
//
// All tree keys are construction variables, read by plain lookup: a missing
// one fails with the environment's KeyError.
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// --- helpers ---------------------------------------------------------------

py::object ordered_dict() {
    return vk::module_attr("collections").attr("OrderedDict")();
}

// env.get(key): None when the variable is missing.
py::object get_var(py::handle env, const char *key) {
    return env.attr("get")(key);
}

// mapping.get(key, {}): a new empty mapping when the key is missing.
py::object entry_or_empty(py::handle mapping, py::handle key) {
    return mapping.attr("get")(key, py::dict());
}

// The environments from the top of the path down to env: the walk climbs
// through VELK_PARENT_ENV and stops at an environment without a true parent
// or with a true VELK_IS_ROOT_ENV. A parent chain that comes back to an
// environment already walked raises RecursionError instead of looping.
std::vector<py::object> path_environments(py::handle env) {
    std::vector<py::object> chain;
    std::unordered_set<PyObject *> walked;
    py::object current = py::reinterpret_borrow<py::object>(env);
    for (;;) {
        if (!walked.insert(current.ptr()).second)
            vk::raise_error(PyExc_RecursionError,
                            "the environment tree's parent links form a loop");
        chain.push_back(current);
        py::object parent = get_var(current, "VELK_PARENT_ENV");
        if (!vk::truthy(parent) || vk::truthy(get_var(current, "VELK_IS_ROOT_ENV")))
            break;
        current = parent;
    }
    return {chain.rbegin(), chain.rend()};
}

// --- methods ---------------------------------------------------------------

py::list vk_get_env_paths(py::object env) {
    py::list paths;
    for (const py::object &member : path_environments(env))
        paths.append(member["VELK_IDENTIFIER"]);
    return paths;
}

// The top environment's identifier as stored; each level below adds "|" and
// its own identifier.
py::object vk_get_env_path(py::object env) {
    std::vector<py::object> chain = path_environments(env);
    py::object text = chain.front()["VELK_IDENTIFIER"];
    for (std::size_t i = 1; i < chain.size(); ++i)
        text = py::str("{}|{}").format(text, chain[i]["VELK_IDENTIFIER"]);
    return text;
}

// True when the node has no environment, or its environment is env or lies
// below it: env's path is a leading run of whole identifiers of the node's
// environment's path (".|ab" owns ".|ab|x", not ".|abc|ab").
bool vk_is_subenv_node(py::object env, py::object node) {
    py::object node_env = node.attr("env");
    if (!vk::truthy(node_env))
        return true;
    py::list target = node_env.attr("VkGetEnvPaths")();
    py::list own = env.attr("VkGetEnvPaths")();
    if (own.size() > target.size())
        return false;
    for (std::size_t i = 0; i < own.size(); ++i) {
        int equal = PyObject_RichCompareBool(own[i].ptr(), target[i].ptr(), Py_EQ);
        if (equal < 0)
            throw py::error_already_set();
        if (!equal)
            return false;
    }
    return true;
}

// The duplicate check, the listing under the parent and the frozen table of
// a new sub-environment.
void attach_sub_environment(py::handle parent, py::handle clone, py::handle identifier) {
    if (vk::is_in(py::str("VELK_IS_ROOT_ENV"), clone))
        clone.attr("__delitem__")("VELK_IS_ROOT_ENV");
    py::object siblings = parent["VELK_SUB_ENVS"];
    for (py::handle sibling : siblings) {
        int equal =
            PyObject_RichCompareBool(identifier.ptr(), sibling["VELK_IDENTIFIER"].ptr(), Py_EQ);
        if (equal < 0)
            throw py::error_already_set();
        if (equal)
            vk::raise_instance(vk::scons_errors().attr("StopError")(
                py::str("detect velk environments with the same identifier `{}`, please check "
                        "`env.VkClone(identifier)` invoking in your script ")
                    .format(identifier)));
    }
    siblings.attr("append")(clone);
    py::object frozen = parent["VELK_FROZEN_PACKAGES"];
    clone["VELK_FROZEN_PACKAGES"] =
        entry_or_empty(entry_or_empty(frozen, py::str("subenvs")), identifier);
}

// A new root: the frozen table of its build environment.
void make_root(py::handle clone) {
    clone["VELK_ROOT_ENV"] = clone;
    clone["VELK_IS_ROOT_ENV"] = clone;
    py::object frozen_requirements = clone["VELK_FROZEN_REQUIREMENTS"];
    py::object build_env = clone["VELK_BUILD_ENV"];
    clone["VELK_FROZEN_PACKAGES"] =
        entry_or_empty(frozen_requirements, py::str("env.{}").format(build_env));
}

py::object vk_clone(py::object env, py::object identifier, const py::kwargs &kwargs) {
    py::str text(identifier);
    py::object clone = env.attr("Clone")(**kwargs);
    if (!get_var(clone, "ENV").is_none())
        clone["ENV"] = vk::module_attr("copy").attr("deepcopy")(get_var(env, "ENV"));
    clone["VELK_PARENT_ENV"] = env;
    clone["VELK_MAIN_ENV"] = clone;
    clone["VELK_SUB_ENVS"] = py::list();
    clone["VELK_IDENTIFIER"] = text;
    if (vk::truthy(get_var(clone, "VELK_ROOT_ENV")))
        attach_sub_environment(env, clone, text);
    else
        make_root(clone);
    clone["VELK_PACKAGE_REQUIREMENTS"] = ordered_dict();
    return clone;
}

// One entry, the environment's identifier -> its live package requirement
// table; a table of an environment with sub-environments gets a fresh
// "subenvs" mapping filled with theirs, down the tree.
py::object collect_requirements(py::object env) {
    if (Py_EnterRecursiveCall(" while collecting the requirements of an environment tree"))
        throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::object result = ordered_dict();
    py::object identifier = env["VELK_IDENTIFIER"];
    py::object table = env["VELK_MAIN_ENV"]["VELK_PACKAGE_REQUIREMENTS"];
    result[identifier] = table;
    py::object subs = env["VELK_SUB_ENVS"];
    if (vk::truthy(subs)) {
        py::object nested = ordered_dict();
        table["subenvs"] = nested;
        for (py::handle sub : subs)
            nested.attr("update")(collect_requirements(py::reinterpret_borrow<py::object>(sub)));
    }
    return result;
}

py::object vk_dump_requirments(py::object env, py::object root_env) {
    py::object root = vk::truthy(root_env) ? root_env : py::object(env["VELK_ROOT_ENV"]);
    return vk::module_attr("_collect_requirements")(root);
}

} // namespace

void register_env_tree(py::module_ &m) {
    m.def("VkClone", &vk_clone, py::arg("env"), py::arg("identifier") = ".",
          "Clones the environment as a sub-environment named `identifier` (a new tree's root "
          "when the environment belongs to none); keywords go to Clone.");
    m.def("VkGetEnvPaths", &vk_get_env_paths, py::arg("env"),
          "The identifiers from the tree's root down to this environment.");
    m.def("VkGetEnvPath", &vk_get_env_path, py::arg("env"),
          "The environment's path: its identifiers from the root joined with '|'.");
    m.def("VkIsSubenvNode", &vk_is_subenv_node, py::arg("env"), py::arg("node"),
          "True when the node has no environment or was made in this environment or below it.");
    // "Requirments": the method's name as build scripts call it.
    m.def("VkDumpRequirments", &vk_dump_requirments, py::arg("env"),
          py::arg("root_env") = py::none(),
          "The package requirement tables of the tree (of root_env and below when given), nested "
          "under 'subenvs'.");
    m.def(
        "_collect_requirements", &collect_requirements, py::arg("env"),
        "The environment's identifier -> its package requirement table, sub-environments nested.");
}

} // namespace toolbelt
