/*
 * Turns error conditions into raised Python exceptions. Each helper builds an exception instance,
 * sets it as the current Python error under its own type, and throws py::error_already_set for
 * pybind11 to carry. stop_on_velk_error runs a body and re-raises matching exceptions as SCons
 * StopError, chained by cause, by context or by message.
 */
#include "common/errors.h"

#include "common/pyutil.h"
#include "common/scons.h"

namespace vk {

void raise_instance(py::handle exception) {
    // The type comes from the instance itself, so an instance of a subclass is raised as its own
    // class.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void raise_error(py::handle exc_type, const std::string &message) {
    // Messages name files by to_string: their bytes go back as they came.
    raise_instance(exc_type(text(message)));
}

void raise_stop_error(const std::string &message) {
    raise_error(scons_errors().attr("StopError"), message);
}

void raise_stop_error(py::handle message) {
    raise_instance(scons_errors().attr("StopError")(message));
}

void raise_stop_error_from(py::handle cause) {
    py::object error = scons_errors().attr("StopError")(cause);
    // Only an exception instance can be a cause or a context; for any other object, such as a
    // message text, the StopError carries no chain.
    if (PyExceptionInstance_Check(cause.ptr())) {
        // Both setters steal a reference, so each one is given a new reference of its own.
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    raise_instance(error);
}

void raise_user_error(const std::string &message) {
    raise_error(scons_errors().attr("UserError"), message);
}

py::object velk_exception_class(const char *name) { return import_from("velk.exception", name); }

} // namespace vk

namespace vk {

void raise_velk_error(const std::string &message, const char *name) {
    raise_error(velk_exception_class(name), message);
}

bool is_velk_error(const py::error_already_set &error, const char *name) {
    return error.matches(velk_exception_class(name));
}

namespace {

// StopError(caught) with `caught` as its context and no cause. PyErr_Restore
// leaves the context as set here (PyErr_SetObject would replace it with any
// exception being handled around this call).
[[noreturn]] void raise_stop_error_in_context(py::handle caught) {
    py::object stop_error = scons_errors().attr("StopError")(caught);
    PyException_SetContext(stop_error.ptr(),
                           py::reinterpret_borrow<py::object>(caught).release().ptr());
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(stop_error.ptr()));
    PyErr_Restore(type.inc_ref().ptr(), stop_error.release().ptr(), nullptr);
    throw py::error_already_set();
}

} // namespace

void stop_on_velk_error(const std::function<void()> &body, VelkStop how, py::handle counted) {
    try {
        body();
    } catch (py::error_already_set &error) {
        bool matches = counted ? error.matches(counted) : is_velk_error(error);
        if (!matches)
            throw;
        switch (how) {
        case VelkStop::cause:
            raise_stop_error_from(error.value());
        case VelkStop::context:
            raise_stop_error_in_context(error.value());
        case VelkStop::message:
            // If the caught exception has no `message` attribute, this raises AttributeError
            // instead of StopError.
            raise_stop_error_from(error.value().attr("message"));
        }
        // Reached only if `how` holds a value outside the enum, since each case above raises and
        // never returns.
        throw;
    }
}

} // namespace vk
