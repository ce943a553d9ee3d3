// Rules every walk of folders keeps: files still being written are no
// members or dependencies of a folder, and a folder that symbolic links make
// one of its own ancestors is not entered again.
#pragma once

#include <pybind11/pybind11.h>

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

// The directory scanner of the builders made here: a directory depends on
// what is in it. It is the build tool's own (SCons.Defaults.DirScanner: the
// entries on disk and in the node tree, folders scanned in turn), but without
// the files being written and without entering a folder that is its own
// ancestor.
const py::object &dir_scanner();

} // namespace vk
