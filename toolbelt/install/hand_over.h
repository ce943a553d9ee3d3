// Places of a folder installed whole that the script's own builders take.
//
// A folder's files are declared with a builder of their own (the folder-file
// builder of folder_installs). Any other builder called at such a place takes
// it over: SCons's check of a builder call's targets (SCons.Builder's
// _node_errors) is replaced, once per process, by one that runs SCons's own
// check as if the folder's file were not there and hands the place over only
// when that check passes. A call that SCons refuses after its check (a
// builder without an action, a source that is no node) gives the place back:
// every builder call (SCons.Builder.BuilderBase.__call__, replaced once per
// process too) gives back, when it ends, each place that it took and that no
// builder took in the end. A call that SCons refuses changes nothing.
//
// The folders of a copy are the install's alone: another builder's call that
// makes one of them is refused with a UserError naming it, as SCons refuses
// a second way to build one target; and a folder that another builder makes
// is not installed whole over (refuse_folder_made_elsewhere).
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

namespace py = pybind11;

// Puts the two checks in place of SCons's, once per process; each calls the
// function it replaced.
void hand_over_places();

// While one lives, the calling thread's builder calls are the folder
// installs' own (the builder that makes an empty folder's copy): a folder of
// a copy may be their target.
class OwnFolderBuilds {
public:
    OwnFolderBuilds();
    ~OwnFolderBuilds();
    OwnFolderBuilds(const OwnFolderBuilds &) = delete;
    OwnFolderBuilds &operator=(const OwnFolderBuilds &) = delete;
};

// Raises UserError "<method>: `<target>` is made by another builder: the
// folder `<source>` cannot be installed whole there too" when a builder of
// the script's makes the folder `target` (a directory node) and it is no
// folder of a copy (whose empty folders the installs make themselves).
void refuse_folder_made_elsewhere(const char *method, py::handle source, py::handle target);

} // namespace toolbelt
