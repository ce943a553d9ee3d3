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
// changed from outside; a member renamed since the last check is found by
// the version tag of its construction variables.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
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

// The index of a sub-environment list: the identifier of every member as
// last read, the number of members that have each plain-text identifier,
// and for most members their construction variables with the dict's version
// tag (CPython changes a dict's tag on every modification of that dict). For
// an environment whose item lookup is SCons's own
// (SubstitutionEnvironment.__getitem__ reads the dict `_dict` among its
// attributes) the identifier changes only with that dict, however the script
// reached it: the environment, a reference through the list, Replace, the
// dict itself. A check looks at the tag of every member in one C loop (a few
// nanoseconds each, where a read through Python costs tens) and reads the
// identifier again only of those whose dict changed; a member of another
// kind is read again at each check, as any object. SCons never gives an
// environment another `_dict` once it is made; a script that does so
// bypasses the environment and is not followed.
//
// The index is a plain list held by the list it indexes (the garbage
// collector sees through it: members refer to their parent), of the list's
// id, a copy of its items when the index was made or last extended by
// VkClone (compared by identity before each use: a list changed from outside
// gets a new index, and so does a copy of the list, which carries the index
// along), then per member, in the same order, its construction variables
// (None when not followed), their version tags (8 bytes each in a
// bytearray) and its identifier, and last the number of members that have
// each plain-text identifier and the number of those members in all.
// Python code may run while an index is read or made (an identifier read
// through __getitem__, a comparison), and with it another job thread that
// uses the same index: entries are reached by position (an index only
// grows), never through a pointer kept across such a call, and each entry is
// updated in one step without Python code.
enum Slot { kOwner, kCopy, kVariables, kVersions, kIdentifiers, kTexts, kCounted, kSlots };

std::uint64_t version_of(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// A member's construction variables and their version tag, as far as the
// index can follow its identifier: None for a member of another kind. Calls
// no method of the member's.
struct Source {
    py::object variables = py::none();
    std::uint64_t version = 0;
};

Source source_of(PyObject *member) {
    Source source;
    PyTypeObject *type = Py_TYPE(member);
    // Attributes read as any object's (a __getattr__ only answers for
    // attributes that the object lacks), items as SCons's environments read
    // them, and `_dict` an attribute of the object, no class attribute.
    if (_PyType_Lookup(type, VK_INTERNED("__getattribute__").ptr()) !=
        _PyType_Lookup(&PyBaseObject_Type, VK_INTERNED("__getattribute__").ptr()))
        return source;
    py::object environment = vk::kept_import(vk::once(
        [] { return vk::kept_import_cell("SCons.Environment", "SubstitutionEnvironment"); }));
    if (!PyType_Check(environment.ptr()))
        return source;
    PyObject *lookup = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(environment.ptr()),
                                      VK_INTERNED("__getitem__").ptr());
    if (lookup == nullptr || _PyType_Lookup(type, VK_INTERNED("__getitem__").ptr()) != lookup ||
        _PyType_Lookup(type, VK_INTERNED("_dict").ptr()) != nullptr)
        return source;
    // The object's own attribute, read as object.__getattribute__ reads it
    // (its __getattr__ is not asked when there is none).
    py::object variables = py::reinterpret_steal<py::object>(
        _PyObject_GenericGetAttrWithDict(member, VK_INTERNED("_dict").ptr(), nullptr, 1));
    if (!variables) {
        PyErr_Clear();
        return source;
    }
    if (!PyDict_CheckExact(variables.ptr()))
        return source;
    source.variables = variables;
    source.version = version_of(variables.ptr());
    return source;
}

// An index record, read without checks: only while it is intact (checked
// again after any Python code has run).
struct SubEnvIndex {
    py::list record;

    PyObject *slot(Slot which) const { return PyList_GET_ITEM(record.ptr(), which); }
    Py_ssize_t size() const { return PyList_GET_SIZE(slot(kCopy)); }
    PyObject *member(Py_ssize_t i) const { return PyList_GET_ITEM(slot(kCopy), i); }
    PyObject *variables(Py_ssize_t i) const { return PyList_GET_ITEM(slot(kVariables), i); }
    PyObject *identifier(Py_ssize_t i) const { return PyList_GET_ITEM(slot(kIdentifiers), i); }
};

bool counted(PyObject *identifier) {
    return PyUnicode_CheckExact(identifier) != 0;
}

// Adds `change` to the counts of a plain-text identifier.
void count(const SubEnvIndex &index, PyObject *identifier, long change) {
    if (!counted(identifier))
        return;
    PyObject *record = index.record.ptr();
    long total = PyLong_AsLong(PyList_GET_ITEM(record, kCounted)) + change;
    py::object number = py::reinterpret_steal<py::object>(PyLong_FromLong(total));
    if (!number || PyList_SetItem(record, kCounted, number.release().ptr()) < 0)
        throw py::error_already_set();
    PyObject *texts = index.slot(kTexts);
    PyObject *held = PyDict_GetItemWithError(texts, identifier);
    if (held == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    long now = (held == nullptr ? 0 : PyLong_AsLong(held)) + change;
    if (now <= 0) {
        if (held != nullptr && PyDict_DelItem(texts, identifier) < 0)
            throw py::error_already_set();
        return;
    }
    number = py::reinterpret_steal<py::object>(PyLong_FromLong(now));
    if (!number || PyDict_SetItem(texts, identifier, number.ptr()) < 0)
        throw py::error_already_set();
}

// A member of VELK_SUB_ENVS, at `position`, that has no identifier (the
// script deleted it) or is no environment at all; told by
// attach_sub_environment, which knows the parent.
struct UnnamedSibling {
    Py_ssize_t position;
    py::object type; // the member's type when it is no mapping, else null
};

// The identifier of the member at `position` of VELK_SUB_ENVS.
py::object identifier_of(py::handle member, Py_ssize_t position) {
    PyObject *identifier = PyObject_GetItem(member.ptr(), VK_INTERNED("VELK_IDENTIFIER").ptr());
    if (identifier != nullptr)
        return py::reinterpret_steal<py::object>(identifier);
    py::error_already_set error;
    if (error.matches(PyExc_KeyError))
        throw UnnamedSibling{position, py::object()};
    if (error.matches(PyExc_TypeError))
        throw UnnamedSibling{position, py::type::of(member)};
    throw std::move(error);
}

void check_intact(const SubEnvIndex &index, py::handle siblings, Py_ssize_t position = -1);

// Appends a member's entry; no Python code runs until its identifier is
// counted.
void add_member(const SubEnvIndex &index, py::handle member, const Source &source,
                py::handle identifier) {
    PyObject *versions = index.slot(kVersions);
    Py_ssize_t end = PyByteArray_GET_SIZE(versions);
    if (PyByteArray_Resize(versions, end + static_cast<Py_ssize_t>(sizeof source.version)) < 0)
        throw py::error_already_set();
    std::memcpy(PyByteArray_AS_STRING(versions) + end, &source.version, sizeof source.version);
    if (PyList_Append(index.slot(kCopy), member.ptr()) < 0 ||
        PyList_Append(index.slot(kVariables), source.variables.ptr()) < 0 ||
        PyList_Append(index.slot(kIdentifiers), identifier.ptr()) < 0)
        throw py::error_already_set();
    count(index, identifier.ptr(), +1);
}

// Reads member number `i` again: its source first, then its identifier, so
// that a change made in between shows at the next check.
void reread(const SubEnvIndex &index, py::handle siblings, Py_ssize_t i) {
    py::object member = py::reinterpret_borrow<py::object>(index.member(i));
    Source source = source_of(member.ptr());
    py::object identifier = identifier_of(member, i); // Python code may run here
    check_intact(index, siblings, i);
    // What the entry held is let go when this function returns: letting go
    // of the last reference to an object may run code of the script's.
    py::object earlier = py::reinterpret_borrow<py::object>(index.identifier(i));
    py::object earlier_variables = py::reinterpret_borrow<py::object>(index.variables(i));
    if (PyList_SetItem(index.slot(kIdentifiers), i, identifier.inc_ref().ptr()) < 0 ||
        PyList_SetItem(index.slot(kVariables), i, source.variables.inc_ref().ptr()) < 0)
        throw py::error_already_set();
    std::memcpy(PyByteArray_AS_STRING(index.slot(kVersions)) + i * sizeof source.version,
                &source.version, sizeof source.version);
    count(index, earlier.ptr(), -1);
    count(index, identifier.ptr(), +1);
}

// True when the record has the shape of an index of `siblings`, with one
// entry per item of its copy.
bool intact(PyObject *record, PyObject *siblings) {
    if (!PyList_CheckExact(record) || PyList_GET_SIZE(record) != kSlots)
        return false;
    PyObject *owner = PyList_GET_ITEM(record, kOwner);
    PyObject *copy = PyList_GET_ITEM(record, kCopy);
    PyObject *variables = PyList_GET_ITEM(record, kVariables);
    PyObject *versions = PyList_GET_ITEM(record, kVersions);
    PyObject *identifiers = PyList_GET_ITEM(record, kIdentifiers);
    if (!PyLong_CheckExact(owner) || !PyList_CheckExact(copy) || !PyList_CheckExact(variables) ||
        !PyByteArray_CheckExact(versions) || !PyList_CheckExact(identifiers) ||
        !PyDict_CheckExact(PyList_GET_ITEM(record, kTexts)) ||
        !PyLong_CheckExact(PyList_GET_ITEM(record, kCounted)))
        return false;
    void *id = PyLong_AsVoidPtr(owner);
    if (id == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = PyList_GET_SIZE(copy);
    return id == siblings && PyList_GET_SIZE(variables) == size &&
           PyList_GET_SIZE(identifiers) == size &&
           PyByteArray_GET_SIZE(versions) == size * static_cast<Py_ssize_t>(sizeof(std::uint64_t));
}

// After Python code has run: the index must still be whole, with an entry
// at `position` when one is given (only a script that rewrites the index by
// hand breaks it).
void check_intact(const SubEnvIndex &index, py::handle siblings, Py_ssize_t position) {
    if (!intact(index.record.ptr(), siblings.ptr()) || position >= index.size())
        vk::raise_error(PyExc_RuntimeError,
                        "VkClone: the index of VELK_SUB_ENVS was changed while it was read");
}

// A new index of the list, held by it from now on.
SubEnvIndex make_index(py::handle siblings) {
    py::list record;
    record.append(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(siblings.ptr())));
    record.append(py::list());
    record.append(py::list());
    record.append(py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, 0)));
    record.append(py::list());
    record.append(py::dict());
    record.append(py::int_(0));
    SubEnvIndex index{record};
    Py_ssize_t position = 0;
    for (py::handle member : vk::snapshot(siblings)) {
        Source source = source_of(member.ptr());
        py::object identifier = identifier_of(member, position++);
        add_member(index, member, source, identifier);
    }
    py::setattr(siblings, kIndexAttr, record);
    return index;
}

// The list's index, made anew when the list has none, or one that is not
// its own, or was changed since.
SubEnvIndex index_of(py::handle siblings) {
    py::object record = py::getattr(siblings, kIndexAttr, py::none());
    if (intact(record.ptr(), siblings.ptr()) &&
        vk::same_objects(siblings, PyList_GET_ITEM(record.ptr(), kCopy)))
        return SubEnvIndex{py::reinterpret_borrow<py::list>(record)};
    return make_index(siblings);
}

// Whether a member has `identifier` (a plain text) now.
bool held_by(const SubEnvIndex &index, py::handle siblings, py::handle identifier) {
    check_intact(index, siblings);
    // The members whose variables changed, or are not followed: one look at
    // each member's dict, in one loop without Python code.
    std::vector<Py_ssize_t> changed;
    {
        PyObject **variables = PySequence_Fast_ITEMS(index.slot(kVariables));
        const char *versions = PyByteArray_AS_STRING(index.slot(kVersions));
        for (Py_ssize_t i = 0, size = index.size(); i < size; ++i) {
            std::uint64_t version;
            std::memcpy(&version, versions + i * sizeof version, sizeof version);
            if (!PyDict_CheckExact(variables[i]) || version_of(variables[i]) != version)
                changed.push_back(i);
        }
    }
    for (Py_ssize_t i : changed) {
        check_intact(index, siblings, i);
        reread(index, siblings, i);
    }
    check_intact(index, siblings);
    int found = PyDict_Contains(index.slot(kTexts), identifier.ptr());
    if (found < 0)
        throw py::error_already_set();
    if (found == 1)
        return true;
    if (PyLong_AsLong(index.slot(kCounted)) == index.size())
        return false;
    // Members whose identifier is no plain text, compared one by one; each
    // identifier is taken out of its entry first: the comparison may run
    // Python code, and with it another thread that reads the entry again.
    std::vector<Py_ssize_t> compared;
    PyObject **identifiers = PySequence_Fast_ITEMS(index.slot(kIdentifiers));
    for (Py_ssize_t i = 0, size = index.size(); i < size; ++i)
        if (!counted(identifiers[i]))
            compared.push_back(i);
    py::object text = py::reinterpret_borrow<py::object>(identifier);
    for (Py_ssize_t i : compared) {
        check_intact(index, siblings, i);
        py::object held = py::reinterpret_borrow<py::object>(index.identifier(i));
        if (text.equal(held))
            return true;
    }
    check_intact(index, siblings);
    return false;
}

// The duplicate check and the listing under the parent.
void list_sub_environment(py::handle parent, py::handle clone, py::handle identifier) {
    py::object siblings = parent["VELK_SUB_ENVS"];
    if (PyUnicode_CheckExact(identifier.ptr()) && is_sub_envs(siblings)) {
        SubEnvIndex index = index_of(siblings);
        if (held_by(index, siblings, identifier))
            duplicate_identifier(identifier);
        Source source = source_of(clone.ptr());
        check_intact(index, siblings);
        // No Python code runs from here until the clone is listed and indexed.
        if (PyList_Append(siblings.ptr(), clone.ptr()) < 0)
            throw py::error_already_set();
        add_member(index, clone, source, identifier);
    } else {
        Py_ssize_t position = 0;
        for (py::handle sibling : vk::snapshot(siblings))
            if (py::reinterpret_borrow<py::object>(identifier).equal(
                    identifier_of(sibling, position++)))
                duplicate_identifier(identifier);
        siblings.attr("append")(clone);
    }
}

// The parent's path for a message, or a word for it when it has none.
std::string shown_path(py::handle env) {
    try {
        return vk::shown(vk_get_env_path(py::reinterpret_borrow<py::object>(env)));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError))
            throw;
    }
    return "(without VELK_IDENTIFIER)";
}

// The duplicate check, the listing under the parent and the frozen table of
// a new sub-environment. A sibling without an identifier leaves the new one
// unlisted: the duplicate check cannot be made.
void attach_sub_environment(py::handle parent, py::handle clone, py::handle identifier) {
    if (vk::is_in(py::str("VELK_IS_ROOT_ENV"), clone))
        clone.attr("__delitem__")("VELK_IS_ROOT_ENV");
    try {
        list_sub_environment(parent, clone, identifier);
    } catch (const UnnamedSibling &sibling) {
        std::string place = "VkClone: VELK_SUB_ENVS[" + std::to_string(sibling.position) +
                            "] of the environment `" + shown_path(parent) + "`";
        if (sibling.type)
            vk::raise_user_error(place + " is a " + vk::shown(sibling.type.attr("__name__")) +
                                 ", not an environment: the identifier `" +
                                 vk::shown(identifier) + "` cannot be checked against it");
        vk::raise_user_error(place + " has no VELK_IDENTIFIER (it was deleted): the identifier `" +
                             vk::shown(identifier) + "` cannot be checked against it");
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
// own Clone does: nodes, environments, SCons's substitution proxies (and the
// wrappers of target and source lists that substitution hands out),
// executors and builders. A deep copy of any of them would be an object that
// is not the build's; and a node that SCons has substituted keeps a proxy
// whose attributes forward to the node, so a deep copy of either recurses
// without end.
bool kept_by_reference(PyObject *obj) {
    const py::object *cells[] = {
        &vk::once([] { return vk::kept_import_cell("SCons.Node", "Node"); }),
        &vk::once([] {
            return vk::kept_import_cell("SCons.Environment", "SubstitutionEnvironment");
        }),
        &vk::once([] { return vk::kept_import_cell("SCons.Util", "Proxy"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Executor", "Executor"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Executor", "Null"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Executor", "TSList"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Executor", "TSObject"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Builder", "BuilderBase"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Subst", "NLWrapper"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Subst", "Targets_or_Sources"); }),
        &vk::once([] { return vk::kept_import_cell("SCons.Subst", "Target_or_Source"); })};
    PyTypeObject *type = Py_TYPE(obj);
    // Texts, numbers and containers of the runtime's own are most of what a
    // copy meets.
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyDict_Type ||
        type == &PyList_Type || type == &PyTuple_Type || obj == Py_None)
        return false;
    for (const py::object *cell : cells) {
        py::object cls = vk::kept_import(*cell);
        // The object's type itself, not what its __class__ claims: no code of
        // the object runs here.
        if (PyType_Check(cls.ptr()) &&
            PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls.ptr())))
            return true;
    }
    return false;
}

// The memo of VkClone's deep copy decides, where the copy meets an object,
// that an object kept by reference is its own copy. copy.deepcopy asks its
// memo `memo.get(id(x), _nil)` for every object x that it meets, before it
// looks at the object's kind, while x is a local of its frame; `_nil` is
// deepcopy's own default, given by no one else. Answering x itself there
// keeps x whatever holds it: an item of a container, a slot, a deque, a
// bound method's __self__, a partial's arguments, state that
// __reduce_ex__ or __getstate__ hands out. The id is taken for the object
// only when the call comes from deepcopy's own code with its own default, as
// its frame shows; any other call, by deepcopy or by the copying methods of
// the objects copied (which are handed the memo), is a plain dict lookup.
constexpr const char *kMemoClass = "_KeepingMemo";

// The function that VkClone copies with.
py::object deepcopy_function() {
    py::object copy = vk::this_module().attr(VK_INTERNED("copy"));
    return copy.attr(VK_INTERNED("deepcopy"));
}

// True when `fallback` is the last default of `function`, a Python function.
bool is_last_default(PyObject *function, PyObject *fallback) {
    if (!PyFunction_Check(function))
        return false;
    PyObject *defaults = PyFunction_GET_DEFAULTS(function); // borrowed, may be null
    return defaults != nullptr && PyTuple_Check(defaults) && PyTuple_GET_SIZE(defaults) > 0 &&
           PyTuple_GET_ITEM(defaults, PyTuple_GET_SIZE(defaults) - 1) == fallback;
}

// The object whose id is `key` when deepcopy asks for it, else null. The
// deepcopy asking is the one VkClone calls (copy.deepcopy now) or the
// runtime's own as the copy module first defined it, which a replacement
// of copy.deepcopy may call in turn.
PyObject *met_by_deepcopy(PyObject *key, PyObject *fallback) {
    if (!PyLong_CheckExact(key))
        return nullptr;
    py::object current = deepcopy_function();
    py::object original =
        vk::kept_import(vk::once([] { return vk::kept_import_cell("copy", "deepcopy"); }));
    bool by_current = is_last_default(current.ptr(), fallback);
    bool by_original = is_last_default(original.ptr(), fallback);
    if (!by_current && !by_original)
        return nullptr;
    PyFrameObject *frame = PyEval_GetFrame(); // borrowed: the caller's frame
    if (frame == nullptr)
        return nullptr;
#if PY_VERSION_HEX >= 0x03090000
    py::object code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
#else
    py::object code =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(frame->f_code));
#endif
    if (!(by_current && code.ptr() == PyFunction_GET_CODE(current.ptr())) &&
        !(by_original && code.ptr() == PyFunction_GET_CODE(original.ptr())))
        return nullptr;
    void *address = PyLong_AsVoidPtr(key);
    if (address == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return static_cast<PyObject *>(address);
}

// memo.get(key, default=None), as a dict answers it, but for the build
// objects that deepcopy meets. Every level of a copy passes here: a copy
// that recurses through C code (a copying method of ours, called again)
// ends in a RecursionError before the thread's stack does. Called for every
// object that a copy meets, so without pybind11's argument handling.
PyObject *memo_get(PyObject *self, PyObject *const *args, Py_ssize_t count) {
    if (count < 1 || count > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", count);
        return nullptr;
    }
    PyObject *key = args[0];
    PyObject *fallback = count == 2 ? args[1] : Py_None;
    try {
        vk::check_stack("VkClone");
        PyObject *met = met_by_deepcopy(key, fallback);
        if (met != nullptr && kept_by_reference(met))
            return Py_NewRef(met);
    } catch (py::error_already_set &error) {
        error.restore();
        return nullptr;
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    PyObject *found = PyDict_GetItemWithError(self, key); // borrowed
    if (found != nullptr)
        return Py_NewRef(found);
    if (PyErr_Occurred())
        return nullptr;
    return Py_NewRef(fallback);
}

PyMethodDef memo_get_definition = {
    "get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&memo_get)),
    METH_FASTCALL,
    "As dict.get; deepcopy asking for a build object gets the object itself."};

// A deep copy of `value` (the parent's ENV) in which the objects kept by
// reference are those very objects.
py::object deepcopy_keeping_build_objects(py::handle value) {
    return deepcopy_function()(value, vk::module_attr(kMemoClass)());
}

py::object clone_environment(py::object env, py::object identifier, const py::kwargs &kwargs) {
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

// The message of the RecursionError that a clone too deep ends in.
constexpr const char *kTooDeep = "maximum recursion depth exceeded in VkClone";

// A clone whose copies recurse too deep (SCons's copy of the construction
// variables or ours of ENV: a value nested too deep, a value whose copying
// calls VkClone again) ends in a RecursionError that names VkClone, in a
// build job's thread as in the main thread, whichever copy or check met the
// limit first; one that a VkClone within raised is passed on as it is.
py::object vk_clone(py::object env, py::object identifier, const py::kwargs &kwargs) {
    // Each VkClone within a copy adds this function's frames to the stack.
    vk::check_stack("VkClone");
    try {
        return clone_environment(std::move(env), std::move(identifier), kwargs);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_RecursionError) ||
            py::str(error.value()).equal(py::str(kTooDeep)))
            throw;
        py::object named = py::reinterpret_borrow<py::object>(PyExc_RecursionError)(kTooDeep);
        // Shown as the error it was raised from.
        py::object cause = py::reinterpret_borrow<py::object>(error.value());
        PyException_SetCause(named.ptr(), cause.inc_ref().ptr());
        PyException_SetContext(named.ptr(), cause.inc_ref().ptr());
        vk::raise_instance(named);
    }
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
    py::object memo = vk::make_class(
        m, kMemoClass, reinterpret_cast<PyObject *>(&PyDict_Type),
        "The memo of VkClone's deep copy of ENV: nodes, environments, substitution proxies, "
        "executors and builders are their own copies.");
    // In place of dict's own get: a method of the class, as dict's is.
    py::object get = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(memo.ptr()), &memo_get_definition));
    if (!get)
        throw py::error_already_set();
    py::setattr(memo, "get", get);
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
