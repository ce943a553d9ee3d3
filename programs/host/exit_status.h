// Exit statuses of the console programs that the host itself decides.
// A program's statements that end through sys.exit get the runtime's own
// rule instead (None gives 0, an integer itself, any other object 1).
#pragma once

namespace vk::host {

enum ExitStatus {
    // The program's statements finished without an exception.
    kExitSuccess = 0,

    // An uncaught exception (its traceback is on standard error), a failed
    // import of `site` among them. A runtime that cannot be configured or
    // started ends with the same status through its own fatal-error report.
    kExitFailure = 1,

    // stoker only: the build script ran to its end without calling sys.exit
    // (its statements, programs/stoker/__main__.py, return it). The platform's
    // runner has always ended so; it stays 2 although nothing failed.
    kExitScriptEndedWithoutExit = 2,

    // The statements ended by an interrupt from the keyboard (Ctrl-C) that
    // nothing caught, at any point of the start-up or the run: the status of
    // an interrupted build, with no traceback. The build tool says "Build
    // interrupted." itself where it stops a build.
    kExitInterrupted = 2,

    // The runtime could not be finalised cleanly after the statements ended
    // (for example when flushing standard output failed); the runtime's own
    // `Py_Exit` reports the same value.
    kExitFinalizeFailed = 120,
};

} // namespace vk::host
