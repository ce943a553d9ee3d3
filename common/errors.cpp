#include "common/errors.h"

#include "common/pyutil.h"
#include "common/scons.h"

namespace vk {

void raise_instance(py::handle exception) {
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

void raise_stop_error_from(py::handle cause) {
    py::object error = scons_errors().attr("StopError")(cause);
    if (PyExceptionInstance_Check(cause.ptr())) {
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    raise_instance(error);
}

void raise_user_error(const std::string &message) {
    raise_error(scons_errors().attr("UserError"), message);
}

void raise_not_implemented(const std::string &method) {
    raise_error(PyExc_NotImplementedError, method + " is not available in this build yet");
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

void stop_on_velk_error(const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &error) {
        if (!is_velk_error(error))
            throw;
        raise_stop_error_from(error.value());
    }
}

} // namespace vk
