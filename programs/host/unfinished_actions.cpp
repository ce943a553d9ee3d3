// The list of a build's actions under way: see unfinished_actions.h. Linux
// only, as the supervisor that reads it.
#include "programs/host/unfinished_actions.h"

#include <algorithm>

#ifdef __linux__
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vk::host {

namespace {

// The action id at the start of a record's text, and the text after the
// blank that follows it (empty when there is none). False for a record
// that holds no id.
bool split_action(std::string_view text, unsigned long long &action, std::string_view &rest) {
    std::size_t at = 0;
    action = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        action = action * 10 + static_cast<unsigned long long>(text[at++] - '0');
    if (at == 0)
        return false;
    rest = at < text.size() && text[at] == ' ' ? text.substr(at + 1) : std::string_view();
    return true;
}

void report(const std::string &path, const char *reason) {
    const std::string text = "scons: *** " + path + " stays, unfinished: " + reason + "\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

} // namespace

UnfinishedActions::~UnfinishedActions() {
    if (fd_ >= 0)
        close(fd_);
}

void UnfinishedActions::take() {
    char buffer[4096];
    while (fd_ >= 0) {
        const ssize_t count = read(fd_, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more has come yet
        }
        if (count == 0) {
            // The worker has ended: a record it was ended in the middle of
            // never counts.
            close(fd_);
            fd_ = -1;
            partial_.clear();
            return;
        }
        std::string_view text(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = text.find('\0')) != std::string_view::npos;
             text = text.substr(end + 1)) {
            if (partial_.empty()) {
                take_record(text.substr(0, end));
            } else {
                partial_.append(text.substr(0, end));
                take_record(partial_);
                partial_.clear();
            }
        }
        partial_.append(text);
    }
}

void UnfinishedActions::take_record(std::string_view record) {
    if (record.empty())
        return;
    const char kind = record[0];
    record.remove_prefix(1);
    unsigned long long action = 0;
    std::string_view rest;
    switch (kind) {
    case 'P':
        began_ = true;
        break;
    case 'O':
        over_ = true;
        said_ = said_ || record == "1";
        break;
    case 'C':
        if (split_action(record, action, rest))
            path_parts_[action].append(rest);
        break;
    case 'B':
        if (split_action(record, action, rest)) {
            began_ = true;
            std::string path;
            auto parts = path_parts_.find(action);
            if (parts != path_parts_.end()) {
                path = std::move(parts->second);
                path_parts_.erase(parts);
            }
            path.append(rest);
            if (path.empty())
                break;
            // An earlier action for the same target that did not finish (it
            // raised) is taken over by this one.
            for (auto other = under_way_.begin(); other != under_way_.end();) {
                if (other->first != action)
                    other->second.erase(
                        std::remove(other->second.begin(), other->second.end(), path),
                        other->second.end());
                other = other->second.empty() ? under_way_.erase(other) : std::next(other);
            }
            under_way_[action].push_back(std::move(path));
        }
        break;
    case 'E':
        if (split_action(record, action, rest)) {
            under_way_.erase(action);
            path_parts_.erase(action);
        }
        break;
    default:
        break;
    }
}

void UnfinishedActions::remove_unfinished() {
    for (const auto &[action, paths] : under_way_) {
        for (const std::string &path : paths) {
            struct stat found;
            if (lstat(path.c_str(), &found) != 0) {
                if (errno != ENOENT && errno != ENOTDIR)
                    report(path, std::strerror(errno));
                continue;
            }
            if (S_ISDIR(found.st_mode))
                continue;
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                report(path, std::strerror(errno));
        }
    }
    under_way_.clear();
}

} // namespace vk::host

#endif
