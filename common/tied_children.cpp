#include "common/tied_children.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include "common/classes.h"
#include "common/pyutil.h"

namespace vk {

#ifndef _WIN32
namespace {

// The open files that the children of this thread inherit (one per live
// TiedChildren of the thread, the innermost last).
thread_local std::vector<int> t_passed;

// The read ends of the pipes whose one writer is a guard (one per live
// TiedChildren of the thread; Linux), among t_passed.
thread_local std::vector<int> t_guard_ends;

// Ties the child that `popen` has just started to the guards of this
// thread: once a guard has ended, whatever ended it, the system kills the
// child (TiedChildren). Each read end of a guard's pipe, which the child
// holds too, makes the system send SIGKILL to its owner when the pipe's
// one writer, the guard, ends: the child, or its whole process group when
// it leads one of its own. A guard already gone has its child killed here.
void tie_to_guards(py::handle popen) {
#ifdef __linux__
    if (t_guard_ends.empty())
        return;
    const auto child = static_cast<pid_t>(popen.attr("pid").cast<long>());
    const bool leads_a_group = ::getpgid(child) == child;
    const f_owner_ex owner = {leads_a_group ? F_OWNER_PGRP : F_OWNER_PID, child};
    for (int end : t_guard_ends) {
        if (::fcntl(end, F_SETOWN_EX, &owner) != 0)
            continue;
        pollfd guard_gone = {end, POLLIN, 0};
        if (::poll(&guard_gone, 1, 0) == 1 && (guard_gone.revents & (POLLHUP | POLLIN)) != 0)
            ::kill(leads_a_group ? -child : child, SIGKILL);
    }
#else
    (void)popen;
#endif
}

// The attribute that marks the subclass of this copy of the library (each
// extension module links its own): its value is an address of this copy.
constexpr const char *kMarker = "_vk_tied_children";

// Popen.__init__ of the subclass: the runtime's own, with the open files of
// this thread added to pass_fds, where the call lets the child inherit files
// at all (close_fds true). Arguments it cannot bind go unchanged, so that the
// runtime's Popen raises its own error for them.
void popen_init(py::handle cls, py::handle self, py::args args, py::kwargs kwargs) {
    const py::object &super = once([] { return import_from("builtins", "super"); });
    py::object base_init = super(cls, self).attr("__init__");
    if (t_passed.empty()) {
        base_init(*args, **kwargs);
        return;
    }
    py::object signature = import_from("inspect", "signature")(base_init);
    py::object parameters = signature.attr("parameters");
    if (!is_in(py::str("pass_fds"), parameters) || !is_in(py::str("close_fds"), parameters)) {
        base_init(*args, **kwargs);
        return;
    }
    py::object bound;
    try {
        bound = signature.attr("bind")(*args, **kwargs);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw;
        base_init(*args, **kwargs);
        return;
    }
    py::object arguments = bound.attr("arguments");
    py::object close_fds =
        arguments.attr("get")("close_fds", parameters[py::str("close_fds")].attr("default"));
    if (!truthy(close_fds)) {
        base_init(*args, **kwargs);
        return;
    }
    py::list passed(py::tuple(arguments.attr("get")("pass_fds", py::tuple())));
    for (int fd : t_passed)
        passed.append(fd);
    arguments[py::str("pass_fds")] = py::tuple(passed);
    base_init(*py::tuple(bound.attr("args")), **py::dict(bound.attr("kwargs")));
    tie_to_guards(self);
}

py::object marker_value() {
    return py::int_(reinterpret_cast<std::uintptr_t>(&popen_init));
}

// Puts the subclass in place of subprocess.Popen, unless the class there is
// already this copy's or derives from it (a replacement made since keeps it),
// or what stands there is no class at all (a stand-in of a test's), which is
// left alone.
void install_popen_subclass() {
    py::module_ subprocess = import_module("subprocess");
    py::object current = subprocess.attr("Popen");
    if (!PyType_Check(current.ptr()))
        return;
    py::object mine = marker_value();
    for (py::handle cls : current.attr("__mro__")) {
        py::object members = cls.attr("__dict__");
        if (!is_in(py::str(kMarker), members))
            continue;
        py::object marker = members[py::str(kMarker)];
        if (marker.equal(mine))
            return;
    }
    py::object cls = new_class(subprocess, "Popen", current,
                               "The runtime's Popen; the children of a thread that ties them "
                               "to its build job inherit the open files it names.");
    py::setattr(cls, kMarker, mine);
    // What introspection finds is the runtime's own signature.
    py::setattr(cls, "__signature__", import_from("inspect", "signature")(current));
    // Borrowed: the class holds the function, and the function is called
    // only on instances, which hold the class.
    py::handle held = cls;
    def_init(cls, [held](py::handle self, py::args args, py::kwargs kwargs) {
        popen_init(held, self, std::move(args), std::move(kwargs));
    });
    subprocess.attr("Popen") = cls;
}

} // namespace
#endif

#ifdef __linux__
// ---------------------------------------------------------------------------
// The guard process. It is a fork of a process with many threads: it runs no
// Python and calls nothing but the system (no allocation, no stdio), and
// keeps its state in fixed storage of its own copy, not on the stack, which
// is what was left of the forking thread's (a build job's small one).
namespace {

constexpr int kMaxProcesses = 8192;

struct Found {
    pid_t pid;
    pid_t session;
};

Found g_frozen[kMaxProcesses];
int g_frozen_count = 0;

// Folder listings, one per level: /proc, and a process's open files.
alignas(8) char g_processes_listing[8192];
alignas(8) char g_files_listing[4096];
char g_text[1024];

// --- text, without the C library's formatting --------------------------------

char *append(char *at, char *end, const char *text) {
    while (*text != '\0' && at + 1 < end)
        *at++ = *text++;
    *at = '\0';
    return at;
}

char *append_number(char *at, char *end, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 23);
    while (count > 0 && at + 1 < end)
        *at++ = digits[--count];
    *at = '\0';
    return at;
}

// The number that `text` spells in decimal digits only, or -1.
long parse_number(const char *text) {
    if (*text == '\0')
        return -1;
    long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > 100000000)
            return -1;
        value = value * 10 + (*text - '0');
    }
    return value;
}

// "/proc/<pid>/<leaf>" (leaf may be empty).
void proc_path(char (&path)[96], long pid, const char *leaf) {
    char *end = path + sizeof path;
    char *at = append(path, end, "/proc/");
    at = append_number(at, end, pid);
    if (*leaf != '\0') {
        at = append(at, end, "/");
        append(at, end, leaf);
    }
}

// Reads the start of a small file (a /proc entry) into `buffer`, ended by
// a NUL; false when it cannot be read.
bool read_small(const char *path, char *buffer, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t length = 0;
    while (length + 1 < size) {
        ssize_t got = ::read(fd, buffer + length, size - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    buffer[length] = '\0';
    return length > 0;
}

// What /proc/<pid>/stat says of a process: its state letter, parent and
// session; false when it is gone.
struct Stat {
    char state;
    pid_t parent;
    pid_t session;
};

bool read_stat(long pid, Stat &stat) {
    char path[96];
    proc_path(path, pid, "stat");
    char *text = g_text;
    if (!read_small(path, text, sizeof g_text))
        return false;
    // The program's name stands in parentheses and may hold any byte: the
    // fields follow the last ")".
    const char *close = nullptr;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at == ')')
            close = at;
    }
    if (close == nullptr || close[1] != ' ' || close[2] == '\0')
        return false;
    stat.state = close[2];
    long fields[3] = {0, 0, 0}; // parent, process group, session
    const char *at = close + 3;
    for (long &field : fields) {
        if (*at != ' ')
            return false;
        ++at;
        bool negative = *at == '-';
        if (negative)
            ++at;
        while (*at >= '0' && *at <= '9')
            field = field * 10 + (*at++ - '0');
        if (negative)
            field = -field;
    }
    stat.parent = static_cast<pid_t>(fields[0]);
    stat.session = static_cast<pid_t>(fields[2]);
    return true;
}

// getdents64(2)'s record.
struct DirEntry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Calls visit(name) for each entry of the open folder `dir`, listed into
// `buffer`.
template <std::size_t Size, typename Visit>
void each_entry(int dir, char (&buffer)[Size], Visit visit) {
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, buffer, Size);
        if (got <= 0)
            return;
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const DirEntry *>(buffer + at);
            visit(static_cast<const char *>(entry->name));
            at += entry->length;
        }
    }
}

// Calls visit(pid) for each process that /proc lists.
template <typename Visit> void each_process(Visit visit) {
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return;
    each_entry(proc, g_processes_listing, [&](const char *name) {
        long pid = parse_number(name);
        if (pid > 0)
            visit(pid);
    });
    ::close(proc);
}

// True when the process has the open file (device, inode) open for writing.
// Only the one who made a lock's file opens it for writing, and hands that
// open file on (to its forks, to the children given it); others look at it
// through opens of their own, for reading (a later build probing the lock).
bool holds_for_writing(long pid, dev_t device, ino_t inode) {
    char path[96];
    proc_path(path, pid, "fd");
    int fds = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return false;
    bool holds = false;
    each_entry(fds, g_files_listing, [&](const char *name) {
        struct stat found {};
        if (holds || parse_number(name) < 0 || ::fstatat(fds, name, &found, 0) != 0 ||
            found.st_dev != device || found.st_ino != inode)
            return;
        char info_path[96];
        proc_path(info_path, pid, "fdinfo");
        char *end = info_path + sizeof info_path;
        char *at = info_path;
        while (*at != '\0')
            ++at;
        at = append(at, end, "/");
        append(at, end, name);
        char *info = g_text;
        if (!read_small(info_path, info, sizeof g_text))
            return;
        // "flags:\t<octal>"
        for (const char *line = info; *line != '\0';) {
            const char *key = "flags:";
            const char *at_key = line;
            while (*key != '\0' && *at_key == *key) {
                ++at_key;
                ++key;
            }
            if (*key == '\0') {
                while (*at_key == '\t' || *at_key == ' ')
                    ++at_key;
                long flags = 0;
                while (*at_key >= '0' && *at_key <= '7')
                    flags = flags * 8 + (*at_key++ - '0');
                holds = (flags & O_ACCMODE) != O_RDONLY;
                return;
            }
            while (*line != '\0' && *line != '\n')
                ++line;
            if (*line == '\n')
                ++line;
        }
    });
    ::close(fds);
    return holds;
}

// True when /proc shows this process's own PID namespace (not that of
// another namespace mounted there, where its ids name other processes).
bool proc_is_ours() {
    char link[32];
    ssize_t length = ::readlink("/proc/self", link, sizeof link - 1);
    if (length <= 0)
        return false;
    link[length] = '\0';
    return parse_number(link) == static_cast<long>(::getpid());
}

void pause_briefly() {
    timespec wait = {0, 10 * 1000 * 1000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

bool is_frozen(pid_t pid, pid_t *session) {
    for (int i = 0; i < g_frozen_count; ++i) {
        if (g_frozen[i].pid == pid) {
            if (session != nullptr)
                *session = g_frozen[i].session;
            return true;
        }
    }
    return false;
}

bool freeze(pid_t pid, pid_t session) {
    if (g_frozen_count >= kMaxProcesses || ::kill(pid, SIGSTOP) != 0)
        return false;
    g_frozen[g_frozen_count++] = {pid, session};
    return true;
}

// Waits (a few seconds at most) until every frozen process has stopped or
// ended: one in the middle of a system call stops when it returns from it.
void wait_for(bool (*settled)(char state)) {
    for (int round = 0; round < 500; ++round) {
        bool all = true;
        for (int i = 0; i < g_frozen_count && all; ++i) {
            Stat stat{};
            all = !read_stat(g_frozen[i].pid, stat) || settled(stat.state);
        }
        if (all)
            return;
        pause_briefly();
    }
}

bool stopped_or_ended(char state) {
    return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

bool ended(char state) {
    return state == 'Z' || state == 'X';
}

// Ends the processes that hold the open file `descriptor` for writing, and
// everything below them; then ends this process, and the lock with it.
[[noreturn]] void end_holders(int descriptor) {
    struct stat sign {};
    if (::fstat(descriptor, &sign) != 0 || !proc_is_ours())
        ::_exit(0);
    const pid_t self = ::getpid();
    each_process([&](long pid) {
        Stat stat{};
        if (pid != self && holds_for_writing(pid, sign.st_dev, sign.st_ino) && read_stat(pid, stat))
            freeze(static_cast<pid_t>(pid), stat.session);
    });
    wait_for(stopped_or_ended);
    // Stopped, a holder is still the one found (its id not yet given again):
    // one that ended meanwhile and whose id went to another process since
    // does not hold the file; it goes on.
    for (int i = 0; i < g_frozen_count;) {
        if (holds_for_writing(g_frozen[i].pid, sign.st_dev, sign.st_ino)) {
            ++i;
            continue;
        }
        Stat stat{};
        if (read_stat(g_frozen[i].pid, stat) && !ended(stat.state))
            ::kill(g_frozen[i].pid, SIGCONT);
        g_frozen[i] = g_frozen[--g_frozen_count];
    }
    // Everything below them, stopped in turn: a stopped process starts no
    // other, and the children of one cannot be waited for by anyone else.
    for (int pass = 0; pass < 64; ++pass) {
        int before = g_frozen_count;
        each_process([&](long pid) {
            Stat stat{};
            pid_t parent_session = 0;
            if (is_frozen(static_cast<pid_t>(pid), nullptr) || !read_stat(pid, stat) ||
                !is_frozen(stat.parent, &parent_session) || stat.session != parent_session)
                return;
            freeze(static_cast<pid_t>(pid), stat.session);
        });
        if (g_frozen_count == before)
            break;
        wait_for(stopped_or_ended);
    }
    for (int i = 0; i < g_frozen_count; ++i)
        ::kill(g_frozen[i].pid, SIGKILL);
    wait_for(ended);
    ::_exit(0);
}

// Closes every file descriptor but the two kept.
void close_all_but(int keep, int also_keep) {
    const int low = keep < also_keep ? keep : also_keep;
    const int high = keep < also_keep ? also_keep : keep;
#ifdef SYS_close_range
    constexpr unsigned kAll = ~0U;
    bool closed = true;
    if (low > 0)
        closed = ::syscall(SYS_close_range, 0U, static_cast<unsigned>(low - 1), 0U) == 0;
    if (high > low + 1)
        closed = closed && ::syscall(SYS_close_range, static_cast<unsigned>(low + 1),
                                     static_cast<unsigned>(high - 1), 0U) == 0;
    closed = closed && ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), kAll, 0U) == 0;
    if (closed)
        return;
#endif
    rlimit limit{};
    long most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(limit.rlim_cur)
                    : 65536;
    for (long fd = 0; fd < most; ++fd) {
        if (fd != low && fd != high)
            ::close(static_cast<int>(fd));
    }
}

// Shows `name` as this process's command line (what ps, pgrep -f and
// pkill -f read) in place of the one it was forked with, the runner's: a
// kill of the runner by its command line must leave the guard to end the
// compile. The command line is this process's own copy of the memory the
// program was started with, which /proc/self/stat locates (arg_start and
// arg_end, its 48th and 49th fields); it is written through /proc/self/mem,
// which fails rather than faults should that memory be gone. The name is
// followed by a NUL, the rest is cleared, and the last byte made other than
// NUL, so that the system shows the command line up to the name's NUL.
// Where /proc/self cannot be read or written, the runner's stays.
void show_as_command_line(const char *name) {
    char *text = g_text;
    if (!read_small("/proc/self/stat", text, sizeof g_text))
        return;
    const char *close = nullptr;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at == ')')
            close = at;
    }
    if (close == nullptr)
        return;
    // Fields after the name: the state is the 3rd, arg_start the 48th.
    constexpr int kArgStart = 48 - 3;
    unsigned long bounds[2] = {0, 0};
    const char *at = close + 1;
    for (int field = 0; field <= kArgStart + 1 && *at != '\0'; ++field) {
        while (*at == ' ')
            ++at;
        unsigned long value = 0;
        for (; *at >= '0' && *at <= '9'; ++at)
            value = value * 10 + static_cast<unsigned long>(*at - '0');
        while (*at != ' ' && *at != '\0')
            ++at;
        if (field >= kArgStart)
            bounds[field - kArgStart] = value;
    }
    if (bounds[0] == 0 || bounds[1] < bounds[0] + 2)
        return;
    const int memory = ::open("/proc/self/mem", O_WRONLY | O_CLOEXEC);
    if (memory < 0)
        return;
    // The new command line, a page at a time: the name and its NUL, NULs
    // to the end, the last byte a blank.
    const std::size_t room = bounds[1] - bounds[0];
    std::size_t name_length = 0;
    while (name[name_length] != '\0' && name_length + 2 < room)
        ++name_length;
    for (std::size_t done = 0; done < room;) {
        const std::size_t length = room - done < sizeof g_text ? room - done : sizeof g_text;
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t place = done + i;
            text[i] = place < name_length ? name[place] : place + 1 == room ? ' ' : '\0';
        }
        const ssize_t wrote = ::pwrite(memory, text, length, static_cast<off_t>(bounds[0] + done));
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    ::close(memory);
}

// The guard: every signal is held (it takes its parent-death signal with
// sigwaitinfo, and requests to end a build are not for it: the build's own
// processes get them), its parent-death signal is set, and it waits until
// its parent has gone. It holds the write end of its pipe (`end`) to its
// last instruction: the system ends the children tied to it when it ends
// (tie_to_guards).
[[noreturn]] void guard(pid_t parent, int descriptor, int end, int gone, const char *name) {
    close_all_but(descriptor, end);
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    show_as_command_line(name);
    sigset_t only_gone;
    sigemptyset(&only_gone);
    sigaddset(&only_gone, gone);
    if (::prctl(PR_SET_PDEATHSIG, gone, 0, 0, 0) != 0)
        ::_exit(1);
    // The parent-death signal comes when the thread that forked this
    // process ends, and that thread ends this process before it goes on
    // from the work it ties: the signal comes when the parent dies. A
    // signal of any other sender leaves the parent as it was.
    while (::getppid() == parent)
        ::sigwaitinfo(&only_gone, nullptr);
    end_holders(descriptor);
}

// The parent-death signal of a guard: one that no one sends by chance, taken
// by sigwaitinfo (it is held throughout).
int guard_signal() {
    return SIGRTMIN + 4;
}

pid_t start_guard(int descriptor, int end, const char *name) {
    const pid_t parent = ::getpid();
    const int gone = guard_signal();
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // The guard starts with every signal held: no handler of this process
    // ever runs in it.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0)
        guard(parent, descriptor, end, gone, name);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return pid;
}

// The pipe that ties the children to the guard: the guard holds its write
// end alone; the read end, which every child is given, sends SIGKILL to its
// owner (tie_to_guards) once no writer is left. Raises OSError when no pipe
// can be had.
void open_tie(int (&ends)[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    const int flags = ::fcntl(ends[0], F_GETFL);
    if (flags >= 0 && ::fcntl(ends[0], F_SETFL, flags | O_ASYNC) == 0)
        ::fcntl(ends[0], F_SETSIG, SIGKILL);
}

} // namespace
#endif

TiedChildren::TiedChildren(int descriptor, const char *guard_name) {
#ifndef _WIN32
    if (descriptor < 0)
        return;
    install_popen_subclass();
#ifdef __linux__
    int ends[2];
    open_tie(ends);
    try {
        guard_ = start_guard(descriptor, ends[1], guard_name);
    } catch (py::error_already_set &) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw;
    }
    ::close(ends[1]);
    guard_end_ = ends[0];
    t_guard_ends.push_back(guard_end_);
    t_passed.push_back(guard_end_);
#else
    (void)guard_name;
#endif
    descriptor_ = descriptor;
    t_passed.push_back(descriptor);
#else
    (void)descriptor;
    (void)guard_name;
#endif
}

TiedChildren::~TiedChildren() {
#ifndef _WIN32
    if (descriptor_ >= 0 && !t_passed.empty())
        t_passed.pop_back();
#ifdef __linux__
    // The tie ends with the object: the guard's end below kills no child
    // that still holds the read end.
    if (guard_end_ >= 0) {
        if (!t_passed.empty())
            t_passed.pop_back();
        if (!t_guard_ends.empty())
            t_guard_ends.pop_back();
        ::fcntl(guard_end_, F_SETOWN, 0);
        ::close(guard_end_);
    }
#endif
    if (guard_ > 0) {
        const auto pid = static_cast<pid_t>(guard_);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
#endif
}

} // namespace vk
