// Package roots, install-as and the tags that travel with copies.
//
// `VkPutIntoPackageRoot` and `VkInstall` copy nodes into a package root
// (keeping their layout below a source root, or by base name), `VkInstallAs`
// installs nodes under given names (package directories entry by entry),
// `VkEnsureFileNodes` lists the file nodes beneath a node list. Every copy
// and install gets its source's package attribute tags ("VKPKG_...") and
// node tag dictionary through `copy_attr`. A folder is never handed to the
// build tool's own copy of a folder, which tracks nothing inside it: it is
// installed file by file (folder_installs.h).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common/declared_items.h"
#include "common/errors.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/install/folder_installs.h"
#include "toolbelt/install/hand_over.h"
#include "toolbelt/install/made_folder_copies.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;
using vk::os_path;

constexpr const char *kPackageTagPrefix = "VKPKG_";
constexpr const char *kInstallAsLengthMessage =
    "env.VkInstallAs(target, source) : the length of target should be equal with source";

bool is_special_entry(py::handle key) {
    if (!vk::is_text(key))
        return false;
    std::string name = vk::to_string(key);
    return name == "." || name == "..";
}

// A directory node whose folder links make one of its own ancestors: a walk
// of entries does not enter it, as no walk of folders does. `loops` knows
// the folders above the node's own.
bool loops_back(py::handle node, vk::AncestorCheck &loops) {
    if (!py::isinstance(node, vk::dir_class()))
        return false;
    py::object path = node.attr("get_abspath")();
    return loops.reaches_ancestor(path, vk::look_at(path));
}

py::object first(py::handle nodes) {
    return nodes[py::int_(0)];
}

// --- tags that travel with copies -----------------------------------------

bool is_package_tag_name(py::handle name) {
    return vk::is_text(name) && vk::to_string(name).rfind(kPackageTagPrefix, 0) == 0;
}

// The tag dictionary's keys become keyword names of VkTag: each must be a
// text other than VkTag's own parameter names. Checked before anything is
// written, so a bad key leaves the copy's tags as they were.
void check_tag_keys(py::handle tags, py::handle source) {
    for (py::handle key : tags) {
        bool usable = vk::is_text(key);
        if (usable) {
            std::string name = vk::to_string(key);
            usable = name != "env" && name != "target";
        }
        if (!usable)
            vk::raise_error(PyExc_TypeError,
                            "copy_attr: the tag " + vk::to_string(py::repr(key)) + " of " +
                                vk::to_string(source) +
                                " cannot be copied (tag names must be texts other than 'env' "
                                "and 'target')");
    }
}

void copy_attr(py::object env, py::object f1, py::object f2) {
    py::object tags = env.attr("VkGetAllTags")(f1);
    py::dict copied;
    bool has_tags = vk::truthy(tags);
    if (has_tags) {
        copied = py::dict(tags);
        check_tag_keys(copied, f1);
    }

    py::object table = f1.attr("_tags");
    if (vk::truthy(table)) {
        py::list names;
        for (py::handle name : table)
            if (is_package_tag_name(name) && !py::hasattr(f2, name))
                names.append(name);
        for (py::handle name : names)
            f2.attr("Tag")(name, f1.attr("GetTag")(name));
    }

    if (has_tags)
        env.attr("VkTag")(f2, **copied);
}

// --- package roots ---------------------------------------------------------

// Stops the script when a copy's name, relative to the package root, would
// lead out of it: the source does not lie below the source root.
void require_inside_root(const char *method, py::handle name, py::handle node,
                         py::handle srcroot, py::handle pkgroot) {
    if (!vk::climbs_out(name))
        return;
    vk::raise_user_error(std::string(method) + ": the source `" + vk::to_string(node) +
                         "` is not below the source root `" + vk::to_string(srcroot) +
                         "`: its copy would lie outside the package root `" +
                         vk::to_string(pkgroot) + "`");
}

// The source root as a folder node. A file cannot be one: every copy's name
// would lead out of it, or be "." for the file itself.
py::object source_root_folder(const char *method, py::handle env, py::object srcroot) {
    if (vk::is_string(srcroot)) {
        try {
            srcroot = env.attr("Dir")(srcroot);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_TypeError))
                throw; // the build knows the path as a file
            srcroot = env.attr("Entry")(srcroot);
        }
    }
    if (py::isinstance(srcroot, vk::file_class()) ||
        (is_fs_node(srcroot) && vk::is_file(srcroot.attr("srcnode")().attr("get_abspath")())))
        vk::raise_user_error(std::string(method) + ": the source root `" + vk::shown(srcroot) +
                             "` is a file, not a folder");
    return srcroot;
}

// Stops the script when a copy's name is "." (the source root itself, or a
// source without a name of its own): the copy would be the package root.
void require_a_name(const char *method, py::handle name, py::handle node, py::handle pkgroot,
                    bool flat) {
    if (!py::reinterpret_borrow<py::object>(name).equal(os_path().attr("curdir")))
        return;
    std::string why = flat ? "` has no name of its own" : "` is the source root itself";
    vk::raise_user_error(std::string(method) + ": the source `" + vk::shown(node) + why +
                         ": its copy would be the package root `" + vk::shown(pkgroot) +
                         "` itself");
}

// A source of a package root: the node, the name of its copy (None when it
// lies in the package root already and stays itself), and, for a folder,
// its copy's folder node.
struct Placed {
    py::object node;
    py::object name;
    py::object folder_copy;
};

// Copies each source node into the package root, unless it lies there
// already: below the package root at its place relative to the source root,
// or, without a source root (`flat`), under its base name. A folder is
// copied file by file. Every name is made and checked before the first copy
// is declared, so a source outside the source root leaves nothing of the
// call behind.
py::list put_into_root(const char *method, py::object env, py::object source, py::object pkgroot,
                       py::object srcroot, bool flat) {
    source = path_texts(source);
    pkgroot = path_texts(pkgroot);
    srcroot = path_texts(srcroot);
    py::object sources = env.attr("arg2nodes")(source, env.attr("fs").attr("Entry"));
    if (!flat && !vk::truthy(srcroot))
        srcroot = env.attr("subst")("$VELK_BUILD_DIR");
    if (vk::is_string(pkgroot))
        pkgroot = env.attr("Dir")(pkgroot);
    if (!flat)
        srcroot = source_root_folder(method, env, std::move(srcroot));
    if (!vk::is_list(sources)) {
        py::list one;
        one.append(sources);
        sources = one;
    }
    std::vector<Placed> placed;
    for (py::handle item : vk::snapshot(sources)) {
        py::object node = py::reinterpret_borrow<py::object>(item);
        if (vk::is_string(node))
            node = env.attr("File")(node);
        if (vk::truthy(node.attr("is_under")(pkgroot))) {
            placed.push_back({std::move(node), py::none(), py::object()});
            continue;
        }
        py::object path = node.attr("get_path")();
        py::object name = flat ? os_path().attr("basename")(path)
                               : os_path().attr("relpath")(path, py::str(srcroot));
        if (!flat)
            require_inside_root(method, name, node, srcroot, pkgroot);
        require_a_name(method, name, node, pkgroot, flat);
        py::object folder = folder_node(node);
        py::object copy;
        if (folder) {
            // The name is a path that was computed, never a build-tool expression.
            node = std::move(folder);
            copy = folder_below(method, env, pkgroot, name, node);
            if (!copy)
                continue; // a clean run goes on without a copy that cannot be
            refuse_install_into_itself(std::string(method) + ": ", node, copy);
            refuse_folder_made_elsewhere(method, node, copy);
        }
        placed.push_back({std::move(node), std::move(name), std::move(copy)});
    }
    py::list result;
    for (const Placed &one : placed) {
        if (one.name.is_none()) {
            result.append(one.node);
            continue;
        }
        if (one.folder_copy) {
            install_folder(env, method, one.node, one.folder_copy);
            copy_tags(env, one.node, one.folder_copy);
            result.append(one.folder_copy);
            continue;
        }
        py::object copy = first(
            env.attr("CopyAs")(pkgroot.attr("Entry")(vk::literal_path(one.name)), one.node));
        copy_tags(env, one.node, copy);
        result.append(copy);
    }
    return result;
}

py::list vk_put_into_package_root(py::object env, py::object source, py::object pkgroot,
                                  py::object srcroot) {
    vk::refuse_bad_items("VkPutIntoPackageRoot", source);
    vk::refuse_bad_items("VkPutIntoPackageRoot", pkgroot);
    return put_into_root("VkPutIntoPackageRoot", std::move(env), std::move(source),
                         std::move(pkgroot), std::move(srcroot), false);
}

py::list vk_install(py::object env, py::object pkgroot, py::object source) {
    vk::refuse_bad_items("VkInstall", source);
    vk::refuse_bad_items("VkInstall", pkgroot);
    return put_into_root("VkInstall", std::move(env), std::move(source), std::move(pkgroot),
                         py::none(), true);
}

// --- install-as ------------------------------------------------------------

constexpr const char *kInstallAsPrefix = "env.VkInstallAs(target, source) : ";

// The function as registered: while the environment's method is this one,
// the nested calls for a directory's entries are made in place.
const py::object &install_as_function() {
    return vk::once([] { return vk::module_attr("VkInstallAs"); });
}

// One call of VkInstallAs, made by a caller or nested for an entry: its
// pairs, its result, and, while a directory is installed entry by entry,
// how far that has got. A nested call's first node goes into the entries
// table of the installed directory above it, under the entry's key.
struct InstallAsCall {
    py::object env;
    py::object explict_entries;
    py::list targets;
    py::list sources;
    std::vector<bool> folders; // the source at that position is a folder
    std::vector<bool> skipped; // a clean run's pair that cannot be installed
    std::size_t count = 0;
    std::size_t index = 0;
    py::list result;
    // The directory being installed entry by entry, and its source.
    py::object walked;
    py::object installed;
    py::object into;
    std::vector<FolderEntry> entries;
    std::size_t entry = 0;
    // A nested call: the check of its source folder's entries against
    // folders that links make their own ancestors, from the walk above.
    bool nested = false;
    vk::AncestorCheck loops;
    // Where a nested call's first node goes.
    py::object store_in;
    py::object store_key;
};

// A directory source installed entry by entry, each through the
// environment's VkInstallAs: a package, or any directory when the caller
// asks.
bool installs_entry_by_entry(py::handle env, py::handle explict_entries, py::handle src) {
    return vk::truthy(explict_entries) || vk::truthy(env.attr("VkIsPackage")(src));
}

// The target of a folder as the folder's node: a text is looked up as a
// folder, an entry node becomes one. A file is no place for a folder.
py::object folder_target(py::handle env, py::handle target, py::handle source) {
    py::object fs = env.attr("fs");
    py::object node;
    try {
        node = first(env.attr("arg2nodes")(target, fs.attr("Dir")));
        if (!py::isinstance(node, vk::file_class()) && is_fs_node(node))
            return fs.attr("Dir")(node);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError))
            throw; // the build knows the path as a file
    }
    if (!node) {
        try {
            node = first(env.attr("arg2nodes")(target, fs.attr("Entry")));
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_TypeError))
                throw;
        }
        if (!node ||
            Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject *>(vk::entry_class().ptr())) {
            // A file on disk where the folder goes.
            clash_at("VkInstallAs", env, target, source, true);
            return py::object();
        }
    }
    vk::raise_user_error(std::string("VkInstallAs: the folder `") + vk::shown(source) +
                         "` cannot be installed as `" + vk::shown(node) +
                         "`, which is not a folder");
}

InstallAsCall open_install_as(py::object env, py::object target, py::object source,
                              py::object explict_entries) {
    vk::refuse_bad_items("VkInstallAs", target);
    vk::refuse_bad_items("VkInstallAs", source);
    target = path_texts(target);
    source = path_texts(source);
    py::list targets = vk::module_attr("util").attr("expand_lists")(target);
    py::object fs = env.attr("fs");
    py::list sources = env.attr("arg2nodes")(source, fs.attr("Entry"));
    if (py::len(targets) != py::len(sources))
        vk::raise_error(PyExc_AssertionError, kInstallAsLengthMessage);

    // A folder is installed file by file, into the folder node of its
    // target; an entry node that is a folder on disk is one. A file's target
    // is made a file node.
    std::size_t count = py::len(sources);
    std::vector<bool> folders(count, false);
    std::vector<bool> skipped(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        py::object src = sources[i];
        py::object folder;
        if (vk::truthy(env.attr("VkIsDirNode")(src)))
            folder = src;
        else if (!vk::truthy(env.attr("VkIsFileNode")(src)))
            folder = folder_node(src);
        if (folder) {
            sources[i] = folder;
            py::object copy = folder_target(env, targets[i], folder);
            if (copy) {
                refuse_folder_made_elsewhere("VkInstallAs", folder, copy);
                targets[i] = copy;
                folders[i] = true;
            } else {
                targets[i] = first(env.attr("arg2nodes")(targets[i], fs.attr("Entry")));
                skipped[i] = true;
            }
        } else if (vk::truthy(env.attr("VkIsFileNode")(src))) {
            try {
                targets[i] = first(env.attr("arg2nodes")(targets[i], fs.attr("File")));
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_TypeError))
                    throw;
                // A folder where the file goes; a clean run passes it over.
                clash_at("VkInstallAs", env, targets[i], src, false);
                targets[i] = first(env.attr("arg2nodes")(targets[i], fs.attr("Entry")));
                skipped[i] = true;
            }
        }
    }
    InstallAsCall call;
    call.env = std::move(env);
    call.explict_entries = std::move(explict_entries);
    call.targets = std::move(targets);
    call.sources = std::move(sources);
    call.folders = std::move(folders);
    call.skipped = std::move(skipped);
    call.count = count;
    return call;
}

// Installs the call's next pair. A folder is installed file by file, or,
// when it goes entry by entry, the call then holds its entries.
void install_pair(InstallAsCall &call) {
    const py::object &env = call.env;
    py::object src = call.sources[call.index];
    py::object target = call.targets[call.index];
    bool folder = call.folders[call.index];
    bool skipped = call.skipped[call.index];
    ++call.index;
    if (skipped) {
        call.result.append(target);
        return;
    }
    if (!folder) {
        py::object installed;
        if (py::isinstance(target, vk::file_class()) && is_fs_node(src)) {
            // A folder's entry, installed by the call for its folder, is a
            // folder's file: it gives way to a file of the script's own.
            if (vk::truthy(call.explict_entries))
                install_folder_file(env, "VkInstallAs", src, target);
            else
                install_one_file(env, "VkInstallAs", src, target);
            installed = target;
        } else {
            installed = first(env.attr("InstallAs")(target, src));
            copy_tags(env, src, installed);
        }
        call.result.append(installed);
        return;
    }
    // A folder installed into itself would find its own copy at the next
    // build, and so on without end.
    refuse_install_into_itself(kInstallAsPrefix, src, target);
    copy_tags(env, src, target);
    call.result.append(target);
    if (!installs_entry_by_entry(env, call.explict_entries, src)) {
        install_folder(env, "VkInstallAs", src, target);
        return;
    }
    refuse_folder_made_elsewhere("VkInstallAs", src, target);
    py::setattr(target, "env", py::getattr(src, "env", py::none()));
    mark_copy_folder(target, src);
    bool made = made_by_the_build(src);
    if (made)
        copy_when_built(env, "VkInstallAs", src, target);
    vk::AncestorCheck loops = call.nested ? std::move(call.loops) : entries_check(src);
    FolderListing listing = list_folder("VkInstallAs", src, loops, made);
    if (listing.entries.empty() && listing.on_disk)
        make_empty_folder(env, "VkInstallAs", target);
    call.into = target.attr("abspath");
    call.installed = std::move(target);
    call.entries = std::move(listing.entries);
    call.entry = 0;
    call.walked = std::move(src);
}

// True when `node` is a directory that the walk is in already: an entries
// table made by hand that holds a directory above it would lead round and
// round, as a link to an ancestor does on disk.
template <typename Levels, typename Walked>
bool on_the_way(const Levels &levels, py::handle node, Walked walked) {
    for (const auto &level : levels)
        if (walked(level).is(node))
            return true;
    return false;
}

// Package directories (any directory with explict_entries) are installed
// entry by entry, through every level below, each entry by a nested call of
// the environment's VkInstallAs; what a folder holds is what lies in it on
// disk and what the build makes there. While that method is this function,
// the nested calls are made in place, on a stack of calls of the walk's own;
// a replaced method is called, after a look at the stack left. Other
// folders are installed file by file at once.
py::list vk_install_as(py::object env, py::object target, py::object source,
                       py::object explict_entries) {
    std::vector<InstallAsCall> calls;
    calls.push_back(open_install_as(std::move(env), std::move(target), std::move(source),
                                    std::move(explict_entries)));
    while (true) {
        InstallAsCall &call = calls.back();
        if (call.installed) {
            if (call.entry < call.entries.size()) {
                FolderEntry &entry = call.entries[call.entry++];
                if (on_the_way(calls, entry.node,
                               [](const InstallAsCall &open) -> const py::object & {
                                   return open.walked;
                               }))
                    continue;
                py::object key = entry.key, child = entry.node;
                // The entry's name is a name, not a build-tool expression.
                py::object path =
                    vk::escape_subst(os_path().attr("join")(call.into, child.attr("name")));
                py::object method = call.env.attr("VkInstallAs");
                py::object own = vk::bound_self(method, install_as_function());
                if (own) {
                    vk::AncestorCheck loops = std::move(entry.inside);
                    py::object store_in = call.installed;
                    InstallAsCall nested = open_install_as(own, path, child, py::bool_(true));
                    nested.nested = true;
                    nested.loops = std::move(loops);
                    nested.store_in = std::move(store_in);
                    nested.store_key = std::move(key);
                    calls.push_back(std::move(nested)); // `call` and `entry` are gone from here
                    continue;
                }
                vk::check_stack("VkInstallAs");
                py::object nested = method(path, child, py::arg("explict_entries") = true);
                call.installed.attr("entries")[key] = first(nested);
                continue;
            }
            call.installed = py::object();
            call.walked = py::object();
            call.entries.clear();
        }
        if (call.index < call.count) {
            install_pair(call);
            continue;
        }
        if (calls.size() == 1)
            return call.result;
        InstallAsCall done = std::move(call);
        calls.pop_back();
        done.store_in.attr("entries")[done.store_key] = first(done.result);
    }
}

// --- file nodes ------------------------------------------------------------

// The file nodes at and below `node`, depth first, appended to `result`; the
// walk keeps its own stack of directories, so any depth of them fits.
void collect_file_entries(py::handle node, py::list &result) {
    if (!py::isinstance(node, vk::dir_class())) {
        result.append(node);
        return;
    }
    struct Level {
        py::object dir;
        py::list entries;
        std::size_t next;
        vk::AncestorCheck loops;
    };
    std::vector<Level> levels;
    levels.push_back({py::reinterpret_borrow<py::object>(node),
                      node.attr("entries").attr("items")(), 0, vk::AncestorCheck()});
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next >= py::len(level.entries)) {
            levels.pop_back();
            continue;
        }
        py::object entry = level.entries[level.next++];
        py::object child = entry[py::int_(1)];
        if (is_special_entry(entry[py::int_(0)]) || loops_back(child, level.loops) ||
            on_the_way(levels, child,
                       [](const Level &open) -> const py::object & { return open.dir; }))
            continue;
        if (!py::isinstance(child, vk::dir_class())) {
            result.append(child);
            continue;
        }
        vk::AncestorCheck loops = level.loops.inside();
        py::list entries = child.attr("entries").attr("items")();
        levels.push_back({child, std::move(entries), 0, std::move(loops)});
    }
}

py::list expand_file_entries(py::object node) {
    py::list result;
    collect_file_entries(node, result);
    return result;
}

py::list vk_ensure_file_nodes(py::object env, py::object nodes) {
    py::list result;
    for (py::handle node : vk::module_attr("VkEnsureFsNodes")(env, nodes))
        collect_file_entries(node, result);
    return result;
}

} // namespace

void register_package_roots(py::module_ &m) {
    m.def("copy_attr", &copy_attr, py::arg("env"), py::arg("f1"), py::arg("f2"),
          "Copies the package attribute tags (VKPKG_...) and the tag dictionary of node f1 onto "
          "node f2.");
    m.def("expand_file_entries", &expand_file_entries, py::arg("node"),
          "The non-directory nodes at and below node, depth first in the order of its entries.");
    m.def("VkPutIntoPackageRoot", &vk_put_into_package_root, py::arg("env"), py::arg("source"),
          py::arg("pkgroot"), py::arg("srcroot") = py::none(),
          "Copies each source into the package root at its place relative to srcroot "
          "($VELK_BUILD_DIR by default); sources already inside it are returned themselves.");
    m.def("VkInstall", &vk_install, py::arg("env"), py::arg("pkgroot"), py::arg("source"),
          "Copies each source into the package root under its base name; sources already inside "
          "it are returned themselves.");
    m.def("VkInstallAs", &vk_install_as, py::arg("env"), py::arg("target"), py::arg("source"),
          py::arg("explict_entries") = py::none(),
          "Installs each source as the target at the same position; package directories (any "
          "directory with explict_entries) also entry by entry.");
    install_as_function();
    m.def("VkEnsureFileNodes", &vk_ensure_file_nodes, py::arg("env"), py::arg("nodes"),
          "The file nodes at and below each node of the description, aliases replaced.");
}

} // namespace toolbelt
