#include "common/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/paths.h"
#include "common/pyutil.h"

namespace vk {

namespace {

#ifdef _WIN32
using NativePath = std::wstring;

NativePath native_path(py::handle path) {
    Py_ssize_t size = 0;
    wchar_t *wide = PyUnicode_AsWideCharString(path.ptr(), &size);
    if (wide == nullptr)
        throw py::error_already_set();
    NativePath result(wide, static_cast<std::size_t>(size));
    PyMem_Free(wide);
    return result;
}

long write_some(int fd, const char *data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
}

int close_fd(int fd) { return _close(fd); }

void remove_file(const NativePath &path) { _wunlink(path.c_str()); }

unsigned long own_process_id() { return GetCurrentProcessId(); }

// True only when no process has the id any more; a process that exists but
// cannot be asked (another user's) is running.
bool process_gone(unsigned long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    bool gone = GetExitCodeProcess(process, &status) != 0 && status != STILL_ACTIVE;
    CloseHandle(process);
    return gone;
}
#else
using NativePath = std::string;

NativePath native_path(py::handle path) {
    return static_cast<std::string>(py::bytes(import_module("os").attr("fsencode")(path)));
}

long write_some(int fd, const char *data, std::size_t size) { return ::write(fd, data, size); }

int close_fd(int fd) { return ::close(fd); }

void remove_file(const NativePath &path) { ::unlink(path.c_str()); }

unsigned long own_process_id() { return static_cast<unsigned long>(::getpid()); }

// flock(2), retried when a signal interrupts it.
int flock_retrying(int fd, int operation) {
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// True when the open file `fd` is what `path` names now (not a file put
// under that name since, nor a name gone meanwhile).
bool names_file(int fd, const NativePath &path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
#endif

// The temporary names of a file: "." + stem + "." + the writer's process id
// in 8 hex digits + 8 random hex digits + ".tmp".
constexpr std::size_t kTokenDigits = 16;

// The writing process named in `name` when it is one of the temporary names
// of the file whose stem is given (prefix is "." + stem + "."); none for any
// other name, the temporary names of other writers included (their tokens
// carry no process id that could be read). Only Windows goes by that id.
std::optional<unsigned long> leftover_writer(const NativePath &name, const NativePath &prefix,
                                             const NativePath &suffix) {
    if (name.size() != prefix.size() + kTokenDigits + suffix.size())
        return std::nullopt;
    if (name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    unsigned long pid = 0;
    for (std::size_t i = prefix.size(); i < prefix.size() + kTokenDigits; ++i) {
        auto c = name[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        if (i < prefix.size() + kTokenDigits / 2)
            pid = pid * 16 + digit;
    }
    return pid;
}

// The part of a file's temporary names that stands for the file: its name,
// or for a name longer than 40 characters its first 31 followed by "~" and 8
// hex digits of the MD5 of the whole name. Temporary names stay short, and
// no two names share a stem, so a file's leftovers are told from another's.
// The core package's writers name theirs the same way.
py::str temp_stem(py::object name) {
    if (py::len(name) <= 40)
        return py::str(name);
    py::object digest = import_module("hashlib")
                            .attr("md5")(import_module("os").attr("fsencode")(name))
                            .attr("hexdigest")();
    py::object head = name[py::slice(0, 31, 1)];
    py::object tail = digest[py::slice(0, 8, 1)];
    return py::str(head + py::str("~") + tail);
}

// The read-only view of a bytes-like object, released on every way out.
class ByteView {
public:
    explicit ByteView(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;
    ~ByteView() { PyBuffer_Release(&view_); }

    const char *data() const { return static_cast<const char *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

} // namespace

namespace {

// OSError for `error`, naming `path`.
[[noreturn]] void raise_path_error(int error, py::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// A new empty file under an exclusive temporary name of `path` in
// `directory`, the part of the name that stands for it being `stem`: its
// path and its open handle, which holds the file's lock (POSIX). Errors are
// OSError naming `path`.
struct TempFile {
    py::object path;
    NativePath native;
    int fd = -1;
};

// The candidate names: "." + stem + "." + process id + random + ".tmp".
class TempNames {
public:
    TempNames(py::handle directory, py::handle stem) : directory_(directory), stem_(stem) {}

    void next(TempFile &made) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%08lx%08x.tmp", own_process_id() & 0xFFFFFFFFUL,
                      static_cast<unsigned>(random_()));
        made.path = vk::os_path().attr("join")(directory_, py::str(".") + py::str(stem_) +
                                                                py::str(suffix));
        made.native = native_path(made.path);
        if (made.native.find(NativePath::value_type(0)) != NativePath::npos)
            raise_error(PyExc_ValueError, "embedded null character in path");
    }

private:
    py::handle directory_;
    py::handle stem_;
    std::random_device random_;
};

constexpr int kNameAttempts = 16;

#ifdef _WIN32
TempFile open_temp_file(py::handle path, py::handle directory, py::handle stem) {
    TempNames names(directory, stem);
    TempFile made;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        names.next(made);
        made.fd = _wopen(made.native.c_str(),
                         _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
        if (made.fd >= 0)
            return made;
        if (errno != EEXIST)
            raise_path_error(errno, path);
    }
    raise_path_error(EEXIST, path);
}
#else
// The file is locked before its name appears, so that no probe can find the
// name unlocked and take a brand-new file for what a killed writer left. On
// Linux the file is made without a name (O_TMPFILE), locked, and then given
// its name (linkat through /proc/self/fd, which needs no privilege). Where
// that cannot be done (a file system without O_TMPFILE, no /proc) the name
// is made first and locked at once; a probe that took the lock in between
// removes the name, so the writer, once it holds the lock, checks that the
// name is still its file, and starts again with a new name when it is not.
#ifdef O_TMPFILE
bool link_anonymous(py::handle path, TempNames &names, int fd, TempFile &made) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        names.next(made);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, made.native.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            made.fd = fd;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    ::close(fd);
    raise_path_error(EEXIST, path);
}
#endif

TempFile open_temp_file(py::handle path, py::handle directory, py::handle stem) {
    TempNames names(directory, stem);
    TempFile made;
#ifdef O_TMPFILE
    {
        NativePath folder = native_path(py::len(directory) == 0 ? py::str(".") : py::str(directory));
        int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Nothing else can reach a file without a name: the lock is ours.
            if (flock_retrying(fd, LOCK_EX) == 0 && link_anonymous(path, names, fd, made))
                return made;
            ::close(fd);
        }
    }
#endif
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        names.next(made);
        made.fd = ::open(made.native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made.fd < 0) {
            if (errno == EEXIST)
                continue;
            raise_path_error(errno, path);
        }
        if (flock_retrying(made.fd, LOCK_EX) != 0) {
            int error = errno;
            ::close(made.fd);
            ::unlink(made.native.c_str());
            raise_path_error(error, path);
        }
        if (names_file(made.fd, made.native))
            return made;
        ::close(made.fd); // a probe took it for a leftover and removed it
    }
    raise_path_error(EEXIST, path);
}
#endif

} // namespace

PendingFile::PendingFile(py::object path) : path_(std::move(path)) {
    const py::object &os_path = vk::os_path();
    directory_ = os_path.attr("dirname")(path_);
    stem_ = temp_stem(os_path.attr("basename")(path_));
    TempFile made = open_temp_file(path_, directory_, stem_);
    temp_ = made.path;
    native_temp_ = made.native;
    fd_ = made.fd;
}

PendingFile::~PendingFile() {
    // Plain C++ on purpose: no Python call while an exception unwinds. The
    // name goes while the lock is still held, so that no probe meanwhile
    // finds it unlocked.
    if (!committed_ && !native_temp_.empty())
        remove_file(native_temp_);
    if (fd_ >= 0)
        close_fd(fd_);
    if (lock_fd_ >= 0)
        close_fd(lock_fd_);
}

void PendingFile::close_handle() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && close_fd(fd) != 0)
        raise_os_error(errno);
}

py::object PendingFile::temp_path() {
#ifdef _WIN32
    // An open handle would keep the other writer from the file.
    close_handle();
#endif
    handed_out_ = true;
    return temp_;
}

void PendingFile::write(const char *data, std::size_t size) {
    if (fd_ < 0 || handed_out_)
        raise_error(PyExc_ValueError, "write to a pending file handed to another writer");
    int error = 0;
    {
        py::gil_scoped_release release;
        while (size > 0) {
            long written = write_some(fd_, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error = written < 0 ? errno : EIO;
                break;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    if (error != 0)
        raise_os_error(error);
}

void PendingFile::commit() {
#ifndef _WIN32
    // The lock stays up to the rename through a second descriptor of the same
    // open file; closing the writing one first still reports a write that
    // failed late (a network file system reports at close), before the file
    // goes into place.
    if (fd_ >= 0) {
        lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (lock_fd_ < 0)
            raise_os_error(errno);
    }
#endif
    close_handle();
    import_module("os").attr("replace")(temp_, path_);
    committed_ = true;
    int lock = lock_fd_;
    lock_fd_ = -1;
    if (lock >= 0)
        close_fd(lock);
    remove_leftovers();
}

void PendingFile::remove_leftovers() { remove_gone_temp_files(path_); }

void PendingFile::raise_os_error(int error) const { raise_path_error(error, path_); }

// One name that a writer left, with the lock that the probe took (POSIX).
struct TempLeftovers::Held {
    NativePath path;
    int fd = -1;

    Held(NativePath name, int lock) : path(std::move(name)), fd(lock) {}
    Held(Held &&other) noexcept : path(std::move(other.path)), fd(other.fd) { other.fd = -1; }
    Held &operator=(Held &&) = delete;
    Held(const Held &) = delete;
    ~Held() {
        if (fd >= 0)
            close_fd(fd);
    }
};

namespace {

// What probing one temporary name found.
enum class Probed {
    Working, // a writer holds it (or it cannot be told: it stays)
    Left,    // its writer has gone; the probe holds its lock now
    Other,   // not a writer's file (a link, a folder, another user's), or gone meanwhile
};

#ifdef _WIN32
Probed probe(const NativePath &, unsigned long pid, int &lock) {
    lock = -1;
    return process_gone(pid) ? Probed::Left : Probed::Working;
}
#else
Probed probe(const NativePath &path, unsigned long /*pid: decides nothing here*/, int &lock) {
    lock = -1;
    // Only regular files are opened: opening a device or a FIFO that bears
    // such a name could block or act on a device.
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0 || !S_ISREG(found.st_mode))
        return Probed::Other;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Probed::Other;
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Probed::Working;
    }
    if (!names_file(fd, path)) {
        ::close(fd);
        return Probed::Other;
    }
    lock = fd;
    return Probed::Left;
}
#endif

// Calls visit(path, process id) for each temporary name of `path` in its
// folder. Runs without the GIL: visit must not call Python.
void visit_temp_names(py::handle path,
                      const std::function<void(const NativePath &, unsigned long)> &visit) {
    // Names are compared in the system's own form (bytes here), so a name
    // that is not valid UTF-8 is matched too. Only this file's own stem
    // matches: another file's temporary names in the folder are not visited.
    const py::object &os_path = vk::os_path();
    py::object directory = os_path.attr("dirname")(path);
    py::str stem = temp_stem(os_path.attr("basename")(path));
    NativePath folder = native_path(py::len(directory) == 0 ? py::str(".") : py::str(directory));
    NativePath prefix = native_path(py::str(".") + stem + py::str("."));
    NativePath suffix = native_path(py::str(".tmp"));
    py::gil_scoped_release release;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return;
    for (auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
        if (error)
            return;
        const NativePath name = entries->path().filename().native();
        std::optional<unsigned long> writer = leftover_writer(name, prefix, suffix);
        if (writer)
            visit(entries->path().native(), *writer);
    }
}

} // namespace

TempLeftovers::TempLeftovers(py::handle path) {
    visit_temp_names(path, [this](const NativePath &name, unsigned long pid) {
        int lock = -1;
        switch (probe(name, pid, lock)) {
        case Probed::Working:
            working_ = true;
            break;
        case Probed::Left:
            held_.emplace_back(name, lock);
            break;
        case Probed::Other:
            break;
        }
    });
}

TempLeftovers::~TempLeftovers() = default;

bool TempLeftovers::left() const { return !held_.empty(); }

void TempLeftovers::remove() {
    py::gil_scoped_release release;
    for (Held &name : held_) {
#ifndef _WIN32
        // Held locked since the probe: a name put there since is not this one.
        if (!names_file(name.fd, name.path))
            continue;
#endif
        remove_file(name.path);
    }
    held_.clear();
}

void remove_gone_temp_files(py::handle path) {
    // The work of another build writing this very file at this moment stays:
    // its writer holds the name's lock. What a killed build left goes, also
    // when its process id names a running process now (another build's,
    // in this PID namespace or another).
    TempLeftovers(path).remove();
}

WorkSign::WorkSign(py::handle path) {
    const py::object &os_path = vk::os_path();
    py::object directory = os_path.attr("dirname")(path);
    TempFile made = open_temp_file(path, directory, temp_stem(os_path.attr("basename")(path)));
    native_ = made.native;
#ifdef _WIN32
    // There the process id in the name tells; no handle is kept.
    if (close_fd(made.fd) != 0) {
        int error = errno;
        remove_file(native_);
        raise_path_error(error, path);
    }
#else
    fd_ = made.fd;
#endif
}

WorkSign::~WorkSign() {
    // Work that did not complete leaves its sign, unlocked from here on.
    if (fd_ >= 0)
        close_fd(fd_);
}

void WorkSign::done() {
    if (!native_.empty())
        remove_file(native_);
    native_.clear();
    if (fd_ >= 0)
        close_fd(fd_);
    fd_ = -1;
}

void write_whole(py::object path, py::handle content) {
    ByteView bytes(content);
    PendingFile file(std::move(path));
    file.write(bytes.data(), bytes.size());
    file.commit();
}

py::object text_mode_bytes(py::handle text, const char *errors) {
    py::module_ io = import_module("io");
    py::object buffer = io.attr("BytesIO")();
    py::object stream = io.attr("TextIOWrapper")(buffer, py::arg("errors") = errors);
    stream.attr("write")(text);
    stream.attr("flush")();
    py::object data = buffer.attr("getvalue")();
    stream.attr("close")();
    return data;
}

void run_as_python(const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &) {
        throw;
    } catch (const std::exception &) {
        py::detail::try_translate_exceptions(); // sets the Python error
        throw py::error_already_set();
    }
}

py::tuple exit_arguments(py::error_already_set &error) {
    // The traceback may be missing (an exception raised from C++).
    py::object value = error.value();
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()));
    py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    return py::make_tuple(type, value, trace ? trace : py::none());
}

void with_context(py::handle manager, const std::function<void(py::handle)> &body) {
    // Like the statement, look both methods up on the type, __exit__ first.
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    try {
        run_as_python([&]() { body(value); });
    } catch (py::error_already_set &error) {
        // The with-statement's contract: __exit__ decides about the exception.
        py::tuple arguments = exit_arguments(error);
        py::object suppress = exit(manager, arguments[0], arguments[1], arguments[2]);
        if (truthy(suppress))
            return;
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
}

} // namespace vk
