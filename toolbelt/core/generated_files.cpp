// Generated files: JSON, text and SHA-1 files whose content the build itself
// produces. Each method declares one target through a builder made for that
// call; the values that decide the content travel as construction variables
// of the call and are named in the action's varlist, so a changed value
// rewrites the file. The actions write their first target whole or not at
// all.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common/declared_items.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// Raw encoding of content that is already text.
constexpr const char *kUnicodeMarker = "unicode";

// Writes text through the runtime's text mode, other content as bytes.
void write_content(py::object path, py::handle content) {
    bool as_text = vk::truthy(vk::module_attr("is_text_string")(content)) ||
                   vk::truthy(vk::module_attr("PY2"));
    vk::write_whole(std::move(path), as_text ? vk::text_mode_bytes(content) : content);
}

// The path of an action's first target or source, as the node names it.
// Node paths are never substituted again: a "$" in a file name stays part of
// the name.
py::object first_path(py::handle nodes, const char *what, const char *action) {
    if (py::len(nodes) == 0)
        vk::raise_error(PyExc_ValueError, std::string(action) + ": no " + what + " given");
    return py::str(nodes[py::int_(0)]);
}

// ---------------------------------------------------------------------------
// Content of VkWriteFile

// "gb2312" in any case is read as its superset "gbk"; other names stay.
py::object widen_gb2312(py::object name) {
    if (vk::truthy(name) && name.attr("lower")().equal(py::str("gb2312")))
        return py::str("gbk");
    return name;
}

// The encoding the detector finds for byte content. Empty content, for which
// it has no answer, is empty text; other content without an answer fails.
py::object detect_encoding(py::handle fpath, py::object &content) {
    py::object found = vk::module_attr("chardet").attr("detect")(content)["encoding"];
    if (!found.is_none())
        return found;
    if (py::len(content) != 0)
        vk::raise_error(PyExc_ValueError,
                        "VkWriteFile: cannot detect the encoding of the content for '" +
                            vk::to_string(fpath) + "'; give raw_encoding");
    content = py::str();
    return py::str(kUnicodeMarker);
}

// Decodes byte content and settles the output encoding. Text content needs
// no decoding; without an output encoding it is written in the raw encoding
// the caller named, as byte content is.
void reencode(py::handle fpath, py::object &content, py::object &encoding,
              py::object raw_encoding) {
    py::object raw = raw_encoding;
    if (vk::truthy(vk::module_attr("is_unicode")(content)))
        raw = py::str(kUnicodeMarker);
    else if (!vk::truthy(raw))
        raw = detect_encoding(fpath, content);
    raw = widen_gb2312(raw);
    bool is_text = raw.equal(py::str(kUnicodeMarker));
    if (!is_text)
        content = content.attr("decode")(raw);
    if (!vk::truthy(encoding))
        encoding = is_text ? widen_gb2312(raw_encoding) : raw;
    content = vk::module_attr("util").attr("unicode_to_local")(content);
}

// ---------------------------------------------------------------------------
// Actions

// Writes DUMP_DATA as JSON into the first target.
void dump_json(py::object target, py::object /*source*/, py::object env) {
    py::object path = first_path(target, "target", "dump_json");
    vk::module_attr("util").attr("dump_json")(env.attr("get")("DUMP_DATA"), path);
}

// Writes FILE_CONTENT into the first target: substituted when FILE_SUBST is
// true, else with the doubled "$" undone; encoded with FILE_ENCODING when
// there is one, else through the runtime's text mode.
void write_file(py::object target, py::object /*source*/, py::object env) {
    py::object path = first_path(target, "target", "write_file");
    py::object content;
    if (vk::truthy(env["FILE_SUBST"]))
        content = env.attr("subst")("$FILE_CONTENT", 1);
    else
        content = py::str(env["FILE_CONTENT"]).attr("replace")("$$", "$");
    py::object encoding = env["FILE_ENCODING"];
    if (vk::truthy(encoding))
        content =
            vk::module_attr("util").attr("local_to_unicode")(content).attr("encode")(encoding);
    write_content(path, content);
}

// Writes the SHA-1 digest of the first source into the first target, with no
// line end.
void calc_sha1(py::object target, py::object source, py::object env) {
    py::object path = first_path(target, "target", "calc_sha1");
    py::object source_path = first_path(source, "source", "calc_sha1");
    py::object digest = vk::module_attr("util").attr("calc_sha1_py")(
        source_path, py::arg("block_size") = env.attr("get")("SHA1_BLOCK_SIZE"));
    write_content(path, digest);
}

// ---------------------------------------------------------------------------
// Methods

py::object vk_dump_json(py::object env, py::object fpath, py::object data, py::object comstr) {
    py::dict variables;
    variables["DUMP_DATA"] = data;
    py::object nodes = one_off_build(env, fpath, py::list(), vk::module_attr("dump_json"), comstr,
                                     variables, vk::file_class(), py::handle(), "VkDumpJson");
    // Two values that sign alike (white space, "$( $)") must not leave the file stale.
    vk::depend_on_digest(env, nodes, py::repr(data));
    return nodes;
}

py::object vk_write_file(py::object env, py::object fpath, py::object content, py::object encoding,
                         py::object raw_encoding, py::object subst) {
    vk::refuse_bad_items("VkWriteFile", fpath);
    if (vk::truthy(encoding) || vk::truthy(raw_encoding))
        reencode(fpath, content, encoding, raw_encoding);
    if (!vk::truthy(vk::module_attr("is_text_string")(content)))
        vk::raise_error(PyExc_TypeError,
                        "VkWriteFile: the content for '" + vk::to_string(fpath) + "' is " +
                            vk::to_string(py::type::of(content).attr("__name__")) +
                            ", not text; give encoding or raw_encoding to decode bytes");
    py::object exact = content;
    if (!vk::truthy(subst))
        content = env.attr("Literal")(content.attr("replace")("$", "$$"));
    py::object nodes = env.attr("VkEzBuild")(
        fpath, py::list(), vk::module_attr("write_file"), py::arg("FILE_CONTENT") = content,
        py::arg("FILE_ENCODING") = encoding, py::arg("FILE_SUBST") = subst);
    vk::depend_on_digest(env, nodes, exact);
    return nodes;
}

py::object vk_calc_sha1(py::object env, py::object fpath, py::object source,
                        py::object block_size) {
    // The digest is that of the first source: without one there is nothing
    // to digest, which is told here rather than by the build.
    vk::refuse_bad_items("VkCalcSha1", source);
    source = env.attr("arg2nodes")(source, env.attr("fs").attr("Entry"));
    if (py::len(source) == 0)
        vk::raise_user_error("VkCalcSha1: no source given for the SHA-1 file `" +
                             vk::to_string(fpath) + "`");
    // Only a file has content to digest: a value, an alias or a folder as
    // the first source would fail only when the build reads it.
    py::object first = source[py::int_(0)];
    if (!py::isinstance(first, vk::file_class()) && !py::isinstance(first, vk::entry_class())) {
        const char *kind = py::isinstance(first, vk::dir_class())     ? "a folder"
                           : py::isinstance(first, vk::alias_class()) ? "an alias"
                                                                      : nullptr;
        std::string shown = kind != nullptr ? kind
                                            : "a " + vk::shown(py::type::of(first).attr("__name__")) +
                                                  " node";
        vk::raise_user_error("VkCalcSha1: the source `" + vk::shown(first) +
                             "` of the SHA-1 file `" + vk::shown(fpath) + "` is " + shown +
                             ", not a file: only a file's content can be digested");
    }
    py::dict variables;
    variables["SHA1_BLOCK_SIZE"] = block_size;
    return one_off_build(env, fpath, source, vk::module_attr("calc_sha1"),
                         py::str("Calculating sha1 ... $SOURCE"), variables, vk::file_class(),
                         py::handle(), "VkCalcSha1");
}

} // namespace

void register_generated_files(py::module_ &m) {
    m.def("dump_json", &dump_json, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: writes DUMP_DATA as JSON into the first target.");
    m.def("write_file", &write_file, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: writes FILE_CONTENT into the first target.");
    m.def("calc_sha1", &calc_sha1, py::arg("target"), py::arg("source"), py::arg("env"),
          "Build action: writes the SHA-1 digest of the first source into the first target.");
    m.def("VkDumpJson", &vk_dump_json, py::arg("env"), py::arg("fpath"), py::arg("data"),
          py::arg("comstr") = "Generating ... $TARGET",
          "Declares the JSON file fpath holding data.");
    m.def("VkWriteFile", &vk_write_file, py::arg("env"), py::arg("fpath"), py::arg("content"),
          py::arg("encoding") = py::none(), py::arg("raw_encoding") = py::none(),
          py::arg("subst") = false,
          "Declares the file fpath holding content, re-encoded and substituted when asked.");
    m.def("VkCalcSha1", &vk_calc_sha1, py::arg("env"), py::arg("fpath"), py::arg("source"),
          py::arg("block_size") = 65536,
          "Declares the file fpath holding the SHA-1 digest of the first source.");
}

} // namespace toolbelt
