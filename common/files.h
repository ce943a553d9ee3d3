// Files handled from C++: the with-statement applied to a context manager
// (files, archive packers and unpackers), and the one whole-file writer:
// outputs written beside their final path and moved into place only when
// complete (PendingFile, write_whole).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

// Liveness of temporary names. Every temporary name below (a PendingFile's,
// a WorkSign's) is held by its writer through an exclusive flock(2) on the
// file, taken before the name appears and kept until the work is done; the
// kernel drops it when the writer dies, in any PID namespace. A name counts
// as left by a writer that has gone exactly when a probe can take that lock,
// whatever process id the name carries (ids repeat across the containers of
// a kept workspace), and it is removed only while the probe holds the lock.
// flock locks belong to one open of the file, so a probe conflicts with the
// writer's lock in its own process too: a name this process is writing is
// never taken for a leftover. On Windows the process id in the name decides,
// as before.

// The one way a file is written: a new file under an exclusive temporary
// name beside `path` (".<name>.<process id><random>.tmp", both parts 8 hex
// digits, a name that walks of folders leave out: common/folder_walks.h; a
// name longer than 40 characters is shortened to a prefix and a digest of
// it), held locked by this writer from before the name appears until it is
// renamed onto `path` by commit() once complete. On every other way out it
// is removed and closed, so a failed write never leaves a truncated file
// under the final name and a file that stood there stays as it was. Once
// `path` is in place, the temporary files of `path` that killed writes left
// beside it are removed: those whose lock nobody holds (never another file's,
// never one that a running build is still writing). Errors are OSError
// naming `path`.
class PendingFile {
public:
    explicit PendingFile(py::object path);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // The temporary path, for a writer that opens the file by name (the
    // runtime's open, an archive packer). The file stays locked by this
    // object until commit() or its end; write() is refused from then on.
    py::object temp_path();

    // Appends the bytes; the interpreter runs on meanwhile (GIL released).
    void write(const char *data, std::size_t size);

    // Renames the file onto `path` (os.replace), then closes it.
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
    int lock_fd_ = -1; // the lock kept up to the rename
    bool handed_out_ = false;
    bool committed_ = false;
};

// The temporary names of `path` beside it (those a PendingFile or a WorkSign
// of `path` makes), probed once: whether a writer holds one (a write or a
// compile at work, in this process or another), and the names whose lock
// nobody held, which this object holds from then on, so that no other build
// takes them for its own leftovers meanwhile; their locks go with the
// object. Names of another kind (links, folders, another user's files that
// cannot be read) are neither.
class TempLeftovers {
public:
    explicit TempLeftovers(py::handle path);
    ~TempLeftovers();
    TempLeftovers(const TempLeftovers &) = delete;
    TempLeftovers &operator=(const TempLeftovers &) = delete;

    // True when a writer holds one of the names.
    bool working() const { return working_; }
    // True when this object holds names that writers left.
    bool left() const;
    // Removes the names held here; one that cannot be removed stays.
    void remove();

private:
    struct Held;
    bool working_ = false;
    std::vector<Held> held_;
};

// Removes the temporary names of `path` beside it whose lock nobody holds
// (what killed writers left); those that writers hold stay. A name that
// cannot be removed stays too.
void remove_gone_temp_files(py::handle path);

// A sign that this process is making `path` by other means (a child program
// that writes a folder there): an empty file under a temporary name of
// `path`, as a PendingFile's, held locked from when the sign is made until
// done() removes it once the work is complete. Walks of folders leave it out.
// Work that did not complete (it failed, or the process was killed) leaves
// the sign behind, unlocked once the sign object or the process has ended,
// and a TempLeftovers of `path` then holds it: the making of `path` was cut
// short. Errors are OSError naming `path`.
class WorkSign {
public:
    explicit WorkSign(py::handle path);
    ~WorkSign();
    WorkSign(const WorkSign &) = delete;
    WorkSign &operator=(const WorkSign &) = delete;

    // Removes the sign: the work is complete.
    void done();

    // The open file that holds the sign's lock (POSIX), for a child program
    // that does the work to hold it too (vk::TiedChildren); -1 on Windows and
    // once done.
    int descriptor() const { return fd_; }

private:
#ifdef _WIN32
    std::wstring native_;
#else
    std::string native_;
#endif
    int fd_ = -1;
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
