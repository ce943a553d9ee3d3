#include "common/pyutil.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <pybind11/eval.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "common/errors.h"

namespace vk {

// PyImport_ImportModule looks up __import__ through the globals of the
// running Python frame and fails with KeyError '__builtins__' when they lack
// it, as the build tool's command expansion does while it evaluates a call
// placed in a command (a nested expansion removes the entry). The import
// machinery proper needs no frame globals for an absolute import.
py::module_ import_module(const char *name) {
    PyObject *top = PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0);
    if (top == nullptr)
        throw py::error_already_set();
    Py_DECREF(top);
    PyObject *leaf = PyImport_GetModule(py::str(name).ptr());
    if (leaf == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", name);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::module_>(leaf);
}

py::object import_from(const char *module, const char *name) {
    py::module_ mod = import_module(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value != nullptr)
        return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    // A submodule not imported yet is importable by name, as `from a import b` allows.
    std::string full = std::string(module) + "." + name;
    try {
        return import_module(full.c_str());
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ModuleNotFoundError))
            throw;
    }
    std::string message =
        std::string("cannot import name '") + name + "' from '" + module + "'";
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        message, py::arg("name") = module);
    raise_instance(error);
}

// The record: [module name, name, the module taken from, the object].
py::object interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

py::object kept_import_cell(const char *module, const char *name) {
    py::list cell;
    cell.append(interned(module));
    cell.append(py::str(name));
    cell.append(py::none());
    cell.append(py::none());
    return py::object(std::move(cell));
}

py::object kept_import(py::handle cell) {
    PyObject *record = cell.ptr();
    // Read from sys.modules itself: the runtime's own look-up also asks the
    // module whether it is still initialising (two attribute reads), which
    // matters to nothing here, since a module is kept only once its import
    // went through below, and this runs a few times for every declaration.
    PyObject *modules = PyImport_GetModuleDict();
    py::object found;
    if (PyDict_CheckExact(modules)) {
        PyObject *module = PyDict_GetItemWithError(modules, PyList_GET_ITEM(record, 0));
        if (module == nullptr && PyErr_Occurred())
            throw py::error_already_set();
        found = py::reinterpret_borrow<py::object>(module);
    } else {
        PyObject *module = PyImport_GetModule(PyList_GET_ITEM(record, 0)); // new reference
        if (module == nullptr && PyErr_Occurred())
            throw py::error_already_set();
        found = py::reinterpret_steal<py::object>(module);
    }
    if (found && found.ptr() == PyList_GET_ITEM(record, 2))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(record, 3));
    std::string module_name = to_string(PyList_GET_ITEM(record, 0));
    std::string name = to_string(PyList_GET_ITEM(record, 1));
    py::object value = import_from(module_name.c_str(), name.c_str());
    py::module_ taken = import_module(module_name.c_str());
    // The object first: a reader that sees the new module finds its object.
    PyList_SetItem(record, 3, value.release().ptr());
    PyList_SetItem(record, 2, taken.release().ptr());
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(record, 3));
}

bool truthy(py::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0)
        throw py::error_already_set();
    return result != 0;
}

bool same_objects(py::handle sequence, py::handle copy) {
    py::object items = py::reinterpret_steal<py::object>(
        PySequence_Fast(sequence.ptr(), "not a sequence"));
    if (!items)
        throw py::error_already_set();
    Py_ssize_t length = PySequence_Fast_GET_SIZE(items.ptr());
    if (length != PyList_GET_SIZE(copy.ptr()))
        return false;
    return length == 0 || std::memcmp(PySequence_Fast_ITEMS(items.ptr()),
                                      PySequence_Fast_ITEMS(copy.ptr()),
                                      sizeof(PyObject *) * static_cast<std::size_t>(length)) == 0;
}

py::list snapshot(py::handle obj) {
    PyObject *items = PySequence_List(obj.ptr());
    if (items == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

py::dict copy_dict(py::handle obj) {
    PyObject *copy = PyDict_New();
    if (copy == nullptr)
        throw py::error_already_set();
    py::dict result = py::reinterpret_steal<py::dict>(copy);
    if (PyDict_Merge(copy, obj.ptr(), 1) < 0)
        throw py::error_already_set();
    return result;
}

namespace {

[[noreturn]] void raise_not_pairs(const char *function, const char *variable,
                                  const std::string &what, py::error_already_set *cause) {
    std::string message =
        std::string(function) + ": the items of " + variable + " must be (key, value) pairs" + what;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
    if (cause != nullptr)
        PyException_SetContext(error.ptr(), cause->value().inc_ref().ptr());
    raise_instance(error);
}

std::string type_name(py::handle obj) {
    return Py_TYPE(obj.ptr())->tp_name;
}

} // namespace

py::list item_pairs(py::handle mapping, const char *function, const char *variable) {
    py::object items = mapping.attr("items")();
    PyObject *iterator = PyObject_GetIter(items.ptr());
    if (iterator == nullptr) {
        py::error_already_set error;
        if (!error.matches(PyExc_TypeError))
            throw error;
        raise_not_pairs(function, variable,
                        "; items() gave an object of type '" + type_name(items) + "'", &error);
    }
    // All items first: the caller's code that the pairs then meet (their
    // comparison, their text) may change the mapping.
    py::list listed = snapshot(py::reinterpret_steal<py::object>(iterator));
    py::list pairs;
    for (py::handle item : listed) {
        PyObject *fast = PySequence_Fast(item.ptr(), "");
        if (fast == nullptr) {
            py::error_already_set error;
            if (!error.matches(PyExc_TypeError))
                throw error;
            raise_not_pairs(function, variable,
                            ", not an object of type '" + type_name(item) + "'", &error);
        }
        py::object both = py::reinterpret_steal<py::object>(fast);
        Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
        if (size != 2)
            raise_not_pairs(function, variable,
                            ", not a " + type_name(item) + " of " + std::to_string(size) +
                                " values",
                            nullptr);
        PyObject **two = PySequence_Fast_ITEMS(fast);
        pairs.append(py::make_tuple(py::handle(two[0]), py::handle(two[1])));
    }
    return pairs;
}

bool is_in(py::handle item, py::handle container) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0)
        throw py::error_already_set();
    return found != 0;
}

bool text_contains(py::handle text, const char *part) {
    return is_in(py::str(part), text);
}

py::object to_int(py::handle value) {
    PyObject *number = PyNumber_Long(value.ptr());
    if (number == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

py::object percent(py::handle format, py::handle values) {
    PyObject *result = PyNumber_Remainder(format.ptr(), values.ptr());
    if (result == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object percent(const char *format, py::handle values) {
    return percent(py::str(format), values);
}

py::object ordered_dict() {
    const py::object &cls = once([] { return import_from("collections", "OrderedDict"); });
    return cls();
}

std::string to_string(py::handle obj) {
    py::str text(obj);
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr)
        throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

std::string shown(py::handle obj) {
    py::str text(obj);
    if (is_utf8_text(text))
        return to_string(text);
    // Surrogate escapes become their bytes, shown as \xNN; a surrogate that
    // stands for no byte (made by code, not read from the disk) as \udNNN.
    PyObject *raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (raw == nullptr) {
        PyErr_Clear();
        return to_string(text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
    }
    py::object bytes = py::reinterpret_steal<py::object>(raw);
    return to_string(bytes.attr("decode")("utf-8", "backslashreplace"));
}

bool is_utf8_text(py::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr)
        return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::str text(const std::string &bytes) {
    PyObject *decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                             "surrogateescape");
    if (decoded == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

namespace {

// What one level of a walk through Python may use of the stack before the
// next check: the level's own frames, the runtime's and the build tool's
// calls within it. Frames of a sanitizer build are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kStackMargin = 160 * 1024;
#else
constexpr std::uintptr_t kStackMargin = 64 * 1024;
#endif

// The calls of the runtime's recursion budget that one level of such a walk
// may use, its calls into the build tool included.
constexpr int kDepthMargin = 100;

// The calls left before the runtime raises RecursionError in this thread.
int recursion_left() {
    PyThreadState *state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return state->py_recursion_remaining;
#else
    return state->recursion_remaining;
#endif
}

// The current thread's stack, [low, high); both 0 when it cannot be read.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

StackBounds read_stack_bounds() {
    StackBounds bounds;
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    bounds.low = low;
    bounds.high = high;
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return bounds;
    void *address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(address);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
#endif
    return bounds;
}

// Read once per thread: a thread's stack never moves, and for the main
// thread the C library reads the process's memory map to find it.
const StackBounds &stack_bounds() {
    thread_local const StackBounds bounds = read_stack_bounds();
    return bounds;
}

} // namespace

void check_stack(const char *method) {
    const StackBounds &bounds = stack_bounds();
#ifdef _MSC_VER
    volatile char marker = 0;
    auto here = reinterpret_cast<std::uintptr_t>(&marker);
#else
    // The frame's own address: a local's may lie on a sanitizer's side stack.
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    // The stack grows down; outside the bounds (another stack) nothing is known.
    bool stack_short = here > bounds.low && here <= bounds.high && here - bounds.low < kStackMargin;
    if (!stack_short && recursion_left() >= kDepthMargin)
        return;
    raise_error(PyExc_RecursionError,
                std::string("maximum recursion depth exceeded in ") + method);
}

py::object sys_attr(const char *name) {
    PyObject *value = PySys_GetObject(name); // borrowed
    if (value == nullptr)
        return py::none();
    return py::reinterpret_borrow<py::object>(value);
}

void from_import_into(py::module_ &target, const char *module, const char *name) {
    py::object globals = target.attr("__dict__");
    py::exec(py::str("from {} import {}").format(module, name), globals);
}

py::object callable_name(py::handle callable) {
    py::object name = py::getattr(callable, "__name__", py::none());
    if (PyCFunction_Check(callable.ptr()) && !name.is_none()) {
        PyObject *self = PyCFunction_GET_SELF(callable.ptr()); // borrowed, may be null
        // A module function, or one whose owner does not offer it under that
        // name (pybind11's internal record): the owner means nothing to users.
        if (self == nullptr || PyModule_Check(self) ||
            !PyObject_HasAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)), name.ptr()))
            return name;
    }
    py::object qualname = py::getattr(callable, "__qualname__", py::none());
    if (!qualname.is_none())
        return qualname;
    if (!name.is_none())
        return name;
    return py::repr(callable);
}

} // namespace vk
