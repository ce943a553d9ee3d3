// The supervisor of a build runner (Linux): the process that the runner's
// caller started stays a small process of its own that watches the worker
// (the process that runs the build) and everything the build starts, so that
// a request to end (SIGINT, SIGTERM, SIGHUP, its parent's death) stops the
// whole build at once, as make and ninja do, and nothing the build started
// runs on once the runner has ended.
//
// SCons takes such a signal as a request to stop: it starts nothing new and
// waits for the running actions, but ends none of the commands they started,
// nor can it stop an action that blocks in Python. The supervisor passes the
// request on to every process of the build below it (once each: processes
// that the terminal's own signal reached are left alone; one that reached
// the worker alone counts too). When the build has not ended a few seconds
// later, or at a second request, it ends the commands with SIGKILL and has
// the worker record what the build finished before it ends (the worker is
// killed only when it cannot); it ends with the worker's status. Once the
// worker has ended after a request, or was killed, the targets of the
// actions that had not finished (the worker lists them as they begin,
// unfinished_actions.h) are removed, and a build a request interrupted ends
// with the status of an interrupted build and says so. A process that left
// the build's session (a server an action started) is no part of the
// build: it is neither signalled nor killed.
#pragma once

#include "programs/host/host.h"

namespace vk::host {

// The process groups of the build's commands, where /proc does not show the
// build's processes (supervisor.cpp).
struct CommandGroups;

// The worker's side of its link to the supervisor.
class SupervisorLink {
public:
    SupervisorLink() = default;
    SupervisorLink(volatile int *statements_ended, int reports, int actions, int final_request,
                   CommandGroups *command_groups = nullptr)
        : statements_ended_(statements_ended), reports_(reports), actions_(actions),
          final_request_(final_request), command_groups_(command_groups) {}

    // The write end of a pipe (non-blocking, closed on exec) for the
    // runtime's wakeup file descriptor (signal.set_wakeup_fd): the runtime
    // writes each signal's number there as it takes the signal, which tells
    // the supervisor which requests reached the worker itself. -1 without a
    // supervisor.
    int reports() const { return reports_; }

    // The write end of a pipe (blocking, closed on exec) for the list of
    // the build's actions under way (worker.py writes it, unfinished_actions.h
    // tells what it holds): the supervisor removes the targets of the
    // actions that had not finished when the worker ended. -1 without a
    // supervisor.
    int actions() const { return actions_; }

    // The signal of the supervisor's final request (a second request, or the
    // grace after the first has run out), 0 without a supervisor. By then the
    // supervisor has ended the build's commands; the worker is to record
    // what the build finished and end at once, or it is killed a moment
    // later. The worker starts with it blocked: the program releases it once
    // its handler is in place.
    int final_request() const { return final_request_; }

    // Tells the supervisor that the program's statements have ended: what the
    // build tool says when it stops a build ("Build interrupted.") is said by
    // then, and the supervisor, should it still have to end the worker, does
    // not say it again. Does nothing without a supervisor.
    void statements_ended() const;

    // True where /proc does not show the build's processes (a PID namespace
    // of its own with the /proc of another, or none): the supervisor cannot
    // find the build's commands below the worker there, so the worker starts
    // each command in a process group of its own and notes it here
    // (note_command_group); requests and kills reach those groups whole.
    bool commands_in_groups() const { return command_groups_ != nullptr; }

    // Notes the process group that a child the worker has just started
    // leads (its process id). False when there is no table, or no room left
    // in it (that command is then reached as before: not at all).
    bool note_command_group(long group) const;

private:
    volatile int *statements_ended_ = nullptr;
    int reports_ = -1;
    int actions_ = -1;
    int final_request_ = 0;
    CommandGroups *command_groups_ = nullptr;
};

// Splits the process in two, on Linux: returns in the new child process (the
// worker), which goes on to start the runtime and run the program; the
// calling process stays behind as the worker's supervisor and never returns
// (it ends with the worker's status, or with kExitInterrupted when it had to
// end the build itself). Must be called while the process has one thread,
// with SIGINT, SIGTERM and SIGHUP blocked: the worker inherits that hold and
// releases it once its handlers are in place. Elsewhere, and where the
// system refuses the split, returns at once in the one process, which then
// runs the program itself as it always did, with a link that does nothing.
SupervisorLink split_off_worker();

} // namespace vk::host
