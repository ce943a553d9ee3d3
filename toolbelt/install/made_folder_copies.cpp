// Copies of folders that the build makes (what made_folder_copies.h offers):
// the record target of each copy, which copies the folder once it is made
// and keeps what it made; the state that decides the copy; the records of
// what a folder target's builder reads; the wait of every file below a copy
// for it, put in place when the build starts.
#include "toolbelt/install/made_folder_copies.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/classes.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/folder_walks.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/install/folder_installs.h"
#include "toolbelt/install/folder_modes.h"
#include "toolbelt/install/hand_over.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

// The plain tag of the target that copies a folder the build makes: the
// copy's folder node, the method that declared it, the copies into the same
// place declared before it, and the folder it copies.
constexpr const char *kCopyIntoTag = "VK_COPY_INTO";
// Where the targets that copy folders the build makes keep their records,
// below the project's top: out of every folder a package is made of.
constexpr const char *kCopyRecords = ".velk-copies";

using vk::borrowed;
using vk::cleaning;
using vk::lies_under;
using vk::os_path;
using vk::plain_tag;

// A builder of the script's (see vk::has_real_builder), at a folder that
// can be made before the records of the copies.
bool made_before_records(py::handle node) {
    if (!vk::has_real_builder(node))
        return false;
    if (!py::isinstance(node, vk::dir_class()))
        return true;
    // The records of the copies lie at the project's top: a folder that
    // holds it cannot be made before them. A builder there (a script's
    // install onto ".") fails as the build tool's own; the folders below
    // stay what the disk holds.
    return !lies_under(node.attr("fs").attr("Top"), node);
}

// The node the build already has at `rel` (a relative path with "/") below
// the folder `top`, made by nobody here; None when it has none.
py::object known_below(py::handle top, py::handle rel) {
    return vk::known_node_below(top, rel, py::str("/"));
}

// --- records of copies made when the folder is built ---------------------

// What a copy made: its folders and files, by relative path ("/" between
// names), and the state of the folder it copied (see copy_state), as the
// record keeps them: a letter ("d", "f" or "s") and the path's bytes (the
// state's digest), each ended by a NUL.
struct CopyRecord {
    py::list folders;
    py::list files;
    py::object state = py::str("");
};

CopyRecord read_record(py::handle path) {
    CopyRecord record;
    py::object content;
    try {
        py::object stream = vk::import_from("builtins", "open")(path, "rb");
        vk::with_context(stream, [&](py::handle file) { content = file.attr("read")(); });
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError))
            throw;
        return record;
    }
    py::object decode = vk::import_from("os", "fsdecode");
    for (py::handle item : content.attr("split")(py::bytes("\0", 1))) {
        std::string bytes = item.cast<std::string>();
        if (bytes.size() < 2)
            continue;
        py::object rel = decode(py::bytes(bytes.substr(1)));
        if (bytes[0] == 'd')
            record.folders.append(rel);
        else if (bytes[0] == 'f')
            record.files.append(rel);
        else if (bytes[0] == 's')
            record.state = rel;
    }
    return record;
}

void write_record(py::handle path, const CopyRecord &record) {
    py::object encode = vk::import_from("os", "fsencode");
    std::string content;
    auto add = [&](char kind, py::handle rel) {
        content += kind;
        content += encode(rel).cast<std::string>();
        content += '\0';
    };
    for (py::handle rel : record.folders)
        add('d', rel);
    for (py::handle rel : record.files)
        add('f', rel);
    if (vk::truthy(record.state))
        add('s', record.state);
    vk::write_whole(borrowed(path), py::bytes(content));
}

// The hexadecimal SHA-1 of a text, names that are not UTF-8 as their bytes.
py::object name_digest(py::handle text) {
    return vk::data_digest(py::str(text).attr("encode")("utf-8", "surrogateescape"));
}

// A folder's path as the records name it: relative to the project's top for
// a folder below it, so that a moved or renamed project finds its records
// again; absolute for a folder outside, which stays where it is.
py::object path_from_top(py::handle node) {
    py::object top = node.attr("fs").attr("Top");
    py::object path = node.attr("get_abspath")();
    if (!lies_under(node, top))
        return path;
    return os_path().attr("relpath")(path, top.attr("get_abspath")());
}

// The folder of the records, at the project's top.
py::object records_folder(py::handle fs) {
    return fs.attr("Top").attr("Dir")(kCopyRecords);
}

// Has the directory scanner pass over what a copy made (see
// vk::set_scan_skips): those files are read through the copy's record,
// which holds the digest of what the copy holds.
void skip_when_scanning(py::handle copy, const CopyRecord &made) {
    py::dict skips;
    for (const py::list *list : {&made.files, &made.folders}) {
        for (py::handle rel : *list) {
            py::tuple parts = py::str(rel).attr("rpartition")("/");
            py::object folder = parts[0];
            if (!skips.contains(folder))
                skips[folder] = py::set();
            skips[folder].attr("add")(parts[2]);
        }
    }
    vk::set_scan_skips(copy, skips);
}

// The record target of the copy of `source` as `target`: one per pair of
// folders, named by a digest of both paths.
py::object record_node(py::handle env, py::handle source, py::handle target) {
    py::object key = py::str(path_from_top(source)) + py::str("\n") + py::str(path_from_top(target));
    return records_folder(env.attr("fs")).attr("File")(name_digest(key));
}

// Where a record lay when records were named by the absolute paths of the
// folders (`key`: their absolute paths, one a line): a build after the
// upgrade reads what that record says the copy made, and removes it.
py::object former_record(py::handle record, py::handle key) {
    return os_path().attr("join")(record.attr("dir").attr("get_abspath")(), name_digest(key));
}

// What the last copy of `source` as `target` made, as `record` (or the
// record of the same pair under its former name, when there is no other)
// says; the former name's path in `former` when that one was read.
CopyRecord last_copy(py::handle record, py::handle source, py::handle target,
                     py::object &former) {
    py::object path = record.attr("get_abspath")();
    if (vk::truthy(os_path().attr("lexists")(path)))
        return read_record(path);
    py::object key = py::str(source.attr("get_abspath")()) + py::str("\n") +
                     py::str(target.attr("get_abspath")());
    py::object old = former_record(record, key);
    if (!vk::truthy(os_path().attr("lexists")(old)))
        return CopyRecord();
    former = old;
    return read_record(old);
}

// --- what the build makes in a folder ----------------------------------------

// The nodes the build makes at, above and below a folder: whether there is
// one, and the folders among them that are targets of builders.
struct Makers {
    bool any = false;
    std::vector<py::object> folder_targets;
};

Makers makers_of(py::handle folder, bool first_only) {
    Makers found;
    auto meet = [&](py::handle node) {
        if (!made_before_records(node))
            return false;
        found.any = true;
        if (py::isinstance(node, vk::dir_class()))
            found.folder_targets.push_back(borrowed(node));
        return first_only;
    };
    py::object at = borrowed(folder);
    while (true) {
        if (meet(at))
            return found;
        py::object up = at.attr("dir");
        if (up.is_none() || up.is(at))
            break;
        at = std::move(up);
    }
    vk::any_node_below(folder, meet);
    return found;
}

// The build tool judges a folder target by the states of its children
// alone, never by signatures: a changed source of its builder leaves it up
// to date, and the builder never runs again. A folder target that is
// installed whole gets a child that is: a record of what its builder reads
// (its sources and dependencies, as they stand when the build looks at
// them), built again when one of them changes, which makes the folder
// target out of date in turn.
constexpr const char *kSourcesOfTag = "VK_SOURCES_OF";

py::list scan_folder_sources(py::object node, py::object /*env*/, py::object /*path*/) {
    py::list found;
    py::object folder = plain_tag(node, kSourcesOfTag);
    if (folder.is_none())
        return found;
    for (const char *list : {"sources", "depends"})
        for (py::handle child : vk::snapshot(folder.attr(list)))
            if (!child.is(node))
                found.append(child);
    return found;
}

const py::object &folder_sources_scanner() {
    return vk::once([] {
        return vk::import_from("SCons.Scanner", "ScannerBase")(
            py::cpp_function(&scan_folder_sources, py::arg("node"), py::arg("env"),
                             py::arg("path") = py::tuple()),
            "VkFolderSourcesScanner");
    });
}

// The build action of that record (module function `_record_sources`): the
// signatures and paths of what the folder's builder reads.
py::object record_sources(py::object target, py::object /*source*/, py::object /*env*/) {
    py::object record = target[py::int_(0)];
    std::string content;
    for (py::handle child : scan_folder_sources(record, py::none(), py::none()))
        content +=
            vk::to_string(child.attr("get_csig")()) + " " + vk::to_string(py::str(child)) + "\n";
    vk::write_whole(record.attr("get_abspath")(), py::bytes(content));
    // The record of the same folder under its former name (a digest of its
    // absolute path) is left over from a build before the upgrade.
    py::object folder = plain_tag(record, kSourcesOfTag);
    if (!folder.is_none()) {
        py::object former = former_record(record, folder.attr("get_abspath")());
        former = former + py::str(".sources");
        if (!former.equal(record.attr("get_abspath")()) &&
            vk::truthy(os_path().attr("lexists")(former)))
            vk::import_from("os", "remove")(former);
    }
    return py::none();
}

// The record of a folder target, on the folder's node.
constexpr const char *kSourcesRecordTag = "VK_SOURCES_RECORD";

// Around the folder target's own actions: its record goes before them and
// comes back after them, so that a build of the folder that fails or is cut
// short leaves no record, and the next build makes the folder again.
py::object forget_sources(py::object target, py::object /*source*/, py::object /*env*/) {
    for (py::handle node : vk::snapshot(target)) {
        py::object record = plain_tag(node, kSourcesRecordTag);
        if (record.is_none())
            continue;
        py::object path = record.attr("get_abspath")();
        if (vk::truthy(os_path().attr("lexists")(path)))
            vk::import_from("os", "remove")(path);
    }
    return py::none();
}

py::object keep_sources(py::object target, py::object source, py::object env) {
    for (py::handle node : vk::snapshot(target)) {
        py::object record = plain_tag(node, kSourcesRecordTag);
        if (record.is_none())
            continue;
        py::list records;
        records.append(record);
        record_sources(records, source, env);
    }
    return py::none();
}

void judge_by_sources(py::handle env, const char *method, py::handle folder) {
    py::object record = records_folder(env.attr("fs"))
                            .attr("File")(name_digest(path_from_top(folder)) + py::str(".sources"));
    if (vk::truthy(record.attr("has_builder")()))
        return;
    one_off_build(env, record, py::list(), vk::module_attr("_record_sources"), py::none(),
                  py::dict(), vk::file_class(), py::handle(), method);
    record.attr("builder").attr("target_scanner") = folder_sources_scanner();
    record.attr("Tag")(kSourcesOfTag, folder);
    folder.attr("Tag")(kSourcesRecordTag, record);
    env.attr("Depends")(folder, record);
    py::object action = vk::import_from("SCons.Action", "Action");
    env.attr("AddPreAction")(folder, action(vk::module_attr("_forget_sources"), py::none()));
    env.attr("AddPostAction")(folder, action(vk::module_attr("_keep_sources"), py::none()));
}

// The plain tag of the folder of records: each copy of a folder the build
// makes, as its record and its copy's folder.
constexpr const char *kCopiesTag = "VK_COPIES";

// Whether two folders (absolute paths) are one, or one lies in the other.
bool overlaps(py::handle one, py::handle other) {
    py::object sep = os_path().attr("sep");
    py::str a(one), b(other);
    return a.equal(b) || vk::truthy(a.attr("startswith")(b + sep)) ||
           vk::truthy(b.attr("startswith")(a + sep));
}

// Refuses a file that an earlier copy into the same place (`earlier`: its
// record and its copy's folder, as copy_when_built keeps them) has put where
// this copy puts one of its own (`files`: relative paths below `copy_path`).
void refuse_shared_files(const std::string &method, py::handle earlier, py::handle copy_path,
                         py::handle files, py::handle source) {
    py::object join = os_path().attr("join");
    py::object relpath = os_path().attr("relpath");
    py::object sep = os_path().attr("sep");
    for (py::handle other : earlier) {
        py::object other_record = other[py::int_(0)];
        py::object other_path = other[py::int_(1)].attr("get_abspath")();
        CopyRecord made = read_record(other_record.attr("get_abspath")());
        for (py::handle rel : made.files) {
            py::object place = join(other_path, rel);
            if (!vk::truthy(py::str(place).attr("startswith")(py::str(copy_path) + sep)))
                continue;
            py::object mine = py::str(relpath(place, copy_path)).attr("replace")(sep, "/");
            if (!vk::is_in(mine, files))
                continue;
            py::object other_folder = plain_tag(other_record, kCopyIntoTag)[py::int_(3)];
            py::object shown_place = join(py::str(other[py::int_(1)]), rel);
            vk::raise_user_error(method + ": `" + vk::shown(shown_place) +
                                 "` would be installed from `" +
                                 vk::shown(join(py::str(source), mine)) +
                                 "` and from the folder `" + vk::shown(other_folder) +
                                 "`: folders installed into one place must not hold the same file");
        }
    }
}

// --- the copy of a folder the build makes, when it is built ---------------

struct Found {
    py::object rel;  // relative path, "/" between names
    py::object path; // where it lies
    bool folder;
};

// What lies below the folders `roots` (the folder and, in a variant folder,
// the source folder it reads), merged by relative path, parents first.
// Links are followed; a folder that links make one of its own ancestors is
// passed over, as every walk passes it over; a link to the copy, to a
// folder that holds it or to one inside it is refused: the copy would hold
// itself, one level deeper at each build.
std::vector<Found> walk_made(const std::string &method, const std::vector<py::object> &roots,
                             py::handle copy) {
    std::vector<Found> found;
    py::dict seen;
    py::object realpath = os_path().attr("realpath");
    py::object sep = os_path().attr("sep");
    py::object copy_real = realpath(copy);
    for (const py::object &root : roots) {
        vk::PathKind root_kind = vk::look_at(root);
        if (!root_kind.folder)
            continue;
        vk::AncestorCheck check;
        check.reaches_ancestor(root, root_kind);
        struct Level {
            py::object path;
            py::object rel;
            vk::AncestorCheck loops;
        };
        std::vector<Level> levels;
        levels.push_back({root, py::str(""), check.inside()});
        while (!levels.empty()) {
            Level level = std::move(levels.back());
            levels.pop_back();
            std::vector<DiskEntry> entries;
            if (!read_disk(method.c_str(), level.path, entries))
                continue;
            std::vector<Level> below;
            for (const DiskEntry &entry : entries) {
                py::object path = os_path().attr("join")(level.path, entry.name);
                py::object rel = vk::truthy(level.rel)
                                     ? py::object(level.rel + py::str("/") + entry.name)
                                     : entry.name;
                if (entry.folder) {
                    vk::PathKind kind = vk::look_at(path);
                    if (level.loops.reaches_ancestor(path, kind))
                        continue;
                    py::object real = realpath(path);
                    bool link = vk::truthy(os_path().attr("islink")(path));
                    if (link && (real.equal(copy_real) ||
                                 vk::truthy(copy_real.attr("startswith")(real + sep)) ||
                                 vk::truthy(real.attr("startswith")(copy_real + sep))))
                        vk::raise_user_error(method + ": `" + vk::shown(path) + "` leads to `" +
                                             vk::shown(real) + "`, which holds the copy `" +
                                             vk::shown(copy) +
                                             "` or lies in it: "
                                             "the copy would hold itself");
                    below.push_back({path, rel, level.loops.inside()});
                }
                if (vk::is_in(rel, seen))
                    continue;
                seen[rel] = py::none();
                found.push_back({rel, path, entry.folder});
            }
            // Parents before their entries, names in order.
            for (auto it = below.rbegin(); it != below.rend(); ++it)
                levels.push_back(std::move(*it));
        }
    }
    return found;
}

// Whether the place `rel` below the copy is the script's own: a node the
// build makes there that is not this folder's. Another folder's file there
// is a clash; a folder the build knows where a file goes, or the reverse,
// too; and a folder that another builder makes where the folder holds one
// (the script cannot tell, when it is read, which folders a folder that a
// step makes will hold): the files of both would be mixed there.
bool claimed(const std::string &method, py::handle copy, py::handle source, const Found &item) {
    py::object node = known_below(copy, item.rel);
    if (node.is_none())
        return false;
    bool node_folder = py::isinstance(node, vk::dir_class());
    if (item.folder || node_folder) {
        // What the build only knows of there the disk decides.
        if (!made_before_records(node))
            return false;
        // A folder of the copy, or of another folder installed whole there.
        if (node_folder && item.folder) {
            refuse_folder_made_elsewhere(method.c_str(), item.path, node);
            return false;
        }
        // A file the build makes where the folder goes, or a folder it
        // makes where the file goes.
        raise_clash(method.c_str(), node, item.path, item.folder, false);
    }
    if (!vk::truthy(node.attr("has_builder")()))
        return false;
    if (!is_folder_file(node))
        return true; // the script's own file stays
    py::list sources = vk::snapshot(node.attr("sources"));
    if (py::len(sources) == 1 &&
        (lies_under(sources[0], source) || lies_under(sources[0], source_folder(source))))
        return true; // this folder's file, installed by itself
    std::string other =
        py::len(sources) == 0 ? std::string("another builder") : "`" + vk::shown(sources[0]) + "`";
    vk::raise_user_error(method + ": `" + vk::shown(node) + "` would be installed from `" +
                         vk::shown(item.path) + "` and from " + other +
                         ": folders installed into one place must not hold the same file");
}

// Whether the files at `one` and `other` (paths as the system takes them)
// hold the same bytes; false when either cannot be read. Compared without the
// interpreter's lock: a big file takes a while, and other jobs go on.
bool same_bytes(const std::string &one, const std::string &other) {
    py::gil_scoped_release unlocked;
    using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;
    File a(std::fopen(one.c_str(), "rb"), &std::fclose);
    File b(std::fopen(other.c_str(), "rb"), &std::fclose);
    if (!a || !b)
        return false;
    std::vector<char> left(1 << 16), right(1 << 16);
    while (true) {
        std::size_t got = std::fread(left.data(), 1, left.size(), a.get());
        std::size_t other_got = std::fread(right.data(), 1, right.size(), b.get());
        if (got != other_got || std::memcmp(left.data(), right.data(), got) != 0)
            return false;
        if (got < left.size())
            return std::ferror(a.get()) == 0 && std::ferror(b.get()) == 0;
    }
}

// Copies the file `from` to `to` whole (a PendingFile), with its mode (the
// owner's write right added, as the build tool's install does) and times.
// A copy that holds the same bytes already is left as it is, its mode and
// times set: what changed is decided by content, as the build tool decides
// for its files (a rewrite with the same size and time is a change). True
// when the file was written.
bool copy_file(py::handle from, py::handle to) {
    py::module_ os = vk::import_module("os");
    py::object source_stat = os.attr("stat")(from);
    py::object target_stat;
    try {
        target_stat = os.attr("lstat")(to);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError))
            throw;
    }
    py::object stat_module = vk::import_module("stat");
    py::object mode =
        stat_module.attr("S_IMODE")(source_stat.attr("st_mode")) | stat_module.attr("S_IWRITE");
    py::object times =
        py::make_tuple(source_stat.attr("st_atime_ns"), source_stat.attr("st_mtime_ns"));
    py::object encode = vk::import_from("os", "fsencode");
    if (target_stat && vk::truthy(stat_module.attr("S_ISREG")(target_stat.attr("st_mode"))) &&
        target_stat.attr("st_size").equal(source_stat.attr("st_size")) &&
        same_bytes(encode(from).cast<std::string>(), encode(to).cast<std::string>())) {
        if (!stat_module.attr("S_IMODE")(target_stat.attr("st_mode")).equal(mode))
            os.attr("chmod")(to, mode);
        if (!target_stat.attr("st_mtime_ns").equal(source_stat.attr("st_mtime_ns")))
            os.attr("utime")(to, py::arg("ns") = times);
        return false;
    }
    vk::PendingFile pending(borrowed(to));
    py::object stream = vk::import_from("builtins", "open")(from, "rb");
    vk::with_context(stream, [&](py::handle file) {
        while (true) {
            py::bytes chunk = file.attr("read")(1 << 20);
            std::string_view data = chunk;
            if (data.empty())
                break;
            pending.write(data.data(), data.size());
        }
    });
    pending.commit();
    os.attr("chmod")(to, mode);
    os.attr("utime")(to, py::arg("ns") = times);
    return true;
}

// What the copy of a folder the build makes works with, from the tags of its
// record target.
struct CopyPlan {
    py::object copy; // the copy's folder node
    std::string method;
    py::object earlier; // the copies into the same place declared before it
    py::object folder;  // the folder it copies
    py::object copy_path;
    std::vector<py::object> roots; // where that folder's files lie on disk
};

CopyPlan plan_of(py::handle record) {
    py::object into = plain_tag(record, kCopyIntoTag);
    if (into.is_none())
        vk::raise_user_error("`" + vk::shown(record) +
                             "` records the copy of a folder, but none was declared for it");
    CopyPlan plan;
    plan.copy = into[py::int_(0)];
    plan.method = vk::to_string(into[py::int_(1)]);
    plan.earlier = into[py::int_(2)];
    plan.folder = into[py::int_(3)];
    plan.copy_path = plan.copy.attr("get_abspath")();
    plan.roots.push_back(plan.folder.attr("get_abspath")());
    py::object read_root = disk_path(plan.folder);
    if (!read_root.equal(plan.roots[0]))
        plan.roots.push_back(read_root);
    return plan;
}

// The hexadecimal SHA-1 of what the file at `path` holds; a text that is no
// digest when it cannot be read.
py::object content_digest(py::handle path) {
    py::object digest;
    try {
        py::object stream = vk::import_from("builtins", "open")(path, "rb");
        vk::with_context(stream, [&](py::handle file) {
            digest = vk::import_from("hashlib", "file_digest")(file, "sha1").attr("hexdigest")();
        });
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError))
            throw;
        return py::str("unreadable");
    }
    return digest;
}

// The places below the copy that the build fills by other means (the
// script's own files and folders, a folder's files installed one by one),
// by kind and relative path, sorted.
py::list claimed_places(py::handle copy, py::handle copy_path) {
    py::list places;
    py::object relpath = os_path().attr("relpath");
    vk::any_node_below(copy, [&](py::handle node) {
        if (made_before_records(node))
            places.append(py::str(py::isinstance(node, vk::dir_class()) ? "d" : "f") +
                          py::str(relpath(node.attr("get_abspath")(), copy_path)));
        return false;
    });
    places.attr("sort")();
    return places;
}

// What decides the copy of a folder the build makes, as the hexadecimal
// SHA-1 of: each name the folder holds on disk now, its kind and mode and,
// for a file, a digest of its bytes; and the places below the copy that the
// build fills by other means. The build tool would judge the folder by its
// node, whose entries it listed before the steps that fill the folder ran:
// a name that changed kind keeps its old kind in the node for the whole
// build, and a file rewritten with the same size and an old time keeps the
// signature it had. A place the script gives back changes this too, so the
// copy fills it on the next build.
py::str copy_state(py::handle record) {
    CopyPlan plan = plan_of(record);
    py::object hasher = vk::import_from("hashlib", "sha1")();
    py::object encode = vk::import_from("os", "fsencode");
    py::object stat = vk::import_from("os", "stat");
    auto add = [&](const char *kind, py::handle text) {
        hasher.attr("update")(py::bytes(kind) + encode(text) + py::bytes("\0", 1));
    };
    for (const Found &item : walk_made(plan.method, plan.roots, plan.copy_path)) {
        add(item.folder ? "d" : "f", item.rel);
        py::object mode = py::str("gone");
        try {
            mode = py::str(py::object(stat(item.path).attr("st_mode")) & py::int_(07777));
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError))
                throw;
        }
        add("m", mode);
        if (!item.folder)
            add("c", content_digest(item.path));
    }
    for (py::handle place : claimed_places(plan.copy, plan.copy_path))
        add("o", place);
    return hasher.attr("hexdigest")();
}

// The node whose signature is copy_state: a value node of the build tool
// that a record depends on, and that depends on what makes the folder, so
// that it is judged once the folder is made. Its own children never enter
// it, and it is not computed when the node is made ready (an immediate build
// readies a node before its children are built).
constexpr const char *kStateTag = "VK_COPY_STATE";
// The plain tag of that node: its record target.
constexpr const char *kStateOfTag = "VK_STATE_OF";

py::str state_contents(py::object self) {
    return copy_state(plain_tag(self, kStateOfTag));
}

void state_ready(py::object /*self*/) {}

const py::object &copy_state_class() {
    return vk::once([] {
        py::object cls = vk::new_class(vk::this_module(), "CopyState",
                                       vk::import_from("SCons.Node.Python", "Value"),
                                       "What decides the copy of a folder the build makes.");
        // Over the value node's own methods: no sibling to overload.
        py::setattr(cls, "get_text_contents",
                    py::cpp_function(&state_contents, py::name("get_text_contents"),
                                     py::is_method(cls)));
        py::setattr(cls, "make_ready",
                    py::cpp_function(&state_ready, py::name("make_ready"), py::is_method(cls)));
        return cls;
    });
}

// Removes what the last copy (`before`) made at and below the folder `rel`
// of the copy, deepest first; what it did not make stays.
void remove_made_folder(py::handle copy_path, py::handle rel, const CopyRecord &before) {
    py::module_ os = vk::import_module("os");
    py::object join = os_path().attr("join");
    py::str inside = py::str(rel) + py::str("/");
    for (py::handle file : before.files) {
        if (!vk::truthy(py::str(file).attr("startswith")(inside)))
            continue;
        py::object path = join(copy_path, file);
        if (vk::truthy(os_path().attr("islink")(path)) || vk::is_file(path))
            os.attr("remove")(path);
    }
    py::list folders;
    folders.append(rel);
    for (py::handle folder : before.folders)
        if (vk::truthy(py::str(folder).attr("startswith")(inside)))
            folders.append(folder);
    folders.attr("sort")(py::arg("reverse") = true);
    for (py::handle folder : folders) {
        py::object path = join(copy_path, folder);
        if (vk::is_dir(path) && !vk::truthy(os_path().attr("islink")(path)) &&
            py::len(os.attr("listdir")(path)) == 0)
            os.attr("rmdir")(path);
    }
}

// The build action of the copy of a folder the build makes (module function
// `_copy_folder`): copies what lies in the folder now into the copy, except
// at places the script fills itself, removes what the last copy made that
// the folder no longer holds, and records what it made in its target. A
// name the last copy made as a file that the folder now holds as a folder,
// or the reverse, is replaced; another file or folder in the way stops the
// copy.
py::object copy_folder(py::object target, py::object /*source*/, py::object /*env*/) {
    py::object record_target = target[py::int_(0)];
    CopyPlan plan = plan_of(record_target);
    const std::string &method = plan.method;
    const py::object &copy = plan.copy;
    const py::object &folder = plan.folder;
    const py::object &copy_path = plan.copy_path;

    py::module_ os = vk::import_module("os");
    os.attr("makedirs")(copy_path, py::arg("exist_ok") = true);
    copy_folder_mode(plan.roots.back(), copy_path);
    copy_folder_mode(plan.roots.front(), copy_path);
    py::object former;
    CopyRecord before = last_copy(record_target, folder, copy, former);
    py::set files_before(before.files), folders_before(before.folders);
    std::vector<Found> found = walk_made(method, plan.roots, copy_path);
    if (py::len(plan.earlier) != 0) {
        py::set files;
        for (const Found &item : found)
            if (!item.folder)
                files.add(item.rel);
        refuse_shared_files(method, plan.earlier, copy_path, files, folder);
    }

    // Every place is looked at before anything is copied: a clash stops the
    // copy with nothing of it written.
    std::vector<bool> claims;
    claims.reserve(found.size());
    for (const Found &item : found)
        claims.push_back(claimed(method, copy, folder, item));

    CopyRecord made;
    py::set now;
    for (std::size_t index = 0; index < found.size(); ++index) {
        const Found &item = found[index];
        now.add(item.rel);
        py::object to = os_path().attr("join")(copy_path, item.rel);
        if (claims[index]) {
            // The last copy's file, where the script builds its own again:
            // it goes, so that the script's builder, which runs after the
            // copy, finds its target missing and makes it.
            if (!item.folder && files_before.contains(item.rel) &&
                (vk::truthy(os_path().attr("islink")(to)) || vk::is_file(to)))
                os.attr("remove")(to);
            continue;
        }
        if (item.folder) {
            if (vk::truthy(os_path().attr("lexists")(to)) && !vk::is_dir(to)) {
                if (!files_before.contains(item.rel))
                    raise_clash(method.c_str(), to, item.path, true, true);
                os.attr("remove")(to); // the last copy's file, a folder now
            }
            os.attr("makedirs")(to, py::arg("exist_ok") = true);
            copy_folder_mode(item.path, to);
            made.folders.append(item.rel);
            continue;
        }
        if (vk::is_dir(to) && !vk::truthy(os_path().attr("islink")(to))) {
            // The last copy's folder, a file now: what it made there goes.
            if (folders_before.contains(item.rel))
                remove_made_folder(copy_path, item.rel, before);
            if (vk::truthy(os_path().attr("lexists")(to)))
                raise_clash(method.c_str(), to, item.path, false, true);
        }
        copy_file(item.path, to);
        made.files.append(item.rel);
    }
    // What the last copy made and the folder no longer holds goes, unless
    // the script fills that place itself now.
    for (py::handle rel : before.files) {
        if (now.contains(rel))
            continue;
        py::object node = known_below(copy, rel);
        if (!node.is_none() && made_before_records(node))
            continue;
        py::object to = os_path().attr("join")(copy_path, rel);
        if (vk::truthy(os_path().attr("islink")(to)) || vk::is_file(to))
            os.attr("remove")(to);
    }
    py::list gone;
    for (py::handle rel : before.folders)
        if (!now.contains(rel))
            gone.append(rel);
    gone.attr("sort")(py::arg("reverse") = true);
    for (py::handle rel : gone) {
        py::object to = os_path().attr("join")(copy_path, rel);
        if (vk::is_dir(to) && !vk::truthy(os_path().attr("islink")(to)) &&
            py::len(os.attr("listdir")(to)) == 0)
            os.attr("rmdir")(to);
    }
    // The record holds the state it copied, so that what depends on the
    // copy's folder (an archive of it) is judged again when a file changed
    // but kept its size and time.
    py::object state = plain_tag(record_target, kStateTag);
    if (!state.is_none())
        made.state = state.attr("get_csig")();
    write_record(record_target.attr("get_abspath")(), made);
    skip_when_scanning(copy, made);
    if (former && vk::truthy(os_path().attr("lexists")(former)))
        os.attr("remove")(former);
    return py::none();
}

} // namespace

bool made_by_the_build(py::handle folder) {
    return makers_of(folder, true).any;
}

namespace {

// The build tool reads a file that no builder makes as soon as nothing it
// depends on is left to build. A file below the copy of a folder the build
// makes that a step reads (a digest, a command, a registration) is such a
// file until the copy is made: without a dependency on the copy's record it
// is read before the copy, as missing or as the last build left it, at any
// number of jobs. The script may name it before or after it declares the
// copy, by any means; so the dependency is added once every script is read,
// when the build starts (and before an immediate build).

// Whether `node` is among what `record` depends on, directly or further
// down, as far as the build knows it now: waiting for the record, it would
// wait for itself. The walk keeps its own stack.
class Reach {
public:
    explicit Reach(py::handle record) : start_(borrowed(record)) {}

    bool holds(py::handle node) {
        if (!walked_)
            walk();
        return reached_.count(node.ptr()) != 0;
    }

private:
    void walk() {
        walked_ = true;
        std::vector<py::object> stack{start_};
        while (!stack.empty()) {
            py::object node = std::move(stack.back());
            stack.pop_back();
            for (const char *list : {"sources", "depends", "implicit", "prerequisites"}) {
                py::object children = py::getattr(node, list, py::none());
                if (children.is_none())
                    continue;
                for (py::handle child : vk::snapshot(children)) {
                    if (!reached_.insert(child.ptr()).second)
                        continue;
                    kept_.append(child);
                    stack.push_back(borrowed(child));
                }
            }
        }
    }

    py::object start_;
    bool walked_ = false;
    std::unordered_set<PyObject *> reached_;
    py::list kept_; // holds the reached nodes, so that no other object takes their address
};

// The build tool takes the signature of a file older than its allowed drift
// from what it stored, when the file's time is the one it stored: a file
// that the copy rewrites with the same time (a fixed time of the folder's
// files) would keep its old signature. The signature of such a file is read
// from its bytes.
void forget_drifted_signature(py::handle node) {
    py::object known = borrowed(node);
    if (!py::isinstance(node, vk::file_class())) {
        // An entry that is a file on disk becomes a file node, as the build
        // makes it when it reaches it; anything else stays as it is.
        if (Py_TYPE(node.ptr()) != reinterpret_cast<PyTypeObject *>(vk::entry_class().ptr()) ||
            !vk::is_file(node.attr("get_abspath")()))
            return;
        known = node.attr("disambiguate")();
        if (!py::isinstance(known, vk::file_class()))
            return;
    }
    py::object stored = known.attr("get_stored_info")();
    py::object info = py::getattr(stored, "ninfo", py::none());
    if (!info.is_none() && py::hasattr(info, "csig"))
        py::delattr(info, "csig");
}

// The mark on the build tool's main module that its build starts with
// wait_for_copies: put in place once per process, whichever loaded copy of
// this module declares a copy first.
constexpr const char *kWaitsForCopies = "_vk_waits_for_copies";

void wait_for_copies_when_building() {
    py::module_ main = vk::import_module("SCons.Script.Main");
    if (py::hasattr(main, kWaitsForCopies))
        return;
    py::object build_targets = main.attr("_build_targets");
    main.attr("_build_targets") = py::cpp_function(
        [build_targets](py::args args, py::kwargs kwargs) -> py::object {
            if (!vk::truthy(vk::import_from("SCons.Script.Main", "GetOption")("clean")))
                wait_for_copies(false);
            return build_targets(*args, **kwargs);
        },
        py::name("_build_targets"));
    main.attr(kWaitsForCopies) = py::bool_(true);
}

} // namespace

void wait_for_copies(bool immediate) {
    // An immediate build from a build action runs while the build tool
    // judges and builds these nodes: they are left as they are.
    if (immediate && !vk::reading_scripts())
        return;
    py::object fs = vk::scons_fs().attr("default_fs");
    if (fs.is_none())
        return;
    py::object top = fs.attr("Top");
    py::object records = known_below(top, py::str(kCopyRecords));
    if (records.is_none())
        return;
    py::object copies = plain_tag(records, kCopiesTag);
    if (copies.is_none())
        return;
    for (py::handle pair : vk::snapshot(copies)) {
        py::object record = pair[py::int_(0)];
        py::object copy = pair[py::int_(1)];
        // Judged afresh: an immediate build may have judged it while the
        // scripts were read, before every place below the copy was claimed.
        py::object state = plain_tag(record, kStateTag);
        if (!state.is_none())
            state.attr("clear")();
        record.attr("clear")();
        py::object folder = plain_tag(record, kCopyIntoTag)[py::int_(3)];
        py::object read_from = source_folder(folder);
        py::list waiting, built;
        vk::any_node_below(copy, [&](py::handle node) {
            if (lies_under(node, records))
                return false;
            if (lies_under(node, folder) || lies_under(node, read_from))
                return false; // the folder copied lies in its copy
            if (py::isinstance(node, vk::dir_class())) {
                // A folder another builder makes there waits too: where the
                // folder copied holds one, the copy refuses it before that
                // builder writes into it.
                if (made_before_records(node) && copy_source_of(node).is_none())
                    built.append(node);
                return false;
            }
            if (vk::truthy(node.attr("has_builder")())) {
                built.append(node);
                return false;
            }
            // A variant folder's file that its source folder holds is that
            // source's duplicate, not the copy's.
            py::object source = node.attr("srcnode")();
            if (source.is(node) || !vk::is_file(source.attr("get_abspath")()))
                waiting.append(node);
            return false;
        });
        Reach reach(record);
        py::list depends;
        depends.append(record);
        for (py::handle node : waiting) {
            if (vk::is_in(record, node.attr("depends_set")) || reach.holds(node))
                continue;
            node.attr("add_dependency")(depends);
            // In a variant folder that duplicates its sources, the build
            // tool takes a file no builder makes for a source to copy from
            // the source folder, and removes it where that has none: this
            // one is the copy's.
            node.attr("duplicate") = 0;
            forget_drifted_signature(node);
        }
        // A file the build makes there is built after the copy too (its
        // signature left alone): a place the script claims again holds the
        // copy's file until the copy takes it away (see copy_folder), and
        // the builder then finds its target missing.
        for (py::handle node : built) {
            py::object before = node.attr("prerequisites");
            if ((!before.is_none() && vk::is_in(record, before)) || reach.holds(node))
                continue;
            node.attr("add_prerequisite")(depends);
        }
    }
}

void copy_when_built(py::handle env, const char *method, py::handle source, py::handle target) {
    py::object record = record_node(env, source, target);
    if (vk::truthy(record.attr("has_builder")()))
        return; // declared for this pair already
    py::list folders;
    folders.append(source);
    // In a variant folder the folder also reads its source folder.
    py::object read_from = source_folder(source);
    if (!read_from.is(source))
        folders.append(read_from);
    py::str display = py::str("Install folder: \"") +
                      py::str(vk::escape_subst(py::str(source))) + py::str("\" as \"") +
                      py::str(vk::escape_subst(py::str(target))) + py::str("\"");
    // No sources: what decides the copy is what the folder holds once it is
    // made (see copy_state), not the folder's node, whose entries the build
    // lists before the steps that fill it run.
    one_off_build(env, record, py::list(), vk::module_attr("_copy_folder"), display, py::dict(),
                  vk::file_class(), py::handle(), method);
    py::object state = copy_state_class()(py::str("what ") + py::str(record) + py::str(" copies"));
    state.attr("Tag")(kStateOfTag, record);
    record.attr("Tag")(kStateTag, state);
    env.attr("Depends")(state, folders);
    env.attr("Depends")(record, state);
    wait_for_copies_when_building();
    // Copies of other folders the build makes into the same place (or one
    // above or below it) are made one after the other, the earlier ones
    // first, and a file both put at the same place is refused.
    py::object records = record.attr("dir");
    py::object copies = plain_tag(records, kCopiesTag);
    if (copies.is_none()) {
        copies = py::list();
        records.attr("Tag")(kCopiesTag, copies);
    }
    py::list earlier;
    py::object copy_path = target.attr("get_abspath")();
    for (py::handle other : vk::snapshot(copies)) {
        py::object other_path = other[py::int_(1)].attr("get_abspath")();
        if (!overlaps(copy_path, other_path))
            continue;
        env.attr("Depends")(record, other[py::int_(0)]);
        earlier.append(other);
    }
    copies.attr("append")(py::make_tuple(record, target));
    record.attr("Tag")(kCopyIntoTag, py::make_tuple(target, method, earlier, source));
    py::object former;
    CopyRecord last = last_copy(record, source, target, former);
    skip_when_scanning(target, last);
    // The build tool removes a target before it builds it; the record of
    // the last copy is read first.
    env.attr("Precious")(record);
    // What depends on the copy waits for it, and is looked at again after.
    env.attr("Depends")(target, record);
    // A folder below a folder target is filled when that is built; each
    // folder target is built again when what its builder reads changes.
    py::object at = source.attr("dir");
    while (!at.is_none()) {
        if (made_before_records(at)) {
            env.attr("Depends")(state, at);
            break;
        }
        py::object up = at.attr("dir");
        if (up.is(at))
            break;
        at = std::move(up);
    }
    for (const py::object &folder : makers_of(source, false).folder_targets)
        judge_by_sources(env, method, folder);
    if (!cleaning(env))
        return;
    // A clean run removes the files the last copy made.
    py::list files;
    for (py::handle rel : last.files) {
        py::object path = os_path().attr("join")(copy_path, rel);
        if (vk::truthy(os_path().attr("islink")(path)) || vk::is_file(path))
            files.append(env.attr("fs").attr("Entry")(path));
    }
    if (py::len(files) != 0)
        env.attr("Clean")(record, files);
}

void register_made_folder_copies(py::module_ &m) {
    m.def("_record_sources", &record_sources, py::arg("target"), py::arg("source"), py::arg("env"),
          "The build action of the record of what a folder target's builder reads: their "
          "signatures and paths.");
    m.def("_forget_sources", &forget_sources, py::arg("target"), py::arg("source"), py::arg("env"),
          "Runs before a folder target's own actions: removes the record of what its builder "
          "reads.");
    m.def("_keep_sources", &keep_sources, py::arg("target"), py::arg("source"), py::arg("env"),
          "Runs after a folder target's own actions: writes the record of what its builder "
          "reads again.");
    m.def("_copy_folder", &copy_folder, py::arg("target"), py::arg("source"), py::arg("env"),
          "The build action of the copy of a folder the build makes: copies what it holds now "
          "and records it in the target.");
}

} // namespace toolbelt
