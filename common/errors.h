// Raising Python exceptions from C++: the build tool's errors, the core
// package's exceptions and the runtime's own. Each function sets the Python
// error and throws py::error_already_set, so pybind11 hands the very
// exception object to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace vk {

namespace py = pybind11;

// Raises the given exception instance (any BaseException object).
[[noreturn]] void raise_instance(py::handle exception);

// Raises exc_type(message).
[[noreturn]] void raise_error(py::handle exc_type, const std::string &message);

// SCons.Errors.StopError(message).
[[noreturn]] void raise_stop_error(const std::string &message);

// SCons.Errors.StopError(message) for a Python text as it stands (a text
// made by formatting a path need not be valid UTF-8).
[[noreturn]] void raise_stop_error(py::handle message);

// SCons.Errors.StopError made from another object (an exception or its
// message), chained to the exception being handled when there is one.
[[noreturn]] void raise_stop_error_from(py::handle cause);

// SCons.Errors.UserError(message).
[[noreturn]] void raise_user_error(const std::string &message);

// The class of a core-package exception (velk.exception.<name>).
py::object velk_exception_class(const char *name);

// velk.exception.<name>(message), the core package's error (VelkException
// unless another is named).
[[noreturn]] void raise_velk_error(const std::string &message, const char *name = "VelkException");

// True when `error` is the core package's exception <name> or one of its
// subclasses.
bool is_velk_error(const py::error_already_set &error, const char *name = "VelkException");

// What the StopError made from a caught error `e` holds, and how it is
// chained to `e` (what a traceback shows of it).
enum class VelkStop {
    cause,   // StopError(e), `e` its cause and context ("direct cause of")
    context, // StopError(e), `e` its context only ("during handling of")
    message, // StopError(e.message), chained by hand to nothing
};

// Runs `body`; an exception of the classes `counted` (one class or a tuple
// of classes, as an except clause takes them; none given: the core
// package's VelkException, looked up when one is caught) raised in it
// becomes StopError as `how` says; every other exception passes unchanged.
void stop_on_velk_error(const std::function<void()> &body, VelkStop how = VelkStop::cause,
                        py::handle counted = py::handle());

} // namespace vk
