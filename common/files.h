// Files handled from C++: the with-statement applied to a context manager
// (files, archive packers and unpackers), and outputs that are written beside
// their final path and moved into place only when complete.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace vk {

namespace py = pybind11;

// `with manager as value: body(value)`, as the runtime runs it: __exit__ sees
// the exception raised by body and may suppress it by answering true;
// otherwise the exception passes on unchanged.
void with_context(py::handle manager, const std::function<void(py::handle)> &body);

// A temporary path beside `final_path` for an output that must never be seen
// half written: "." + its name + "." + a hex token + ".tmp", a name that walks
// of folders leave out (common/folder_walks.h). commit() moves it onto the
// final path (os.replace); if the object goes away uncommitted, whatever was
// written at the temporary path is removed.
class ReplaceOnSuccess {
  public:
    explicit ReplaceOnSuccess(py::handle final_path);
    ~ReplaceOnSuccess();
    ReplaceOnSuccess(const ReplaceOnSuccess &) = delete;
    ReplaceOnSuccess &operator=(const ReplaceOnSuccess &) = delete;

    py::str temp_path() const;
    void commit();

  private:
    // Kept as bytes (vk::to_string), not Python objects: the destructor
    // calls no Python.
    std::string final_;
    std::string temp_;
    bool committed_ = false;
};

// Puts `content` (a bytes-like object) into the file `path`, whole: it is
// written to a new file beside `path` (with the GIL released) and renamed
// into place. On failure that file is removed and whatever stood at `path`
// stays as it was; the OSError names `path`.
void write_whole(py::object path, py::handle content);

} // namespace vk
