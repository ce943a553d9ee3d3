// Folders installed file by file (what folder_installs.h offers): the walk
// of a source folder on disk and in the node tree, one install per file, the
// copies of empty folders, and the errors that stop a copy that cannot be.
// The copy of a folder the build makes is made_folder_copies', the folder
// modes of copies folder_modes', the hand-over of places to the script's own
// builders hand_over's.
#include "toolbelt/install/folder_installs.h"
#include "toolbelt/install/folder_modes.h"
#include "toolbelt/install/hand_over.h"
#include "toolbelt/install/made_folder_copies.h"

#include <string>
#include <utility>
#include <vector>

#include "common/classes.h"
#include "common/declared_items.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

using vk::borrowed;
using vk::os_path;

constexpr const char *kMakeFolderDisplay = "Make folder: \"$TARGET\"";
// The plain tag of a copy's folder: the path of the folder on disk it copies.
constexpr const char *kCopyOfTag = "VK_COPY_OF";

bool is_dot_name(py::handle key) {
    if (!vk::is_text(key))
        return false;
    std::string name = vk::to_string(key);
    return name == "." || name == "..";
}

// --- the walk -----------------------------------------------------------------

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
            return borrowed(node);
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

// The entries of a folder the build makes: what the build knows there.
FolderListing list_known(py::handle folder) {
    FolderListing listing;
    for (py::handle item : vk::snapshot(folder.attr("entries").attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object node = item[py::int_(1)];
        if (is_dot_name(key) || vk::is_partial_name(key))
            continue;
        bool is_folder = py::isinstance(node, vk::dir_class());
        if (!is_folder && !vk::truthy(node.attr("has_builder")()))
            continue; // what lies there on disk is copied when the folder is built
        listing.entries.push_back(
            {std::move(key), std::move(node), is_folder, vk::AncestorCheck()});
    }
    return listing;
}

// Whether the clash at `name` below `parent` comes from the disk: the build
// knows nothing there yet.
bool clash_on_disk(py::handle parent, py::handle name) {
    py::object normcase = vk::import_from("SCons.Node.FS", "_my_normcase");
    if (!py::isinstance(parent, vk::dir_class()))
        return true;
    return !vk::is_in(normcase(name), parent.attr("entries"));
}

py::object node_below(const char *method, py::handle env, py::handle parent, py::handle name,
                      py::handle source, bool folder) {
    try {
        return parent.attr(folder ? "Dir" : "File")(vk::literal_path(name));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw;
    }
    bool on_disk = clash_on_disk(parent, name);
    if (on_disk && vk::cleaning(env))
        return py::object();
    raise_clash(method, os_path().attr("join")(py::str(parent), name), source, folder, on_disk);
}

// The build action of a folder's file (module function `_install_copy`):
// the build tool's install, then the folders of the copy above it take their
// modes.
py::object install_copy(py::object target, py::object source, py::object env) {
    py::object install = env.attr("get")("INSTALL");
    if (!vk::truthy(install))
        install = vk::import_from("SCons.Tool.install", "copyFunc");
    py::list targets = vk::snapshot(target);
    py::list sources = vk::snapshot(source);
    for (std::size_t i = 0; i < py::len(targets) && i < py::len(sources); ++i) {
        py::object status =
            install(targets[i].attr("get_abspath")(), sources[i].attr("get_abspath")(), env);
        if (vk::truthy(status))
            return status;
        apply_copy_modes(targets[i].attr("dir"));
    }
    return py::int_(0);
}

// The build action of an empty folder's copy (module function
// `_make_folder`): makes the folder of the first target, and those above it,
// with the modes of the folders they copy.
void make_folder(py::object target, py::object /*source*/, py::object /*env*/) {
    py::object folder = target[py::int_(0)];
    vk::import_from("os", "makedirs")(folder.attr("get_abspath")(), py::arg("exist_ok") = true);
    apply_copy_modes(folder);
}

} // namespace

py::object disk_path(py::handle node) {
    return source_folder(node).attr("get_abspath")();
}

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
        found.push_back({borrowed(name), PyDict_GetItem(folders.ptr(), name.ptr()) == Py_True});
    return true;
}

// A clash at the place `wanted` (below `parent` when given by name): the
// build knows the place as the other kind, or the disk holds the other kind
// there, which an earlier build may have left.
void raise_clash(const char *method, py::handle place, py::handle source, bool folder,
                 bool on_disk) {
    std::string message = std::string(method) + ": `" + vk::shown(place) + "` is " +
                          (folder ? "a file, not a folder" : "a folder, not a file") + ": the " +
                          (folder ? "folder" : "file") + " `" + vk::shown(source) +
                          "` cannot be installed there";
    if (on_disk)
        message += ": delete `" + vk::shown(place) + "` if an earlier build left it there";
    vk::raise_user_error(message);
}

const py::object &folder_file_builder() {
    return vk::once([] {
        py::object action = vk::import_from("SCons.Action", "Action")(
            vk::module_attr("_install_copy"), vk::import_from("SCons.Tool.install", "stringFunc"));
        return vk::builder_factory()(
            py::arg("action") = action, py::arg("target_factory") = vk::file_class(),
            py::arg("source_factory") = vk::entry_class(),
            py::arg("emitter") =
                vk::import_from("SCons.Tool.install", "add_targets_to_INSTALLED_FILES"),
            py::arg("name") = "InstallFolderFile");
    });
}

bool is_folder_file(py::handle node) {
    py::object builder = py::getattr(node, "builder", py::none());
    return builder.is(folder_file_builder());
}

py::object copy_source_of(py::handle folder) {
    return vk::plain_tag(folder, kCopyOfTag);
}

void copy_tags(py::handle env, py::handle from, py::handle to) {
    vk::module_attr("copy_attr")(env, from, to);
}

py::object source_folder(py::handle folder) {
    std::vector<py::object> names;
    py::object at = borrowed(folder);
    while (true) {
        py::object srcdir = py::getattr(at, "srcdir", py::none());
        if (!srcdir.is_none()) {
            py::object node = srcdir;
            for (auto it = names.rbegin(); it != names.rend(); ++it) {
                try {
                    node = node.attr("Dir")(vk::literal_path(*it));
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_TypeError))
                        throw;
                    return borrowed(folder);
                }
            }
            return node;
        }
        py::object up = at.attr("dir");
        if (up.is_none() || up.is(at))
            return borrowed(folder);
        names.push_back(at.attr("name"));
        at = std::move(up);
    }
}

py::object folder_node(py::handle node) {
    if (py::isinstance(node, vk::dir_class()))
        return borrowed(node);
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

FolderListing list_folder(const char *method, py::handle folder, vk::AncestorCheck &loops,
                          bool made) {
    if (made)
        return list_known(folder);
    FolderListing listing;
    // In a variant folder, what lies on disk is read, and installed, from
    // the source folder itself.
    py::object disk = source_folder(folder);
    std::vector<DiskEntry> found;
    listing.on_disk = read_disk(method, disk.attr("get_abspath")(), found);

    // What lies on disk, each as a node of its kind; the lookups add the
    // names to the entries table in the order of their names.
    py::dict on_disk;
    for (const DiskEntry &entry : found)
        on_disk[node_of_kind(method, disk, entry.name, entry.folder)] = py::bool_(entry.folder);

    for (py::handle item : vk::snapshot(disk.attr("entries").attr("items")())) {
        py::object key = item[py::int_(0)];
        py::object node = item[py::int_(1)];
        if (is_dot_name(key) || vk::is_partial_name(key))
            continue;
        PyObject *kind = PyDict_GetItemWithError(on_disk.ptr(), node.ptr());
        if (kind == nullptr && PyErr_Occurred())
            throw py::error_already_set();
        if (kind == nullptr)
            continue; // not on disk: nothing to copy
        FolderEntry entry{std::move(key), std::move(node), kind == Py_True, vk::AncestorCheck()};
        if (entry.folder) {
            py::object path = entry.node.attr("get_abspath")();
            if (loops.reaches_ancestor(path, vk::look_at(path)))
                continue;
            entry.inside = loops.inside();
        }
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

void refuse_install_into_itself(const std::string &prefix, py::handle source, py::handle target) {
    py::object on_disk = source_folder(source);
    if (!vk::lies_under(target, source) && !vk::lies_under(target, on_disk))
        return;
    vk::raise_user_error(prefix + "cannot install the folder '" + vk::shown(source) +
                         "' into itself ('" + vk::shown(target) + "')");
}

void mark_copy_folder(py::handle copy, py::handle source) {
    copy.attr("Tag")(kCopyOfTag, disk_path(source));
}

void make_empty_folder(py::handle env, const char *method, py::handle target) {
    if (vk::has_real_builder(target))
        return; // made by this or another declaration already
    {
        OwnFolderBuilds own; // the folder of a copy is this builder's target
        one_off_build(env, target, py::list(), vk::module_attr("_make_folder"),
                      py::str(kMakeFolderDisplay), py::dict(), vk::dir_class(), py::handle(),
                      method);
    }
    if (!vk::cleaning(env))
        return;
    // A clean run removes the folder only when it is empty: what lies in it
    // then is nothing the build put there.
    py::object path = target.attr("get_abspath")();
    if (vk::is_dir(path) && py::len(vk::import_from("os", "listdir")(path)) != 0)
        return;
    env.attr("Clean")(target, target);
}

py::object file_below(const char *method, py::handle env, py::handle parent, py::handle name,
                      py::handle source) {
    return node_below(method, env, parent, name, source, false);
}

py::object folder_below(const char *method, py::handle env, py::handle parent, py::handle name,
                        py::handle source) {
    return node_below(method, env, parent, name, source, true);
}

void clash_at(const char *method, py::handle env, py::handle wanted, py::handle source,
              bool folder) {
    // Known to the build as the other kind, or so on disk.
    py::object node;
    try {
        node = env.attr("arg2nodes")(wanted, env.attr("fs").attr("Entry"))[py::int_(0)];
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw;
    }
    bool on_disk = true;
    py::object place = borrowed(wanted);
    if (node) {
        place = node;
        on_disk = Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject *>(vk::entry_class().ptr());
    }
    if (on_disk && vk::cleaning(env))
        return;
    raise_clash(method, place, source, folder, on_disk);
}

void install_folder_file(py::handle env, const char *method, py::handle source, py::handle target) {
    if (vk::truthy(target.attr("has_builder")())) {
        if (!is_folder_file(target))
            return; // the script's own file there stays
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
    folder_file_builder()(env, target, source);
    copy_tags(env, source, target);
}

void install_one_file(py::handle env, const char *method, py::handle source, py::handle target) {
    if (vk::truthy(target.attr("has_builder")()) && !is_folder_file(target)) {
        py::list sources = vk::snapshot(target.attr("sources"));
        if (py::len(sources) == 1 && py::object(sources[0]).is(source)) {
            copy_tags(env, source, target);
            return;
        }
        std::string other = py::len(sources) == 0 ? std::string("another builder")
                                                  : "`" + vk::shown(sources[0]) + "`";
        vk::raise_user_error(std::string(method) + ": `" + vk::shown(target) +
                             "` would be installed from `" + vk::shown(source) + "` and from " +
                             other);
    }
    // A folder's file at this place gives way (hand_over.h).
    env.attr("InstallAs")(target, source);
    copy_tags(env, source, target);
}

void install_folder(py::handle env, const char *method, py::handle source, py::handle target) {
    refuse_install_into_itself(std::string(method) + ": ", source, target);
    refuse_folder_made_elsewhere(method, source, target);
    bool made = made_by_the_build(source);
    mark_copy_folder(target, source);
    if (made)
        copy_when_built(env, method, source, target);
    struct Level {
        py::object source;
        py::object target;
        FolderListing listing;
        std::size_t next;
    };
    std::vector<Level> levels;
    auto enter = [&](py::object from, py::object into, vk::AncestorCheck loops) {
        FolderListing listing = list_folder(method, from, loops, made);
        if (listing.entries.empty() && listing.on_disk)
            make_empty_folder(env, method, into);
        levels.push_back({std::move(from), std::move(into), std::move(listing), 0});
    };
    enter(borrowed(source), borrowed(target), made ? vk::AncestorCheck() : entries_check(source));
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next >= level.listing.entries.size()) {
            levels.pop_back();
            continue;
        }
        FolderEntry &entry = level.listing.entries[level.next++];
        if (!entry.folder) {
            if (made) {
                // A link the build makes that leads to the copy, or to a
                // folder above the copy or the link, would have the copy
                // copied into itself.
                py::object leads_to = declared_link_destination(entry.node);
                if (leads_to) {
                    py::object copy = target.attr("get_abspath")();
                    py::object sep = os_path().attr("sep");
                    py::object own = entry.node.attr("dir").attr("get_abspath")();
                    auto holds = [&](py::handle path) {
                        return leads_to.equal(path) ||
                               vk::truthy(py::str(path).attr("startswith")(leads_to + sep)) ||
                               vk::truthy(leads_to.attr("startswith")(py::str(path) + sep));
                    };
                    if (holds(copy) ||
                        vk::truthy(py::str(own).attr("startswith")(leads_to + sep)) ||
                        leads_to.equal(own))
                        vk::raise_user_error(
                            std::string(method) + ": the link `" + vk::shown(entry.node) +
                            "` that the build makes leads to `" + vk::shown(leads_to) +
                            "`, a folder that holds the copy `" + vk::shown(target) +
                            "` or the link itself: copied, the copy would hold itself");
                }
            }
            py::object into =
                file_below(method, env, level.target, entry.node.attr("name"), entry.node);
            if (into)
                install_folder_file(env, method, entry.node, into);
            continue;
        }
        // An entries table made by hand may hold a folder above it.
        bool walked = false;
        for (const Level &open : levels)
            walked = walked || open.source.is(entry.node);
        if (walked)
            continue;
        py::object into =
            folder_below(method, env, level.target, entry.node.attr("name"), entry.node);
        if (!into)
            continue;
        refuse_folder_made_elsewhere(method, entry.node, into);
        copy_tags(env, entry.node, into);
        mark_copy_folder(into, entry.node);
        py::object from = entry.node;
        vk::AncestorCheck loops = std::move(entry.inside);
        enter(std::move(from), std::move(into), std::move(loops)); // `level` is gone from here
    }
}

py::object path_texts(py::handle items) {
    auto as_text = [](py::handle item) -> py::object {
        if (py::isinstance(item, vk::node_class()) || vk::is_text(item) ||
            !py::hasattr(item, "__fspath__"))
            return borrowed(item);
        py::object path = vk::import_from("os", "fspath")(item);
        return vk::import_from("os", "fsdecode")(path);
    };
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
        py::list texts;
        for (py::handle item : vk::flatten_items(items).items)
            texts.append(as_text(item));
        return std::move(texts);
    }
    return as_text(items);
}

void register_folder_installs(py::module_ &m) {
    m.def("_make_folder", &make_folder, py::arg("target"), py::arg("source"), py::arg("env"),
          "The build action of the copy of an empty folder: makes the target folder.");
    m.def("_install_copy", &install_copy, py::arg("target"), py::arg("source"), py::arg("env"),
          "The build action of a folder's file installed whole: the build tool's install, then "
          "the folders of the copy take the modes of the folders they copy.");
    // A folder's file gives way to a builder of the script's own at the same
    // place, once SCons's check of that builder's call has passed.
    hand_over_places();
}

} // namespace toolbelt
