// Copies of folders that the build makes, installed whole. A folder that the
// build makes (a folder target of a builder, a folder below one, a folder
// holding files that build steps write) holds on disk, when the script is
// read, what the last build left or nothing at all. Its files are copied
// when it is built: one target per installed folder (its record of what it
// copied, kept in a folder of the project's top) copies it after the steps
// that make it, and the copy's folder depends on that target, so that what
// depends on the copy (an archive, a digest) is looked at again once it is
// filled. Files the build knows there are still installed one by one
// (folder_installs.h). The copy is made again when what the folder holds
// once it is made changes (names, kinds, modes, the bytes of its files, not
// their times) or the places below the copy that the script fills itself
// change; every file below the copy that a step reads waits for it. The
// records are named by paths relative to the project's top, so a moved
// project keeps them. A folder target installed whole also gets a record of
// what its builder reads, so that it is built again when that changes.
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

namespace py = pybind11;

// True when the build makes `folder` (a directory node) or what it holds:
// it, or a folder above it, is a target of a builder, or a node below it
// that the build knows of is. What lies in such a folder on disk when the
// script is read is what the last build left.
bool made_by_the_build(py::handle folder);

// Declares the copy of the folder `source`, which the build makes, as the
// folder `target`, made when it is built (see the head of this file); once
// per pair of folders.
void copy_when_built(py::handle env, const char *method, py::handle source, py::handle target);

// Makes every file below the copy of a folder the build makes wait for that
// copy: each file node there that no builder makes (a file a step reads)
// gets the copy's record as a dependency, unless what the copy reads leads
// to it. Also judges each copy afresh. Runs when the build starts, once
// every script is read, and before an immediate build (`immediate`), which
// it passes over unless the scripts are being read: from a build action it
// would change nodes that the running build judges.
void wait_for_copies(bool immediate);

// The build actions of the copies and of the records of what folder targets'
// builders read, as module functions.
void register_made_folder_copies(py::module_ &m);

} // namespace toolbelt
