#include "common/declared_items.h"

#include <cstring>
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
// objects are asked one by one, as flatten asks them).
class Walk {
  public:
    Walk(const char *method, py::list *out)
        : method_(method), out_(out), strings_(string_types()), sequences_(sequence_types()),
          node_class_(any_node_class()),
          name_(once([] { return py::reinterpret_steal<py::object>(
                              PyUnicode_InternFromString("name")); })) {}

    // One declared argument: None passes; a list or tuple (SCons's is_List)
    // has its items checked; any other object is checked as one item, also
    // a sequence that flatten opens (a mapping's view).
    void argument(py::handle obj) {
        if (obj.is_none()) {
            emit(obj, Kind::scalar);
            return;
        }
        Kind kind = kind_of(obj);
        if (kind != Kind::sequence) {
            check(obj);
            emit(obj, kind);
            return;
        }
        bool listed = PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) ||
                      truthy(import_from("SCons.Util", "is_List")(obj));
        if (!listed)
            check(obj);
        items(obj, listed ? Mode::checked : Mode::unchecked);
    }

    // Items flattened without a check.
    void unchecked(py::handle obj) {
        Kind kind = kind_of(obj);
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

    void items(py::handle sequence, Mode mode) {
        // A sequence that holds itself would recurse until the C stack ends,
        // which in a build job's thread comes before the recursion limit:
        // it is the RecursionError that SCons's own flatten gives, at once.
        for (PyObject *open : walking_)
            if (open == sequence.ptr())
                raise_error(PyExc_RecursionError,
                            "maximum recursion depth exceeded while flattening the targets "
                            "(a list holds itself)");
        if (Py_EnterRecursiveCall(" while flattening the targets"))
            throw py::error_already_set();
        walking_.push_back(sequence.ptr());
        struct Leave {
            std::vector<PyObject *> &walking;
            ~Leave() {
                walking.pop_back();
                Py_LeaveRecursiveCall();
            }
        } leave{walking_};
        for (py::handle item : sequence) {
            if (mode == Mode::arguments) {
                argument(item);
                continue;
            }
            Kind kind = kind_of(item);
            if (kind == Kind::sequence) {
                items(item, mode);
                continue;
            }
            if (mode == Mode::checked)
                check(item);
            emit(item, kind);
        }
    }

    void emit(py::handle item, Kind kind) {
        if (kind == Kind::text)
            has_text_ = true;
        if (out_ != nullptr && PyList_Append(out_->ptr(), item.ptr()) < 0)
            throw py::error_already_set();
    }

    void check(py::handle item) {
        if (item.is_none())
            refuse(method_, item, "None names no file");
        if (holds_nul(item.ptr()))
            refuse(method_, item, "a name cannot hold a NUL character");
        if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) || !is_node(item))
            return;
        PyObject *name = PyObject_GetAttr(item.ptr(), name_.ptr());
        if (name == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        bool bad = holds_nul(name);
        Py_DECREF(name);
        if (bad)
            refuse(method_, item, "a name cannot hold a NUL character");
    }

    bool is_node(py::handle obj) {
        return PyType_IsSubtype(Py_TYPE(obj.ptr()),
                                reinterpret_cast<PyTypeObject *>(node_class_.ptr())) ||
               is_instance(obj, node_class_);
    }

    Kind ask(py::handle obj) {
        if (is_instance(obj, strings_))
            return Kind::text;
        return is_instance(obj, sequences_) ? Kind::sequence : Kind::scalar;
    }

    Kind kind_of(py::handle obj) {
        if (PyUnicode_Check(obj.ptr()))
            return Kind::text;
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()))
            return Kind::sequence;
        PyTypeObject *type = Py_TYPE(obj.ptr());
        for (const auto &known : node_kinds_)
            if (known.first == type)
                return known.second;
        if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(node_class_.ptr())))
            return ask(obj);
        Kind kind = ask(obj);
        node_kinds_.emplace_back(type, kind);
        return kind;
    }

    const char *method_;
    py::list *out_;
    py::object strings_;
    py::object sequences_;
    py::object node_class_;
    py::object name_;
    bool has_text_ = false;
    // The sequences being walked, outermost first.
    std::vector<PyObject *> walking_;
    // The node classes met in this walk; they stay alive through the nodes.
    std::vector<std::pair<PyTypeObject *, Kind>> node_kinds_;
};

} // namespace

void refuse_bad_items(const char *method, py::handle items) {
    if (items.is_none())
        return;
    Walk(method, nullptr).argument(items);
}

FlatItems flatten_declared(const char *method, py::handle items) {
    FlatItems flat;
    Walk walk(method, &flat.items);
    walk.argument(items);
    flat.has_text = walk.has_text();
    return flat;
}

FlatItems flatten_declared_args(const char *method, py::handle args) {
    FlatItems flat;
    Walk walk(method, &flat.items);
    walk.arguments(args);
    flat.has_text = walk.has_text();
    return flat;
}

FlatItems flatten_items(py::handle items) {
    FlatItems flat;
    Walk walk("", &flat.items);
    walk.unchecked(items);
    flat.has_text = walk.has_text();
    return flat;
}

py::object checked_builder(py::object builder, const char *method) {
    // Every call of a builder goes through its _execute with the targets and
    // sources as given (BuilderBase.__call__): the check runs before it, in
    // the builder's own attribute, so the builder stays the build tool's.
    py::object declare = builder.attr("_execute");
    std::string name = method;
    builder.attr("__dict__")["_execute"] = py::cpp_function(
        [declare, name](py::object env, py::object target, py::object source, py::object warner,
                        py::object executor_kw) {
            refuse_bad_items(name.c_str(), target);
            refuse_bad_items(name.c_str(), source);
            return declare(env, target, source, warner, executor_kw);
        },
        py::arg("env"), py::arg("target"), py::arg("source"), py::arg("overwarn"),
        py::arg("executor_kw"));
    return builder;
}

} // namespace vk
