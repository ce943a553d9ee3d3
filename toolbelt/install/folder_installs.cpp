// Folders installed file by file (what folder_installs.h offers): the walk
// of a source folder on disk and in the node tree, one install per file, the
// copies of empty folders, and the errors that stop a copy that cannot be.
#include "toolbelt/install/folder_installs.h"

#include <string>
#include <utility>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

using vk::os_path;

constexpr const char *kMakeFolderDisplay = "Make folder: \"$TARGET\"";

bool is_dot_name(py::handle key) {
    if (!vk::is_text(key))
        return false;
    std::string name = vk::to_string(key);
    return name == "." || name == "..";
}

// The folder on disk that a folder node reads: its source folder when it
// lies in a variant folder (whose files, without duplication, never exist
// below the variant folder itself).
py::object disk_path(py::handle node) {
    return node.attr("srcnode")().attr("get_abspath")();
}

// node.is_under(dir) of the build tool, climbing in a loop: theirs calls
// itself once per level.
bool lies_under(py::handle node, py::handle dir) {
    py::object at = py::reinterpret_borrow<py::object>(node);
    while (true) {
        if (at.is(dir))
            return true;
        py::object up = at.attr("dir");
        if (up.is(at) || up.is_none())
            return false;
        at = std::move(up);
    }
}

// One entry found on disk: its name and whether it is a folder (links
// followed, as copying them follows them).
struct DiskEntry {
    py::object name;
    bool folder;
};

// The entries of the folder `path` that an install takes: regular files and
// folders, sorted by name (the listing's order is the file system's). Files
// being written are passed over, as every walk of folders passes them over;
// a link that leads nowhere too. A FIFO, socket or device is refused. False
// when the folder cannot be listed.
bool read_disk(const char *method, py::handle path, std::vector<DiskEntry> &found) {
    py::object listing;
    try {
        listing = vk::import_from("os", "scandir")(path);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError))
            throw;
        return false;
    }
    py::list names;
    py::dict folders;
    vk::with_context(listing, [&](py::handle entries) {
        for (py::handle entry : entries) {
            py::object name = entry.attr("name");
            if (vk::is_partial_name(name))
                continue;
            bool folder = false, file = false;
            try {
                folder = vk::truthy(entry.attr("is_dir")());
                file = !folder && vk::truthy(entry.attr("is_file")());
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_OSError))
                    throw;
            }
            if (!folder && !file) {
                vk::refuse_special_file(method, entry.attr("path"), "installed");
                continue;
            }
            names.append(name);
            folders[name] = py::bool_(folder);
        }
    });
    names.attr("sort")();
    found.reserve(py::len(names));
    for (py::handle name : names)
        found.push_back({py::reinterpret_borrow<py::object>(name),
                         PyDict_GetItem(folders.ptr(), name.ptr()) == Py_True});
    return true;
}

[[noreturn]] void raise_clash(const char *method, py::handle parent, py::handle name,
                              py::handle source, bool folder) {
    py::object place = os_path().attr("join")(py::str(parent), name);
    vk::raise_user_error(std::string(method) + ": `" + vk::shown(place) + "` is " +
                         (folder ? "a file, not a folder" : "a folder, not a file") + ": the " +
                         (folder ? "folder" : "file") + " `" + vk::shown(source) +
                         "` cannot be installed there");
}

// The node of `name` in `folder` as the kind found on disk.
py::object node_of_kind(const char *method, py::handle folder, py::handle name, bool is_folder) {
    py::object entries = folder.attr("entries");
    PyObject *known = PyDict_GetItemWithError(entries.ptr(), name.ptr());
    if (known == nullptr && PyErr_Occurred())
        throw py::error_already_set();
    if (known != nullptr) {
        py::handle node(known);
        const py::object &wanted = is_folder ? vk::dir_class() : vk::file_class();
        if (Py_TYPE(known) == reinterpret_cast<PyTypeObject *>(wanted.ptr()))
            return py::reinterpret_borrow<py::object>(node);
    }
    try {
        return folder.attr(is_folder ? "Dir" : "File")(vk::literal_path(name));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw;
    }
    // The build knows the name as the other kind.
    py::object node = folder.attr("Entry")(vk::literal_path(name));
    vk::raise_user_error(std::string(method) + ": `" + vk::shown(node) + "` is a " +
                         (is_folder ? "folder" : "file") +
                         " on disk, but the build knows it as a " +
                         (is_folder ? "file" : "folder"));
}

} // namespace

void copy_tags(py::handle env, py::handle from, py::handle to) {
    vk::module_attr("copy_attr")(env, from, to);
}

py::object folder_node(py::handle node) {
    if (py::isinstance(node, vk::dir_class()))
        return py::reinterpret_borrow<py::object>(node);
    if (Py_TYPE(node.ptr()) != reinterpret_cast<PyTypeObject *>(vk::entry_class().ptr()))
        return py::object();
    if (!vk::is_dir(node.attr("get_abspath")()) && !vk::is_dir(disk_path(node)))
        return py::object();
    // An entry node becomes the node of the kind it is looked up as.
    return node.attr("fs").attr("Dir")(node);
}

vk::AncestorCheck entries_check(py::handle folder) {
    vk::AncestorCheck check;
    py::object path = disk_path(folder);
    check.reaches_ancestor(path, vk::look_at(path));
    return check.inside();
}

FolderListing list_folder(const char *method, py::handle folder, vk::AncestorCheck &loops) {
    FolderListing listing;
    py::object disk = disk_path(folder);
    std::vector<DiskEntry> found;
    listing.on_disk = read_disk(method, disk, found);

    // What lies on disk, each as a node of its kind; the lookups add the
    // names to the entries table in the order of their names.
    py::dict on_disk;
    for (const DiskEntry &entry : found)
        on_disk[node_of_kind(method, folder, entry.name, entry.folder)] = py::bool_(entry.folder);

    for (py::handle item : vk::snapshot(folder.attr("entries").attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object node = item[py::int_(1)];
        if (is_dot_name(key) || vk::is_partial_name(key))
            continue;
        bool is_folder;
        PyObject *kind = PyDict_GetItemWithError(on_disk.ptr(), node.ptr());
        if (kind == nullptr && PyErr_Occurred())
            throw py::error_already_set();
        if (kind != nullptr)
            is_folder = kind == Py_True;
        else if (py::isinstance(node, vk::dir_class()))
            is_folder = true; // what its own entries hold decides
        else if (vk::truthy(node.attr("has_builder")()))
            is_folder = false; // a file the build makes
        else
            continue; // neither on disk nor made: nothing to copy
        FolderEntry entry{std::move(key), std::move(node), is_folder, vk::AncestorCheck()};
        if (is_folder) {
            py::object path = disk_path(entry.node);
            if (loops.reaches_ancestor(path, vk::look_at(path)))
                continue;
            entry.inside = loops.inside();
        }
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

void refuse_install_into_itself(const std::string &prefix, py::handle source, py::handle target) {
    py::object on_disk = source.attr("srcnode")();
    if (!lies_under(target, source) && !lies_under(target, on_disk))
        return;
    vk::raise_user_error(prefix + "cannot install the folder '" + vk::shown(source) +
                         "' into itself ('" + vk::shown(target) + "')");
}

void make_folder(py::object target, py::object /*source*/, py::object /*env*/) {
    vk::import_from("os", "makedirs")(target[py::int_(0)].attr("get_abspath")(),
                                      py::arg("exist_ok") = true);
}

void make_empty_folder(py::handle env, const char *method, py::handle target) {
    // Every folder node has SCons's own builder, which makes nothing.
    py::object mkdir = vk::import_from("SCons.Node.FS", "get_MkdirBuilder")();
    if (vk::truthy(target.attr("has_builder")()) && !py::object(target.attr("builder")).is(mkdir))
        return; // made by this or another declaration already
    one_off_build(env, target, py::list(), vk::module_attr("_make_folder"),
                  py::str(kMakeFolderDisplay), py::dict(), vk::dir_class(), py::handle(), method);
    if (!vk::truthy(env.attr("GetOption")("clean")))
        return;
    // A clean run removes the folder only when it is empty: what lies in it
    // then is nothing the build put there.
    py::object path = target.attr("get_abspath")();
    if (vk::is_dir(path) && py::len(vk::import_from("os", "listdir")(path)) != 0)
        return;
    env.attr("Clean")(target, target);
}

py::object file_below(const char *method, py::handle parent, py::handle name,
                      py::handle source) {
    try {
        return parent.attr("File")(vk::literal_path(name));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw;
    }
    raise_clash(method, parent, name, source, false);
}

py::object folder_below(const char *method, py::handle parent, py::handle name,
                        py::handle source) {
    try {
        return parent.attr("Dir")(vk::literal_path(name));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw;
    }
    raise_clash(method, parent, name, source, true);
}

void install_one_file(py::handle env, const char *method, py::handle source, py::handle target) {
    if (vk::truthy(target.attr("has_builder")())) {
        py::list sources = vk::snapshot(target.attr("sources"));
        if (py::len(sources) == 1 && py::object(sources[0]).is(source)) {
            // Declared already, by the same install; the tags are copied as
            // they stand now.
            copy_tags(env, source, target);
            return;
        }
        std::string other = py::len(sources) == 0 ? std::string("another builder")
                                                  : "`" + vk::shown(sources[0]) + "`";
        vk::raise_user_error(std::string(method) + ": `" + vk::shown(target) +
                             "` would be installed from `" + vk::shown(source) + "` and from " +
                             other +
                             ": folders installed into one place must not hold the same file");
    }
    env.attr("InstallAs")(target, source);
    copy_tags(env, source, target);
}

void install_folder(py::handle env, const char *method, py::handle source, py::handle target) {
    refuse_install_into_itself(std::string(method) + ": ", source, target);
    struct Level {
        py::object source;
        py::object target;
        FolderListing listing;
        std::size_t next;
    };
    std::vector<Level> levels;
    auto enter = [&](py::object from, py::object into, vk::AncestorCheck loops) {
        FolderListing listing = list_folder(method, from, loops);
        if (listing.entries.empty() && listing.on_disk)
            make_empty_folder(env, method, into);
        levels.push_back({std::move(from), std::move(into), std::move(listing), 0});
    };
    enter(py::reinterpret_borrow<py::object>(source), py::reinterpret_borrow<py::object>(target),
          entries_check(source));
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next >= level.listing.entries.size()) {
            levels.pop_back();
            continue;
        }
        FolderEntry &entry = level.listing.entries[level.next++];
        if (!entry.folder) {
            install_one_file(env, method, entry.node,
                             file_below(method, level.target, entry.node.attr("name"), entry.node));
            continue;
        }
        // An entries table made by hand may hold a folder above it.
        bool walked = false;
        for (const Level &open : levels)
            walked = walked || open.source.is(entry.node);
        if (walked)
            continue;
        py::object into = folder_below(method, level.target, entry.node.attr("name"), entry.node);
        copy_tags(env, entry.node, into);
        py::object from = entry.node;
        vk::AncestorCheck loops = std::move(entry.inside);
        enter(std::move(from), std::move(into), std::move(loops)); // `level` is gone from here
    }
}

} // namespace toolbelt
