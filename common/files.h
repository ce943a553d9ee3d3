// Files handled from C++: the with-statement applied to a context manager
// (files, archive packers and unpackers), and the one whole-file writer:
// outputs written beside their final path and moved into place only when
// complete (PendingFile, write_whole).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vk {

namespace py = pybind11;

// `with manager as value: body(value)`, as the runtime runs it: __exit__ sees
// every exception raised by body (a C++ exception as the Python exception
// pybind11 makes of it) and may suppress it by answering true; otherwise the
// exception passes on as a Python exception.
void with_context(py::handle manager, const std::function<void(py::handle)> &body);

// Runs body(); a C++ exception leaving it is turned into the Python exception
// pybind11 would make of it at the module's edge (a type_error a TypeError, a
// std::exception a RuntimeError, ...), so that the caller meets one kind of
// exception only: error_already_set.
void run_as_python(const std::function<void()> &body);

// What a with-statement hands to __exit__ for `error`: (type, value,
// traceback), the traceback None when the exception has none (one raised
// from C++).
py::tuple exit_arguments(py::error_already_set &error);

// The one way a file is written: a new file under an exclusive temporary
// name beside `path` (".<name>.<process id><random>.tmp", both parts 8 hex
// digits, a name that walks of folders leave out: common/folder_walks.h; a
// name longer than 40 characters is shortened to a prefix and a digest of
// it), renamed onto `path` by commit() only when complete. On every other
// way out it is closed and removed, so a failed write never leaves a
// truncated file under the final name and a file that stood there stays as
// it was. Once `path` is in place, the temporary files of `path` that killed
// writes left beside it are removed: those whose process is gone (never
// another file's, never one that a running build is still writing). Errors
// are OSError naming `path`.
class PendingFile {
public:
    explicit PendingFile(py::object path);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // The temporary path, for a writer that opens the file by name (the
    // runtime's open, an archive packer); our own handle is closed first.
    py::object temp_path();

    // Appends the bytes; the interpreter runs on meanwhile (GIL released).
    void write(const char *data, std::size_t size);

    // Closes the file and renames it onto `path` (os.replace).
    void commit();

private:
    [[noreturn]] void raise_os_error(int error) const;
    void close_handle();
    void remove_leftovers();

    py::object path_;
    py::object directory_;
    py::str stem_;
    py::object temp_;
#ifdef _WIN32
    std::wstring native_temp_;
#else
    std::string native_temp_;
#endif
    int fd_ = -1;
    bool committed_ = false;
};

// What the temporary names of `path` left beside it (those a PendingFile or
// a WorkSign of `path` makes) tell of the processes named in them: whether
// one of them is still running, and whether one has ended.
struct TempWriters {
    bool running = false;
    bool gone = false;
};
TempWriters temp_writers(py::handle path);

// Removes the temporary names of `path` beside it whose process has ended
// (what killed writers left); those of running processes stay. A name that
// cannot be removed stays too.
void remove_gone_temp_files(py::handle path);

// A sign that this process is making `path` by other means (a child program
// that writes a folder there): an empty file under a temporary name of `path`,
// as a PendingFile's, made when the sign is made and removed by done() once
// the work is complete. Walks of folders leave it out. Work that did not
// complete (it failed, or the process was killed) leaves the sign behind,
// and once this process has ended temp_writers(path) tells that the making of
// `path` was cut short. Errors are OSError naming `path`.
class WorkSign {
public:
    explicit WorkSign(py::handle path);
    WorkSign(const WorkSign &) = delete;
    WorkSign &operator=(const WorkSign &) = delete;

    // Removes the sign: the work is complete.
    void done();

private:
#ifdef _WIN32
    std::wstring native_;
#else
    std::string native_;
#endif
};

// Puts `content` (a bytes-like object) into the file `path`, whole, through
// a PendingFile.
void write_whole(py::object path, py::handle content);

// What the runtime's text mode ("w") would put into a file for `text`: its
// default encoding and the platform's line ends, made in memory, encoding
// errors handled by `errors` (the runtime's handler names: "strict" lets an
// encoding error of the text propagate, "surrogateescape" writes the bytes
// of a file name that is not UTF-8 as they are).
py::object text_mode_bytes(py::handle text, const char *errors = "strict");

} // namespace vk
