// The supervisor of a build runner: see supervisor.h. Linux only; elsewhere
// the split does nothing and the runner runs the build itself.
//
// Why a process of its own: the supervisor must outlive the build's worker
// (to end what the worker started when the worker is killed, by the
// out-of-memory killer say), must keep going while the worker's runtime is
// stuck, and must hear of every request at once, whatever Python code runs.
// It is made before the runtime starts, so it holds no runtime and no
// thread; it is a subreaper, so every process of the build stays below it
// even when its own parent ends, and it reaps those orphans as they end.
// The worker's runtime reports each signal it takes through its wakeup file
// descriptor (a pipe to the supervisor): a request that reached the worker
// alone stops the whole build too, and one that reached the worker itself
// (a signal to the whole process group) is not sent to it again.
#include "programs/host/supervisor.h"

#include "programs/host/exit_status.h"
#include "programs/host/unfinished_actions.h"

#ifdef __linux__
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vk::host {

void SupervisorLink::statements_ended() const {
    if (statements_ended_ != nullptr)
        *statements_ended_ = 1;
}

#ifndef __linux__

struct CommandGroups {};

bool SupervisorLink::note_command_group(long) const { return false; }

SupervisorLink split_off_worker() { return {}; }

#else

// ---------------------------------------------------------------------------
// The process groups of the build's commands, where /proc does not show the
// build's processes: in a PID namespace of its own that shows the /proc of
// another namespace (`unshare --pid --fork` without --mount-proc, as some
// job runners' sandboxes start a build), or no /proc at all. Neither the
// supervisor nor the worker can find the processes below the worker there,
// and the process group the build runs in is shared with whoever started it
// (a job's shell, the other end of a pipe), so a signal to that group would
// reach them too. So there the worker starts each child in a process group
// of its own (worker.py) and notes it in this table, which it shares with
// the supervisor: a request reaches each group whole, the command and all it
// started, through kill(-group), and so does the kill that ends the build.
// What left for a session of its own (a server) left the group too, and is
// no part of the build, as elsewhere.
//
// A group's id is its leader's process id, which the system gives to no new
// process while the group has a member; the slot of a group without members
// is freed (by the worker as it notes a new group, by the supervisor as it
// passes a request on or kills), so that an id given again is not taken for
// the build's. The slots are atomic: both processes read and write them at
// once, and the worker's handler of its supervisor's death reads them too.
struct CommandGroups {
    static constexpr int kSlots = 4096;
    std::atomic<pid_t> slots[kSlots];
};
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the table is shared by two processes and read in a signal handler");

namespace {

// A group id that names one group (-1 and 0 name far more through kill).
bool is_group(pid_t group) { return group > 1; }

// True when the group has no member left.
bool has_ended(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Frees the slot that holds `group`, unless it holds another by now.
void free_slot(std::atomic<pid_t> &slot, pid_t group) { slot.compare_exchange_strong(group, 0); }

// Sends `signal` to every group of the table (and frees the slots of those
// that have ended); true when any group was there. Only system calls: the
// worker's handler of its supervisor's death calls it too.
bool signal_command_groups(CommandGroups *groups, int signal) {
    bool any = false;
    if (groups == nullptr)
        return false;
    for (std::atomic<pid_t> &slot : groups->slots) {
        const pid_t group = slot.load();
        if (!is_group(group))
            continue;
        if (kill(-group, signal) == 0)
            any = true;
        else if (errno == ESRCH)
            free_slot(slot, group);
    }
    return any;
}

// A table shared with the worker that is split off next (no group in it),
// or null when no shared memory can be had (the worker then starts its
// commands as everywhere else).
CommandGroups *share_command_groups() {
    void *shared = mmap(nullptr, sizeof(CommandGroups), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return shared == MAP_FAILED ? nullptr : new (shared) CommandGroups{};
}

} // namespace

bool SupervisorLink::note_command_group(long group) const {
    if (command_groups_ == nullptr || !is_group(static_cast<pid_t>(group)))
        return false;
    bool noted = false;
    for (std::atomic<pid_t> &slot : command_groups_->slots) {
        pid_t held = slot.load();
        if (is_group(held) && has_ended(held)) {
            free_slot(slot, held);
            held = slot.load();
        }
        if (held == 0 && !noted)
            noted = slot.compare_exchange_strong(held, static_cast<pid_t>(group));
    }
    return noted;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A signal of the first request's kind from another sender within this time
// is the same request: a terminal's Ctrl-C reaches this process from the
// terminal and again from the console command that passes it on, and so
// does a SIGTERM sent to the whole process group. The same sender again, or
// any signal later, is a second request; except that one sender's signals
// within a moment of each other are one: `timeout` sends its signal to its
// child and at once to its whole process group, and the console command
// passes both on.
constexpr milliseconds kSameRequestWindow{1000};
constexpr milliseconds kSameSenderMoment{100};
// How long the build may take to stop after a request before the request
// becomes final (end_the_build): a command that does not end on it (a
// compiler cleaning up, a nested make waiting for its jobs) or an action
// that blocks in Python (a registry that does not answer, a FIFO) would hold
// the build for good.
constexpr milliseconds kGraceAfterRequest{4000};
// While the build stops, processes that appear meanwhile get the request
// too; they are looked for this often.
constexpr milliseconds kRescanInterval{100};
// How long a request waits for the worker to report that it got it too (a
// signal sent to the whole process group reaches the worker directly)
// before it is sent to the worker: got twice, the second could reach SCons
// after it had stopped the build and put the runtime's handler back, and
// stop it again with a second "Build interrupted.".
constexpr milliseconds kWorkerReportWait{250};
// How long processes sent SIGKILL are waited for: one in an uninterruptible
// wait (a dead network file system) ends only when that wait does, and the
// supervisor does not wait for it for good.
constexpr milliseconds kKillWait{2000};

// How long the worker may take, once the commands have been ended at a
// final request, to record what the build finished and end (the final
// request's handler, worker.py). A worker that has not ended by then is
// stuck where no handler runs (in C code that takes no signal), and is
// killed.
constexpr milliseconds kFinalWait{3000};

constexpr int kRequestSignals[] = {SIGINT, SIGTERM, SIGHUP};

// SCons's own words for a build it stopped. Said whatever the options (-Q
// and -s hide progress, not that the build was stopped) by whoever ends the
// build: SCons itself, the worker's final handler, or this process when it
// had to kill the worker.
constexpr char kInterruptedMessage[] = "scons: Build interrupted.\n";

// ---------------------------------------------------------------------------
// The process table, read from /proc with system calls into fixed buffers
// only: the worker reads it in a signal handler too. Linux names each
// process's parent, group and start time in /proc/<id>/stat (kernels built
// without CONFIG_PROC_CHILDREN have no list of children).

struct ProcessStat {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    char state = '?';
    // Start time since boot, in clock ticks: a process id with its start
    // time names one process, even after the id is used again.
    unsigned long long start = 0;

    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// "/proc/<pid>/stat" into `path` (at least 32 bytes).
void stat_path(pid_t pid, char *path) {
    char digits[16];
    int count = 0;
    unsigned long value = static_cast<unsigned long>(pid);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 16);
    const char prefix[] = "/proc/";
    char *out = path;
    for (const char *in = prefix; *in != '\0'; ++in)
        *out++ = *in;
    while (count > 0)
        *out++ = digits[--count];
    for (const char *in = "/stat"; *in != '\0'; ++in)
        *out++ = *in;
    *out = '\0';
}

unsigned long long parse_number(const char *&cursor, const char *end) {
    unsigned long long value = 0;
    bool negative = false;
    if (cursor < end && *cursor == '-') {
        negative = true;
        ++cursor;
    }
    while (cursor < end && *cursor >= '0' && *cursor <= '9')
        value = value * 10 + static_cast<unsigned long long>(*cursor++ - '0');
    return negative ? 0 : value;
}

// Reads one process's entry; false when it has gone meanwhile.
bool read_stat(pid_t pid, ProcessStat &stat) {
    char path[32];
    stat_path(pid, path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The program name (at most 15 bytes, in parentheses) comes before the
    // fields read here; its last ')' ends it, whatever bytes it holds.
    char text[512];
    ssize_t length;
    do {
        length = read(fd, text, sizeof text);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0)
        return false;
    const char *end = text + length;
    const char *cursor = end;
    while (cursor > text && cursor[-1] != ')')
        --cursor;
    if (cursor == text)
        return false;
    // Fields after the name: state, parent, group, session, then 15 more up
    // to the start time.
    constexpr int kStartField = 19;
    stat.pid = pid;
    for (int field = 0; field <= kStartField; ++field) {
        while (cursor < end && *cursor == ' ')
            ++cursor;
        if (cursor >= end)
            return false;
        if (field == 0) {
            stat.state = *cursor;
            while (cursor < end && *cursor != ' ')
                ++cursor;
            continue;
        }
        const unsigned long long value = parse_number(cursor, end);
        if (field == 1)
            stat.parent = static_cast<pid_t>(value);
        else if (field == 2)
            stat.group = static_cast<pid_t>(value);
        else if (field == 3)
            stat.session = static_cast<pid_t>(value);
        else if (field == kStartField)
            stat.start = value;
        while (cursor < end && *cursor != ' ')
            ++cursor;
    }
    return true;
}

// The entries of getdents64.
struct DirectoryEntry {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// True when /proc shows this process's own PID namespace: it names this
// process by the id that getpid() gives. A sandbox may show the /proc of
// another namespace (`unshare --pid --fork` without --mount-proc), whose ids
// name other processes here.
bool proc_is_this_namespaces() {
    char link[32];
    const ssize_t length = readlink("/proc/self", link, sizeof link);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof link))
        return false;
    const char *cursor = link;
    const unsigned long long shown = parse_number(cursor, link + length);
    return cursor == link + length && shown == static_cast<unsigned long long>(getpid());
}

// Calls `visit(ProcessStat)` for every process there is; for none when
// /proc does not show this PID namespace, whose processes it cannot name.
template <typename Visit>
void for_each_process(Visit &&visit) {
    if (!proc_is_this_namespaces())
        return;
    const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    alignas(8) char buffer[4096];
    for (;;) {
        const long length = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (long at = 0; at < length;) {
            const auto *entry = reinterpret_cast<const DirectoryEntry *>(buffer + at);
            at += entry->length;
            pid_t pid = 0;
            const char *name = entry->name;
            for (; *name >= '0' && *name <= '9'; ++name)
                pid = pid * 10 + (*name - '0');
            ProcessStat stat;
            if (*name == '\0' && pid > 0 && read_stat(pid, stat))
                visit(stat);
        }
    }
    close(fd);
}

// Every process of the build below `root` that has not ended, found through
// the parent links (with a stack of its own: no recursion over what the
// build made). The build's processes are those of its session: one that
// left it (a server that an action started with a session of its own: a
// compiler cache, a device or debug server) and all it starts are left
// alone, as make and plain SCons leave them.
std::vector<ProcessStat> build_processes(pid_t root, pid_t session) {
    std::vector<ProcessStat> all;
    for_each_process([&](const ProcessStat &stat) {
        if (!stat.ended() && stat.session == session)
            all.push_back(stat);
    });
    std::sort(all.begin(), all.end(),
              [](const ProcessStat &a, const ProcessStat &b) { return a.parent < b.parent; });
    std::vector<ProcessStat> found;
    std::vector<pid_t> stack{root};
    while (!stack.empty()) {
        const pid_t parent = stack.back();
        stack.pop_back();
        auto at = std::lower_bound(all.begin(), all.end(), parent,
                                   [](const ProcessStat &s, pid_t p) { return s.parent < p; });
        for (; at != all.end() && at->parent == parent; ++at) {
            if (at->pid == root)
                continue;
            found.push_back(*at);
            stack.push_back(at->pid);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// The worker's side: its parent-death signal. A supervisor that ended while
// the worker runs was killed (it ends only after the worker): the runner as
// its caller sees it has died, and the build dies with it, everything it
// started first. A signal of the runner's own, whose handler only the host
// installs: the runtime and SCons handle SIGTERM and the like themselves.

int supervisor_gone_signal() { return SIGRTMIN + 3; }

// The supervisor's final request to the worker: record what the build
// finished and end at once (its handler is the host's, worker.py). Held from
// the split until that handler is in place: its default action would end
// the worker by the signal.
int final_request_signal() { return SIGRTMIN + 4; }

// The processes found below the worker, stopped so that none starts more
// while the rest are looked for. Static: the handler runs on any thread's
// small stack, and at most once.
constexpr int kMaxFrozen = 16384;
pid_t frozen_processes[kMaxFrozen];

// The groups of the worker's commands where /proc does not show them
// (CommandGroups), or null. Set before the handler is put in place.
CommandGroups *worker_command_groups = nullptr;

bool is_frozen(pid_t pid, int count) {
    for (int i = 0; i < count; ++i) {
        if (frozen_processes[i] == pid)
            return true;
    }
    return false;
}

// Only system calls and fixed buffers: a signal handler. What left the
// build's session is no part of it (build_processes).
void end_with_supervisor(int) {
    const pid_t self = getpid();
    const pid_t session = getsid(0);
    int count = 0;
    for (int pass = 0; pass < 64; ++pass) {
        const int before = count;
        for_each_process([&](const ProcessStat &stat) {
            if (count >= kMaxFrozen || stat.pid == self || stat.session != session ||
                is_frozen(stat.pid, count))
                return;
            if (stat.parent != self && !is_frozen(stat.parent, count))
                return;
            kill(stat.pid, SIGSTOP);
            frozen_processes[count++] = stat.pid;
        });
        if (count == before)
            break;
    }
    for (int i = 0; i < count; ++i)
        kill(frozen_processes[i], SIGKILL);
    signal_command_groups(worker_command_groups, SIGKILL);
    kill(self, SIGKILL);
}

void become_worker(pid_t supervisor) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = end_with_supervisor;
    sigfillset(&action.sa_mask);
    const int gone = supervisor_gone_signal();
    if (sigaction(gone, &action, nullptr) != 0)
        return;
    sigset_t only_gone;
    sigemptyset(&only_gone);
    sigaddset(&only_gone, gone);
    sigprocmask(SIG_UNBLOCK, &only_gone, nullptr);
    // A supervisor gone before the signal was set was replaced as parent.
    if (prctl(PR_SET_PDEATHSIG, gone) == 0 && getppid() != supervisor)
        end_with_supervisor(gone);
}

// ---------------------------------------------------------------------------
// The supervisor's side.

// A file descriptor of the split, moved above 0, 1 and 2: a process started
// without its standard streams would find one of them taken (the runtime
// would write its output into the pipe of the worker's reports).
int above_the_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

class Supervisor {
public:
    Supervisor(pid_t worker, int signals, const sigset_t &pending_at_split, int worker_reports,
               int actions, volatile int *statements_ended, CommandGroups *command_groups)
        : self_(getpid()), parent_(getppid()), group_(getpgrp()), session_(getsid(0)),
          worker_(worker), signals_(signals), pending_at_split_(pending_at_split),
          worker_reports_(worker_reports), statements_ended_(statements_ended),
          command_groups_(command_groups), actions_(actions) {}

    [[noreturn]] void run() {
        for (;;) {
            int timeout = -1;
            if (request_) {
                const auto now = Clock::now();
                const auto deadline = request_->at + kGraceAfterRequest;
                if (now >= deadline)
                    end_the_build();
                auto wake = std::min(deadline, next_scan_);
                if (request_->worker_due)
                    wake = std::min(wake, *request_->worker_due);
                timeout =
                    wake <= now
                        ? 0
                        : static_cast<int>(std::chrono::ceil<milliseconds>(wake - now).count());
            }
            // (poll passes over the ends already closed, -1.)
            pollfd ready[] = {
                {signals_, POLLIN, 0}, {worker_reports_, POLLIN, 0}, {actions_.fd(), POLLIN, 0}};
            poll(ready, 3, timeout);
            // Its own signals first: a terminal's signal is there before the
            // worker can report that it got it too.
            take_signals();
            take_worker_reports();
            actions_.take();
            if (worker_ended_)
                break;
            if (request_) {
                if (request_->worker_due && Clock::now() >= *request_->worker_due)
                    settle_the_worker(false);
                if (!request_->others_wait && Clock::now() >= next_scan_)
                    pass_on(request_->signal, false);
            }
        }
        // The worker has ended by itself. What it leaves running after a
        // request, or after it was killed, has no one left to stop it.
        if (request_ || WIFSIGNALED(worker_status_))
            kill_everything();
        reap();
        end_after_the_worker(false);
    }

private:
    // The sender that stands for the worker's own reports.
    static constexpr pid_t kWorkerReport = -1;

    struct Request {
        int signal;
        Clock::time_point at;
        // Each sender (0 for the terminal) with the time of its first signal.
        std::vector<std::pair<pid_t, Clock::time_point>> senders;
        // When the request goes to the worker, unless it reports meanwhile
        // that it got it itself.
        std::optional<Clock::time_point> worker_due;
        // True while the other processes wait for the worker's report.
        bool others_wait;
    };

    // Reads every signal that has come: an ended child, or a request.
    void take_signals() {
        signalfd_siginfo info;
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signal = static_cast<int>(info.ssi_signo);
            if (signal == SIGCHLD) {
                reap();
                continue;
            }
            // A terminal's signal (Ctrl-C, a hang-up) came from the kernel to
            // its whole foreground process group, which this process is in.
            const bool from_terminal = info.ssi_code == SI_KERNEL;
            // One that was already waiting when the worker was split off did
            // not reach the worker: a new process gets no pending signal.
            const bool before_the_worker = sigismember(&pending_at_split_, signal) == 1;
            sigdelset(&pending_at_split_, signal);
            take_request(signal, from_terminal ? 0 : static_cast<pid_t>(info.ssi_pid),
                         from_terminal, before_the_worker);
        }
        // Several children that end together leave one SIGCHLD.
        reap();
    }

    // Reads what the worker reports: each signal its runtime took (one byte,
    // the signal's number, written by the runtime itself on delivery). A
    // request that reached the worker alone (a SIGTERM sent to its process
    // id) is a request to the whole build.
    void take_worker_reports() {
        unsigned char numbers[64];
        ssize_t count;
        while (worker_reports_ >= 0 &&
               (count = read(worker_reports_, numbers, sizeof numbers)) != 0) {
            if (count < 0)
                return;
            for (ssize_t i = 0; i < count; ++i) {
                const int signal = numbers[i];
                if (std::find(std::begin(kRequestSignals), std::end(kRequestSignals), signal) ==
                    std::end(kRequestSignals))
                    continue;
                worker_got_.insert(signal);
                if (!request_)
                    take_request(signal, kWorkerReport, false, false);
                else if (signal == request_->signal && request_->worker_due)
                    settle_the_worker(true);
            }
        }
        // The worker has ended (or closed its end): nothing more to read.
        if (worker_reports_ >= 0) {
            close(worker_reports_);
            worker_reports_ = -1;
        }
    }

    void take_request(int signal, pid_t sender, bool from_terminal, bool before_the_worker) {
        const auto now = Clock::now();
        if (!request_) {
            request_ = Request{signal, now, {{sender, now}}, std::nullopt, false};
            note_work_under_way();
            start(*request_, sender, from_terminal, before_the_worker);
            return;
        }
        // What the worker reports adds nothing to a request under way.
        if (sender == kWorkerReport)
            return;
        if (signal == request_->signal && now - request_->at < kSameRequestWindow) {
            auto &senders = request_->senders;
            auto known = std::find_if(senders.begin(), senders.end(),
                                      [&](const auto &entry) { return entry.first == sender; });
            if (known == senders.end()) {
                senders.emplace_back(sender, now);
                return;
            }
            if (now - known->second < kSameSenderMoment)
                return;
        }
        end_the_build();
    }

    // The first request goes to every process below once, to the worker
    // first: a command that ends on it before SCons has it would count as a
    // failed command, not as a build that was stopped. The worker may have
    // got it itself: a terminal's signal reaches the whole process group
    // (the others there are left alone), and so does one that another
    // sender sent to the group, which this process cannot tell from one sent
    // to it alone; the worker reports it in a moment when so, else it is
    // sent to the worker, and in the second case the others wait for that.
    // The console command that started this process passes on what it got
    // (after the group's own copy, which comes first) or what came to it
    // alone; the worker had nothing from it, nor from anyone when the
    // request came before the worker was split off.
    void start(Request &request, pid_t sender, bool from_terminal, bool before_the_worker) {
        const bool worker_has_it =
            sender == kWorkerReport || worker_got_.count(request.signal) != 0;
        if (!worker_has_it && !before_the_worker && (from_terminal || sender != parent_)) {
            request.worker_due = request.at + kWorkerReportWait;
            request.others_wait = !from_terminal;
            if (!from_terminal)
                return;
        } else if (!worker_has_it) {
            kill(worker_, request.signal);
        }
        pass_on(request.signal, from_terminal);
    }

    // The worker got the request itself, or did not report it in time.
    void settle_the_worker(bool reported) {
        request_->worker_due.reset();
        if (!reported && !worker_ended_)
            kill(worker_, request_->signal);
        if (request_->others_wait) {
            request_->others_wait = false;
            pass_on(request_->signal, false);
        }
    }

    // Waits for every child that has ended (orphans of the build among
    // them, so that none stays a zombie); notes the worker's status.
    void reap() {
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0)
                return;
            if (pid == worker_) {
                worker_ended_ = true;
                worker_status_ = status;
            }
        }
    }

    // Sends the request to every process of the build below, but the
    // worker, that it has not reached yet. The terminal's own signal reached
    // every member of this process group at once: on the first pass those
    // are left alone.
    void pass_on(int signal, bool from_terminal) {
        next_scan_ = Clock::now() + kRescanInterval;
        for (const ProcessStat &process : build_processes(self_, session_)) {
            if (process.pid == worker_ || !reached_.insert({process.pid, process.start}).second)
                continue;
            if (!(from_terminal && process.group == group_))
                kill(process.pid, signal);
        }
        pass_on_to_command_groups(signal);
    }

    // Sends the request to each group of the build's commands (where /proc
    // does not show them: CommandGroups) that it has not reached yet. None
    // of them is this process's group, which the terminal's own signal
    // reached.
    void pass_on_to_command_groups(int signal) {
        if (command_groups_ == nullptr)
            return;
        for (std::atomic<pid_t> &slot : command_groups_->slots) {
            const pid_t group = slot.load();
            if (!is_group(group))
                continue;
            if (has_ended(group)) {
                free_slot(slot, group);
                groups_reached_.erase(group);
            } else if (groups_reached_.insert(group).second) {
                kill(-group, signal);
            }
        }
    }

    // SIGKILL to every process of the build below, but the worker.
    void end_the_commands() {
        for (const ProcessStat &process : build_processes(self_, session_)) {
            if (process.pid != worker_)
                kill(process.pid, SIGKILL);
        }
        signal_command_groups(command_groups_, SIGKILL);
    }

    // Reads what came meanwhile and drops it: an ended child is reaped, and
    // a request adds nothing to an end already under way.
    void drop_signals() {
        signalfd_siginfo info;
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        reap();
    }

    // SIGKILL to the worker and to every process of the build below, until
    // nothing is left (each orphan comes to this process, a subreaper, and
    // is found again).
    void kill_everything() {
        const auto until = Clock::now() + kKillWait;
        for (;;) {
            reap();
            bool any = false;
            if (!worker_ended_) {
                kill(worker_, SIGKILL);
                any = true;
            }
            for (const ProcessStat &process : build_processes(self_, session_)) {
                kill(process.pid, SIGKILL);
                any = true;
            }
            if (signal_command_groups(command_groups_, SIGKILL))
                any = true;
            if (!any || Clock::now() >= until)
                return;
            pollfd ready = {signals_, POLLIN, 0};
            poll(&ready, 1, 10);
            drop_signals();
        }
    }

    // Waits up to kFinalWait for the worker to end, ending what its actions
    // start meanwhile.
    void wait_for_the_worker() {
        const auto until = Clock::now() + kFinalWait;
        for (;;) {
            reap();
            const auto now = Clock::now();
            if (worker_ended_ || now >= until)
                return;
            const auto wake = std::min(until, now + kRescanInterval);
            pollfd ready[] = {{signals_, POLLIN, 0}, {actions_.fd(), POLLIN, 0}};
            poll(ready, 2, static_cast<int>(std::chrono::ceil<milliseconds>(wake - now).count()));
            drop_signals();
            actions_.take();
            if (!worker_ended_)
                end_the_commands();
        }
    }

    // Ends a build that did not stop by itself in time, or at a second
    // request. The commands still running end at once. The worker keeps
    // what the build finished: SCons writes its records when its running
    // actions have ended, which is now unless one blocks in Python; so the
    // worker is asked to write them at once and end (worker.py), and is
    // killed only when it has not ended a moment later (stuck in C code that
    // takes no signal). A worker whose statements have ended has written
    // them, and one that ended meanwhile ended as it did.
    [[noreturn]] void end_the_build() {
        reap();
        if (!worker_ended_) {
            end_the_commands();
            if (*statements_ended_ == 0) {
                kill(worker_, final_request_signal());
                final_request_sent_ = true;
                wait_for_the_worker();
            }
        }
        const bool killed = !worker_ended_;
        kill_everything();
        end_after_the_worker(killed);
    }

    // Notes whether the build had work under way when the first request
    // came: then, however the worker ends, the build ends as an interrupted
    // one. What the worker has listed so far is read first.
    void note_work_under_way() {
        actions_.take();
        request_during_work_ = actions_.work_under_way() && *statements_ended_ == 0;
    }

    // Ends once the worker has ended and nothing the build started runs
    // (`killed`: this process had to kill the worker). After a request, or
    // when the worker did not end by itself, the targets of the actions that
    // had not finished are removed: such an action was ended, and its target
    // is half written (what the worker wrote is all there to read by now).
    // A build that a request interrupted while it had work under way, or
    // that the final request ended before its statements ended, ends with
    // the status of an interrupted build and says so, once, on the error
    // stream, unless the worker said it (SCons, or worker.py for it); else
    // this process ends as the worker ended.
    [[noreturn]] void end_after_the_worker(bool killed) {
        actions_.take();
        if (killed || request_ || WIFSIGNALED(worker_status_))
            actions_.remove_unfinished();
        const bool ended_early = (killed || final_request_sent_) && *statements_ended_ == 0;
        const bool interrupted = request_during_work_ || ended_early;
        if (interrupted && !actions_.said_interrupted()) {
            ssize_t ignored =
                write(STDERR_FILENO, kInterruptedMessage, sizeof kInterruptedMessage - 1);
            (void)ignored;
        }
        if (killed || (interrupted && !WIFSIGNALED(worker_status_)))
            _exit(kExitInterrupted);
        end_as_the_worker();
    }

    // Ends as the worker ended, so that callers see what they always saw:
    // its exit status, or the same signal (without a second core dump).
    [[noreturn]] void end_as_the_worker() {
        if (WIFEXITED(worker_status_))
            _exit(WEXITSTATUS(worker_status_));
        if (WIFSIGNALED(worker_status_)) {
            const int signal = WTERMSIG(worker_status_);
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            std::signal(signal, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signal);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
            kill(self_, signal);
            _exit(128 + signal);
        }
        _exit(kExitFailure);
    }

    const pid_t self_;
    // The process that started this one (the console command).
    const pid_t parent_;
    const pid_t group_;
    // The build's session (build_processes).
    const pid_t session_;
    const pid_t worker_;
    const int signals_;
    sigset_t pending_at_split_;
    // The read end of the worker's reports, or -1.
    int worker_reports_;
    // Shared with the worker (SupervisorLink).
    volatile int *const statements_ended_;
    // The groups of the build's commands, where /proc does not show the
    // build's processes; else null.
    CommandGroups *const command_groups_;
    // The groups a request has reached.
    std::set<pid_t> groups_reached_;
    // The worker's list of the actions under way.
    UnfinishedActions actions_;
    // Whether the first request came while the build had work under way.
    bool request_during_work_ = false;
    // Whether the worker was sent the final request.
    bool final_request_sent_ = false;
    std::optional<Request> request_;
    // The processes a request has reached (id and start time).
    std::set<std::pair<pid_t, unsigned long long>> reached_;
    // The requests the worker reported it got.
    std::set<int> worker_got_;
    Clock::time_point next_scan_;
    bool worker_ended_ = false;
    int worker_status_ = 0;
};

} // namespace

SupervisorLink split_off_worker() {
    // A request that the process was started to ignore (nohup's hang-up)
    // stays ignored: it is no request to the supervisor, and the worker
    // inherits it ignored.
    sigset_t watched;
    sigemptyset(&watched);
    for (const int signal : kRequestSignals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&watched, signal);
    }
    sigaddset(&watched, SIGCHLD);
    // Where the worker notes that its statements have ended, and the pipe of
    // its reports (without one, the supervisor does without them).
    void *shared =
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return {};
    auto *statements_ended = static_cast<volatile int *>(shared);
    *statements_ended = 0;
    CommandGroups *command_groups = proc_is_this_namespaces() ? nullptr : share_command_groups();
    int reports[2] = {-1, -1};
    if (pipe2(reports, O_CLOEXEC | O_NONBLOCK) != 0)
        reports[0] = reports[1] = -1;
    reports[0] = above_the_standard_streams(reports[0]);
    reports[1] = above_the_standard_streams(reports[1]);
    // The list of the actions under way: the worker's writes wait for room
    // (a record lost would leave a half-written target); this process reads
    // it without waiting.
    int actions[2] = {-1, -1};
    if (pipe2(actions, O_CLOEXEC) != 0 || fcntl(actions[0], F_SETFL, O_NONBLOCK) != 0) {
        for (int &fd : actions) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    actions[0] = above_the_standard_streams(actions[0]);
    actions[1] = above_the_standard_streams(actions[1]);
    // The final request is held from the worker's first instruction
    // (final_request_signal); nothing sends it to this process.
    sigset_t held = watched;
    sigaddset(&held, final_request_signal());
    sigset_t before;
    sigprocmask(SIG_BLOCK, &held, &before);
    auto restore_signals = [&](bool final_too) {
        sigset_t restored;
        sigemptyset(&restored);
        if (!sigismember(&before, SIGCHLD))
            sigaddset(&restored, SIGCHLD);
        if (final_too && !sigismember(&before, final_request_signal()))
            sigaddset(&restored, final_request_signal());
        sigprocmask(SIG_UNBLOCK, &restored, nullptr);
    };
    const int signals =
        above_the_standard_streams(signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC));
    const bool subreaper = signals >= 0 && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const pid_t supervisor = getpid();
    const pid_t worker = subreaper ? fork() : -1;
    if (worker <= 0) {
        // The worker, or the one process when the split failed.
        if (worker < 0) {
            munmap(shared, sizeof(int));
            if (command_groups != nullptr)
                munmap(command_groups, sizeof(CommandGroups));
            if (subreaper)
                prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
        for (const int fd : {signals, reports[0], actions[0], worker < 0 ? reports[1] : -1,
                             worker < 0 ? actions[1] : -1}) {
            if (fd >= 0)
                close(fd);
        }
        restore_signals(worker < 0);
        if (worker < 0)
            return {};
        worker_command_groups = command_groups;
        become_worker(supervisor);
        return SupervisorLink(statements_ended, reports[1], actions[1], final_request_signal(),
                              command_groups);
    }
    for (const int fd : {reports[1], actions[1]}) {
        if (fd >= 0)
            close(fd);
    }
    // A SIGCHLD ignored by whoever started this process would have the
    // kernel reap the worker unseen; a message to a closed pipe must not end
    // the supervisor before the build.
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    Supervisor(worker, signals, pending, reports[0], actions[0], statements_ended, command_groups)
        .run();
}

#endif

} // namespace vk::host
