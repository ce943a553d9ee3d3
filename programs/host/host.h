// The shared start-up and shutdown of the console programs: configures and
// starts the embedded CPython runtime, runs a program's own statements as the
// module __main__, and turns their end into the process's exit status.
#pragma once

namespace vk::host {

// Command-line text as the C run time delivers it: wide on Windows, the
// locale's bytes elsewhere.
#ifdef _WIN32
using ArgChar = wchar_t;
#else
using ArgChar = char;
#endif

// What becomes of a program whose starting process ends before it does.
enum class OnParentExit {
    // It runs on (a console command started from a shell or a script).
    kRunOn,
    // It ends too (Linux): a runner whose work only its starter waits for.
    // It gets SIGTERM then, a request to stop the build; one whose starter is
    // already gone when it starts ends at once. Such a runner runs its build
    // in a worker process below a supervisor of its own (supervisor.h), so
    // that a request to end stops everything the build started.
    kEnd,
};

struct Program {
    // Short name, used as the file name of the statements' code ("<name>").
    const char *name;
    // The program's own statements: Python source run as __main__.
    const char *statements;
    OnParentExit on_parent_exit;
};

// Runs `program` with the process's argument list, unchanged, as sys.argv.
// Returns the exit status for `main` to return (exit_status.h): 0 when the
// statements finish, 1 after an uncaught exception, 2 after an uncaught
// interrupt from the keyboard, 120 when finalising failed. The runtime
// itself ends the process, and run() does not return, when the statements
// end with SystemExit (status by the exception's code) and when the runtime
// cannot start (its fatal-error report, status 1). A runner (kEnd) on Linux
// first splits off the worker that runs the program (supervisor.h): run()
// returns in the worker, and the process started as the runner stays its
// supervisor and ends with the worker's status.
int run(const Program &program, int argc, ArgChar **argv);

} // namespace vk::host

// The entry point of a program: the C run time's argument list, unchanged,
// goes to run(). MinGW's start-up code would expand wildcards in the
// arguments; an argument holding '*' or '?' must reach the program as typed.
#ifdef _WIN32
#ifdef __MINGW32__
#define VK_HOST_NO_WILDCARDS extern "C" int _dowildcard = 0;
#else
#define VK_HOST_NO_WILDCARDS
#endif
#define VK_HOST_MAIN(name, statements, on_parent_exit)                                             \
    VK_HOST_NO_WILDCARDS                                                                           \
    int wmain(int argc, wchar_t **argv) {                                                          \
        return ::vk::host::run({name, statements, on_parent_exit}, argc, argv);                    \
    }
#else
#define VK_HOST_MAIN(name, statements, on_parent_exit)                                             \
    int main(int argc, char **argv) {                                                              \
        return ::vk::host::run({name, statements, on_parent_exit}, argc, argv);                    \
    }
#endif
