// Folder modes of copies (what folder_modes.h offers): each folder of a copy
// takes the mode of the folder it copies, with the owner's rights added.
#include "toolbelt/install/folder_modes.h"

#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/install/folder_installs.h"

namespace toolbelt {

// Each folder of a copy takes the mode of the folder it copies, with the
// owner's rights added, as the build tool's install adds the owner's write
// right to each file: the build must go on writing into it.
void copy_folder_mode(py::handle from, py::handle to) {
#ifdef _WIN32
    (void)from;
    (void)to;
#else
    mode_t mode = 0;
    if (!vk::stat_mode(from, mode) || !S_ISDIR(mode))
        return;
    vk::import_from("os", "chmod")(to, py::int_((mode & 07777) | S_IRWXU));
#endif
}

// The folders of a copy at and above `folder` (a directory node), up to the
// first that copies nothing, take the modes of the folders they copy.
void apply_copy_modes(py::handle folder) {
    py::object at = vk::borrowed(folder);
    while (py::isinstance(at, vk::dir_class())) {
        py::object from = copy_source_of(at);
        if (from.is_none())
            return;
        py::object path = at.attr("get_abspath")();
        if (vk::is_dir(path))
            copy_folder_mode(from, path);
        py::object up = at.attr("dir");
        if (up.is(at))
            return;
        at = std::move(up);
    }
}

} // namespace toolbelt
