// Generated files: JSON, text and SHA-1 files whose content the build itself
// produces. Each method declares one target through a builder made for that
// call; the values that decide the content travel as construction variables
// of the call and are named in the action's varlist, so a changed value
// rewrites the file. The actions write their first target whole or not at
// all. Bytes of file names that are not UTF-8 (surrogate escapes in a text)
// are written as they are.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#ifdef _WIN32
#include <system_error>
#include <thread>
#else
#include <pthread.h>
#endif

#include "common/classes.h"
#include "common/declared_items.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// Raw encoding of content that is already text.
constexpr const char *kUnicodeMarker = "unicode";

// Text may hold the bytes of a file name that is not UTF-8, as surrogate
// escapes (the runtime's form of such names): a text file gets those bytes as
// they are, in any encoding that can hold single bytes.
constexpr const char *kBytesAsTheyAre = "surrogateescape";

// Writes text through the runtime's text mode, other content as bytes.
void write_content(py::object path, py::handle content) {
    bool as_text = vk::truthy(vk::module_attr("is_text_string")(content)) ||
                   vk::truthy(vk::module_attr("PY2"));
    vk::write_whole(std::move(path),
                    as_text ? vk::text_mode_bytes(content, kBytesAsTheyAre) : content);
}

// `content` encoded with `encoding`, bytes of names that are not UTF-8 as
// they are. An encoding that has no place for such bytes (UTF-16, UTF-32)
// fails with a UserError naming VkWriteFile, the file and the bytes; any
// other encoding error is the runtime's.
py::object encode_content(py::handle fpath, py::handle content, py::handle encoding) {
    try {
        return content.attr("encode")(encoding, kBytesAsTheyAre);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError))
            throw;
        py::object error = e.value();
        Py_ssize_t start = error.attr("start").cast<Py_ssize_t>();
        Py_UCS4 bad = PyUnicode_ReadChar(content.ptr(), start);
        if (bad < 0xDC80 || bad > 0xDCFF)
            throw;
        Py_ssize_t length = PyUnicode_GET_LENGTH(content.ptr());
        py::object excerpt = content[py::slice(start < 20 ? 0 : start - 20,
                                               std::min(length, start + 20), 1)];
        vk::raise_user_error("VkWriteFile: the content for `" + vk::shown(fpath) +
                             "` holds bytes that are not UTF-8 (`" + vk::shown(excerpt) +
                             "`), which the encoding `" + vk::shown(encoding) +
                             "` cannot write as they are");
    }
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
// Content holding bytes that are not UTF-8
//
// The build tool signs FILE_CONTENT (it is in the action's varlist) as UTF-8
// text, which a text holding surrogate escapes is not. Such content is kept
// beside a form that the build tool can sign and show, every escape written
// out (backslashreplace); the action writes the exact content, and the file
// depends on a digest of it, so two contents whose written-out forms are
// alike still rewrite it.

// `text` with each character that UTF-8 cannot hold written out as a
// backslash escape.
py::object written_out(py::handle text) {
    return text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
}

// Content not to be substituted: a build-tool literal of the written-out
// form, with the exact content ("$" doubled, as in any literal of ours) in
// `exact`.
const py::object &raw_literal_class() {
    return vk::once([] {
        return vk::new_class(vk::this_module(), "RawBytesLiteral",
                             vk::import_from("SCons.Subst", "Literal"),
                             "A file content that is not UTF-8: signed and shown written out "
                             "(str), written as it stands (exact).");
    });
}

// Content to be substituted: a construction-variable value that the build
// tool calls when it substitutes it. Signing, it gives the written-out form
// of the substituted content; writing, the substituted content itself. A
// reference to itself inside the content is the empty text, as the build
// tool makes a variable's reference to itself.
void raw_content_init(py::object self, py::object exact) {
    self.attr("exact") = exact;
    self.attr("_busy") = py::set();
}

// Takes this thread's call off the object's busy set, whatever happens.
class BusyMark {
public:
    BusyMark(py::set busy, py::object ident) : busy_(std::move(busy)), ident_(std::move(ident)) {
        busy_.add(ident_);
    }
    ~BusyMark() { busy_.attr("discard")(ident_); }
    BusyMark(const BusyMark &) = delete;
    BusyMark &operator=(const BusyMark &) = delete;

private:
    py::set busy_;
    py::object ident_;
};

py::object raw_content_call(py::object self, py::object target, py::object source, py::object env,
                            py::object for_signature) {
    py::object ident = vk::import_from("threading", "get_ident")();
    py::set busy = self.attr("_busy");
    if (busy.contains(ident))
        return py::str("");
    py::object text;
    bool signing = vk::truthy(for_signature);
    {
        BusyMark mark(busy, ident);
        py::object exact = self.attr("exact");
        // 2 is the build tool's signature mode, 1 its raw mode.
        if (signing)
            text = env.attr("subst")(exact, py::arg("raw") = 2, py::arg("target") = target,
                                     py::arg("source") = source);
        else
            text = env.attr("subst")(exact, py::arg("raw") = 1);
    }
    if (signing)
        text = written_out(py::str(text));
    // The build tool substitutes what it is given once more: "$" doubled
    // comes back as it is.
    return py::str(text).attr("replace")("$", "$$");
}

py::object raw_content_str(py::object self) {
    return written_out(self.attr("exact"));
}

const py::object &raw_content_class() {
    return vk::once([] {
        py::object cls = vk::new_class(vk::this_module(), "RawBytesContent", vk::object_class(),
                                       "A file content to substitute that is not UTF-8: signed "
                                       "written out, written as it stands.");
        vk::def_init(cls, &raw_content_init, py::arg("exact"));
        vk::def_method(cls, "__call__", &raw_content_call, py::arg("target"), py::arg("source"),
                       py::arg("env"), py::arg("for_signature"));
        vk::def_method(cls, "__str__", &raw_content_str);
        vk::def_method(cls, "__repr__", &raw_content_str);
        // The build tool calls a value only when its signature takes these
        // four names; a function of ours has no signature it can read.
        py::object parameter = vk::import_from("inspect", "Parameter");
        py::list parameters;
        for (const char *name : {"target", "source", "env", "for_signature"})
            parameters.append(parameter(name, parameter.attr("POSITIONAL_OR_KEYWORD")));
        cls.attr("__signature__") = vk::import_from("inspect", "Signature")(parameters);
        return cls;
    });
}

// ---------------------------------------------------------------------------
// Data of VkDumpJson
//
// The file is signed by what it will hold: the bytes that the core package's
// JSON writer makes of the data (names that are not UTF-8 escaped as it
// writes them), so that any change of the output rewrites the file, also one
// that the data's representation does not show (an installed package object
// stands for its folder, which can move while its name and version stay).
// DUMP_DATA holds the data in a value that the build tool signs by a digest
// of those bytes and never substitutes: a varlist value is otherwise read for
// references, "${...}" expressions and "$(", must be UTF-8, and is scanned
// for runs of blanks in a time that grows with the square of its length.
//
// The bytes are made once per value, when they are first asked for: by the
// build tool's signature when it decides about the target (the data as it is
// then, not at the call, since a script may still change it), or by the
// action when nothing signed before. The action writes those very bytes, and
// the signature the build tool records after the action is theirs too: data
// that changes meanwhile (a step of the build, another job at -j) never
// leaves a file that differs from its recorded signature.

// Stack of the thread that makes the JSON bytes. The runtime's JSON encoder
// goes one generator deeper per level of nesting; on a build job's thread
// (256 KiB, SCons's --stack-size) it overflows at some 650 levels of nested
// lists and the whole build dies. On this stack the runtime's recursion limit
// comes first, and the target fails with RecursionError, at any -j.
constexpr std::size_t kJsonStack = std::size_t(16) << 20;

struct StackJob {
    const std::function<void()> *body = nullptr;
    std::optional<py::error_already_set> error;
};

void run_stack_job(StackJob &job) {
    py::gil_scoped_acquire gil;
    try {
        vk::run_as_python(*job.body);
    } catch (py::error_already_set &e) {
        job.error = std::move(e);
    }
}

#ifndef _WIN32
void *stack_job_thread(void *job) {
    run_stack_job(*static_cast<StackJob *>(job));
    return nullptr;
}
#endif

// Runs `body` (which calls Python) on a thread of its own with kJsonStack of
// stack while this one waits, the GIL released; an exception of `body`
// reaches the caller. Where no thread can be started, `body` runs here.
void run_on_large_stack(const std::function<void()> &body) {
    StackJob job;
    job.body = &body;
    bool ran = false;
    {
        py::gil_scoped_release released;
#ifdef _WIN32
        // A thread's stack is 1 MiB here, room enough for the recursion limit.
        try {
            std::thread thread(run_stack_job, std::ref(job));
            thread.join();
            ran = true;
        } catch (const std::system_error &) {
            // No thread could be started.
        }
#else
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            pthread_t thread;
            if (pthread_attr_setstacksize(&attributes, kJsonStack) == 0 &&
                pthread_create(&thread, &attributes, stack_job_thread, &job) == 0) {
                pthread_join(thread, nullptr);
                ran = true;
            }
            pthread_attr_destroy(&attributes);
        }
#endif
    }
    if (!ran)
        body();
    if (job.error)
        throw *job.error;
}

// The bytes that the core package's JSON writer puts into a file for
// `value`: it writes them into a temporary folder of this process, whence
// they are read back; the folder is removed, also when the writer fails.
py::object json_file_bytes(py::handle value) {
    py::object content;
    run_on_large_stack([&] {
        py::object folder = vk::import_from("tempfile", "TemporaryDirectory")(
            py::arg("prefix") = "velk-json-");
        vk::with_context(folder, [&](py::handle path) {
            py::object file = vk::import_from("os.path", "join")(path, "data.json");
            vk::module_attr("util").attr("dump_json")(value, file);
            vk::with_context(vk::import_from("builtins", "open")(file, "rb"),
                             [&](py::handle stream) { content = stream.attr("read")(); });
        });
    });
    return content;
}

// Keeps `value`; its bytes are made when first asked for.
void json_data_init(py::object self, py::object value) {
    self.attr("value") = value;
    self.attr("_content") = py::none();
    self.attr("_digest") = py::none();
}

// The bytes of the JSON file, made the first time they are asked for in the
// build phase and the same from then on. While the scripts are read they are
// made afresh at each call: the script may still change the data.
py::object json_data_content(py::object self) {
    py::object content = self.attr("_content");
    if (content.is_none()) {
        content = json_file_bytes(self.attr("value"));
        if (vk::reading_scripts())
            return content;
        self.attr("_digest") = vk::data_digest(content);
        self.attr("_content") = content;
    }
    return content;
}

// What the build tool signs: the digest of the JSON file's bytes.
py::object json_data_for_signature(py::object self) {
    py::object content = json_data_content(self);
    py::object digest = self.attr("_digest");
    return digest.is_none() ? vk::data_digest(content) : digest;
}

// The data as text. The build tool substitutes what a display string shows
// of it and turns "$$" into "$" there: each "$" comes doubled, to stand.
py::object json_data_str(py::object self) {
    return py::str(self.attr("value")).attr("replace")("$", "$$");
}

py::object json_data_repr(py::object self) {
    return py::repr(self.attr("value"));
}

const py::object &json_data_class() {
    return vk::once([] {
        py::object cls = vk::new_class(vk::this_module(), "JsonData", vk::object_class(),
                                       "The data of a JSON file (value), signed by the build "
                                       "tool by the bytes written for it, never substituted.");
        vk::def_init(cls, &json_data_init, py::arg("value"));
        vk::def_method(cls, "for_signature", &json_data_for_signature);
        vk::def_method(cls, "__str__", &json_data_str);
        vk::def_method(cls, "__repr__", &json_data_repr);
        return cls;
    });
}

// ---------------------------------------------------------------------------
// Actions

// Writes DUMP_DATA as JSON into the first target: the data of VkDumpJson as
// the bytes the build tool signed, other data through the core package's
// JSON writer.
void dump_json(py::object target, py::object /*source*/, py::object env) {
    py::object path = first_path(target, "target", "dump_json");
    py::object data = env.attr("get")("DUMP_DATA");
    if (py::isinstance(data, json_data_class())) {
        vk::write_whole(path, json_data_content(data));
        return;
    }
    run_on_large_stack([&] { vk::module_attr("util").attr("dump_json")(data, path); });
}

// Writes FILE_CONTENT into the first target: substituted when FILE_SUBST is
// true, else with the doubled "$" undone; encoded with FILE_ENCODING when
// there is one, else through the runtime's text mode.
void write_file(py::object target, py::object /*source*/, py::object env) {
    py::object path = first_path(target, "target", "write_file");
    py::object content;
    if (vk::truthy(env["FILE_SUBST"])) {
        content = env.attr("subst")("$FILE_CONTENT", 1);
    } else {
        py::object stored = env["FILE_CONTENT"];
        py::object text = py::isinstance(stored, raw_literal_class()) ? stored.attr("exact")
                                                                      : py::str(stored);
        content = text.attr("replace")("$$", "$");
    }
    py::object encoding = env["FILE_ENCODING"];
    if (vk::truthy(encoding))
        content = encode_content(
            path, vk::module_attr("util").attr("local_to_unicode")(content), encoding);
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
    variables["DUMP_DATA"] = json_data_class()(data);
    return one_off_build(env, fpath, py::list(), vk::module_attr("dump_json"), comstr, variables,
                         vk::file_class(), py::handle(), "VkDumpJson");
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
    // Content known now that an output encoding cannot hold is refused now.
    if (!vk::truthy(subst) && vk::truthy(encoding) && !vk::is_utf8_text(content)) {
        try {
            encode_content(fpath, vk::module_attr("util").attr("local_to_unicode")(content),
                           encoding);
        } catch (py::error_already_set &e) {
            // An encoding the runtime does not know, or another encoding
            // error, fails when the file is written, as for any content.
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_UnicodeEncodeError))
                throw;
        }
    }
    py::object exact = content;
    bool raw_bytes = !vk::is_utf8_text(content);
    if (!vk::truthy(subst)) {
        py::object doubled = content.attr("replace")("$", "$$");
        if (raw_bytes) {
            content = raw_literal_class()(written_out(doubled));
            content.attr("exact") = doubled;
        } else {
            content = env.attr("Literal")(doubled);
        }
    } else if (raw_bytes) {
        content = raw_content_class()(content);
    }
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
    // Every source is read, for the digest or for its signature as a
    // dependency: a FIFO would never answer.
    for (py::handle node : vk::snapshot(source))
        if (py::isinstance(node, vk::file_class()) || py::isinstance(node, vk::entry_class()))
            vk::refuse_special_file("VkCalcSha1", node.attr("get_abspath")(), "digested");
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
