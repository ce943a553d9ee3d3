// Folder modes of the copies of folders installed whole: each folder of a
// copy takes the mode of the folder it copies, with the owner's read, write
// and search rights added (the build must fill the copy, and later remove
// it), as the build tool's install adds the owner's write right to each
// file; files keep theirs.
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

namespace py = pybind11;

// The folder at `to` (a path) takes the mode of the folder at `from` (a
// path), with the owner's rights added; nothing when `from` is no folder.
void copy_folder_mode(py::handle from, py::handle to);

// The folders of a copy at and above `folder` (a directory node), up to the
// first that copies nothing, take the modes of the folders they copy (those
// that lie on disk).
void apply_copy_modes(py::handle folder);

} // namespace toolbelt
