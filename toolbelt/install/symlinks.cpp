// Symbolic links: `VkSymlink` declares a link whose content is a text kept
// as given, `_make_symlink` is its build action, and the link's scanner
// makes it wait for the file it leads to when the build makes that file.
#include <pybind11/pybind11.h>

#include "common/classes.h"
#include "common/declared_items.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/install/folder_installs.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;
using vk::os_path;

constexpr const char *kSymlinkDisplay = "Make symlink: \"$TARGET\" -> \"$SYMCONTENT\"";

const py::object &literal_class() {
    return vk::once([] { return vk::import_from("SCons.Subst", "Literal"); });
}

// A content that UTF-8 cannot encode (a name of bytes that are not UTF-8,
// as os.fsdecode gives it) is neither shown nor signed as it stands: the
// build tool writes both as UTF-8. It is kept as a literal of its escaped
// form (each such character as a backslash escape), which the display and
// the signature read, with the exact content beside it in `exact`, which the
// action and the scanner read. The link's dependency on the digest of the
// exact content tells apart two contents whose escaped forms are alike.
const py::object &escaped_content_class() {
    return vk::once([] {
        return vk::new_class(vk::this_module(), "EscapedLinkContent", literal_class(),
                             "A link content that is not UTF-8: shown and signed in its escaped "
                             "form (str), made as it stands (exact).");
    });
}

// The content of a link as it was given to VkSymlink.
py::object exact_content(py::object stored) {
    if (py::isinstance(stored, escaped_content_class()))
        return stored.attr("exact");
    if (py::isinstance(stored, literal_class()))
        return py::str(stored);
    return stored;
}

// The build tool signs a link by what it points to. When the build makes
// that too, the link must be made after it, or the signature recorded is that
// of a file not yet there, and the next run finds the link changed. So a link
// depends on the file it leads to (through other links the build makes) when
// the build makes that file. Nothing is looked up by making a node: a node
// made here would be taken for a file of its folder, one that may never
// exist.

// The node the build already has for an absolute path, or None.
py::object known_node(py::handle fs, py::handle path) {
    py::object sep = os_path().attr("sep");
    return vk::known_node_below(fs.attr("Dir")(sep), path, sep);
}

py::object link_scanner();

bool is_declared_link(py::handle node) {
    if (!vk::truthy(node.attr("has_builder")()))
        return false;
    py::object scanner = node.attr("builder").attr("target_scanner");
    return scanner.is(link_scanner());
}

// What `link` leads to: the path its content names, relative to its folder.
py::object pointed_path(py::handle link, py::handle content) {
    return os_path().attr("normpath")(
        os_path().attr("join")(link.attr("dir").attr("get_abspath")(), py::str(content)));
}

py::list scan_link(py::object node, py::object env, py::object /*path*/) {
    py::list found;
    py::object content = exact_content(env.attr("get")("SYMCONTENT"));
    // Links lead on through links; a chain that comes back is left alone.
    py::set seen;
    seen.add(node);
    py::object current = node;
    for (int hop = 0; hop < 40 && !content.is_none(); ++hop) {
        py::object next = known_node(node.attr("fs"), pointed_path(current, content));
        if (next.is_none() || seen.contains(next) || py::isinstance(next, vk::dir_class()) ||
            !vk::truthy(next.attr("has_builder")()))
            return found;
        if (!is_declared_link(next)) {
            found.append(next);
            return found;
        }
        seen.add(next);
        content = exact_content(next.attr("get_build_env")().attr("get")("SYMCONTENT"));
        current = next;
    }
    return found;
}

py::object link_scanner() {
    return vk::once([] {
        return vk::import_from("SCons.Scanner", "ScannerBase")(
            py::cpp_function(&scan_link, py::arg("node"), py::arg("env"),
                             py::arg("path") = py::tuple()),
            "VkSymlinkScanner");
    });
}

// The build tool asks whether a target exists through the path it names,
// which for a link is the file the link leads to: a link to a file that is
// not there would be missing, and made again on every run. A declared link
// is there when the link itself is there, whatever it leads to. What it
// holds (its content, time and size, read through the link) is still read
// only where the file it leads to exists. The build tool picks these tests
// of a node from its tables SCons.Node._exists_map and _rexists_map by keys
// kept on the node; the tests of declared links are entered there once,
// under a key of their own.
py::object file_exists() {
    return vk::kept_import(
        vk::once([] { return vk::kept_import_cell("SCons.Node", "exists_file"); }));
}

bool link_exists(py::object node) {
    return vk::truthy(file_exists()(node)) || vk::truthy(node.attr("islink")());
}

bool link_leads_somewhere(py::object node) {
    return vk::truthy(file_exists()(node.attr("rfile")()));
}

void judge_by_the_link_itself(py::handle node) {
    py::object key = VK_INTERNED("VkSymlink");
    py::object exists_tests = vk::import_from("SCons.Node", "_exists_map");
    if (!vk::is_in(key, exists_tests))
        exists_tests[key] = py::cpp_function(&link_exists, py::arg("node"));
    py::object content_tests = vk::import_from("SCons.Node", "_rexists_map");
    if (!vk::is_in(key, content_tests))
        content_tests[key] = py::cpp_function(&link_leads_somewhere, py::arg("node"));
    node.attr("_func_exists") = key;
    node.attr("_func_rexists") = key;
    // What was found before counts no more.
    node.attr("clear_memoized_values")();
}

// The link's content is kept as it was passed. One that holds a "$" is
// stored as a literal, so that showing the action or computing its
// signature never reads it as a build-tool expression; one that is not
// UTF-8 in its escaped form (escaped_content_class). The build tool signs a
// content by its substitution, which folds runs of white space: the link
// also depends on a digest of the exact content.
py::list vk_symlink(py::object env, py::object link, py::object source) {
    vk::refuse_bad_items("VkSymlink", link);
    vk::refuse_bad_items("VkSymlink", source);
    py::object content = source;
    bool is_text = vk::is_text(source);
    if (is_text && !vk::is_utf8_text(source)) {
        py::object escaped =
            source.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
        content = escaped_content_class()(escaped);
        content.attr("exact") = source;
    } else if (is_text && vk::has_char(source, '$')) {
        content = literal_class()(source);
    }
    // The link's node first: a folder's place is refused (the build tool's
    // TypeError) before the folder becomes the target of a link, which
    // would make everything below it a thing the build makes.
    py::object node = env.attr("File")(link);
    if (py::isinstance<py::list>(node)) {
        if (py::len(node) != 1)
            vk::raise_user_error("VkSymlink: `" + vk::shown(link) +
                                 "` names more than one link; make each with a call of its own");
        node = node[py::int_(0)];
    }
    env.attr("VkEzBuild")(node, py::list(), vk::module_attr("_make_symlink"), kSymlinkDisplay,
                          py::arg("SYMCONTENT") = content);
    node.attr("builder").attr("target_scanner") = link_scanner();
    judge_by_the_link_itself(node);
    py::list result;
    result.append(node);
    if (is_text)
        vk::depend_on_digest(env, result, source);
    return result;
}

py::object make_symlink(py::object target, py::object /*source*/, py::object env) {
    py::object content = exact_content(env[py::str("SYMCONTENT")]);
    vk::module_attr("util").attr("symlink")(content, py::str(target[py::int_(0)]));
    return py::none();
}

} // namespace

py::object declared_link_destination(py::handle node) {
    if (!is_declared_link(node))
        return py::object();
    py::object content = exact_content(node.attr("get_build_env")().attr("get")("SYMCONTENT"));
    if (content.is_none())
        return py::object();
    return pointed_path(node, content);
}

void register_symlinks(py::module_ &m) {
    m.def("_make_symlink", &make_symlink, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action of VkSymlink: makes the first target a symbolic link to $SYMCONTENT.");
    m.def("VkSymlink", &vk_symlink, py::arg("env"), py::arg("link"), py::arg("source"),
          "Declares link as a symbolic link to the text source; returns [File(link)].");
}

} // namespace toolbelt
