// Python helpers shared by every module: imports as the import statement
// makes them, objects cached for the life of the process, truth, membership,
// integers and text, and the stack check of walks that recurse through Python.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/gil_safe_call_once.h>

#include <string>

namespace vk {

namespace py = pybind11;

// Returns the object that `make` builds on its first call, for the rest of the
// process. Each call site (each lambda type) has storage of its own, which is
// never destroyed: an object released after the interpreter has finalised
// would crash the process at exit. Cache modules and classes, not functions a
// test may want to patch.
template <typename Make>
const py::object &once(Make make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([&]() -> py::object { return make(); })
        .get_stored();
}

// An interned str of `text`, for a name read on every call of a busy method
// (an attribute, a construction variable, a module). VK_INTERNED("name")
// makes it once per call site, so that a read costs no new string, where
// obj.attr("name") makes one:
//     obj.attr(VK_INTERNED("name"))
py::object interned(const char *text);
#define VK_INTERNED(text) ::vk::once([] { return ::vk::interned(text); })

// `import name`: the module object (the leaf module for a dotted name).
py::module_ import_module(const char *name);

// `from module import name`. A missing name raises ImportError "cannot import
// name ..." as the import statement does, not AttributeError.
py::object import_from(const char *module, const char *name);

// `from module import name` remembered while sys.modules holds the module
// object it was taken from, for look-ups made on every call of a method: a
// module imported anew (its entry in sys.modules replaced) is asked again,
// so a caller never keeps a class or table of a module that was replaced.
// `kept_import_cell` makes the record of one such import; keep it for the
// life of the process with vk::once, one per call site:
//     const py::object &cell = once([] { return kept_import_cell("a.b", "C"); });
//     py::object c = kept_import(cell);
// A hit costs one look-up in sys.modules.
py::object kept_import_cell(const char *module, const char *name);
py::object kept_import(py::handle cell);

// The truth of an object as Python's `if` tests it; an error of `__bool__`
// propagates as error_already_set.
bool truthy(py::handle obj);

// True when `sequence` holds exactly the objects of `copy` (a list), in
// order, compared by identity: one look at a list that others may have
// changed in place since `copy` was taken of it.
bool same_objects(py::handle sequence, py::handle copy);

// A new list holding the items of a caller's sequence or iterable, as
// list(obj) makes it. Walk this, never the caller's own list, wherever the
// loop body runs Python code (str, formatting, subst, node look-ups, calls
// into the core package): that code may change the caller's list, and
// py::list(x) of a list is that same list, not a copy. A TypeError names an
// object that is not iterable.
py::list snapshot(py::handle obj);

// A new dict holding the items of a caller's mapping, for adding or removing
// keys without changing the caller's own (py::dict(x) of a dict is x).
py::dict copy_dict(py::handle obj);

// The (key, value) pairs of a caller's mapping, as dict(mapping.items())
// reads them: a new list of 2-tuples, taken whole before any is used, so a
// loop over it may run Python code. An item may be any iterable of two (a
// mapping may hand out [key, value] lists); one that is not, or a mapping
// whose items() does not iterate, raises TypeError naming `function` and
// `variable`. A mapping without items() raises AttributeError.
py::list item_pairs(py::handle mapping, const char *function, const char *variable);

// Python's `item in container`; an error of the test propagates.
bool is_in(py::handle item, py::handle container);

// Python's `part in text` for a C++ text `part`.
bool text_contains(py::handle text, const char *part);

// int(value), the runtime's integer conversion (ValueError for other text):
// always an exact int. py::int_(value) keeps an int subclass as it is (True
// stays True), so where the value is stored or shown, this is the one to use.
py::object to_int(py::handle value);

// Python's `format % values`: the runtime's own operator (a tuple gives the
// values of several "%s", any other object the value of one).
py::object percent(py::handle format, py::handle values);
py::object percent(const char *format, py::handle values);

// A new, empty collections.OrderedDict.
py::object ordered_dict();

// str(obj) as a C++ string: its UTF-8 bytes, where the surrogate escapes of
// bytes that are not UTF-8 (file names as the runtime hands them over) become
// those bytes again. Never fails for a text.
std::string to_string(py::handle obj);

// str(obj) as a C++ string for a message: valid UTF-8, where each byte that
// is not UTF-8 (a surrogate escape of a name read from the disk) is shown as
// \xNN. Never fails for a text.
std::string shown(py::handle obj);

// True when the text `text` (a str) can be written as UTF-8: it holds no
// surrogate, such as the escape of a byte of a file name that is not UTF-8.
bool is_utf8_text(py::handle text);

// The Python text of such bytes (as to_string makes them): UTF-8, undecodable
// bytes as surrogate escapes, so to_string(text(s)) == s.
py::str text(const std::string &bytes);

// True when obj is a Python text (str).
inline bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()) != 0; }

// A new reference to `obj`, as a py::object.
inline py::object borrowed(py::handle obj) { return py::reinterpret_borrow<py::object>(obj); }

// Raises RecursionError "maximum recursion depth exceeded in <method>" when
// the current thread's stack has less than a safe margin left, or the
// runtime's recursion limit is near. A walk calls it before each level that
// it can only reach through Python (a method that a build script may have
// replaced): the runtime's own limit counts calls, not bytes, and a build
// job's thread (SCons gives it 256 KiB) runs out of stack long before that
// limit, which kills the whole build. Either way the walk ends in the same
// error, in the main thread as in a job's.
void check_stack(const char *method);

// sys.<name> looked up at the moment of the call (streams may be replaced).
py::object sys_attr(const char *name);

// `from module import name` run in the namespace of `target`, as the
// statement runs there: an absolute import with the target's globals, the
// runtime's from-import rules and its own errors ("cannot import name ...
// (<file>)"), and the object bound under its name.
void from_import_into(py::module_ &target, const char *module, const char *name);

// The name under which a callable is known to its users, for messages such
// as "<name>() got multiple values for keyword argument ...": its
// `__qualname__` ("Recorder.register_package", "list.append"), except for a
// built-in function bound to an object that does not offer it as a method.
// pybind11 binds a module's functions to an internal record, whose type name
// would otherwise appear ("pybind11_detail_function_record_..."); such a
// function goes by its own `__name__` ("register_package").
py::object callable_name(py::handle callable);

} // namespace vk
