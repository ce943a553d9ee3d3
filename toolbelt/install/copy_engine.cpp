// The copy engine: files, patterns, recursive wildcards and directories into
// install targets.
//
// `VkCopyDataFiles` walks a description of files level by level, calling
// itself again through the environment for every directory it descends
// into, and declares one install target per file; `_install` declares one.
// Nothing is copied here: the build tool copies each file when it builds
// the target. While the environment's method is this very function, a
// deeper level is walked in place, on a stack of levels of the walk's own,
// so that no depth of folders exhausts a build job's thread stack.
//
// Every level substitutes the texts it receives. What a level hands on has
// been substituted already, so it goes down escaped ("$" doubled), and names
// found on disk are also escaped as wildcard patterns: a file named
// "${...}" or "x[1]" installs that very file and evaluates nothing.
// Substitution is the build tool's raw mode, the one it uses for file names,
// so an escaped text comes back exactly (blanks and "$(" included).
//
// A FIFO, socket or device file met where a file would be installed is
// refused while the script is read: copying it would open it, and opening a
// FIFO waits for a writer. The caller may leave one out (an exclusion).
//
// The files of one directory go to one Install call, which declares what
// one call per file would with less of the build tool's work per call; that
// work, not the walk, is most of what declaring a large tree costs.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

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
using vk::ends_with_separator;
using vk::escape_glob;
using vk::escape_subst;
using vk::os_path;

// The platform's own wording, kept as users have always seen it.
constexpr const char *kMultiFileMessage =
    "VkCopyDataFiles: Can't install multi files to same point, make sure target endswith \"/\"";

using vk::is_text;

void extend(py::list &result, py::handle more) {
    result.attr("extend")(more);
}

using vk::is_in;

// The substituted form of a path text; the caller's own texts may hold
// construction-variable references. TypeError for anything but a text.
py::object substitute(py::handle env, py::handle value, const char *what) {
    if (!is_text(value))
        vk::raise_error(PyExc_TypeError, std::string("VkCopyDataFiles: ") + what +
                                             " must be a path text, not " +
                                             vk::to_string(py::type::of(value).attr("__name__")));
    if (!vk::has_char(value, '$'))
        return py::reinterpret_borrow<py::object>(value);
    py::object result = env.attr("subst")(value, py::arg("raw") = 1);
    if (!is_text(result))
        vk::raise_error(PyExc_TypeError, std::string("VkCopyDataFiles: ") + what + " `" +
                                             vk::to_string(value) +
                                             "` does not substitute to a path text");
    return result;
}

// The text that a pattern part written by glob's escape stands for ("[?]"
// is "?"), or a null object when the part holds a wildcard of its own.
py::object literal_of(py::handle part) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(part.ptr());
    int kind = PyUnicode_KIND(part.ptr());
    const void *data = PyUnicode_DATA(part.ptr());
    auto wildcard = [](Py_UCS4 ch) { return ch == '*' || ch == '?' || ch == '['; };
    std::u32string text;
    text.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t at = 0; at < size; ++at) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, at);
        if (ch == '[' && at + 2 < size && wildcard(PyUnicode_READ(kind, data, at + 1)) &&
            PyUnicode_READ(kind, data, at + 2) == ']') {
            text.push_back(PyUnicode_READ(kind, data, at + 1));
            at += 2;
            continue;
        }
        if (wildcard(ch))
            return py::object();
        text.push_back(ch);
    }
    PyObject *made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                               static_cast<Py_ssize_t>(text.size()));
    if (made == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

bool has_wildcard(py::handle text) {
    return vk::has_char(text, '*') || vk::has_char(text, '?') || vk::has_char(text, '[');
}

// The paths that a pattern matches, as the platform's Glob finds them.
// Glob gives a pattern whose folder part holds a wildcard (an escaped name
// the walk found, or a wildcard in a base) to the runtime's glob, which goes
// down one nested generator per folder level below the first wildcard: a
// deep tree below it ran a build job's small stack out and killed the
// build. Such a pattern is matched here level by level instead, by Glob's
// rules: a part without wildcards is taken as it stands, one with them
// matches the names of its folder (folders only, but for the last part)
// except those beginning with "." unless the part does; the paths found
// come sorted.
py::object glob(py::handle pattern) {
    py::object util_glob = vk::module_attr("util").attr("Glob");
    if (!is_text(pattern) || py::str(os_path().attr("sep")).cast<std::string>() != "/")
        return util_glob(pattern);
    py::object head = os_path().attr("dirname")(pattern);
    if (!has_wildcard(head))
        return util_glob(pattern);
    static const py::object &scandir = vk::once([] { return vk::import_from("os", "scandir"); });
    static const py::object &fnmatch = vk::once([] { return vk::import_from("fnmatch", "fnmatch"); });
    // The parts, each run of parts without wildcards taken as one (a path
    // looked up once); a folder part that only escapes names the folder.
    py::list parts;
    py::object literal_head = literal_of(head);
    py::list rest = literal_head
                        ? py::list(py::make_tuple(literal_head, os_path().attr("basename")(pattern)))
                        : py::list(pattern.attr("split")("/"));
    py::list found;
    found.append(py::str(""));
    std::size_t first = 0;
    if (!literal_head && vk::truthy(pattern.attr("startswith")("/"))) {
        found[0] = py::str("/");
        first = 1;
    }
    for (std::size_t at = first; at < py::len(rest); ++at) {
        py::object part = rest[at];
        std::size_t count = py::len(parts);
        if (!literal_head && count > 0 && !has_wildcard(part) && vk::truthy(part) &&
            !has_wildcard(parts[count - 1]) && vk::truthy(parts[count - 1]))
            parts[count - 1] = os_path().attr("join")(parts[count - 1], part);
        else
            parts.append(part);
    }
    for (std::size_t at = 0; at < parts.size() && py::len(found) != 0; ++at) {
        py::object part = parts[at];
        bool last = at + 1 == parts.size();
        bool plain = (literal_head && at == 0) || !has_wildcard(part);
        py::list next;
        if (plain) {
            for (py::handle folder : found) {
                py::object path = os_path().attr("join")(folder, part);
                if (!vk::truthy(part) ? vk::truthy(os_path().attr("isdir")(folder))
                                      : vk::truthy(os_path().attr("lexists")(path)))
                    next.append(path);
            }
        } else {
            bool hidden = vk::truthy(part.attr("startswith")("."));
            for (py::handle folder : found) {
                py::list names;
                try {
                    py::object listed = scandir(vk::truthy(folder)
                                                    ? py::reinterpret_borrow<py::object>(folder)
                                                    : py::str("."));
                    vk::with_context(listed, [&](py::handle entries) {
                        for (py::handle entry : entries) {
                            py::object name = entry.attr("name");
                            if (!hidden && vk::truthy(name.attr("startswith")(".")))
                                continue;
                            if (!last && !vk::truthy(entry.attr("is_dir")()))
                                continue;
                            names.append(name);
                        }
                    });
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_OSError))
                        throw;
                    continue;
                }
                for (py::handle name : names)
                    if (vk::truthy(fnmatch(name, part)))
                        next.append(os_path().attr("join")(folder, name));
            }
        }
        found = std::move(next);
    }
    found.attr("sort")();
    return std::move(found);
}

// --- one file ------------------------------------------------------------

// Declares the install of single files onto one target: into it when it
// ends with a separator (the build tool's Install), else as it (InstallAs).
// Its texts are paths, never build-tool expressions: they reach Install and
// InstallAs escaped. A caller that meets several files of one directory
// queues them, and they go to one Install call, which declares exactly
// what one call per file would; queued files go as the file system's own
// nodes of their paths, made without any substitution.
class FileInstall {
public:
    FileInstall(py::object env, py::object target, py::object dummy, py::object ignore_targets)
        : env_(std::move(env)), target_(std::move(target)),
          dir_target_(ends_with_separator(target_)), dummy_(vk::truthy(dummy)),
          ignore_targets_(vk::truthy(ignore_targets) ? std::move(ignore_targets) : py::list()) {
        needs_destination_ = dummy_ || vk::truthy(ignore_targets_);
    }

    // `_install` for one file: [] when skipped, [destination] in a dry run,
    // else the declared targets.
    py::list one(py::handle source) {
        py::list result;
        if (accept(source, result))
            extend(result, declare(source));
        return result;
    }

    // The same for a file met by the engine; directory installs wait in the
    // queue until `flush`.
    void queue(py::handle source, py::list &result) {
        if (!accept(source, result))
            return;
        if (dir_target_) {
            if (!entry_)
                entry_ = env_.attr("fs").attr("Entry");
            pending_.append(entry_(source));
        } else {
            flush(result);
            extend(result, declare(source));
        }
    }

    // True when the file would declare nothing because its destination is
    // in the skip list.
    bool skipped(py::handle source) {
        return needs_destination_ && is_in(destination_of(source), ignore_targets_);
    }

    void flush(py::list &result) {
        if (PyList_GET_SIZE(pending_.ptr()) == 0)
            return;
        py::list sources = pending_;
        pending_ = py::list();
        extend(result, env_.attr("Install")(escaped_target(), sources));
    }

private:
    py::object declare(py::handle source) {
        const char *method = dir_target_ ? "Install" : "InstallAs";
        return env_.attr(method)(escaped_target(), escape_subst(source));
    }

    // False when the file declares nothing: its destination is skipped, or
    // this is a dry run (the destination then goes into the result).
    bool accept(py::handle source, py::list &result) {
        if (!needs_destination_)
            return true;
        py::object destination = destination_of(source);
        if (is_in(destination, ignore_targets_))
            return false;
        if (dummy_) {
            result.append(destination);
            return false;
        }
        return true;
    }

    py::object destination_of(py::handle source) {
        if (!absolute_target_)
            absolute_target_ = os_path().attr("abspath")(target_);
        if (!dir_target_)
            return absolute_target_;
        return os_path().attr("join")(absolute_target_, os_path().attr("basename")(source));
    }

    const py::object &escaped_target() {
        if (!escaped_target_)
            escaped_target_ = escape_subst(target_);
        return escaped_target_;
    }

    py::object env_;
    py::object target_;
    bool dir_target_;
    bool dummy_;
    py::object ignore_targets_;
    bool needs_destination_ = false;
    py::object absolute_target_;
    py::object escaped_target_;
    py::object entry_;
    py::list pending_;
};

py::list install_file(py::object env, py::object target, py::object source, py::object dummy,
                      py::object ignore_targets) {
    if (!is_text(target) || !is_text(source))
        vk::raise_error(PyExc_TypeError, "_install: target and source must be path texts");
    vk::refuse_special_file("_install", source, "copied");
    return FileInstall(std::move(env), std::move(target), std::move(dummy),
                       std::move(ignore_targets))
        .one(source);
}

// --- exclusion list ------------------------------------------------------

// The flattened exclusion list, tested through a set made on first use
// (the list itself when an item cannot be hashed).
class Exclusions {
public:
    explicit Exclusions(py::object flat) : flat_(std::move(flat)) {}

    const py::object &list() const { return flat_; }

    bool empty() const {
        Py_ssize_t length = PyObject_Length(flat_.ptr());
        if (length < 0)
            throw py::error_already_set();
        return length == 0;
    }

    bool contains(py::handle path) {
        if (!lookup_) {
            PyObject *set = PyFrozenSet_New(flat_.ptr());
            if (set != nullptr) {
                lookup_ = py::reinterpret_steal<py::object>(set);
            } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                lookup_ = flat_;
            } else {
                throw py::error_already_set();
            }
        }
        return is_in(path, lookup_);
    }

private:
    py::object flat_;
    py::object lookup_;
};

// --- the engine ------------------------------------------------------------

struct Options {
    py::object dummy;
    py::object dump_source;
    py::object ignore_targets;
};

// What a level hands to the next one down: its target and its sources,
// and, for a level walked in place, the folders above what it will find.
struct Descent {
    py::object target;
    py::object sources;
    vk::AncestorCheck ancestors;
};

// One level of the walk: one call's sources, taken one after the other. It
// runs until it meets a directory to enter, hands that down, and goes on
// where it stopped once the deeper level is done. Everything it finds goes
// into `result`, which it shares with the levels above it in the same walk.
class CopyLevel {
public:
    CopyLevel(py::object env, py::object target, py::list sources, py::object target_base,
              py::object source_base, Options options, Exclusions exclusions, py::list result,
              vk::AncestorCheck ancestors)
        : env_(std::move(env)), target_(std::move(target)), sources_(std::move(sources)),
          dir_target_(ends_with_separator(target_)), target_base_(std::move(target_base)),
          source_base_(std::move(source_base)), options_(std::move(options)),
          listing_(vk::truthy(options_.dump_source)), exclusions_(std::move(exclusions)),
          files_(env_, target_, options_.dummy, options_.ignore_targets),
          result_(std::move(result)), ancestors_(std::move(ancestors)) {}

    const py::object &env() const { return env_; }

    // Goes on until a directory is to be entered (true: `next` names the
    // deeper level, to be walked before this one goes on) or every source of
    // this level is done (false: its queued files have been declared).
    bool advance(Descent &next) {
        while (true) {
            switch (stage_) {
            case Stage::next_source:
                if (source_index_ >= PyList_GET_SIZE(sources_.ptr())) {
                    files_.flush(result_);
                    return false;
                }
                start(py::reinterpret_borrow<py::object>(
                    PyList_GET_ITEM(sources_.ptr(), source_index_++)));
                continue;
            case Stage::below_prefix:
                if (recursive_entry(next))
                    return true;
                continue;
            case Stage::at_prefix:
                stage_ = Stage::next_source;
                if (!vk::text_contains(remainder_, "**")) {
                    // Its matches lie in the prefix, as the entries just walked did.
                    next.ancestors = loops_;
                    py::object matches = os_path().attr("join")(prefix_, remainder_);
                    return descend(target_, escape_subst(matches), next);
                }
                continue;
            case Stage::plain_entries:
                if (plain_entry(next))
                    return true;
                continue;
            }
        }
    }

    // The deeper level's other arguments, as this level passes them on.
    const py::object &escaped_target_base() {
        escape_bases();
        return escaped_target_base_;
    }
    const py::object &escaped_source_base() {
        escape_bases();
        return escaped_source_base_;
    }
    const Options &options() const { return options_; }
    const py::object &ignore_sources() const { return exclusions_.list(); }

private:
    enum class Stage { next_source, below_prefix, at_prefix, plain_entries };

    void start(py::handle source) {
        py::object pattern = py::reinterpret_borrow<py::object>(source);
        if (!vk::truthy(os_path().attr("isabs")(pattern)))
            pattern = os_path().attr("join")(source_base_, pattern);
        pattern = os_path().attr("normpath")(pattern);
        kinds_ = vk::EntryKinds();
        loops_ = ancestors_;
        if (vk::text_contains(pattern, "**")) {
            // prefix/**/remainder: every directory below the prefix first,
            // each completely, then the matches at the prefix itself.
            py::object sep = os_path().attr("sep");
            Py_ssize_t at = pattern.attr("find")("**").cast<Py_ssize_t>();
            prefix_ = pattern[py::slice(0, at, 1)].attr("rstrip")(sep);
            remainder_ = pattern[py::slice(at + 2, PyUnicode_GET_LENGTH(pattern.ptr()), 1)]
                             .attr("lstrip")(sep);
            entries_ = py::iter(glob(os_path().attr("join")(prefix_, "*")));
            stage_ = Stage::below_prefix;
        } else {
            entries_ = py::iter(glob(pattern));
            stage_ = Stage::plain_entries;
        }
    }

    // The next entry of the search being walked; null when it is done.
    py::object next_entry() {
        PyObject *entry = PyIter_Next(entries_.ptr());
        if (entry == nullptr && PyErr_Occurred())
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(entry);
    }

    // One entry below the prefix of a recursive step: a directory is
    // entered with the same remainder.
    bool recursive_entry(Descent &next) {
        py::object entry = next_entry();
        if (!entry) {
            stage_ = Stage::at_prefix;
            return false;
        }
        vk::PathKind kind = kinds_.of(entry);
        if (!kind.folder || loops_.reaches_ancestor(entry, kind))
            return false;
        next.ancestors = loops_.inside();
        py::object source = os_path().attr("join")(escape_glob(entry), "**", remainder_);
        return descend(destination_for(entry) + py::str("/"), escape_subst(source), next);
    }

    // One entry of a plain step. Files are installed (or listed), special
    // files refused; anything else is entered: its entries go one level
    // down, each matched again as its own pattern. A folder that links make
    // one of its own ancestors is not entered: the walk would meet it again
    // without end.
    bool plain_entry(Descent &next) {
        py::object entry = next_entry();
        if (!entry) {
            stage_ = Stage::next_source;
            return false;
        }
        vk::PathKind kind = kinds_.of(entry);
        if (kind.file) {
            if (listing_)
                result_.append(entry);
            else if (!excluded(entry))
                files_.queue(entry, result_);
            return false;
        }
        if (kind.special) {
            special_entry(entry, kind.special);
            return false;
        }
        if (loops_.reaches_ancestor(entry, kind))
            return false;
        next.ancestors = loops_.inside();
        py::list inside;
        for (py::handle found : glob(escape_glob(entry) + py::str("/*")))
            inside.append(escape_subst(escape_glob(found)));
        return descend(destination_for(entry) + py::str("/"), inside, next);
    }

    // A FIFO, socket or device met where a file would be installed: the
    // copy would open it, and a FIFO waits for a writer that never comes. It
    // is refused while the script is read, unless the caller leaves it out
    // (an exclusion or a skipped destination). The listing mode lists it, so
    // that an exclusion pattern can name it.
    void special_entry(py::handle entry, const char *kind) {
        if (listing_) {
            result_.append(entry);
            return;
        }
        if (excluded(entry) || files_.skipped(entry))
            return;
        vk::raise_special_file("VkCopyDataFiles", entry, kind, "copied");
    }

    bool excluded(py::handle entry) {
        if (exclusions_.empty())
            return false;
        return exclusions_.contains(os_path().attr("normcase")(entry));
    }

    // The target of a directory's level: into a directory of its name when
    // this level's target is a directory, else the target itself.
    py::object destination_for(py::handle entry) {
        if (!dir_target_)
            return target_;
        return os_path().attr("join")(target_, os_path().attr("basename")(entry));
    }

    // Hands the next level down. Files queued so far are declared first,
    // keeping the order of declarations and of the result. The deeper level
    // may run the build script's code, which may change the folder being
    // searched: its entries are looked at one by one afterwards.
    bool descend(const py::object &dest, const py::object &sources, Descent &next) {
        files_.flush(result_);
        next.target = escape_subst(dest);
        next.sources = sources;
        kinds_.forget();
        return true;
    }

    void escape_bases() {
        if (escaped_bases_)
            return;
        escaped_target_base_ = escape_subst(target_base_);
        escaped_source_base_ = escape_subst(source_base_);
        escaped_bases_ = true;
    }

    py::object env_;
    py::object target_;
    py::list sources_;
    bool dir_target_;
    py::object target_base_;
    py::object source_base_;
    Options options_;
    bool listing_;
    Exclusions exclusions_;
    FileInstall files_;
    py::list result_;
    // The folders above this level's entries as the level above knew them,
    // where each search starts.
    vk::AncestorCheck ancestors_;
    bool escaped_bases_ = false;
    py::object escaped_target_base_;
    py::object escaped_source_base_;
    Stage stage_ = Stage::next_source;
    Py_ssize_t source_index_ = 0;
    py::object entries_;
    py::object prefix_;
    py::object remainder_;
    vk::EntryKinds kinds_;
    vk::AncestorCheck loops_;
};

// The function as registered: while the environment's method is this one,
// a deeper level is walked in place.
const py::object &copy_data_files_function() {
    return vk::once([] { return vk::module_attr("VkCopyDataFiles"); });
}

// What one call does before it walks: its arguments checked, substituted
// and settled; the level that walks them, adding to `result`.
std::unique_ptr<CopyLevel> open_level(py::object env, py::object target, py::object source,
                                      py::object target_base, py::object source_base,
                                      Options options, py::object ignore_sources,
                                      py::list result, vk::AncestorCheck ancestors) {
    vk::refuse_bad_items("VkCopyDataFiles", target);
    py::list sources;
    if (PyList_Check(source.ptr()))
        sources = py::reinterpret_borrow<py::list>(source);
    else
        sources.append(source);
    py::object flat = vk::module_attr("util").attr("expand_lists")(ignore_sources);

    target = substitute(env, target, "the target");
    // Substitution runs the build script's code, which may change the
    // caller's list: it is walked as the runtime walks a list, by index
    // against its current length, each item held while it is substituted.
    py::list substituted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sources.ptr()); ++i) {
        py::object item = sources[static_cast<std::size_t>(i)];
        substituted.append(substitute(env, item, "a source"));
    }
    py::object abspath = os_path().attr("abspath");
    target_base = abspath(substitute(env, target_base, "the target base"));
    source_base = abspath(substitute(env, source_base, "the source base"));

    // "", "/", "\\" and "/\\": the target base itself
    if (is_in(target, py::str("/\\")))
        target = py::str("");
    if (!vk::truthy(os_path().attr("isabs")(target)))
        target = os_path().attr("join")(target_base, target);

    // Only the level the caller called can name a file: deeper levels are
    // always given directories.
    Py_ssize_t count = PyList_GET_SIZE(substituted.ptr());
    if (!ends_with_separator(target) && PyUnicode_GET_LENGTH(target.ptr()) != 0 && count > 0) {
        if (count >= 2 || vk::text_contains(py::object(substituted[0]), "*"))
            vk::raise_user_error(kMultiFileMessage);
    }

    return std::make_unique<CopyLevel>(std::move(env), std::move(target), std::move(substituted),
                                       std::move(target_base), std::move(source_base),
                                       std::move(options), Exclusions(std::move(flat)),
                                       std::move(result), std::move(ancestors));
}

py::list vk_copy_data_files(py::object env, py::object target, py::object source,
                            py::object target_base, py::object source_base, py::object dummy,
                            py::object dump_source, py::object ignore_targets,
                            py::object ignore_sources) {
    py::list result;
    std::vector<std::unique_ptr<CopyLevel>> levels;
    levels.push_back(open_level(
        std::move(env), std::move(target), std::move(source), std::move(target_base),
        std::move(source_base),
        Options{std::move(dummy), std::move(dump_source), std::move(ignore_targets)},
        std::move(ignore_sources), result, vk::AncestorCheck()));
    Descent next;
    while (!levels.empty()) {
        CopyLevel &level = *levels.back();
        if (!level.advance(next)) {
            levels.pop_back();
            continue;
        }
        // The next level, through the environment's method, so that a
        // replaced method serves the deeper levels too.
        py::object method = level.env().attr("VkCopyDataFiles");
        const Options &options = level.options();
        py::object own = vk::bound_self(method, copy_data_files_function());
        if (own) {
            levels.push_back(open_level(own, next.target, next.sources, level.escaped_target_base(),
                                        level.escaped_source_base(), options,
                                        level.ignore_sources(), result,
                                        std::move(next.ancestors)));
            continue;
        }
        vk::check_stack("VkCopyDataFiles");
        py::object more = method(
            next.target, next.sources, level.escaped_target_base(), level.escaped_source_base(),
            py::arg("dummy") = options.dummy, py::arg("ignore_targets") = options.ignore_targets,
            py::arg("dump_source") = options.dump_source,
            py::arg("ignore_sources") = level.ignore_sources());
        extend(result, more);
    }
    return result;
}

} // namespace

void register_copy_engine(py::module_ &m) {
    m.def("_install", &install_file, py::arg("env"), py::arg("target"), py::arg("source"),
          py::arg("dummy") = false, py::arg("ignore_targets") = py::none(),
          "Declares the install of one file into a directory target (ending with a separator) or "
          "as a file target; [] when its destination is in ignore_targets, [destination] in a "
          "dry run.");
    m.def("VkCopyDataFiles", &vk_copy_data_files, py::arg("env"), py::arg("target"),
          py::arg("source"), py::arg("target_base"), py::arg("source_base"),
          py::arg("dummy") = false, py::arg("dump_source") = false,
          py::arg("ignore_targets") = py::none(), py::arg("ignore_sources") = py::none(),
          "Declares install targets for files, wildcard patterns, '**' patterns and directories "
          "below source_base into target below target_base; lists the sources (dump_source) or "
          "the destinations (dummy) instead when asked.");
    copy_data_files_function();
}

} // namespace toolbelt
