// Data-file tables and specifications installed through the copy engine.
//
// `VkInstallFiles` reads a table of rows (destination, sources, exclusion
// patterns...) and hands every source to the copy engine with the files its
// row excludes; `VkInstallDataFiles` installs the (destination, source)
// pairs that the core package's parser resolves from a data-file list, and
// remakes symbolic links as links when asked. Neither declares the copy of a
// FIFO, socket or device file: such a file is refused while the script is
// read, unless the row's exclusions leave it out.
#include <pybind11/pybind11.h>

#include "common/declared_items.h"
#include "common/errors.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;
using vk::escape_subst;
using vk::os_path;

// Appends the items of `more` that `seen` does not hold yet, in order.
void add_unique(py::list &result, py::set &seen, py::handle more) {
    for (py::handle item : more) {
        if (seen.contains(item))
            continue;
        seen.add(item);
        result.append(item);
    }
}

// The sources of a row: a text alone, or the items of an iterable, read
// once into a list (so that a generator is not used up by the "*" test).
py::list row_sources(py::handle second) {
    py::list sources;
    if (vk::truthy(vk::module_attr("is_text_string")(second))) {
        sources.append(second);
        return sources;
    }
    py::object iterable = vk::import_from("collections.abc", "Iterable");
    if (!py::isinstance(second, iterable))
        vk::raise_velk_error(
            "the second item of datafiles description should be string or list, not `" +
            vk::to_string(second) + "`");
    for (py::handle item : second)
        sources.append(item);
    return sources;
}

// The directory target under which an exclusion pattern is listed: the
// destination joined with the pattern's part before its first wildcard (or
// its directory part), ending with the platform separator.
py::object listing_target(py::handle dest, py::handle pattern) {
    py::object part;
    if (vk::text_contains(pattern, "*")) {
        py::tuple split = os_path().attr("split")(pattern);
        py::object head = split[0], tail = split[1];
        if (vk::text_contains(head, "*"))
            head = py::str("*");
        if (vk::text_contains(tail, "*"))
            tail = py::str("*");
        py::object joined = os_path().attr("join")(head, tail);
        part = joined[py::slice(0, joined.attr("index")("*").cast<Py_ssize_t>(), 1)];
    } else {
        part = os_path().attr("dirname")(pattern);
    }
    return os_path().attr("join")(dest, part) + os_path().attr("sep");
}

py::list vk_install_files(py::object env, py::object desc_tbl, py::object target_root,
                          py::object source_root, py::object auto_ignore) {
    vk::refuse_bad_items("VkInstallFiles", target_root);
    py::object util = vk::module_attr("util");
    py::object copy_data_files = env.attr("VkCopyDataFiles");
    py::list result;
    py::set seen;
    for (py::handle item : desc_tbl) {
        py::object row = py::reinterpret_borrow<py::object>(item);
        if (py::len(row) < 2)
            vk::raise_velk_error("option `datafiles` item length should be >= 2");
        py::object dest = row[py::int_(0)];
        py::list sources = row_sources(row[py::int_(1)]);

        if (vk::truthy(auto_ignore) && sources.contains("*")) {
            // The caller's row keeps the filter; a row that cannot grow
            // (a tuple) is extended as a copy for this call.
            if (!py::hasattr(row, "append"))
                row = py::list(row);
            row.attr("append")(util.attr("get_velk_src_filter")(source_root));
        }

        py::list excluded;
        if (py::len(row) > 2) {
            py::object patterns = util.attr("expand_lists")(row[py::slice(2, py::len(row), 1)]);
            for (py::handle pattern : patterns)
                excluded.attr("extend")(copy_data_files(listing_target(dest, pattern), pattern,
                                                        target_root, source_root,
                                                        py::arg("dump_source") = true));
        }
        py::object ignore_sources = vk::module_attr("map")(os_path().attr("normcase"), excluded);
        for (py::handle source : sources)
            add_unique(result, seen,
                       copy_data_files(dest, source, target_root, source_root,
                                       py::arg("ignore_sources") = ignore_sources));
    }
    return result;
}

// Paths from the parser are paths on disk: they reach the build tool
// escaped, so a "$" in a name stays a "$", and read literally, so a leading
// "#" stays part of a name.
py::list vk_install_data_files(py::object env, py::object datafiles_spec, py::object target_root,
                               py::object source_root, py::object ignores, py::object gitignore,
                               py::object followlinks, py::object keeplinks) {
    vk::refuse_bad_items("VkInstallDataFiles", target_root);
    py::object links = py::none();
    if (vk::truthy(keeplinks)) {
        links = py::list();
        followlinks = py::bool_(false);
    }
    py::object pairs = vk::module_attr("util").attr("parse_datafiles_spec")(
        datafiles_spec, target_root, source_root, py::arg("ignores") = ignores,
        py::arg("gitignore") = gitignore, py::arg("followlinks") = followlinks,
        py::arg("pickuplinks") = links);

    // A special file among the pairs is refused before anything is
    // declared: copying it would open it (a FIFO waits for a writer).
    pairs = vk::snapshot(pairs);
    for (py::handle pair : pairs)
        vk::refuse_special_file("VkInstallDataFiles", pair[py::int_(1)], "copied");
    py::list result;
    for (py::handle pair : pairs) {
        py::object declared =
            env.attr("InstallAs")(vk::literal_path(escape_subst(pair[py::int_(0)])),
                                  vk::literal_path(escape_subst(pair[py::int_(1)])));
        result.attr("extend")(declared);
    }
    if (links.is_none())
        return result;
    py::object readlink = vk::import_module("os").attr("readlink");
    for (py::handle pair : links) {
        py::object content = readlink(pair[py::int_(1)]);
        py::object made =
            env.attr("VkSymlink")(vk::literal_path(escape_subst(pair[py::int_(0)])), content);
        result.append(made[py::int_(0)]);
    }
    return result;
}

} // namespace

void register_datafiles(py::module_ &m) {
    m.def("VkInstallFiles", &vk_install_files, py::arg("env"), py::arg("desc_tbl"),
          py::arg("target_root"), py::arg("source_root"), py::arg("auto_ignore") = true,
          "Installs the rows of a data-file table (destination, sources, exclusion patterns...) "
          "through VkCopyDataFiles; returns each declared node once, in first-seen order.");
    m.def("VkInstallDataFiles", &vk_install_data_files, py::arg("env"), py::arg("datafiles_spec"),
          py::arg("target_root"), py::arg("source_root"), py::arg("ignores") = py::none(),
          py::arg("gitignore") = true, py::arg("followlinks") = true, py::arg("keeplinks") = false,
          "Installs the (destination, source) pairs resolved from a data-file list, "
          "then the symbolic links kept as links (keeplinks).");
}

} // namespace toolbelt
