// Folders installed whole, file by file. SCons's own Install, InstallAs and
// CopyAs of a folder copy it once and track nothing inside it: a file changed
// or added later never reaches the copy, an archive of the copy learns its
// members only on the next run, and an existing target folder stays as it
// is. So the package-root and install-as methods walk the source folder
// while the script is read, as the copy engine walks folders, and declare
// one install per file at its place below the copy. What a folder holds is
// what lies in it on disk (in the source folder of a variant folder) and
// what the build knows is made there (another builder's targets), merged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/folder_walks.h"

namespace toolbelt {

namespace py = pybind11;

// copy_attr of the module (the tags that travel with a copy), from one node
// to another.
void copy_tags(py::handle env, py::handle from, py::handle to);

// `node` as a folder of the build: a directory node as it is; an entry node
// whose path (in the source folder of a variant folder) is a folder on disk,
// made a directory node. A null object for anything else.
py::object folder_node(py::handle node);

// One entry of a source folder as an install sees it. A folder entry carries
// the check of its own entries against folders that links make their own
// ancestors.
struct FolderEntry {
    py::object key;  // its key in the folder's entries table
    py::object node; // a directory node for a folder, else a file (or entry) node
    bool folder = false;
    vk::AncestorCheck inside;
};

struct FolderListing {
    std::vector<FolderEntry> entries;
    bool on_disk = false; // the folder could be listed on disk
};

// The entries of `folder` (a directory node) to install, in the order of its
// entries table: each file and folder on disk, names from disk first made
// nodes, and each node the build knows there that a builder makes (or a
// folder, whose own entries decide). Passed over: ".", "..", the whole-file
// writers' temporary files, links that lead nowhere, folders that links make
// their own ancestors (`loops` is the check of this folder's entries). A
// FIFO, socket or device is refused with UserError naming `method` and the
// file; a name the build knows as a file that is a folder on disk (or the
// other way round) likewise.
FolderListing list_folder(const char *method, py::handle folder, vk::AncestorCheck &loops);

// The check of the entries of `folder` (a directory node): the folders
// above them are the folder on disk and those above it.
vk::AncestorCheck entries_check(py::handle folder);

// Raises UserError "<prefix>cannot install the folder '<source>' into itself
// ('<target>')" when the folder `target` is `source` or lies below it: each
// build would copy the copy again, one level deeper.
void refuse_install_into_itself(const std::string &prefix, py::handle source, py::handle target);

// The copy of an empty source folder: the folder `target` gets a builder
// that makes it (declared for `method`), unless something builds it already.
// A clean run (-c) removes it when it is empty then.
void make_empty_folder(py::handle env, const char *method, py::handle target);

// The build action of an empty folder's copy (module function
// `_make_folder`): makes the folder of the first target, and those above it.
void make_folder(py::object target, py::object source, py::object env);

// Declares the install of the folder `source` (a directory node) as the
// folder `target` (a directory node) file by file: every file below the
// source at its relative place below the target, with its tags (copy_attr);
// every folder below with its tags, an empty one made. The target folder's
// own tags are the caller's. A file that another install (or builder) puts
// at a place already is a UserError naming `method`, the place and both
// sources. Walks any depth with a stack of its own.
void install_folder(py::handle env, const char *method, py::handle source, py::handle target);

// Declares the install of one file node `source` as the file node `target`
// (the environment's InstallAs), unless that install is declared already,
// and copies its tags; another source or builder for `target` is a
// UserError naming `method`.
void install_one_file(py::handle env, const char *method, py::handle source, py::handle target);

// The file or folder node of `name` (a name, or a relative path, that this
// system made: literal) below the folder `parent`, where `source` is to be
// installed. A clash with what the build or the disk holds there (a folder
// where a file goes, or a file where a folder goes) is a UserError naming
// `method`.
py::object file_below(const char *method, py::handle parent, py::handle name,
                      py::handle source);
py::object folder_below(const char *method, py::handle parent, py::handle name,
                        py::handle source);

} // namespace toolbelt
