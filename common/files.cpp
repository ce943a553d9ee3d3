#include "common/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include <signal.h>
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

int open_new(const NativePath &path) {
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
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

int open_new(const NativePath &path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

long write_some(int fd, const char *data, std::size_t size) { return ::write(fd, data, size); }

int close_fd(int fd) { return ::close(fd); }

void remove_file(const NativePath &path) { ::unlink(path.c_str()); }

unsigned long own_process_id() { return static_cast<unsigned long>(::getpid()); }

// True when the process has ended but was not reaped yet (a zombie, which
// kill() still finds): Linux shows its state letter, Z or X, in
// /proc/<id>/stat after the program name in parentheses. False where the
// system does not say.
bool process_ended(pid_t pid) {
#ifdef __linux__
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size())
        return false;
    const char state = text[name_end + 2];
    return state == 'Z' || state == 'X';
#else
    (void)pid;
    return false;
#endif
}

// True only when no process has the id any more, or the one that has it has
// ended and waits only to be reaped (a killed writer stays so until its
// parent waits for it); a process that exists but may not be signalled
// (another user's) is running.
bool process_gone(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
        return false; // no id of a single process
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return true;
    return process_ended(static_cast<pid_t>(pid));
}
#endif

// The temporary names of a file: "." + stem + "." + the writer's process id
// in 8 hex digits + 8 random hex digits + ".tmp".
constexpr std::size_t kTokenDigits = 16;

// The writing process of `name` when it is one of the temporary names of the
// file whose stem is given (prefix is "." + stem + "."); none for any other
// name, the temporary names of other writers included (their tokens carry no
// process id that could be read).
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
// path and its open handle. Errors are OSError naming `path`.
struct TempFile {
    py::object path;
    NativePath native;
    int fd = -1;
};

TempFile open_temp_file(py::handle path, py::handle directory, py::handle stem) {
    const py::object &os_path = vk::os_path();
    std::random_device random;
    TempFile made;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%08lx%08x.tmp", own_process_id(),
                      static_cast<unsigned>(random()));
        made.path = os_path.attr("join")(directory, py::str(".") + py::str(stem) + py::str(suffix));
        made.native = native_path(made.path);
        if (made.native.find(NativePath::value_type(0)) != NativePath::npos)
            raise_error(PyExc_ValueError, "embedded null character in path");
        made.fd = open_new(made.native);
        if (made.fd >= 0)
            return made;
        if (errno != EEXIST)
            raise_path_error(errno, path);
    }
    raise_path_error(EEXIST, path);
}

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
    // Plain C++ on purpose: no Python call while an exception unwinds.
    if (fd_ >= 0)
        close_fd(fd_);
    if (!committed_ && !native_temp_.empty())
        remove_file(native_temp_);
}

void PendingFile::close_handle() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && close_fd(fd) != 0)
        raise_os_error(errno);
}

py::object PendingFile::temp_path() {
    close_handle();
    return temp_;
}

void PendingFile::write(const char *data, std::size_t size) {
    if (fd_ < 0)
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
    close_handle();
    import_module("os").attr("replace")(temp_, path_);
    committed_ = true;
    remove_leftovers();
}

void PendingFile::remove_leftovers() { remove_gone_temp_files(path_); }

void PendingFile::raise_os_error(int error) const { raise_path_error(error, path_); }

namespace {

// Calls visit(entry, gone) for each temporary name of `path` in its folder,
// `gone` telling whether the process named in it has ended; stops early when
// visit answers false. Runs without the GIL: visit must not call Python.
void visit_temp_names(py::handle path,
                      const std::function<bool(const std::filesystem::path &, bool)> &visit) {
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
        if (writer && !visit(entries->path(), process_gone(*writer)))
            return;
    }
}

} // namespace

TempWriters temp_writers(py::handle path) {
    TempWriters found;
    visit_temp_names(path, [&](const std::filesystem::path &, bool gone) {
        (gone ? found.gone : found.running) = true;
        return !found.running;
    });
    return found;
}

void remove_gone_temp_files(py::handle path) {
    // The work of another build writing this very file at this moment stays:
    // a temporary name goes only when the process named in it is gone (a
    // killed build). A process id taken again by a new process keeps its
    // leftover until that one ends too.
    visit_temp_names(path, [](const std::filesystem::path &entry, bool gone) {
        std::error_code error;
        if (gone)
            std::filesystem::remove(entry, error);
        return true;
    });
}

WorkSign::WorkSign(py::handle path) {
    const py::object &os_path = vk::os_path();
    py::object directory = os_path.attr("dirname")(path);
    TempFile made = open_temp_file(path, directory, temp_stem(os_path.attr("basename")(path)));
    native_ = made.native;
    if (close_fd(made.fd) != 0) {
        int error = errno;
        remove_file(native_);
        raise_path_error(error, path);
    }
}

void WorkSign::done() {
    if (!native_.empty())
        remove_file(native_);
    native_.clear();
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
