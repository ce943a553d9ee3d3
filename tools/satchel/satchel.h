// Shared declarations of the satchel module: the module object, the plain
// Python classes of the project model and the packer job, and how they are
// made from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace satchel {

namespace py = pybind11;

// A plain Python class `name` deriving from `base`, bound on the module.
// Plain classes (not pybind11 types) so that Python code can subclass them
// and read and set their fields like those of any Python object.
py::object make_class(py::module_ &m, const char *name, py::handle base, const char *doc);

// Defines the method `name` of a plain class from a C++ function whose first
// parameter is the instance.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, fn);
}

// Defines `__init__` of a plain class. pybind11 takes a function named
// "__init__" for the constructor of one of its own types and reaches into the
// instance's C++ storage, which a plain object does not have; the function is
// therefore named "_init" and bound as `__init__`.
template <typename F, typename... Extra>
void def_init(py::handle cls, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name("_init"), py::is_method(cls), extra...);
    py::setattr(cls, "__init__", fn);
}

// Defines the static method `name` of a plain class.
template <typename F, typename... Extra>
void def_static(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, py::staticmethod(fn));
}

// A new, empty collections.OrderedDict.
py::object ordered_dict();

// The classes, in the order the module defines them: CommonBase first, then
// the job class Satchel, then the model classes.
void register_common_base(py::module_ &m);
void register_job(py::module_ &m);
void register_model(py::module_ &m);

} // namespace satchel
