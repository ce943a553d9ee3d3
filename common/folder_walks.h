// Rules every walk of folders keeps: files still being written are no
// members or dependencies of a folder, and a folder that symbolic links make
// one of its own ancestors is not entered again.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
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

// What one look at a path found (links followed, as os.stat follows them):
// whether it is a regular file (os.path.isfile) or a folder (os.path.isdir),
// and which folder it is. Anything that cannot be read is neither.
struct PathKind {
    bool file = false;
    bool folder = false;
#ifndef _WIN32
    dev_t device = 0;
    ino_t inode = 0;
#endif
};
PathKind look_at(py::handle path);

// `reaches_ancestor` for the many folders that one walk meets below a few
// parents, with one stat per folder: the folders above a parent are read
// once, when the first folder of that parent is checked, and kept for the
// next folders of the same parent. Keep one for the entries of one listing,
// not for longer: the folders above are read again for a new parent.
class AncestorCheck {
public:
    // reaches_ancestor(path), for a path that `look_at` has just looked at.
    bool reaches_ancestor(py::handle path, const PathKind &kind);

private:
#ifndef _WIN32
    struct FolderId {
        bool read;
        dev_t device;
        ino_t inode;
    };
    bool known_ = false;
    std::string parent_;
    std::vector<FolderId> above_;
#endif
};

// The directory scanner of the builders made here: a directory depends on
// what is in it. It is the build tool's own (SCons.Defaults.DirScanner: the
// entries on disk and in the node tree, folders scanned in turn), but without
// the files being written and without entering a folder that is its own
// ancestor.
const py::object &dir_scanner();

} // namespace vk
