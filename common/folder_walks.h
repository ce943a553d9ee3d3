// Rules every walk of folders keeps: files still being written are no
// members or dependencies of a folder, and a folder that symbolic links make
// one of its own ancestors is not entered again.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace vk {

namespace py = pybind11;

// True for a name of the form "." + name + "." + hex token (4 digits or
// more) + ".tmp": the temporary name under which a file is written before it
// is renamed into place (the whole-file writer here, the core package's
// packer and links). Such a file is another job's work in progress, or what a
// killed build left behind. Any text is accepted, surrogate-escaped bytes
// included; anything else is no such name.
bool is_partial_name(py::handle name);

// True when the folder at `path` (a path text; relative to the current
// directory) is, through symbolic links, the same folder as one of those
// above it in its own path: a walk that entered it would meet it again
// without end. False for anything that does not exist.
bool reaches_ancestor(py::handle path);

// True when a script's builder makes the node: any builder, except the one
// the build tool gives every folder node, which makes nothing but the folder.
bool has_real_builder(py::handle node);

// Calls `meet` with each node the build has below the folder node `folder`
// (not the folder itself; "." and ".." left out), each once, a folder before
// what it holds; stops and returns true as soon as `meet` returns true. The
// walk keeps its own stack.
bool any_node_below(py::handle folder, const std::function<bool(py::handle)> &meet);

// True when `node` is the node `dir` or lies below it: the build tool's
// node.is_under(dir), climbing in a loop (theirs calls itself once per
// level).
bool lies_under(py::handle node, py::handle dir);

// The node the build already has at `path` below the folder node `top`,
// following `path`'s parts between the separators `sep` (empty parts
// skipped); None when it has none. Nothing is made.
py::object known_node_below(py::handle top, py::handle path, py::handle sep);

// What one look at a path found (links followed, as os.stat follows them):
// whether it is a regular file (os.path.isfile) or a folder (os.path.isdir),
// and which folder it is. Anything that cannot be read is neither.
struct PathKind {
    bool file = false;
    bool folder = false;
    // What a special file is ("FIFO", "socket", "character device", "block
    // device"); null for anything else.
    const char *special = nullptr;
#ifndef _WIN32
    dev_t device = 0;
    ino_t inode = 0;
#endif
};
PathKind look_at(py::handle path);

// `look_at` for the paths of one wildcard search, which mostly lie in one
// folder: the folder is read once, and an entry that its reading shows as a
// regular file (no link) is one without a stat call of its own. Folders,
// links and entries the reading does not tell are looked at one by one.
// Keep one for the entries of one search result, not for longer, and call
// `forget` once other code may have changed the folder (a deeper level of
// the walk, which can run the build script's own code): the entries after
// that are looked at one by one again.
class EntryKinds {
public:
    PathKind of(py::handle path);
    void forget() { stale_ = true; }

private:
    bool stale_ = false;
#ifndef _WIN32
    bool known_ = false;
    std::string folder_;
    std::unordered_map<std::string, bool> regular_;
#endif
};

// `reaches_ancestor` for the many folders that one walk meets below a few
// parents, with one stat per folder: the folders above a parent are read
// once, when the first folder of that parent is checked, and kept for the
// next folders of the same parent. Keep one for the entries of one listing,
// not for longer: the folders above are read again for a new parent.
class AncestorCheck {
public:
    // reaches_ancestor(path), for a path that `look_at` has just looked at.
    bool reaches_ancestor(py::handle path, const PathKind &kind);

    // The check for the entries of the folder that `reaches_ancestor` last
    // let pass: the folders above them are that folder and those above it,
    // known already, so a walk that goes down level by level reads each
    // folder once rather than every folder above it again at every level.
    // A new check when no folder was let pass.
    AncestorCheck inside() const;

private:
#ifndef _WIN32
    struct FolderId {
        bool read;
        dev_t device;
        ino_t inode;
    };
    static std::vector<FolderId> folders_along(const std::string &path);
    bool known_ = false;
    std::string parent_;
    std::vector<FolderId> above_;
    // The folder last let pass: its absolute path and its identity.
    bool passed_ = false;
    std::string passed_path_;
    FolderId passed_id_{};
#endif
};

// The folders at and below `top` as the runtime's os.walk(top) gives them
// with its defaults: top-down, each folder's names in listing order (those
// of folders, then the others), links to folders listed but not entered,
// folders that cannot be listed passed over without a word. `visit(folder,
// dirnames, filenames)` runs for each folder in that order; as a caller of
// os.walk may, it can change `dirnames` to steer the walk below. Unlike
// os.walk of this runtime, which nests a generator per level (and so uses
// the thread's stack), the walk keeps its own stack: any depth fits.
void walk_folders(py::handle top,
                  const std::function<void(py::handle, py::list, py::list)> &visit);

// What `path` (a path text; links followed, as opening it would follow them)
// is when it is a special file: "FIFO", "socket", "character device" or
// "block device". Empty for anything else (a regular file, a folder, a path
// that does not exist or cannot be looked at). Opening a FIFO for reading
// waits for a writer, a device may never end: a walk of folders must not
// open one.
std::string special_file_kind(py::handle path);

// The build tool's UserError "<method>: `<path>` is a <kind>, not a regular
// file: it cannot be <use>", the path shown with bytes that are not UTF-8
// escaped. Where the walk runs while building, the error fails the target
// that walked.
[[noreturn]] void raise_special_file(const std::string &method, py::handle path,
                                     const std::string &kind, const char *use);

// raise_special_file when `path` is a special file; nothing otherwise.
void refuse_special_file(const std::string &method, py::handle path,
                         const char *use = "copied or archived");

// The entries of the folder `folder` (a path text) that are special files,
// links followed, by name (the bytes of the name on disk) with their kind;
// empty when there is none or the folder cannot be read. One reading of the
// folder, a stat call only for links and entries whose type it does not tell.
std::unordered_map<std::string, const char *> special_entries(py::handle folder);

// The directory scanner of the builders made here: a directory depends on
// what is in it. It is the build tool's own (SCons.Defaults.DirScanner: the
// entries on disk and in the node tree, folders scanned in turn), but without
// the files being written and without entering a folder that is its own
// ancestor. A special file among a folder's entries ends the scan with a
// UserError naming it (the build reports the target that depends on the
// folder as failed): the build tool would read it for its signature, and
// reading a FIFO waits for a writer that never comes.
const py::object &dir_scanner();

// Names that dir_scanner passes over in the folder node `folder` and below
// it, unless a builder makes them: `skips` maps the relative path of a
// folder ("" for `folder` itself, "/" between names) to a container of the
// names in it. What a copy made when the build runs is read through the
// copy's own record, and its nodes would keep the kinds the last build
// left (a file that became a folder stays a file node for the whole
// build). A later call replaces the table.
void set_scan_skips(py::handle folder, py::handle skips);

} // namespace vk
