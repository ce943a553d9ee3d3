// The list of a build's actions under way, as the supervisor of a build
// runner reads it from the worker (Linux): the file targets of every action
// that has begun and not finished, and where the build phase is. Once the
// worker has ended after a request to end, or was killed, what is left on
// the list is what the build left half written: those targets are removed,
// so that the next build never takes one as built (SCons decides by the
// sources, and its records of an earlier build may still match them).
//
// The worker (worker.py) writes records that each end with a NUL byte:
// "P" the build has begun (SCons runs); "B<id> <path>" a file target of action
// <id>, which is about to run; "C<id> <part>" the first part of the next
// path of action <id>; "E<id>" action <id> has finished; "O0"/"O1" the
// build phase has ended ("O1": the error stream says the build was
// interrupted). The worker writes each record whole at once; one it was
// ended in the middle of never counts, nor does a path it had not named
// whole.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vk::host {

class UnfinishedActions {
public:
    // `fd`: the read end of the pipe (non-blocking), or -1 for none.
    explicit UnfinishedActions(int fd) : fd_(fd) {}
    ~UnfinishedActions();
    UnfinishedActions(const UnfinishedActions &) = delete;
    UnfinishedActions &operator=(const UnfinishedActions &) = delete;

    // The read end, for poll; -1 once the worker has closed its end.
    int fd() const { return fd_; }

    // Reads every record that has come. Once the worker has ended, what it
    // wrote is all there: one call takes all of it.
    void take();

    // True from the beginning of the build (SCons runs: it reads the
    // scripts, and may build while it does) until the end of its build
    // phase.
    bool work_under_way() const { return began_ && !over_; }

    // True when the worker has said, at the end of the build phase, that
    // the build was interrupted.
    bool said_interrupted() const { return said_; }

    // Removes what stands under the name of each file target of an action
    // that has not finished, unless it is a folder (a link is removed, not
    // what it leads to); reports on the error stream a target that stays.
    // Call it only once the worker and everything the build started have
    // ended.
    void remove_unfinished();

private:
    void take_record(std::string_view record);

    int fd_;
    // The beginning of a record whose end has not come yet.
    std::string partial_;
    // The file targets of each action under way, by its id.
    std::map<unsigned long long, std::vector<std::string>> under_way_;
    // The parts of a long path named so far, by action.
    std::map<unsigned long long, std::string> path_parts_;
    bool began_ = false;
    bool over_ = false;
    bool said_ = false;
};

} // namespace vk::host
