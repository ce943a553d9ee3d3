// Folders installed whole, file by file. SCons's own Install, InstallAs and
// CopyAs of a folder copy it once and track nothing inside it: a file changed
// or added later never reaches the copy, an archive of the copy learns its
// members only on the next run, and an existing target folder stays as it
// is. So the package-root and install-as methods walk the source folder
// while the script is read, as the copy engine walks folders, and declare
// one install per file at its place below the copy. What a folder holds is
// what lies in it on disk (in the source folder of a variant folder) and
// what the build knows is made there (another builder's targets), merged.
//
// A folder that the build makes is copied when it is built as well
// (made_folder_copies.h); the folders of a copy take the modes of the
// folders they copy (folder_modes.h).
//
// A file that the script installs or builds itself at a place that a
// folder's copy fills wins over the folder's file there, in either order:
// the folder's installs use a builder of their own, which another builder's
// target there takes over.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/folder_walks.h"

namespace toolbelt {

namespace py = pybind11;

// The builder of a folder's files: the build tool's install, a builder of
// their own, so that a builder of the script's at the same place can tell
// them apart (the same object for the process).
const py::object &folder_file_builder();

// True when `node` is a folder's file: its builder is folder_file_builder().
bool is_folder_file(py::handle node);

// The folder on disk (an absolute path) that the folder `folder` (a
// directory node) is a copy of, as an install recorded it; None when it is
// no folder of a copy.
py::object copy_source_of(py::handle folder);

// copy_attr of the module (the tags that travel with a copy), from one node
// to another.
void copy_tags(py::handle env, py::handle from, py::handle to);

// `node` as a folder of the build: a directory node as it is; an entry node
// whose path (in the source folder of a variant folder) is a folder on disk,
// made a directory node. A null object for anything else.
py::object folder_node(py::handle node);

// The folder of the source tree that `folder` (a directory or entry node)
// reads when it lies in a variant folder, looked up name by name (the build
// tool's own srcnode() looks a name again, and one that begins with "#" then
// means the project's top); `folder` itself elsewhere.
py::object source_folder(py::handle folder);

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

// The entries of `folder` (a directory node) to install, in the order of an
// entries table. A folder that the build makes (`made`): each node the build
// knows there that a builder makes, and each folder it knows there (whose
// own entries decide); what lies on disk is left to the copy made when it
// is built. Any other folder: each file and folder on disk (in the source
// folder of a variant folder), made nodes of that folder. Passed over: ".",
// "..", the whole-file writers' temporary files, links that lead nowhere,
// folders that links make their own ancestors (`loops` is the check of this
// folder's entries). A FIFO, socket or device is refused with UserError
// naming `method` and the file; a name the build knows as a file that is a
// folder on disk (or the other way round) likewise.
FolderListing list_folder(const char *method, py::handle folder, vk::AncestorCheck &loops,
                          bool made);

// The check of the entries of `folder` (a directory node): the folders
// above them are the folder on disk and those above it.
vk::AncestorCheck entries_check(py::handle folder);

// Raises UserError "<prefix>cannot install the folder '<source>' into itself
// ('<target>')" when the folder `target` is `source` or lies below it: each
// build would copy the copy again, one level deeper.
void refuse_install_into_itself(const std::string &prefix, py::handle source, py::handle target);

// Records that the folder `copy` (a directory node) is the copy of the
// folder `source`: when files are copied into it, it takes that folder's
// mode on disk, as each file takes its own.
void mark_copy_folder(py::handle copy, py::handle source);

// The copy of an empty source folder: the folder `target` gets a builder
// that makes it (declared for `method`), unless something builds it already.
// A clean run (-c) removes it when it is empty then.
void make_empty_folder(py::handle env, const char *method, py::handle target);

// Declares the install of the folder `source` (a directory node) as the
// folder `target` (a directory node) file by file: every file below the
// source at its relative place below the target, with its tags (copy_attr);
// every folder below with its tags, an empty one made. A folder that the
// build makes is copied when it is built as well. The target folder's own
// tags are the caller's. A file that another folder's install puts at a
// place already is a UserError naming `method`, the place and both sources;
// a file the script installs or builds there itself stays. Walks any depth
// with a stack of its own.
void install_folder(py::handle env, const char *method, py::handle source, py::handle target);

// Declares the install of one file node `source` of a folder as the file
// node `target`, unless that install is declared already, and copies its
// tags. Where another folder's install puts its own file, a UserError naming
// `method`; where the script installs or builds a file itself, nothing.
void install_folder_file(py::handle env, const char *method, py::handle source, py::handle target);

// Declares the install of the file node `source` as the file node `target`
// (the environment's InstallAs), unless that install is declared already,
// and copies its tags. A folder's file at that place gives way; another
// source or builder for `target` is a UserError naming `method`.
void install_one_file(py::handle env, const char *method, py::handle source, py::handle target);

// The file or folder node of `name` (a name, or a relative path, that this
// system made: literal) below the folder `parent`, where `source` is to be
// installed. A clash with what the build or the disk holds there (a folder
// where a file goes, or a file where a folder goes) is a UserError naming
// `method`, and the path to delete when the disk holds it; while the build
// only cleans (-c), a null object instead.
py::object file_below(const char *method, py::handle env, py::handle parent, py::handle name,
                      py::handle source);
py::object folder_below(const char *method, py::handle env, py::handle parent, py::handle name,
                        py::handle source);

// A clash met by looking up the node `wanted` (a text or node) as a folder
// (`folder`) or as a file, for `source`: the UserError file_below raises,
// or, while the build only cleans, nothing (the caller passes the place
// over). Call it where such a lookup raised TypeError.
void clash_at(const char *method, py::handle env, py::handle wanted, py::handle source,
              bool folder);

// The folder on disk (an absolute path) that the folder node `node` reads:
// in a variant folder, its source folder (source_folder).
py::object disk_path(py::handle node);

// One entry found on disk: its name and whether it is a folder (links
// followed, as copying them follows them).
struct DiskEntry {
    py::object name;
    bool folder;
};

// The entries of the folder `path` that an install takes into `found`:
// regular files and folders, sorted by name. Files being written are passed
// over, as every walk of folders passes them over; a link that leads nowhere
// too. A FIFO, socket or device is refused with UserError naming `method`.
// False when the folder cannot be listed.
bool read_disk(const char *method, py::handle path, std::vector<DiskEntry> &found);

// Raises UserError naming `method`: the place `place` is a file where the
// `folder` `source` goes, or a folder where the file `source` goes; with
// `on_disk`, the message says to delete the place an earlier build may have
// left there.
[[noreturn]] void raise_clash(const char *method, py::handle place, py::handle source,
                              bool folder, bool on_disk);

// Paths given as os.PathLike objects (pathlib's) as texts, as the build
// tool's own builders take them: `items` itself when it is one, or a list
// or tuple (nested) made a flat list; anything else as it is. Nodes stay.
py::object path_texts(py::handle items);

// Where the link `node` that VkSymlink declares leads (an absolute path,
// normalised); a null object for any other node.
py::object declared_link_destination(py::handle node);

} // namespace toolbelt
