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

// Makes `builder` (an SCons builder object) check its targets and sources
// with refuse_bad_items, under the name `method`, before it declares them;
// returns the same builder.
py::object checked_builder(py::object builder, const char *method);

} // namespace vk
