#include "common/files.h"

#include <filesystem>
#include <system_error>

#include "common/pyutil.h"

namespace vk {

void with_context(py::handle manager, const std::function<void(py::handle)> &body) {
    // Like the statement, look both methods up on the type, __exit__ first.
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    try {
        body(value);
    } catch (py::error_already_set &error) {
        // The with-statement's contract: __exit__ decides about the exception.
        // The traceback may be missing (an exception raised from C++).
        py::object value = error.value();
        py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
        py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
        py::object suppress = exit(manager, type, value, trace ? trace : py::none());
        if (truthy(suppress))
            return;
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
}

ReplaceOnSuccess::ReplaceOnSuccess(py::handle final_path) : final_(to_string(final_path)) {
    py::object pid = import_from("os", "getpid")();
    temp_ = final_ + "." + to_string(pid) + ".partial";
}

ReplaceOnSuccess::~ReplaceOnSuccess() {
    if (committed_)
        return;
    // Plain C++ on purpose: no Python call while an exception unwinds.
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::u8path(temp_), ignored);
}

void ReplaceOnSuccess::commit() {
    import_from("os", "replace")(py::str(temp_), py::str(final_));
    committed_ = true;
}

} // namespace vk
