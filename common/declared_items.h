// Targets and sources checked when they are declared: an item that no build
// can make or read (None, or a name holding a NUL character) is refused
// there, with an error naming the method, instead of failing a job at build
// time, where a parallel build's scheduler may wait for it for ever.
#pragma once

#include <pybind11/pybind11.h>

namespace vk {

namespace py = pybind11;

// Raises SCons.Errors.UserError naming `method` and the first bad item of
// `items` (a name, a node, or lists and tuples of them, nested): None in a
// list, a text or bytes holding a NUL character, or a node whose name holds
// one. `items` None itself (nothing given) passes, as does anything else; a
// list that holds itself raises RecursionError.
void refuse_bad_items(const char *method, py::handle items);

// The items of a declaration as SCons.Util.flatten gives them (nested
// sequences opened, texts kept whole), and whether a text is among them
// (SCons's arg2nodes looks texts up and makes nodes of them; other items it
// returns as they are).
struct FlatItems {
    py::list items;
    bool has_text = false;
};

// refuse_bad_items(method, items) and flatten(items), in one walk of the
// items. Raises as refuse_bad_items does.
FlatItems flatten_declared(const char *method, py::handle items);

// The same for the separate arguments of one call (`args`, a tuple): each
// argument is checked as refuse_bad_items checks it, except that an argument
// None passes; they are flattened together, as flatten(args) flattens them.
FlatItems flatten_declared_args(const char *method, py::handle args);

// flatten(items) as flatten_declared walks it, checking nothing.
FlatItems flatten_items(py::handle items);

// Makes `builder` (an SCons builder object) raise a UserError naming
// `method` and the node when a target it declares is one the running build
// has already finished with (found up to date or built), as a builder called
// from an action can meet.
void refuse_finished_targets(py::object builder, const char *method);

// Makes `builder` (an SCons builder object) check its targets and sources
// with refuse_bad_items, under the name `method`, before it declares them,
// and refuse finished targets as refuse_finished_targets does; returns the
// same builder.
py::object checked_builder(py::object builder, const char *method);

} // namespace vk
