// Archives made with the core package's packer.
//
// VkArchive (and VkZip, its zip-style front) probes the archive's path and
// type when called and declares the target through the one-off builder; the
// action `archiving` packs the sources when the target is built. The archive
// type and `relto` are per-call variables, and a change of either rebuilds:
// the type is signed as a varlist value, `relto` through a digest of its text,
// because a folder whose name is not UTF-8 has no signature text of its own.
// No member name may climb out of the archive's folder: a source that does
// not lie below the root stops the build. Nothing that an archive would hold
// is opened before it has been looked at: a FIFO, socket or device file is
// refused (opening a FIFO waits for a writer that never comes), and so is a
// zip member whose name is not UTF-8 (file names of bytes that are not
// UTF-8): a zip names its members in UTF-8, where a tar keeps the bytes as
// they are. Sources named in the script are looked at when it is read, what
// lies in their folders when the archive is built.
// `tar`, `zip` and `zip7` are stand-alone archive actions offered by the
// module; nothing here uses them.
#include <pybind11/pybind11.h>

#include <array>
#include <string>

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

namespace py = pybind11;

// "Archving" is the display the platform has always printed; the spelling
// stays as users know it.
constexpr const char *kArchiveDisplay = "Archving $TARGET ...";

bool is_node(py::handle value) {
    return py::isinstance(value, vk::node_class());
}

// `a, b, c = value`, with the runtime's errors for another number of items.
std::array<py::object, 3> unpack3(py::handle value) {
    std::array<py::object, 3> items;
    std::size_t count = 0;
    for (py::handle item : value) {
        if (count == items.size())
            vk::raise_error(PyExc_ValueError, "too many values to unpack (expected 3)");
        items[count++] = py::reinterpret_borrow<py::object>(item);
    }
    if (count != items.size())
        vk::raise_error(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                              std::to_string(count) + ")");
    return items;
}

// The ZIPROOT of the stand-alone actions: its text through env.subst.
py::object zip_root(py::handle env) {
    return env.attr("subst")(py::str(env.attr("get")("ZIPROOT", "")));
}

// Stops the build when `path` does not lie below `root` (both as the runtime
// makes them relative): its member name would start with "../", and the
// archive would unpack outside its folder. `source` and `root_shown` name the
// two in the message as the build script gave them.
void require_below_root(py::handle path, py::handle root, py::handle source,
                        py::handle root_shown) {
    bool outside = false;
    try {
        outside = vk::climbs_out(vk::os_path().attr("relpath")(path, root));
    } catch (py::error_already_set &e) {
        // On Windows a path on another drive has no relative form.
        if (!e.matches(PyExc_ValueError))
            throw;
        outside = true;
    }
    if (!outside)
        return;
    vk::raise_stop_error(vk::percent("Archive source `%s` is not below the archive root `%s`: its "
                                     "members would unpack outside the archive's folder",
                                     py::make_tuple(py::str(source), py::str(root_shown))));
}

// The absolute path of an archive root given as a node or a path text.
py::object root_path(py::handle relto) {
    if (is_node(relto))
        return relto.attr("get_abspath")();
    return vk::os_path().attr("abspath")(py::str(relto));
}

// The filter of tarfile's add that leaves out files still being written
// below a directory source.
py::object without_partial_files() {
    return py::cpp_function(
        [](py::object info) -> py::object {
            py::object name = vk::os_path().attr("basename")(info.attr("name"));
            return vk::is_partial_name(name) ? py::none() : info;
        },
        py::arg("tarinfo"));
}

// The archive root that member names are relative to: `relto`'s folder, or
// without one the current folder, as the packer takes it.
py::object member_root(py::handle relto) {
    if (relto.is_none())
        return vk::os_path().attr("abspath")(vk::module_attr("os").attr("curdir"));
    return root_path(relto);
}

// The member name of `path` relative to `root`; null when it has none (on
// Windows, another drive).
py::object member_name(py::handle path, py::handle root) {
    try {
        return vk::os_path().attr("relpath")(path, root);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return py::object();
    }
}

// Refuses a zip member name that is not UTF-8: a zip holds names in UTF-8
// (or the old DOS code page), never the bytes of a file name as they are.
void refuse_zip_name(const std::string &method, py::handle path, py::handle root,
                     py::handle archive) {
    py::object name = member_name(path, root);
    if (!name || vk::is_utf8_text(name))
        return;
    vk::raise_user_error(method + ": `" + vk::shown(name) + "` cannot be a member of the zip "
                         "archive `" + vk::shown(archive) + "`: a zip names its members in "
                         "UTF-8, and this name holds bytes that are not UTF-8 (rename the "
                         "file, or make a tar archive, which keeps names as they are)");
}

// Looks at everything that archiving `path` (a path text: a file, or a
// folder with everything below it but the files being written) would open,
// before anything is: a special file is refused, and with a `root` (for a
// zip) a member name that is not UTF-8.
void check_members(const std::string &method, py::handle path, py::handle root,
                   py::handle archive) {
    auto check = [&](py::handle file, const char *kind) {
        if (kind != nullptr)
            vk::raise_special_file(method, file, kind, "archived");
        if (root)
            refuse_zip_name(method, file, root, archive);
    };
    vk::PathKind kind = vk::look_at(path);
    if (!kind.folder) {
        check(path, kind.special);
        return;
    }
    py::object join = vk::os_path().attr("join");
    vk::walk_folders(path, [&](py::handle folder, py::list, py::list names) {
        for (py::handle name : names) {
            if (vk::is_partial_name(name))
                continue;
            py::object file = join(folder, name);
            check(file, vk::look_at(file).special);
        }
    });
}

py::list source_texts(py::handle source) {
    py::list texts;
    for (py::handle node : source)
        texts.append(py::str(node));
    return texts;
}

// ---- actions -------------------------------------------------------------

// Packs every source into the first target, in one call of the packer's add.
void archiving(py::object target, py::object source, py::object env) {
    // One statement each: the order of C++ arguments is unspecified, and the
    // first missing variable is the one to report.
    py::object path = target[py::int_(0)].attr("get_abspath")();
    py::object archtype = env[py::str("ARCHTYPE")];
    py::object relto = env[py::str("RELTO")];
    // Without a root the packer chooses the names; with one, every source
    // must lie below it, checked before anything is written.
    if (!relto.is_none()) {
        py::object root = root_path(relto);
        for (py::handle node : source)
            require_below_root(node.attr("get_abspath")(), root, node, relto);
    }
    py::object names_root;
    if (py::str(archtype).equal(py::str("zip")))
        names_root = member_root(relto);
    for (py::handle node : source)
        check_members("VkArchive", node.attr("get_abspath")(), names_root, path);
    py::object packer =
        vk::module_attr("FilePacker")(path, py::arg("archtype") = archtype,
                                      py::arg("relto") = relto, py::arg("ensure_file_ext") = false);
    vk::with_context(packer, [&](py::handle entered) {
        py::list paths;
        for (py::handle node : source)
            paths.append(node.attr("get_abspath")());
        entered.attr("add")(paths);
    });
}

// A gzip-compressed tar of the sources, named relative to ZIPROOT.
void tar_action(py::object target, py::object source, py::object env) {
    py::object tarfile = vk::import_module("tarfile");
    py::object root = zip_root(env);
    py::str path(target[py::int_(0)]);
    py::object relpath = vk::os_path().attr("relpath");
    for (py::handle text : source_texts(source))
        require_below_root(text, root, text, root);
    // A tar keeps names as they are: only special files are refused.
    for (py::handle text : source_texts(source))
        check_members("tar", text, py::handle(), path);

    vk::PendingFile output(path);
    // The final name goes into the gzip header; the bytes go to the temporary file.
    vk::with_context(vk::import_from("builtins", "open")(output.temp_path(), "wb"),
                     [&](py::handle file) {
                         py::object archive = tarfile.attr("open")(
                             py::arg("name") = path, py::arg("mode") = "w:gz",
                             py::arg("fileobj") = file);
                         py::object filter = without_partial_files();
                         vk::with_context(archive, [&](py::handle tar) {
                             for (py::handle text : source_texts(source))
                                 tar.attr("add")(text, py::arg("arcname") = relpath(text, root),
                                                 py::arg("filter") = filter);
                         });
                     });
    output.commit();
}

// A zip of the sources (directories walked as os.walk walks them, at any
// depth, files being written left out), named relative to ZIPROOT, with
// the compression method of ZIPCOMPRESSION (0 stored, 8 deflated).
void zip_action(py::object target, py::object source, py::object env) {
    py::object zipfile = vk::import_module("zipfile");
    py::object compression = env.attr("get")("ZIPCOMPRESSION", 0);
    py::object root = zip_root(env);
    py::str path(target[py::int_(0)]);
    py::object relpath = vk::os_path().attr("relpath");
    py::object join = vk::os_path().attr("join");
    py::object isfile = vk::os_path().attr("isfile");

    for (py::handle text : source_texts(source))
        require_below_root(text, root, text, root);
    py::object absolute_root = vk::os_path().attr("abspath")(root);
    for (py::handle text : source_texts(source))
        check_members("zip", vk::os_path().attr("abspath")(text), absolute_root, path);
    vk::PendingFile output(path);
    // Files dated before 1980 (reproducible source distributions date theirs
    // 1970) take the earliest time a zip archive holds, as zip tools do.
    py::object archive = zipfile.attr("ZipFile")(output.temp_path(), "w", compression,
                                                 py::arg("strict_timestamps") = false);
    vk::with_context(archive, [&](py::handle zf) {
        for (py::handle node : source) {
            py::str text(node);
            if (!vk::truthy(node.attr("isdir")())) {
                zf.attr("write")(text, relpath(text, root));
                continue;
            }
            vk::walk_folders(text, [&](py::handle dirpath, py::list, py::list names) {
                for (py::handle name : names) {
                    py::object file = join(dirpath, name);
                    if (vk::truthy(isfile(file)) && !vk::is_partial_name(name))
                        zf.attr("write")(file, relpath(file, root));
                }
            });
        }
    });
    output.commit();
}

// A 7z archive of everything below ZIPROOT except the files that are not
// sources; the core package's errors become StopError.
void zip7_action(py::object target, py::object source, py::object env) {
    py::object abspath = vk::os_path().attr("abspath");
    py::object root = abspath(zip_root(env));
    vk::stop_on_velk_error([&] {
        py::object zip7_file = vk::import_from("velk.zip7", "Zip7File");
        // The packer writes the target itself: its messages name the path it
        // was given, which must be the target's own.
        py::object archive = zip7_file(py::str(target[py::int_(0)]), "w");
        py::set sources;
        for (py::handle text : source_texts(source)) {
            // The sources are what the packer opens.
            vk::refuse_special_file("zip7", text, "archived");
            sources.add(abspath(text));
        }
        py::list excludes;
        py::object relpath = vk::os_path().attr("relpath");
        for (py::handle file : vk::module_attr("util").attr("match_files")(root))
            if (!sources.contains(file))
                excludes.append(relpath(file, root));
        archive.attr("write")(vk::os_path().attr("join")(root, "*"),
                              py::arg("excludes") = excludes);
    });
}

// An archive that lies in a folder it archives would be one of its own
// members: the folder's scan makes it a dependency of itself, and the build
// stops with a dependency cycle (whose report grows with the square of the
// depth of the tree). Told when the script is read, naming both.
void refuse_archive_inside(const std::string &method, py::handle archive, py::handle node,
                           py::handle where) {
    if (!py::isinstance(node, vk::dir_class()) && !vk::is_dir(where))
        return;
    if (vk::climbs_out(vk::os_path().attr("relpath")(archive, where)))
        return;
    vk::raise_user_error(method + ": the archive `" + vk::shown(archive) +
                         "` lies in the folder `" + vk::shown(where) +
                         "` that it archives: it would be a member of itself (make it outside "
                         "that folder)");
}

// ---- methods -------------------------------------------------------------

// Declares the archive: its path and type as the packer's probe settles them,
// the sources, and ARCHTYPE and RELTO as per-call variables. A node given as
// target is probed by its absolute path and declared as a node, so the archive
// lands at that node's own path from any script and its name is never
// substituted. RELTO reaches the packer as given; the archive is signed by a
// digest of its text, which any folder name has, not by its substitution.
// A source that is a special file, or for a zip a file whose member name is
// not UTF-8, is refused here, under the name of the method the script called.
py::object declare_archive(const std::string &method, py::object env, py::object target,
                           py::object source, py::object relto, py::object archtype,
                           py::object comstr) {
    bool target_is_node = is_node(target);
    py::object text = target_is_node ? target.attr("get_abspath")() : py::str(target);
    auto [path, type, archive_class] = unpack3(vk::module_attr("probe_archive_path")(
        text, py::arg("archtype") = archtype, py::arg("mode") = "w"));
    (void)archive_class;
    py::object declared = target_is_node ? env.attr("fs").attr("Entry")(path) : path;

    vk::refuse_bad_items(method.c_str(), source);
    py::object nodes_in = env.attr("arg2nodes")(source, env.attr("fs").attr("Entry"));
    py::object names_root;
    if (py::str(type).equal(py::str("zip")))
        names_root = relto.is_none() ? env.attr("fs").attr("Top").attr("get_abspath")()
                                     : root_path(relto);
    py::object archive_at = vk::os_path().attr("abspath")(path);
    for (py::handle node : vk::snapshot(nodes_in)) {
        py::object where = node.attr("get_abspath")();
        vk::refuse_special_file(method, where, "archived");
        refuse_archive_inside(method, archive_at, node, where);
        // A folder's members are named when it is archived.
        if (names_root && !vk::is_dir(where))
            refuse_zip_name(method, where, names_root, path);
    }

    py::dict variables;
    variables["ARCHTYPE"] = type;
    variables["RELTO"] = relto;
    py::list signed_names;
    signed_names.append("ARCHTYPE");
    py::object nodes = one_off_build(env, declared, nodes_in, vk::module_attr("archiving"),
                                     comstr, variables, vk::entry_class(), signed_names,
                                     "VkArchive");
    // None and a text "None" hand the packer different roots.
    py::object signed_text = relto.is_none() ? py::str("") : py::str("=") + py::str(relto);
    vk::depend_on_digest(env, nodes, signed_text);
    return nodes;
}

py::object vk_archive(py::object env, py::object target, py::object source, py::object relto,
                      py::object archtype, py::object comstr) {
    return declare_archive("VkArchive", std::move(env), std::move(target), std::move(source),
                           std::move(relto), std::move(archtype), std::move(comstr));
}

// The function as registered, to tell whether the environment's VkArchive
// is still this module's own.
const py::object &archive_function() {
    return vk::once([] { return vk::module_attr("VkArchive"); });
}

// Zip-style front of VkArchive: ziproot is relto, ziptype the archive type;
// deflated, suffix and comstr are accepted and have no effect. While the
// environment's VkArchive is this module's own, its refusals name VkZip,
// the method the script called.
py::object vk_zip(py::object env, py::object target, py::object source, py::object ziproot,
                  py::object /*deflated*/, py::object ziptype, py::object /*suffix*/,
                  py::object /*comstr*/) {
    py::object method = env.attr("VkArchive");
    py::object own = vk::bound_self(method, archive_function());
    if (own)
        return declare_archive("VkZip", own, std::move(target), std::move(source),
                               std::move(ziproot), std::move(ziptype),
                               py::str(kArchiveDisplay));
    return method(target, source, py::arg("relto") = ziproot, py::arg("archtype") = ziptype);
}

} // namespace

void register_archives(py::module_ &m) {
    m.def("archiving", &archiving, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: packs the sources into the first target with the core package's packer.");
    m.def("tar", &tar_action, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: a gzip-compressed tar of the sources, named relative to ZIPROOT.");
    m.def("zip", &zip_action, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: a zip of the sources, named relative to ZIPROOT.");
    m.def("zip7", &zip7_action, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: a 7z archive of ZIPROOT holding only the sources.");
    m.def("VkArchive", &vk_archive, py::arg("env"), py::arg("target"), py::arg("source"),
          py::arg("relto") = py::none(), py::arg("archtype") = py::none(),
          py::arg("comstr") = kArchiveDisplay,
          "Declares an archive of the sources at the probed path of target.");
    m.def("VkZip", &vk_zip, py::arg("env"), py::arg("target"), py::arg("source"),
          py::arg("ziproot") = vk::module_attr("os").attr("curdir"), py::arg("deflated") = true,
          py::arg("ziptype") = py::none(), py::arg("suffix") = py::none(),
          py::arg("comstr") = "Compressing $TARGET ...",
          "Declares a zip-style archive through VkArchive (relto=ziproot, archtype=ziptype).");
    archive_function();
}

} // namespace toolbelt
