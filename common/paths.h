// Path texts: the runtime's os.path, quick file-type tests, and the escapes
// that keep a name found on disk from being read as a build-tool expression
// or as a wildcard pattern when it is handed on.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/errors.h"
#include "common/pyutil.h"

namespace vk {

namespace py = pybind11;

// The runtime's os.path module (ntpath on Windows, posixpath elsewhere).
inline const py::object &os_path() {
    return once([] { return import_module("os.path"); });
}

// os.path.join(parts...) of the runtime.
template <typename... Parts> py::object path_join(Parts &&...parts) {
    return os_path().attr("join")(std::forward<Parts>(parts)...);
}

// True when the text holds the character; TypeError when it is no text.
inline bool has_char(py::handle text, Py_UCS4 ch) {
    if (!is_text(text))
        raise_error(PyExc_TypeError, "a path text was expected, not " +
                                         to_string(py::type::of(text).attr("__name__")));
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), ch, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2)
        throw py::error_already_set();
    return at >= 0;
}

// True when the text ends with a slash or a backslash (a directory target),
// on every system.
inline bool ends_with_separator(py::handle text) {
    if (!is_text(text))
        return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length == 0)
        return false;
    Py_UCS4 last = PyUnicode_READ_CHAR(text.ptr(), length - 1);
    return last == '/' || last == '\\';
}

// The runtime's os.path.isfile / os.path.isdir. On POSIX systems these are
// stat() (following links) and a test of the file type, false on any error;
// that is done here directly, since the copy engine asks it of every entry
// it meets. Elsewhere the runtime is asked.
#ifdef _WIN32
inline bool is_file(py::handle path) {
    return truthy(os_path().attr("isfile")(path));
}
inline bool is_dir(py::handle path) {
    return truthy(os_path().attr("isdir")(path));
}
#else
// stat() of a path text as os.stat makes it (links followed); false on any
// error, an unencodable text or an embedded NUL included.
inline bool stat_path(py::handle path, struct stat &info) {
    if (!is_text(path))
        return false;
    PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) { // not encodable: os.stat would fail too
        PyErr_Clear();
        return false;
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    const char *data = PyBytes_AS_STRING(bytes.ptr());
    if (std::strlen(data) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())))
        return false; // an embedded NUL: os.stat refuses it
    return ::stat(data, &info) == 0;
}

inline bool stat_mode(py::handle path, mode_t &mode) {
    struct stat info;
    if (!stat_path(path, info))
        return false;
    mode = info.st_mode;
    return true;
}

inline bool is_file(py::handle path) {
    mode_t mode = 0;
    return stat_mode(path, mode) && S_ISREG(mode);
}

inline bool is_dir(py::handle path) {
    mode_t mode = 0;
    return stat_mode(path, mode) && S_ISDIR(mode);
}
#endif

// A literal path text as the build tool's substitution gives it back
// unchanged: every "$" doubled. A text without "$" is returned itself.
inline py::object escape_subst(py::handle text) {
    if (!has_char(text, '$'))
        return py::reinterpret_borrow<py::object>(text);
    return text.attr("replace")("$", "$$");
}

// A path text that this system made (a node's path text, a relative path, a
// base name, a joined path) as the build tool's node look-ups must be given
// it. Every look-up reads a leading "#" as the project's top folder, so
// "#notes.txt" would name the project's own "notes.txt": such a text gets
// "./" in front and names the entry where it lies. A text that does not
// begin with "#" (absolute paths never do), or anything that is no text, is
// returned itself. A name the user wrote keeps the build tool's meaning of
// "#" and never comes here.
inline py::object literal_path(py::handle text) {
    if (is_text(text) && PyUnicode_GET_LENGTH(text.ptr()) > 0 &&
        PyUnicode_READ_CHAR(text.ptr(), 0) == '#')
        return py::str("./") + py::reinterpret_borrow<py::str>(text);
    return py::reinterpret_borrow<py::object>(text);
}

// True when a relative path as the runtime's os.path.relpath makes it leads
// out of the folder it is relative to: it is "..", begins with ".." and a
// separator, or is absolute.
inline bool climbs_out(py::handle rel) {
    const py::object &path = os_path();
    py::object pardir = path.attr("pardir");
    return py::reinterpret_borrow<py::object>(rel).equal(pardir) ||
           truthy(rel.attr("startswith")(pardir + path.attr("sep"))) ||
           truthy(path.attr("isabs")(rel));
}

// literal_path(text) for a text made from `origin` (its path text with a
// suffix, a path joined below it), unless `origin` is itself a path text
// that the caller gave: then `text` keeps the build tool's meaning of "#",
// as `origin` does.
inline py::object literal_path_from(py::handle origin, py::handle text) {
    if (is_text(origin))
        return py::reinterpret_borrow<py::object>(text);
    return literal_path(text);
}

// os.path.join(base, name) of a caller's `base` and a `name` that this
// system made: the name leads when the base is empty, and is then read
// literally (literal_path); otherwise the base keeps its meaning.
inline py::object path_below(py::handle base, py::handle name) {
    py::object joined = path_join(base, name);
    if (is_text(base) && PyUnicode_GET_LENGTH(base.ptr()) == 0)
        return literal_path(joined);
    return joined;
}

// A literal path as a wildcard pattern that matches only itself (the
// runtime's glob.escape). A text without wildcard characters is returned
// itself.
inline py::object escape_glob(py::handle text) {
    if (!has_char(text, '*') && !has_char(text, '?') && !has_char(text, '['))
        return py::reinterpret_borrow<py::object>(text);
    return import_from("glob", "escape")(text);
}

} // namespace vk
