#include "common/folder_walks.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"

namespace vk {

namespace {

#ifndef _WIN32
// The kind of a special file by its mode; null for anything else.
const char *special_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode))
        return "character device";
    if (S_ISBLK(mode))
        return "block device";
    return nullptr;
}
#endif

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::filesystem::path native(py::handle path) {
#ifdef _WIN32
    return std::filesystem::path(py::cast<std::wstring>(path));
#else
    return std::filesystem::path(to_string(path));
#endif
}

// A node of a folder's entries that is not in the folder on disk: whether
// the build makes it (a folder, or something below it), or the build tool
// finds it elsewhere (a variant folder's node in its source folder).
// The source folder is looked at on disk: the build tool remembers what
// `exists` answered once, and a build step may have removed the file since.
bool made_or_found(py::handle node) {
    bool folder = py::isinstance(node, dir_class());
    if (!folder && truthy(node.attr("has_builder")()))
        return true;
    py::object source = node.attr("srcnode")();
    if (!source.is(node)) {
        py::object path = source.attr("get_abspath")();
        if (truthy(os_path().attr(folder ? "isdir" : "lexists")(path)))
            return true;
    }
    if (!folder)
        return false;
    return has_real_builder(node) || any_node_below(node, has_real_builder);
}

// A file that lies in a folder on disk now, which the build tool looked at
// earlier in this build, while a step that writes into that folder ran: it
// remembers the file missing, or as it was then, and would fail a target
// that depends on it ("not found") or sign what is gone. What it remembers
// of a file that no builder makes goes when the disk shows it otherwise.
void forget_stale_look(py::handle node) {
    if (!py::isinstance(node, file_class()) || truthy(node.attr("has_builder")()))
        return;
    py::object memo = py::getattr(node, "_memo", py::none());
    if (!py::isinstance<py::dict>(memo) || py::len(memo) == 0)
        return;
    py::dict looked = py::reinterpret_borrow<py::dict>(memo);
    bool stale = looked.contains("exists") && !truthy(looked["exists"]);
    if (!stale && looked.contains("stat")) {
        const py::object &stat = once([] { return import_from("os", "stat"); });
        py::object then = looked["stat"];
        py::object now;
        try {
            now = stat(node.attr("get_abspath")());
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError))
                throw;
        }
        stale = then.is_none() || !now || !then.attr("st_size").equal(now.attr("st_size")) ||
                !then.attr("st_mtime_ns").equal(now.attr("st_mtime_ns")) ||
                !then.attr("st_ino").equal(now.attr("st_ino"));
    }
    if (stale)
        node.attr("clear")();
}

// The plain tag of a folder whose names the scanner passes over in it and
// below it (see set_scan_skips).
constexpr const char *kScanSkipsTag = "VK_SCAN_SKIPS";

// The names that the scanner passes over in the folder `node`: those that
// set_scan_skips gave for it, through the nearest folder at or above it that
// has any; None when there are none.
py::object scan_skips(py::handle node) {
    std::vector<py::object> names;
    py::object at = py::reinterpret_borrow<py::object>(node);
    while (true) {
        py::object tags = py::getattr(at, "_tags", py::none());
        if (truthy(tags)) {
            py::object skips = tags.attr("get")(kScanSkipsTag);
            if (!skips.is_none()) {
                std::string rel;
                for (auto it = names.rbegin(); it != names.rend(); ++it)
                    rel += (rel.empty() ? "" : "/") + to_string(*it);
                return skips.attr("get")(text(rel));
            }
        }
        py::object up = at.attr("dir");
        if (up.is_none() || up.is(at))
            return py::none();
        names.push_back(at.attr("name"));
        at = std::move(up);
    }
}

// scan_on_disk of the build tool's directory scanner, with the two rules.
py::list scan_folder(py::object node, py::object /*env*/, py::object /*path*/) {
    py::object skip = import_from("SCons.Scanner.Dir", "skip_entry");
    py::object abspath = node.attr("get_abspath")();
    py::object names;
    try {
        names = node.attr("fs").attr("listdir")(abspath);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError))
            throw;
        return py::list();
    }
    if (reaches_ancestor(abspath))
        return py::list();
    auto wanted = [&skip](py::handle name) {
        return !skip.contains(name) && !is_partial_name(name);
    };
    // Refused before any of them becomes a node: the build tool would read
    // a special file for its signature, and a FIFO never answers.
    std::unordered_map<std::string, const char *> specials = special_entries(abspath);
    if (!specials.empty()) {
        for (py::handle name : names) {
            auto found = specials.find(to_string(name));
            if (found == specials.end() || !wanted(name))
                continue;
            py::object shown_path = os_path().attr("join")(py::str(node), name);
            raise_user_error("`" + shown(shown_path) + "` is a " + found->second +
                             ", not a regular file: it lies in a folder that the target "
                             "depends on, and the build cannot read it as a dependency "
                             "(remove it or move it out of the folder)");
        }
    }
    py::object entry = node.attr("Entry");
    py::object skips = scan_skips(node);
    auto skipped = [&skips](py::handle name) { return !skips.is_none() && is_in(name, skips); };
    // names is the listing's own new list: nothing else can change it.
    for (py::handle name : names)
        if (wanted(name) && !skipped(name))
            entry(literal_path(name));

    py::list found;
    if (!py::hasattr(node, "entries"))
        return found;
    py::object entries = node.attr("entries");
    py::object normcase = import_from("SCons.Node.FS", "_my_normcase");
    py::set listed;
    for (py::handle name : names)
        listed.add(normcase(name));
    py::list keys = py::module_::import("builtins").attr("sorted")(entries.attr("keys")());
    for (py::handle key : keys) {
        if (!wanted(key))
            continue;
        py::object entry_node = entries[key];
        if (skipped(key) && !has_real_builder(entry_node))
            continue;
        // A node the build knows of that is not on disk is a member only
        // when the build makes it: what an earlier look at the folder found
        // and a build step has removed since is no dependency (a missing
        // file would fail the target, a missing folder change its list).
        if (listed.contains(key))
            forget_stale_look(entry_node);
        else if (!made_or_found(entry_node))
            continue;
        found.append(entry_node);
    }
    return found;
}

} // namespace

bool has_real_builder(py::handle node) {
    if (!truthy(node.attr("has_builder")()))
        return false;
    if (!py::isinstance(node, dir_class()))
        return true;
    const py::object &mkdir =
        once([] { return import_from("SCons.Node.FS", "get_MkdirBuilder")(); });
    return !py::object(node.attr("builder")).is(mkdir);
}

bool any_node_below(py::handle folder, const std::function<bool(py::handle)> &meet) {
    std::vector<py::object> open{py::reinterpret_borrow<py::object>(folder)};
    py::set walked;
    while (!open.empty()) {
        py::object dir = std::move(open.back());
        open.pop_back();
        if (walked.contains(dir))
            continue;
        walked.add(dir);
        for (py::handle item : snapshot(dir.attr("entries").attr("items")())) {
            py::object name = item[py::int_(0)];
            if (name.equal(py::str(".")) || name.equal(py::str("..")))
                continue;
            py::object child = item[py::int_(1)];
            if (meet(child))
                return true;
            if (py::isinstance(child, dir_class()))
                open.push_back(std::move(child));
        }
    }
    return false;
}

bool lies_under(py::handle node, py::handle dir) {
    py::object at = py::reinterpret_borrow<py::object>(node);
    while (true) {
        if (at.is(dir))
            return true;
        py::object up = at.attr("dir");
        if (up.is(at) || up.is_none())
            return false;
        at = std::move(up);
    }
}

py::object known_node_below(py::handle top, py::handle path, py::handle sep) {
    const py::object &normcase = once([] { return import_from("SCons.Node.FS", "_my_normcase"); });
    py::object node = py::reinterpret_borrow<py::object>(top);
    for (py::handle part : py::str(path).attr("split")(sep)) {
        if (PyUnicode_GET_LENGTH(part.ptr()) == 0)
            continue;
        if (!py::isinstance(node, dir_class()))
            return py::none();
        node = node.attr("entries").attr("get")(normcase(part));
        if (node.is_none())
            return node;
    }
    return node;
}

bool is_partial_name(py::handle name) {
    if (!is_text(name))
        return false;
    std::string text = to_string(name);
    const std::string suffix = ".tmp";
    if (text.size() < 1 + 1 + 1 + 4 + suffix.size() || text[0] != '.' ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::size_t end = text.size() - suffix.size();
    std::size_t dot = text.rfind('.', end - 1);
    if (dot == std::string::npos || dot < 2 || end - dot - 1 < 4)
        return false;
    for (std::size_t i = dot + 1; i < end; ++i)
        if (!is_hex_digit(text[i]))
            return false;
    return true;
}

#ifdef _WIN32
bool reaches_ancestor(py::handle path) {
    py::object absolute = os_path().attr("abspath")(path);
    std::filesystem::path folder = native(absolute);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return false;
    // Plain C++ from here: stat calls, with the interpreter free meanwhile.
    py::gil_scoped_release release;
    std::filesystem::path above = folder.parent_path();
    while (true) {
        if (std::filesystem::equivalent(folder, above, error))
            return true;
        std::filesystem::path upper = above.parent_path();
        if (upper == above)
            return false;
        above = upper;
    }
}

PathKind look_at(py::handle path) {
    PathKind kind;
    kind.file = is_file(path);
    kind.folder = !kind.file && is_dir(path);
    return kind;
}

bool AncestorCheck::reaches_ancestor(py::handle path, const PathKind &kind) {
    return kind.folder && vk::reaches_ancestor(path);
}

AncestorCheck AncestorCheck::inside() const {
    return AncestorCheck();
}

PathKind EntryKinds::of(py::handle path) {
    return look_at(path);
}
#else
bool reaches_ancestor(py::handle path) {
    return AncestorCheck().reaches_ancestor(path, look_at(path));
}

PathKind look_at(py::handle path) {
    PathKind kind;
    struct stat info;
    if (!stat_path(path, info))
        return kind;
    kind.file = S_ISREG(info.st_mode);
    kind.folder = S_ISDIR(info.st_mode);
    kind.special = special_kind(info.st_mode);
    kind.device = info.st_dev;
    kind.inode = info.st_ino;
    return kind;
}

// A folder's reading gives each entry's type without following links: a
// regular file there is what stat() would call one. The reading holds the
// names present when it was made, as the search's own listing does.
PathKind EntryKinds::of(py::handle path) {
    if (stale_ || !is_text(path))
        return look_at(path);
    PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        return look_at(path);
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    std::string text(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 == text.size() ||
        text.find('\0') != std::string::npos)
        return look_at(path);
    std::string folder = slash == 0 ? std::string("/") : text.substr(0, slash);
    if (!known_ || folder != folder_) {
        regular_.clear();
        {
            py::gil_scoped_release release;
            if (DIR *listing = ::opendir(folder.c_str())) {
                while (struct dirent *entry = ::readdir(listing))
                    regular_.emplace(entry->d_name, entry->d_type == DT_REG);
                ::closedir(listing);
            }
        }
        folder_ = std::move(folder);
        known_ = true;
    }
    auto found = regular_.find(text.substr(slash + 1));
    if (found == regular_.end() || !found->second)
        return look_at(path);
    PathKind kind;
    kind.file = true;
    return kind;
}

// The identities of the folders that the text of an absolute path names,
// itself and each folder above it, nearest first. The path is gone down
// once from the root, each folder opened below the one above it, so that a
// path of n folders costs n look-ups of one name each (stat of each folder
// above by its whole path would cost the square of n). A folder that cannot
// be opened, and every folder below it, is not read.
std::vector<AncestorCheck::FolderId> AncestorCheck::folders_along(const std::string &path) {
#ifdef O_PATH
    constexpr int kOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    std::vector<FolderId> found;
    int folder = ::open("/", kOpenFlags);
    std::size_t at = 0;
    while (true) {
        struct stat info;
        bool read = folder >= 0 && ::fstat(folder, &info) == 0;
        found.push_back({read, read ? info.st_dev : 0, read ? info.st_ino : 0});
        while (at < path.size() && path[at] == '/')
            ++at;
        if (at >= path.size())
            break;
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        int below = -1;
        if (folder >= 0) {
            std::string name = path.substr(at, end - at);
            below = ::openat(folder, name.c_str(), kOpenFlags);
            ::close(folder);
        }
        folder = below;
        at = end;
    }
    if (folder >= 0)
        ::close(folder);
    return std::vector<FolderId>(found.rbegin(), found.rend());
}

// The folder is compared by its device and inode numbers (what
// std::filesystem::equivalent compares) with each folder above it in the
// text of its absolute path, up to the root; a folder above that cannot be
// read matches nothing.
bool AncestorCheck::reaches_ancestor(py::handle path, const PathKind &kind) {
    passed_ = false;
    py::object absolute = import_from("os.path", "abspath")(path);
    PathKind folder = absolute.equal(path) ? kind : look_at(absolute);
    if (!folder.folder)
        return false;
    dev_t device = folder.device;
    ino_t inode = folder.inode;
    std::filesystem::path folder_path = native(absolute);
    std::filesystem::path parent = folder_path.parent_path();
    if (!known_ || parent.native() != parent_) {
        // Plain C++: system calls, with the interpreter free meanwhile.
        py::gil_scoped_release release;
        above_ = folders_along(parent.native());
        parent_ = parent.native();
        known_ = true;
    }
    for (const FolderId &folder : above_)
        if (folder.read && folder.device == device && folder.inode == inode)
            return true;
    passed_ = true;
    passed_path_ = folder_path.native();
    passed_id_ = {true, device, inode};
    return false;
}

AncestorCheck AncestorCheck::inside() const {
    AncestorCheck check;
    if (!passed_)
        return check;
    check.known_ = true;
    check.parent_ = passed_path_;
    check.above_.reserve(above_.size() + 1);
    check.above_.push_back(passed_id_);
    check.above_.insert(check.above_.end(), above_.begin(), above_.end());
    return check;
}
#endif

namespace {

// One folder's names as os.walk lists them, into `dirs` and `nondirs`; false
// when the folder cannot be listed (os.walk then gives nothing of it).
bool list_folder(py::handle folder, py::list &dirs, py::list &nondirs) {
    py::object listing;
    try {
        listing = import_from("os", "scandir")(folder);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError))
            throw;
        return false;
    }
    bool listed = true;
    with_context(listing, [&](py::handle entries) {
        while (true) {
            PyObject *next = PyIter_Next(entries.ptr());
            if (next == nullptr) {
                if (PyErr_Occurred()) {
                    py::error_already_set error;
                    if (!error.matches(PyExc_OSError))
                        throw error;
                    listed = false;
                }
                return;
            }
            py::object entry = py::reinterpret_steal<py::object>(next);
            bool folder_entry = false;
            try {
                folder_entry = truthy(entry.attr("is_dir")());
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_OSError))
                    throw;
            }
            (folder_entry ? dirs : nondirs).append(entry.attr("name"));
        }
    });
    return listed;
}

} // namespace

void walk_folders(py::handle top,
                  const std::function<void(py::handle, py::list, py::list)> &visit) {
    struct Level {
        py::object folder;
        py::list dirs;
        std::size_t next;
    };
    std::vector<Level> levels;
    auto enter = [&](py::object folder) {
        py::list dirs, nondirs;
        if (!list_folder(folder, dirs, nondirs))
            return;
        visit(folder, dirs, nondirs);
        levels.push_back({std::move(folder), dirs, 0});
    };
    enter(import_from("os", "fspath")(top));
    while (!levels.empty()) {
        Level &level = levels.back();
        // The names as they stand now: the visit may have changed them.
        if (level.next >= py::len(level.dirs)) {
            levels.pop_back();
            continue;
        }
        py::object name = level.dirs[level.next++];
        py::object path = os_path().attr("join")(level.folder, name);
        if (!truthy(os_path().attr("islink")(path)))
            enter(std::move(path));
    }
}

std::string special_file_kind(py::handle path) {
#ifdef _WIN32
    (void)path;
    return std::string();
#else
    struct stat info;
    if (!stat_path(path, info))
        return std::string();
    const char *kind = special_kind(info.st_mode);
    return kind != nullptr ? std::string(kind) : std::string();
#endif
}

void raise_special_file(const std::string &method, py::handle path, const std::string &kind,
                        const char *use) {
    raise_user_error(method + ": `" + shown(path) + "` is a " + kind +
                     ", not a regular file: it cannot be " + use);
}

void refuse_special_file(const std::string &method, py::handle path, const char *use) {
    std::string kind = special_file_kind(path);
    if (!kind.empty())
        raise_special_file(method, path, kind, use);
}

std::unordered_map<std::string, const char *> special_entries(py::handle folder) {
    std::unordered_map<std::string, const char *> found;
#ifdef _WIN32
    (void)folder;
#else
    if (!is_text(folder))
        return found;
    PyObject *encoded = PyUnicode_EncodeFSDefault(folder.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        return found;
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    std::string path(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    if (path.find('\0') != std::string::npos)
        return found;
    // Plain C++: system calls, with the interpreter free meanwhile.
    py::gil_scoped_release release;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return found;
    DIR *listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return found;
    }
    while (struct dirent *entry = ::readdir(listing)) {
        const char *kind = nullptr;
        switch (entry->d_type) {
        case DT_REG:
        case DT_DIR:
            continue;
        case DT_FIFO:
            kind = "FIFO";
            break;
        case DT_SOCK:
            kind = "socket";
            break;
        case DT_CHR:
            kind = "character device";
            break;
        case DT_BLK:
            kind = "block device";
            break;
        default: {
            // A link, or a file system that does not tell: what it leads to.
            struct stat info;
            if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0)
                kind = special_kind(info.st_mode);
            break;
        }
        }
        if (kind != nullptr)
            found.emplace(entry->d_name, kind);
    }
    ::closedir(listing);
#endif
    return found;
}

void set_scan_skips(py::handle folder, py::handle skips) {
    folder.attr("Tag")(kScanSkipsTag, skips);
}

const py::object &dir_scanner() {
    return once([] {
        py::object function =
            py::cpp_function(&scan_folder, py::name("scan_folder"), py::arg("node"), py::arg("env"),
                             py::arg("path") = py::tuple());
        return import_from("SCons.Scanner", "ScannerBase")(
            function, "DirScanner", py::arg("node_factory") = import_from("SCons.Node.FS", "Entry"),
            py::arg("recursive") = import_from("SCons.Scanner.Dir", "only_dirs"));
    });
}

} // namespace vk
