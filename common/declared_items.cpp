#include "common/declared_items.h"

#include <structmember.h>

#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/pyutil.h"
#include "common/scons.h"

namespace vk {

namespace {

// True when a text (searched in place, without a copy) or bytes object holds
// a NUL character; false for every other object.
bool holds_nul(PyObject *name) {
    if (PyUnicode_Check(name)) {
        if (PyUnicode_IS_COMPACT_ASCII(name))
            return std::memchr(PyUnicode_DATA(name), 0,
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(name))) != nullptr;
        Py_ssize_t at = PyUnicode_FindChar(name, 0, 0, PyUnicode_GET_LENGTH(name), 1);
        if (at == -2)
            throw py::error_already_set();
        return at >= 0;
    }
    if (PyBytes_Check(name))
        return std::memchr(PyBytes_AS_STRING(name), 0,
                           static_cast<std::size_t>(PyBytes_GET_SIZE(name))) != nullptr;
    return false;
}

// SCons's tables of text and sequence types (what its flatten asks) and
// its node class, as the modules now imported hold them.
py::object string_types() {
    return kept_import(once([] { return kept_import_cell("SCons.Util", "StringTypes"); }));
}

py::object sequence_types() {
    return kept_import(once([] { return kept_import_cell("SCons.Util", "SequenceTypes"); }));
}

py::object any_node_class() {
    return kept_import(once([] { return kept_import_cell("SCons.Node", "Node"); }));
}

// What flatten takes the objects of each node class for (text, sequence or
// neither), remembered between walks while the answer cannot have changed:
// the same tables of text and sequence types, and no class registered with
// an abstract base class since (abc's cache token, which the runtime's own
// isinstance caches go by). A record [token, text types, sequence types,
// {class: kind}], kept for the life of the process.
const py::object &kind_memo() {
    return once([] {
        py::list memo;
        for (int field = 0; field < 3; ++field)
            memo.append(py::none());
        memo.append(py::dict());
        return py::object(std::move(memo));
    });
}

py::object abc_cache_token() {
    return once([] { return import_from("abc", "get_cache_token"); })();
}

// The kinds remembered for these tables, emptied when they may be stale.
py::dict remembered_kinds(py::handle strings, py::handle sequences) {
    PyObject *memo = kind_memo().ptr();
    py::object token = abc_cache_token();
    int same = PyObject_RichCompareBool(PyList_GET_ITEM(memo, 0), token.ptr(), Py_EQ);
    if (same < 0)
        throw py::error_already_set();
    if (!same || PyList_GET_ITEM(memo, 1) != strings.ptr() ||
        PyList_GET_ITEM(memo, 2) != sequences.ptr()) {
        PyList_SetItem(memo, 3, py::dict().release().ptr());
        PyList_SetItem(memo, 2, py::reinterpret_borrow<py::object>(sequences).release().ptr());
        PyList_SetItem(memo, 1, py::reinterpret_borrow<py::object>(strings).release().ptr());
        PyList_SetItem(memo, 0, token.release().ptr());
    }
    return py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(memo, 3));
}

[[noreturn]] void refuse(const char *method, py::handle item, const char *why) {
    // repr() shows the NUL character and the item's kind; made as Python text.
    py::object message = py::str("{}: refusing the target or source {!r}: {}")
                             .format(method, py::reinterpret_borrow<py::object>(item), why);
    raise_instance(scons_errors().attr("UserError")(message));
}

// One walk of declared items, in SCons.Util.flatten's order: each scalar is
// checked (where refuse_bad_items would check it) and, when `out` is given,
// appended to it. Declarations hand over thousands of nodes at once, so the
// walk asks Python nothing per node beyond its name: whether an object is a
// text, a sequence or a node is answered once per node class and walk (other
// objects are asked one by one, as flatten asks them), and so is how its
// name is read.
class Walk {
  public:
    Walk(const char *method, py::list *out)
        : method_(method), out_(out), strings_(string_types()), sequences_(sequence_types()),
          node_class_(any_node_class()),
          name_(VK_INTERNED("name")),
          kinds_(remembered_kinds(strings_, sequences_)) {}

    // One declared argument: None passes; a list or tuple (SCons's is_List)
    // has its items checked; any other object is checked as one item, also
    // a sequence that flatten opens (a mapping's view).
    void argument(py::handle obj) {
        if (obj.is_none()) {
            emit(obj, Kind::scalar);
            return;
        }
        Class found = classify(obj);
        if (found.kind != Kind::sequence) {
            check(obj, found.node);
            emit(obj, found.kind);
            return;
        }
        bool listed = PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) ||
                      is_list(obj);
        if (!listed)
            check(obj, found.node);
        items(obj, listed ? Mode::checked : Mode::unchecked);
    }

    // Items flattened without a check.
    void unchecked(py::handle obj) {
        Kind kind = classify(obj).kind;
        if (kind == Kind::sequence)
            items(obj, Mode::unchecked);
        else
            emit(obj, kind);
    }

    // The separate arguments of one call, each an argument() of its own.
    void arguments(py::handle args) { items(args, Mode::arguments); }

    bool has_text() const { return has_text_; }

  private:
    enum class Kind { text, sequence, scalar };
    enum class Mode { arguments, checked, unchecked };

    // A node class met in this walk (it stays alive through its nodes): what
    // flatten takes its nodes for, and the slot that holds their name when
    // reading it there is exactly what getattr does (see name_slot).
    struct NodeType {
        PyTypeObject *type;
        Kind kind;
        PyMemberDef *name;
    };

    struct Class {
        Kind kind;
        const NodeType *node; // null for an object of another class
    };

    // The items of `sequence`, each visited in turn. The walk goes down
    // nested sequences with a stack of its own rather than by recursion, so
    // that no depth of nesting exhausts a build job's thread stack: a
    // sequence met inside another is opened here and walked before the rest
    // of the outer one, by the loop that is already running.
    void items(py::handle sequence, Mode mode) {
        if (running_) {
            open(sequence, mode);
            return;
        }
        running_ = true;
        struct Finish {
            Walk &walk;
            ~Finish() {
                while (!walk.open_.empty())
                    walk.close();
                walk.running_ = false;
            }
        } finish{*this};
        open(sequence, mode);
        while (!open_.empty()) {
            Open &top = open_.back();
            Mode in = top.mode;
            py::object item;
            PyObject *walked = top.sequence.ptr();
            if (!top.items) {
                // As the list's own iterator walks it: the length is read at
                // each step, since a check may run code that changes the list.
                if (top.next < PySequence_Fast_GET_SIZE(walked))
                    item = py::reinterpret_borrow<py::object>(
                        PySequence_Fast_GET_ITEM(walked, top.next++));
            } else {
                PyObject *next = PyIter_Next(top.items.ptr());
                if (next == nullptr && PyErr_Occurred())
                    throw py::error_already_set();
                item = py::reinterpret_steal<py::object>(next);
            }
            if (!item) {
                close();
                continue;
            }
            visit(item, in);
        }
    }

    // One sequence more on the way down; it counts against the runtime's
    // recursion limit, as a level of SCons's own flatten does.
    void open(py::handle sequence, Mode mode) {
        // A sequence that holds itself would be walked without end: it is
        // the RecursionError that SCons's own flatten gives, at once.
        PyObject *walked = sequence.ptr();
        if (walking_.count(walked) != 0)
            raise_error(PyExc_RecursionError,
                        "maximum recursion depth exceeded while flattening the targets "
                        "(a list holds itself)");
        if (Py_EnterRecursiveCall(" while flattening the targets"))
            throw py::error_already_set();
        walking_.insert(walked);
        open_.push_back({py::reinterpret_borrow<py::object>(sequence), mode, 0, py::object()});
        if (!PyList_CheckExact(walked) && !PyTuple_CheckExact(walked))
            open_.back().items = py::iter(sequence);
    }

    void close() {
        walking_.erase(open_.back().sequence.ptr());
        open_.pop_back();
        Py_LeaveRecursiveCall();
    }

    void visit(py::handle item, Mode mode) {
        if (mode == Mode::arguments) {
            argument(item);
            return;
        }
        Class found = classify(item);
        if (found.kind == Kind::sequence) {
            items(item, mode);
            return;
        }
        if (mode == Mode::checked)
            check(item, found.node);
        emit(item, found.kind);
    }

    void emit(py::handle item, Kind kind) {
        if (kind == Kind::text)
            has_text_ = true;
        if (out_ != nullptr && PyList_Append(out_->ptr(), item.ptr()) < 0)
            throw py::error_already_set();
    }

    void check(py::handle item, const NodeType *node) {
        if (item.is_none())
            refuse(method_, item, "None names no file");
        if (holds_nul(item.ptr()))
            refuse(method_, item, "a name cannot hold a NUL character");
        if (node == nullptr &&
            (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) ||
             !py::isinstance(item, node_class_)))
            return;
        if (node != nullptr && node->name != nullptr &&
            (node->name->type == T_OBJECT_EX || node->name->type == T_OBJECT)) {
            // The slot read in place (what PyMember_GetOne returns, without
            // the reference): the NUL test runs no Python code.
            PyObject *name = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(item.ptr()) +
                                                           node->name->offset);
            if (name != nullptr || node->name->type == T_OBJECT) {
                if (name != nullptr && holds_nul(name))
                    refuse(method_, item, "a name cannot hold a NUL character");
                return;
            }
        }
        py::object name = name_of(item, node);
        if (name && holds_nul(name.ptr()))
            refuse(method_, item, "a name cannot hold a NUL character");
    }

    // getattr(item, "name", None) for a node: read from its slot where that
    // is what getattr would do; a null object when it has none.
    py::object name_of(py::handle item, const NodeType *node) {
        if (node != nullptr && node->name != nullptr) {
            PyObject *name = PyMember_GetOne(reinterpret_cast<const char *>(item.ptr()), node->name);
            if (name != nullptr)
                return py::reinterpret_steal<py::object>(name);
            // An empty slot: getattr goes on to the class's __getattr__.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw py::error_already_set();
            PyErr_Clear();
        }
        PyObject *name = PyObject_GetAttr(item.ptr(), name_.ptr());
        if (name == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw py::error_already_set();
            PyErr_Clear();
        }
        return py::reinterpret_steal<py::object>(name);
    }

    // The slot behind the attribute "name" of the class's objects, when
    // getattr reads it from there: the class looks attributes up as object
    // does (a __getattr__ of its own is asked only when that fails), and
    // "name" is a slot, which comes before anything in the object's dict.
    PyMemberDef *name_slot(PyTypeObject *type) {
        PyObject *getattribute = _PyType_Lookup(type, VK_INTERNED("__getattribute__").ptr());
        bool generic =
            getattribute != nullptr && Py_IS_TYPE(getattribute, &PyWrapperDescr_Type) &&
            reinterpret_cast<PyWrapperDescrObject *>(getattribute)->d_wrapped ==
                reinterpret_cast<void *>(PyObject_GenericGetAttr);
        if (!generic || (type->tp_getattro != PyObject_GenericGetAttr &&
                         !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)))
            return nullptr;
        PyObject *descriptor = _PyType_Lookup(type, name_.ptr());
        if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type))
            return nullptr;
        PyMemberDef *slot = reinterpret_cast<PyMemberDescrObject *>(descriptor)->d_member;
        return (slot->flags & PY_AUDIT_READ) ? nullptr : slot;
    }

    Kind ask(py::handle obj) {
        if (py::isinstance(obj, strings_))
            return Kind::text;
        return py::isinstance(obj, sequences_) ? Kind::sequence : Kind::scalar;
    }

    // ask(obj) for a node, remembered for its class.
    Kind remembered_kind(py::handle obj) {
        py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
        PyObject *known = PyDict_GetItemWithError(kinds_.ptr(), type.ptr());
        if (known != nullptr)
            return static_cast<Kind>(PyLong_AsLong(known));
        if (PyErr_Occurred())
            throw py::error_already_set();
        Kind kind = ask(obj);
        // Classes made on the fly should not pile up.
        if (PyDict_GET_SIZE(kinds_.ptr()) >= 256)
            PyDict_Clear(kinds_.ptr());
        if (PyDict_SetItem(kinds_.ptr(), type.ptr(), py::int_(static_cast<int>(kind)).ptr()) < 0)
            throw py::error_already_set();
        return kind;
    }

    Class classify(py::handle obj) {
        if (PyUnicode_Check(obj.ptr()))
            return {Kind::text, nullptr};
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()))
            return {Kind::sequence, nullptr};
        PyTypeObject *type = Py_TYPE(obj.ptr());
        for (const NodeType &known : node_types_)
            if (known.type == type)
                return {known.kind, &known};
        if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(node_class_.ptr())))
            return {ask(obj), nullptr};
        NodeType met{type, remembered_kind(obj), name_slot(type)};
        node_types_.push_back(met);
        return {met.kind, &node_types_.back()};
    }

    const char *method_;
    py::list *out_;
    py::object strings_;
    py::object sequences_;
    py::object node_class_;
    py::object name_;
    py::dict kinds_;
    bool has_text_ = false;
    // A sequence being walked: the next index of an exact list or tuple, or
    // the iterator over any other.
    struct Open {
        py::object sequence;
        Mode mode;
        Py_ssize_t next;
        py::object items;
    };
    std::vector<Open> open_;
    bool running_ = false;
    // The sequences in open_.
    std::unordered_set<PyObject *> walking_;
    // Few: a walk meets a handful of node classes. A deque, so that the
    // entries handed out stay where they are while others are added.
    std::deque<NodeType> node_types_;
};

} // namespace

void refuse_bad_items(const char *method, py::handle items) {
    if (items.is_none())
        return;
    Walk(method, nullptr).argument(items);
}

namespace {

// The items that `walk_them` walks with a walk that collects them.
template <typename WalkThem>
FlatItems flattened(const char *method, WalkThem walk_them) {
    FlatItems flat;
    Walk walk(method, &flat.items);
    walk_them(walk);
    flat.has_text = walk.has_text();
    return flat;
}

} // namespace

FlatItems flatten_declared(const char *method, py::handle items) {
    return flattened(method, [&](Walk &walk) { walk.argument(items); });
}

FlatItems flatten_declared_args(const char *method, py::handle args) {
    return flattened(method, [&](Walk &walk) { walk.arguments(args); });
}

FlatItems flatten_items(py::handle items) {
    return flattened("", [&](Walk &walk) { walk.unchecked(items); });
}

void refuse_finished_targets(py::object builder, const char *method) {
    // A node the running build has looked at and found up to date, or has
    // built, has its target information released (its ignore and depends
    // lists among them): given a builder now, from an action, it is never
    // built, or it is built beside a new target of the same call and the
    // job thread that records it dies on the released lists, leaving the
    // build waiting for ever. The targets are known once the builder made
    // their nodes and before it sets itself on them.
    py::object make_nodes = builder.attr("_create_nodes");
    std::string name = method;
    builder.attr("__dict__")["_create_nodes"] = py::cpp_function(
        [make_nodes, name](py::object env, py::object target, py::object source) {
            py::tuple made = make_nodes(env, target, source);
            for (py::handle node : py::reinterpret_borrow<py::object>(made[0])) {
                py::object released = py::getattr(node, "released_target_info", py::none());
                if (released.ptr() == Py_True)
                    raise_user_error(name + ": the build has already finished with `" +
                                     shown(py::str(node)) +
                                     "`; it cannot be declared as a target while the build runs");
            }
            return made;
        },
        py::arg("env"), py::arg("target") = py::none(), py::arg("source") = py::none());
}

py::object checked_builder(py::object builder, const char *method) {
    // Every call of a builder goes through its _execute with the targets and
    // sources as given (BuilderBase.__call__): the check runs before it, in
    // the builder's own attribute, so the builder stays the build tool's.
    // The build tool itself calls _execute with fewer arguments (a source
    // builder for each source, a single-source builder for each pair): what
    // is left out takes the build tool's own defaults, the very objects of
    // the signature _execute(env, target, source, overwarn={}, executor_kw={}).
    py::object declare = builder.attr("_execute");
    py::tuple defaults = declare.attr("__defaults__");
    if (defaults.size() < 2)
        raise_error(PyExc_TypeError, std::string(method) +
                                         ": the builder's _execute has no defaults for "
                                         "overwarn and executor_kw");
    std::string name = method;
    builder.attr("__dict__")["_execute"] = py::cpp_function(
        [declare, name](py::object env, py::object target, py::object source, py::object warner,
                        py::object executor_kw) {
            refuse_bad_items(name.c_str(), target);
            refuse_bad_items(name.c_str(), source);
            return declare(env, target, source, warner, executor_kw);
        },
        py::arg("env"), py::arg("target"), py::arg("source"),
        py::arg("overwarn") = defaults[defaults.size() - 2],
        py::arg("executor_kw") = defaults[defaults.size() - 1]);
    refuse_finished_targets(builder, method);
    return builder;
}

} // namespace vk
