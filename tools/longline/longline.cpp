// The longline tool: on Windows, command lines whose source list, library
// flags or include flags grow too long pass them through response files.
// `generate` puts two hooks into the archive, link, compile-flag and
// preprocessed-assembly commands; the build tool calls a hook each time it
// expands such a command, and the hook answers either the value it was given
// or one argument naming a response file in $VELK_BUILD_DIR. Response files
// are named after a digest of their content and reused across builds.
#include <pybind11/pybind11.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"

namespace py = pybind11;

namespace longline {

namespace {

constexpr const char *kDefaultOptViaFile = "@\"%s\"";

// The text with every backslash turned into a forward slash.
py::str forward_slashes(py::handle text) {
    return py::str(text).attr("replace")("\\", "/");
}

// "$VELK_BUILD_DIR" as the environment expands it; a clear error when it
// names no directory, since a response file has nowhere else to go.
py::object build_dir_of(py::object env) {
    py::object build_dir = env.attr("subst")("$VELK_BUILD_DIR");
    if (!vk::truthy(build_dir))
        vk::raise_user_error("longline: a command line is too long and its response file goes "
                             "into $VELK_BUILD_DIR, which is not set");
    return build_dir;
}

// The command argument that names a response file. The build tool expands
// what a hook returns once more, so a "$" of the path (a build folder such as
// "b$$x", expanded to "b$x") is doubled to reach the command as itself.
py::object response_argument(py::handle opt_via_file, py::handle path) {
    return vk::percent(opt_via_file, py::str(path).attr("replace")("$", "$$"));
}

// The build tool hands a command's $SOURCES to the hooks as its executor's
// lazy list (SCons.Executor.TSList), which builds the whole node list anew on
// every item access: walking it costs the square of its length. The link
// command's other parts walk it item by item (the build tool's check of the
// link type behind $LINK), at every expansion of the command: for signature,
// display and run. Keeping the built list in the executor's own memo, under
// the key the build tool uses for its sibling lists ("_get_changed_sources",
// ...), makes every later walk linear. The memo is cleared with the build
// tool's other memos of that executor (after the target is built, or when its
// children change), so a changed source list is built again.
constexpr const char *kSourcesMemoKey = "_get_sources";

// Called as `build` (the executor's bound _get_sources) would be.
py::object memoized_sources(py::object build, py::args args, py::kwargs kwargs) {
    py::object memo = build.attr("__self__").attr("_memo");
    if (!py::isinstance<py::dict>(memo))
        return build(*args, **kwargs);
    py::dict memo_dict = py::reinterpret_borrow<py::dict>(memo);
    if (memo_dict.contains(kSourcesMemoKey))
        return memo_dict[kSourcesMemoKey];
    py::object nodes = build(*args, **kwargs);
    memo_dict[kSourcesMemoKey] = nodes;
    return nodes;
}

// Makes `sources`, when it is an executor's lazy source list, keep its list
// in the executor's memo (see above); anything else is left as it is.
void memoize_executor_sources(py::handle sources) {
    const py::object &ts_list =
        vk::once([] { return vk::import_from("SCons.Executor", "TSList"); });
    if (!py::isinstance(sources, ts_list))
        return;
    // The list's own attribute, not one it forwards to the node list.
    PyObject *found = PyObject_GenericGetAttr(sources.ptr(), py::str("func").ptr());
    if (found == nullptr) {
        py::error_already_set error;
        if (!error.matches(PyExc_AttributeError))
            throw error;
        return;
    }
    py::object build = py::reinterpret_steal<py::object>(found);
    // Only the executor's own bound _get_sources, not yet wrapped.
    if (!PyMethod_Check(build.ptr()) ||
        !py::object(build.attr("__name__")).equal(py::str(kSourcesMemoKey)) ||
        !py::hasattr(PyMethod_GET_SELF(build.ptr()), "_memo"))
        return;
    // A partial, not a capturing native function: the executor, its lazy
    // list and this wrapper form a cycle that the collector must see.
    const py::object &memoized = vk::once([] {
        return py::object(py::cpp_function(&memoized_sources, py::arg("build")));
    });
    const py::object &partial = vk::once([] { return vk::import_from("functools", "partial"); });
    sources.attr("func") = partial(memoized, build);
}

} // namespace

// Makes sure the response file for `data` exists; returns its path.
py::object file_long_data(py::object env, py::object data) {
    const py::object &os_path = vk::os_path();
    py::object build_dir = build_dir_of(env);
    if (!vk::truthy(os_path.attr("isdir")(build_dir)))
        vk::import_module("os").attr("makedirs")(build_dir, py::arg("exist_ok") = true);
    py::object digest = vk::import_module("hashlib").attr("md5")(data.attr("encode")("utf-8"));
    py::str name = py::str("long-cmd-") + digest.attr("hexdigest")()[py::slice(0, 12, 1)];
    py::object tmp_file = os_path.attr("join")(build_dir, name);
    // Written beside its final name and renamed into place: a build killed
    // mid-write leaves no truncated file for later builds to reuse.
    if (!vk::truthy(os_path.attr("isfile")(tmp_file)))
        vk::write_whole(tmp_file, vk::text_mode_bytes(data));
    return tmp_file;
}

// Stands in for the sources ("SOURCES") or the library flags ("LIBSFLAGS")
// of an archive or link command.
py::object long_sources_hook(py::object env, py::object sources, py::object libs, py::object type) {
    memoize_executor_sources(sources);
    py::str text = forward_slashes(sources);
    py::str lib_text = forward_slashes(env.attr("subst")(libs));
    bool is_sources = type.equal(py::str("SOURCES"));
    bool is_libs = !is_sources && type.equal(py::str("LIBSFLAGS"));
    py::int_ total(py::len(text) + py::len(lib_text));
    if (total < vk::module_attr("MAX_SOURCES_LENGTH")) {
        if (is_libs)
            return libs;
        if (is_sources)
            return sources;
    }
    py::object opt_via_file = env.attr("get")("OPTVIAFILE", kDefaultOptViaFile);
    if (is_sources) {
        // An empty source list reaches here only through long library flags;
        // it stays as it is.
        if (py::len(text) == 0)
            return sources;
        py::str separator(" ");
        if (vk::text_contains(text, ".")) {
            py::object suffix =
                text[py::slice(text.attr("rfind")(".").cast<py::ssize_t>(), py::len(text), 1)];
            py::object obj_suffix = env["OBJSUFFIX"];
            py::object shobj_suffix = env["SHOBJSUFFIX"];
            if (suffix.equal(obj_suffix) || suffix.equal(shobj_suffix))
                separator = py::str(suffix + py::str(" "));
        }
        py::object suffix = separator.attr("strip")();
        py::list items;
        for (py::handle piece : text.attr("split")(separator)) {
            py::object name = piece.attr("strip")();
            if (!vk::truthy(name.attr("endswith")(suffix)))
                name = name + suffix;
            items.append(vk::percent(py::str("\"%s\""), name));
        }
        return response_argument(opt_via_file,
                                 file_long_data(env, py::str(" ").attr("join")(items)));
    }
    if (is_libs)
        return response_argument(opt_via_file, file_long_data(env, lib_text));
    return py::none();
}

// Stands in for the include flags of a compile or assembly command.
py::object long_incflags_hook(py::object env, py::object incflags) {
    py::str text = forward_slashes(env.attr("subst")(incflags));
    py::object maxlen =
        env.attr("get")("MAX_SOURCES_LENGTH", vk::module_attr("MAX_SOURCES_LENGTH"));
    if (py::int_(py::len(text)) < maxlen)
        return incflags;
    py::object opt_via_file = env.attr("get")("OPTVIAFILE", kDefaultOptViaFile);
    py::list items;
    for (py::handle piece : text.attr("split")(" -I")) {
        py::object flag = piece.attr("strip")();
        if (!vk::truthy(flag.attr("startswith")("-I")))
            flag = py::str("-I") + flag;
        items.append(vk::percent(py::str("-I\"%s\""), flag[py::slice(2, py::len(flag), 1)]));
    }
    return response_argument(opt_via_file, file_long_data(env, py::str(" ").attr("join")(items)));
}

bool exists(py::object /*env*/) {
    return true;
}

// The replacements of `generate`, in order: the variables, the text replaced
// and the hook call put in its place.
struct Rewrite {
    const char *names[3]; // unused places stay null
    const char *old_text;
    const char *new_text;
};

const Rewrite kRewrites[] = {
    {{"ARCOM", "LINKCOM", "SHLINKCOM"},
     "$_LIBFLAGS",
     "${_long_sources_hook(__env__, SOURCES, _LIBFLAGS, 'LIBSFLAGS')}"},
    {{"ARCOM", "LINKCOM", "SHLINKCOM"},
     "$SOURCES",
     "${_long_sources_hook(__env__, SOURCES, _LIBFLAGS, 'SOURCES')}"},
    {{"_CCCOMCOM", "ASPPCOM"}, "$_CPPINCFLAGS", "${_long_incflags_hook(__env__, _CPPINCFLAGS)}"},
};

py::object generate(py::object env) {
    py::object system = vk::import_module("platform").attr("system")();
    if (!system.equal(py::str("Windows")))
        return py::none();
    env.attr("Replace")(py::arg("_long_sources_hook") = vk::module_attr("long_sources_hook"));
    env.attr("Replace")(py::arg("_long_incflags_hook") = vk::module_attr("long_incflags_hook"));
    for (const Rewrite &rewrite : kRewrites) {
        py::list names;
        for (const char *name : rewrite.names)
            if (name != nullptr)
                names.append(name);
        env.attr("VkComSubStringReplace")(py::tuple(names), rewrite.old_text, rewrite.new_text);
    }
    return env;
}

} // namespace longline

VK_MODULE(longline, m) {
    using namespace longline;
    m.attr("MAX_SOURCES_LENGTH") = 6000;
    m.def("long_sources_hook", &long_sources_hook, py::arg("env"), py::arg("sources"),
          py::arg("libs"), py::arg("type"),
          "The sources or library flags of a command, or a response-file argument once the "
          "two together reach MAX_SOURCES_LENGTH characters.");
    m.def("long_incflags_hook", &long_incflags_hook, py::arg("env"), py::arg("incflags"),
          "The include flags of a command, or a response-file argument once they reach the "
          "limit.");
    m.def("_file_long_data", &file_long_data, py::arg("env"), py::arg("data"),
          "Path of the response file in $VELK_BUILD_DIR that holds data, written when missing.");
    m.def("exists", &exists, py::arg("env"), "Tool predicate: always true.");
    m.def("generate", &generate, py::arg("env"),
          "On Windows, routes long source lists, library flags and include flags of the "
          "environment's commands through response files.");
}
