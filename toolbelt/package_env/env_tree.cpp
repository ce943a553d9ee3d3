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
//
// A parent may have thousands of sub-environments, and a new one must cost
// the same whatever their number. Two things would grow with it: SCons's
// Clone copies every list among the construction variables item by item,
// VELK_SUB_ENVS included, only for VkClone to set a new empty list in its
// place; and the identifier of a new sub-environment is compared with every
// sibling's. VELK_SUB_ENVS is therefore a list of a class of ours: it tells
// SCons's copy to hand VkClone's clone an empty list (a plain Clone still
// gets a copy), and it keeps an index of its members by identifier, checked
// against a copy of the list before each use and made anew when the list was
// changed from outside.
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

#include "common/classes.h"
#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// --- helpers ---------------------------------------------------------------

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
        if (!own[i].equal(target[i]))
            return false;
    }
    return true;
}

// --- sub-environment lists --------------------------------------------------

// The class of VELK_SUB_ENVS lists, a module attribute.
constexpr const char *kSubEnvsClass = "_SubEnvironments";
// Instance attributes of such a list: the index of its members, and the mark
// that the next copy SCons makes of it is for VkClone's clone.
constexpr const char *kIndexAttr = "_velk_index";
constexpr const char *kCopyEmptyAttr = "_velk_copy_empty";

py::object new_sub_envs() {
    return vk::module_attr(kSubEnvsClass)();
}

bool is_sub_envs(py::handle obj) {
    return py::isinstance(obj, vk::module_attr(kSubEnvsClass));
}

[[noreturn]] void duplicate_identifier(py::handle identifier) {
    vk::raise_stop_error(py::str("detect velk environments with the same identifier `{}`, please "
                                 "check `env.VkClone(identifier)` invoking in your script ")
                             .format(identifier));
}

// SCons's semi-deep copy of the list (Clone copies every construction
// variable so): a new list of the same class whose environments are the same
// objects and whose other items are copied as SCons copies them. Empty for
// the clone that VkClone is making, which gets a new list of its own anyway.
py::object sub_envs_semi_deepcopy(py::object self) {
    py::object copy = new_sub_envs();
    if (PyObject_HasAttrString(self.ptr(), kCopyEmptyAttr)) {
        if (PyObject_DelAttrString(self.ptr(), kCopyEmptyAttr) < 0)
            throw py::error_already_set();
        return copy;
    }
    py::object environment = vk::import_from("SCons.Environment", "Base");
    py::object semi_deepcopy = vk::import_from("SCons.Util", "semi_deepcopy");
    for (py::handle item : vk::snapshot(self)) {
        bool as_is = py::isinstance(item, environment) &&
                     !PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())),
                                             "__semi_deepcopy__");
        copy.attr("append")(as_is ? py::reinterpret_borrow<py::object>(item)
                                  : semi_deepcopy(item));
    }
    return copy;
}

// While VkClone's Clone runs: the parent's list, marked so that SCons's copy
// of it for the clone is empty; the mark is gone afterwards whatever
// happened (a Clone replaced by the script may make no copy at all).
class CopyEmptyMark {
  public:
    explicit CopyEmptyMark(py::handle parent) {
        py::object siblings = get_var(parent, "VELK_SUB_ENVS");
        if (!siblings.is_none() && is_sub_envs(siblings)) {
            py::setattr(siblings, kCopyEmptyAttr, py::bool_(true));
            siblings_ = siblings;
        }
    }
    ~CopyEmptyMark() {
        if (!siblings_ || !PyObject_HasAttrString(siblings_.ptr(), kCopyEmptyAttr))
            return;
        if (PyObject_DelAttrString(siblings_.ptr(), kCopyEmptyAttr) < 0)
            PyErr_Clear();
    }
    CopyEmptyMark(const CopyEmptyMark &) = delete;
    CopyEmptyMark &operator=(const CopyEmptyMark &) = delete;

  private:
    py::object siblings_;
};

// The index of a sub-environment list: [owner, copy, by_identifier, others]:
// the id of the list it was made for (a copy of the list carries the index
// along), the list's items when it was made or last extended by VkClone,
// plain-text identifiers -> the members that had them, and the members whose
// identifier is of another type (compared one by one, as any object).
struct SubEnvIndex {
    py::list record;
    py::list copy() const { return record[1]; }
    py::dict by_identifier() const { return record[2]; }
    py::list others() const { return record[3]; }
};

void index_member(const SubEnvIndex &index, py::handle member) {
    py::object identifier = member["VELK_IDENTIFIER"];
    if (!PyUnicode_CheckExact(identifier.ptr())) {
        index.others().append(member);
        return;
    }
    py::object holders = index.by_identifier().attr("setdefault")(identifier, py::list());
    holders.attr("append")(member);
}

SubEnvIndex make_index(py::handle siblings) {
    py::list record;
    record.append(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(siblings.ptr())));
    record.append(vk::snapshot(siblings));
    record.append(py::dict());
    record.append(py::list());
    SubEnvIndex index{record};
    for (py::handle member : index.copy())
        index_member(index, member);
    py::setattr(siblings, kIndexAttr, record);
    return index;
}

SubEnvIndex index_of(py::handle siblings) {
    py::object record = py::getattr(siblings, kIndexAttr, py::none());
    if (PyList_CheckExact(record.ptr()) && PyList_GET_SIZE(record.ptr()) == 4) {
        SubEnvIndex index{py::reinterpret_borrow<py::list>(record)};
        py::object owner = index.record[0];
        if (PyLong_Check(owner.ptr()) && PyLong_AsVoidPtr(owner.ptr()) == siblings.ptr() &&
            PyList_Check(index.record[1].ptr()) && PyDict_Check(index.record[2].ptr()) &&
            PyList_Check(index.record[3].ptr()) && vk::same_objects(siblings, index.copy()))
            return index;
        PyErr_Clear();
    }
    return make_index(siblings);
}

enum class Held { no, yes, stale };

// Whether a member of the index has `identifier` now; `stale` when none has
// it but one indexed under it has another identifier now (set by the script
// after its VkClone): the index no longer tells, a new one must be made.
Held held_by(const SubEnvIndex &index, py::handle identifier) {
    py::object text = py::reinterpret_borrow<py::object>(identifier);
    PyObject *holders = PyDict_GetItemWithError(index.by_identifier().ptr(), identifier.ptr());
    if (holders == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    bool stale = false;
    if (holders != nullptr) {
        for (py::handle member : vk::snapshot(holders)) {
            if (text.equal(member["VELK_IDENTIFIER"]))
                return Held::yes;
            stale = true;
        }
    }
    for (py::handle member : vk::snapshot(index.others()))
        if (text.equal(member["VELK_IDENTIFIER"]))
            return Held::yes;
    return stale ? Held::stale : Held::no;
}

// The duplicate check, the listing under the parent and the frozen table of
// a new sub-environment.
void attach_sub_environment(py::handle parent, py::handle clone, py::handle identifier) {
    if (vk::is_in(py::str("VELK_IS_ROOT_ENV"), clone))
        clone.attr("__delitem__")("VELK_IS_ROOT_ENV");
    py::object siblings = parent["VELK_SUB_ENVS"];
    if (PyUnicode_CheckExact(identifier.ptr()) && is_sub_envs(siblings)) {
        SubEnvIndex index = index_of(siblings);
        Held held = held_by(index, identifier);
        if (held == Held::stale) {
            index = make_index(siblings);
            held = held_by(index, identifier);
        }
        if (held == Held::yes)
            duplicate_identifier(identifier);
        if (PyList_Append(siblings.ptr(), clone.ptr()) < 0)
            throw py::error_already_set();
        index.copy().append(clone);
        py::object holders = index.by_identifier().attr("setdefault")(identifier, py::list());
        holders.attr("append")(clone);
    } else {
        for (py::handle sibling : vk::snapshot(siblings))
            if (py::reinterpret_borrow<py::object>(identifier).equal(sibling["VELK_IDENTIFIER"]))
                duplicate_identifier(identifier);
        siblings.attr("append")(clone);
    }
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

// --- the copy of ENV ---------------------------------------------------------

// Objects that a copy of construction variables keeps as they are, as SCons's
// own Clone does: nodes, environments and SCons's substitution proxies. A
// deep copy of a node would be a node that is not the build's; and a node
// that SCons has substituted keeps a proxy whose attributes forward to the
// node, so a deep copy of either recurses without end.
bool kept_by_reference(PyObject *obj) {
    const py::object *cells[] = {
        &vk::once([] { return vk::kept_import_cell("SCons.Node", "Node"); }),
        &vk::once([] {
            return vk::kept_import_cell("SCons.Environment", "SubstitutionEnvironment");
        }),
        &vk::once([] { return vk::kept_import_cell("SCons.Util", "Proxy"); })};
    for (const py::object *cell : cells) {
        py::object cls = vk::kept_import(*cell);
        // The object's type itself, not what its __class__ claims: no code of
        // the object runs here.
        if (PyType_Check(cls.ptr()) &&
            PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(cls.ptr())))
            return true;
    }
    return false;
}

// A deep copy of `value` (the parent's ENV) in which the objects kept by
// reference are those very objects. copy.deepcopy is given a memo that maps
// each of them to itself, found beforehand along the ways the copy goes:
// the items of dicts, lists, tuples and sets, and the attributes of other
// objects (not of classes, modules and functions, which a deep copy keeps).
// The walk keeps a stack of its own (a job thread's stack is small) and runs
// no code of the objects it meets; it holds each of them until the copy is
// made, so that no id in the memo can become another object's meanwhile.
py::object deepcopy_keeping_build_objects(py::handle value) {
    py::dict memo;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(value)};
    std::vector<py::object> walked;
    std::unordered_set<PyObject *> seen;
    auto push = [&pending](PyObject *item) {
        pending.push_back(py::reinterpret_borrow<py::object>(item));
    };
    while (!pending.empty()) {
        py::object current = std::move(pending.back());
        pending.pop_back();
        PyObject *obj = current.ptr();
        if (!seen.insert(obj).second)
            continue;
        walked.push_back(current);
        if (kept_by_reference(obj)) {
            py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(obj));
            if (!id || PyDict_SetItem(memo.ptr(), id.ptr(), obj) < 0)
                throw py::error_already_set();
            continue;
        }
        if (PyType_Check(obj) || PyModule_Check(obj) || PyFunction_Check(obj))
            continue;
        if (PyDict_Check(obj)) {
            Py_ssize_t position = 0;
            PyObject *key = nullptr;
            PyObject *item = nullptr;
            while (PyDict_Next(obj, &position, &key, &item)) {
                push(key);
                push(item);
            }
        } else if (PyList_Check(obj)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
                push(PyList_GET_ITEM(obj, i));
        } else if (PyTuple_Check(obj)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i)
                push(PyTuple_GET_ITEM(obj, i));
        } else if (PyAnySet_Check(obj)) {
            Py_ssize_t position = 0;
            PyObject *item = nullptr;
            Py_hash_t hash = 0;
            while (_PySet_NextEntry(obj, &position, &item, &hash))
                push(item);
        }
        PyObject **attributes = _PyObject_GetDictPtr(obj);
        if (attributes != nullptr && *attributes != nullptr)
            push(*attributes);
    }
    return vk::module_attr("copy").attr("deepcopy")(value, memo);
}

py::object vk_clone(py::object env, py::object identifier, const py::kwargs &kwargs) {
    py::str text(identifier);
    py::object clone;
    {
        CopyEmptyMark mark(env);
        clone = env.attr("Clone")(**kwargs);
    }
    if (!get_var(clone, "ENV").is_none())
        clone["ENV"] = deepcopy_keeping_build_objects(get_var(env, "ENV"));
    clone["VELK_PARENT_ENV"] = env;
    clone["VELK_MAIN_ENV"] = clone;
    clone["VELK_SUB_ENVS"] = new_sub_envs();
    clone["VELK_IDENTIFIER"] = text;
    if (vk::truthy(get_var(clone, "VELK_ROOT_ENV")))
        attach_sub_environment(env, clone, text);
    else
        make_root(clone);
    clone["VELK_PACKAGE_REQUIREMENTS"] = vk::ordered_dict();
    return clone;
}

// One entry, the environment's identifier -> its live package requirement
// table; a table of an environment with sub-environments gets a fresh
// "subenvs" mapping filled with theirs, down the tree. Each level counts
// against the runtime's recursion limit, as a Python function's call would
// (a tree that holds itself ends there); the tree is walked with a stack of
// the walk's own, so that its depth costs heap, not the thread's stack.
py::object collect_requirements(py::object env) {
    struct Collecting {
        py::object result;
        py::object nested; // the "subenvs" mapping; null without sub-environments
        py::object subs;   // ... the iterator over them
    };
    std::vector<Collecting> collecting;
    struct Unwind {
        std::vector<Collecting> &collecting;
        ~Unwind() {
            for (; !collecting.empty(); collecting.pop_back())
                Py_LeaveRecursiveCall();
        }
    } unwind{collecting};
    auto enter = [&](py::handle tree) {
        if (Py_EnterRecursiveCall(" while collecting the requirements of an environment tree"))
            throw py::error_already_set();
        collecting.push_back({vk::ordered_dict(), py::object(), py::object()});
        Collecting &level = collecting.back();
        py::object identifier = tree[py::str("VELK_IDENTIFIER")];
        py::object table = tree[py::str("VELK_MAIN_ENV")]["VELK_PACKAGE_REQUIREMENTS"];
        level.result[identifier] = table;
        py::object subs = tree[py::str("VELK_SUB_ENVS")];
        if (vk::truthy(subs)) {
            level.nested = vk::ordered_dict();
            table["subenvs"] = level.nested;
            // As they are now: reading a sub-environment runs its code.
            level.subs = py::iter(vk::snapshot(subs));
        }
    };
    enter(env);
    while (true) {
        Collecting &level = collecting.back();
        PyObject *sub = level.subs ? PyIter_Next(level.subs.ptr()) : nullptr;
        if (sub != nullptr) {
            enter(py::reinterpret_steal<py::object>(sub));
            continue;
        }
        if (PyErr_Occurred())
            throw py::error_already_set();
        py::object result = std::move(level.result);
        collecting.pop_back();
        Py_LeaveRecursiveCall();
        if (collecting.empty())
            return result;
        collecting.back().nested.attr("update")(result);
    }
}

py::object vk_dump_requirments(py::object env, py::object root_env) {
    py::object root = vk::truthy(root_env) ? root_env : py::object(env["VELK_ROOT_ENV"]);
    return vk::module_attr("_collect_requirements")(root);
}

} // namespace

void register_env_tree(py::module_ &m) {
    py::object sub_envs = vk::make_class(
        m, kSubEnvsClass, reinterpret_cast<PyObject *>(&PyList_Type),
        "The sub-environments of an environment, in the order of their creation.");
    vk::def_method(sub_envs, "__semi_deepcopy__", &sub_envs_semi_deepcopy,
                   "A copy for SCons's Clone: the same environments in a new list.");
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
