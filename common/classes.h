// Plain Python classes made from C++: types made by the runtime's `type`,
// whose methods are C++ functions. Unlike pybind11's own types, Python code
// can subclass them without calling a constructor of ours, and their
// instances keep their fields in an ordinary __dict__, readable and settable
// like those of any Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vk {

namespace py = pybind11;

// type(name, (base,), {"__module__": <the module's name>, "__qualname__":
// name, "__doc__": doc}), not bound anywhere.
py::object new_class(py::handle module, const char *name, py::handle base, const char *doc);

// new_class, bound on the module under `name`.
py::object make_class(py::module_ &m, const char *name, py::handle base, const char *doc);

// The runtime's `object`, the base of a class without another.
py::handle object_class();

// Defines the method `name` of a plain class from a C++ function whose first
// parameter is the instance.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, fn);
}

// The function behind the method `name` of a plain class, as def_method
// defined it there: what the method of an instance, bound by the runtime,
// calls (py::is_method wraps it for the class). None when the class holds
// no such method of its own.
py::object method_function(py::handle cls, const char *name);

// Defines `__init__` of a plain class. pybind11 takes a function named
// "__init__" for the constructor of one of its own types and reaches into the
// instance's C++ storage, which a plain object does not have (a crash); the
// function is therefore named "_init" and bound as `__init__`.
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

} // namespace vk
