// Child programs tied to the life of the process that starts them.
//
// A program that a build runs for a long while (a compiler, with the build
// tool and the C compilers below it) does not end when the build runner is
// killed (SIGKILL, an out-of-memory kill): it runs on as an orphan, and keeps
// working in folders that the next build takes for what a killed build left.
// A TiedChildren ties the children that one thread starts meanwhile to an
// open file whose flock(2) lock this process holds (a WorkSign's) and to this
// process's life:
// - each child that the thread starts through the runtime's subprocess
//   module inherits that open file (pass_fds), so that the child holds the
//   lock too for as long as it runs (its own children do not: the runtime's
//   default closes what is not passed on);
// - on Linux, a guard process of its own waits for this process to die and
//   then ends, with SIGKILL, every process that holds that open file for
//   writing (the children given it) and every process below them, all of
//   them stopped first so that none starts another meanwhile; it lets the
//   lock go only once they are gone. A process below them that left for a
//   session of its own (a server, as a compiler cache starts one) is left
//   alone, with what is below it, as a build's own end leaves it.
//
// Only the children of the thread that made the object are concerned: the
// runtime's subprocess.Popen is replaced, once per process, by a subclass
// that adds the file for the threads that asked for it and changes nothing
// for any other (commands that other build jobs start at the same time). A
// child started with close_fds false is left as it is. A program started by
// other means than subprocess.Popen (os.posix_spawn, a Popen class taken
// before the replacement) does not inherit the file, and the guard does not
// know it.
//
// The guard is a fork of this process that runs no Python and holds nothing
// but the lock and the write end of a pipe; its name and its command line
// (as ps, pgrep and pkill show and match them, with -f too) are the name
// given, not this program's, so that a kill of the build runner by its name
// or command line leaves it to do its work. It ends with the object
// (SIGKILL, waited for). It finds the processes through /proc, and only
// where /proc shows its own PID namespace; elsewhere it ends nothing itself.
//
// Whatever ends the guard (its work done, a kill, SIGKILL included), the
// system kills the thread's latest child with it, or that child's whole
// process group where it leads one of its own (as a build runner's commands
// do where /proc does not show them): the child holds the read end of the
// guard's pipe, which sends SIGKILL to it once the pipe's one writer is
// gone. A child that outlives the object is no longer tied.
//
// Windows: nothing is tied (the process id in a sign's name tells there).
#pragma once

#include <pybind11/pybind11.h>

namespace vk {

namespace py = pybind11;

class TiedChildren {
public:
    // Ties the children that the calling thread starts from now on to the
    // open file `descriptor` (its lock held by this process) and to this
    // process; `guard_name` is the guard process's name (15 bytes at most are
    // kept). Raises OSError when the guard cannot be started. Needs the GIL.
    TiedChildren(int descriptor, const char *guard_name);
    ~TiedChildren();
    TiedChildren(const TiedChildren &) = delete;
    TiedChildren &operator=(const TiedChildren &) = delete;

private:
    int descriptor_ = -1;
    long guard_ = -1;     // the guard's process id
    int guard_end_ = -1; // the read end of the pipe the guard writes (Linux)
};

} // namespace vk
