// The packer job `Satchel`: walks the application folder into the project
// model, renders config.evb with xmltodict, writes it into a work folder
// (a new temporary folder, or the given build folder), runs the console
// packer on it and cleans up after a success. After a failure the project
// file stays, so that it can be looked at.
//
// Rules the job keeps beyond the plain steps:
// - config.evb is written in UTF-8, the encoding its declaration names, so
//   that names outside ASCII reach the packer intact;
// - jobs that share a build folder run one at a time (SCons -j runs actions
//   in threads of one process), since each writes and removes the same
//   config.evb there;
// - the walk does not enter a folder that is already on its way down (a link
//   back to an ancestor), which would otherwise never end;
// - while the job's `_recurse_directories` is its own, the walk enters
//   folders in place, on a stack of its own, so that no depth of folders
//   exhausts the stack of the build job's thread;
// - a FIFO, socket or device file in the application folder is refused (a
//   UserError naming it): it cannot be packed, and leaving it out without a
//   word would make an executable that lacks a file of the application;
// - the job's own project file is never packed: a config.evb that a failed
//   run left in the work folder, where that folder lies inside the
//   application folder, is no file of the application.
#include <pybind11/pybind11.h>

#include <string>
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
#include "tools/satchel/satchel.h"

namespace satchel {

namespace {

using py::arg;

const char *const kConfigName = "config.evb";

// --- helpers ---------------------------------------------------------------

py::object os_attr(const char *name) {
    return vk::module_attr("os").attr(name);
}

// The identity of a folder: device and inode of what a path leads to.
using FolderId = std::pair<unsigned long long, unsigned long long>;

FolderId folder_identity(py::handle path) {
    py::object st = os_attr("stat")(path);
    return {st.attr("st_dev").cast<unsigned long long>(),
            st.attr("st_ino").cast<unsigned long long>()};
}

// The folders on the walk's current way down, per thread: a walk runs in the
// one thread that runs its action and may re-enter `_recurse_directories`
// through the job object, so the chain cannot travel as an argument.
thread_local std::vector<FolderId> t_walk_chain;

// The folders that one call of `_recurse_directories` put on the chain,
// taken off again whatever happens.
class ChainEntries {
public:
    ChainEntries() = default;
    ~ChainEntries() {
        for (; added_ > 0; --added_)
            t_walk_chain.pop_back();
    }
    ChainEntries(const ChainEntries &) = delete;
    ChainEntries &operator=(const ChainEntries &) = delete;

    void enter(FolderId id) {
        t_walk_chain.push_back(id);
        ++added_;
    }
    void leave() {
        t_walk_chain.pop_back();
        --added_;
    }

private:
    std::size_t added_ = 0;
};

bool on_current_way(FolderId id) {
    for (const auto &seen : t_walk_chain)
        if (seen == id)
            return true;
    return false;
}

// The project text as bytes: UTF-8, line feeds as the platform's line end
// (as a text-mode write would give them). A name that is no valid text (a
// file name with bytes that are not UTF-8) cannot be written: the error
// names it.
py::bytes encode_config(py::str text) {
    py::str linesep = os_attr("linesep");
    py::object platform_text = text.attr("replace")("\n", linesep);
    try {
        return platform_text.attr("encode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError))
            throw;
        py::object error = e.value();
        py::object whole = error.attr("object");
        Py_ssize_t start = error.attr("start").cast<Py_ssize_t>();
        Py_ssize_t begin = whole.attr("rfind")(">", 0, start).cast<Py_ssize_t>() + 1;
        Py_ssize_t end = whole.attr("find")("<", start).cast<Py_ssize_t>();
        if (end < 0)
            end = py::len(whole);
        py::object name = whole[py::slice(begin, end, 1)];
        vk::raise_error(PyExc_ValueError, std::string("cannot write ") + kConfigName +
                                              " in UTF-8: the name " +
                                              vk::to_string(py::repr(name)) +
                                              " is not valid text (" + vk::to_string(error) + ")");
    }
}

// A path in the form in which two spellings of one file compare equal.
py::object comparable(py::handle path) {
    return vk::os_path().attr("normcase")(vk::os_path().attr("abspath")(path));
}

// The project file of the job's build folder, comparable; None without one
// (a new temporary folder holds nothing of the application folder).
py::object own_project_file(py::object job) {
    py::object build_dir = job.attr("_build_dir");
    if (build_dir.is_none())
        return py::none();
    return comparable(job.attr("_get_configuration_path")(build_dir));
}

// One lock per build folder, for the life of the process.
py::object folder_lock(py::handle folder) {
    const py::object &locks = vk::once([] { return py::object(py::dict()); });
    py::object key = vk::os_path().attr("normcase")(vk::os_path().attr("realpath")(folder));
    py::object lock = vk::import_from("threading", "Lock")();
    return locks.attr("setdefault")(key, lock);
}

// --- the work folder ---------------------------------------------------------

// The context manager of `_make_temp_directory`: entering makes a temporary
// folder (no build folder) or takes the build folder; leaving normally
// removes the temporary folder, or only the build folder's config.evb;
// leaving with an exception removes nothing.
void work_init(py::object self, py::object job) {
    self.attr("_job") = job;
    self.attr("_temp_dir") = py::none();
}

py::object work_enter(py::object self) {
    py::object build_dir = self.attr("_job").attr("_build_dir");
    if (!build_dir.is_none())
        return build_dir;
    py::object temp = vk::module_attr("tempfile").attr("mkdtemp")();
    self.attr("_temp_dir") = temp;
    return temp;
}

bool work_exit(py::object self, py::object exc_type, py::object /*exc*/, py::object /*tb*/) {
    if (!exc_type.is_none())
        return false;
    py::object temp = self.attr("_temp_dir");
    if (!temp.is_none()) {
        vk::module_attr("shutil").attr("rmtree")(temp);
    } else {
        py::object job = self.attr("_job");
        os_attr("remove")(job.attr("_get_configuration_path")(job.attr("_build_dir")));
    }
    return false;
}

py::object work_directory_class() {
    return vk::once([] {
        py::object cls = vk::new_class(vk::this_module(), "_WorkDirectory", vk::object_class(),
                                       "The work folder of one packer run.");
        vk::def_init(cls, &work_init, arg("job"));
        vk::def_method(cls, "__enter__", &work_enter);
        vk::def_method(cls, "__exit__", &work_exit, arg("exc_type"), arg("exc"), arg("tb"));
        return cls;
    });
}

// --- Satchel -------------------------------------------------------------------

void job_init(py::object self, py::object input_file, py::object output_file,
              py::object app_entry_dir, py::object excluded_files, py::object command,
              py::object build_dir) {
    self.attr("_input_file") = input_file;
    self.attr("_output_file") = output_file;
    self.attr("_app_entry_dir") = app_entry_dir;
    py::object excluded = vk::truthy(excluded_files) ? excluded_files : py::list();
    self.attr("_excluded_files") = excluded;
    py::list ends;
    ends.append(input_file);
    ends.append(output_file);
    excluded.attr("extend")(ends);
    py::dict content;
    self.attr("_content") = content;
    self.attr("_command") = command;
    self.attr("_build_dir") = build_dir;
    py::dict elements;
    elements["elements"] = content;
    self.attr("_elements") = elements;
    self.attr("_top_level_files") = vk::module_attr("TopLevelFiles")();
    self.attr("_options") = vk::module_attr("Options")();
    self.attr("_packaging") = vk::module_attr("Packaging")();
    self.attr("_registries") = vk::module_attr("Registries")();
}

void job_update_dict(py::object self, py::object parent) {
    py::dict current;
    current["InputFile"] = self.attr("_input_file");
    current["OutputFile"] = self.attr("_output_file");
    for (const char *section : {"_top_level_files", "_options", "_packaging", "_registries"})
        self.attr(section).attr("update_dict")(current);
    parent.attr("update")(current);
}

// The function as registered: while a job's `_recurse_directories` is this
// one, folders are entered in place.
const py::object &recurse_function() {
    return vk::once([] {
        return vk::method_function(vk::module_attr("Satchel"), "_recurse_directories");
    });
}

// One folder being walked: the entry that it fills, read by the job `self`.
struct WalkLevel {
    py::object self;
    py::object virtual_directory;
    py::object root_directory;
    py::object excluded;
    py::object project_file;
    py::list listing;
    std::size_t next = 0;
};

WalkLevel open_folder(py::object self, py::object virtual_directory, py::object root_directory,
                      ChainEntries &chain) {
    chain.enter(folder_identity(root_directory));
    WalkLevel level;
    level.excluded = self.attr("_excluded_files");
    level.project_file = own_project_file(self);
    level.listing = os_attr("listdir")(root_directory);
    level.self = std::move(self);
    level.virtual_directory = std::move(virtual_directory);
    level.root_directory = std::move(root_directory);
    return level;
}

void recurse_directories(py::object self, py::object virtual_directory, py::object root_directory) {
    ChainEntries chain;
    std::vector<WalkLevel> levels;
    levels.push_back(open_folder(std::move(self), std::move(virtual_directory),
                                 std::move(root_directory), chain));
    while (true) {
        WalkLevel &level = levels.back();
        if (level.next >= py::len(level.listing)) {
            // A folder is complete, its whole subtree inside it, before it
            // is appended to its parent.
            chain.leave();
            if (levels.size() == 1)
                return;
            py::object done = std::move(level.virtual_directory);
            levels.pop_back();
            levels.back().virtual_directory.attr("append_file_or_directory")(done);
            continue;
        }
        py::object name = level.listing[level.next++];
        py::object path = vk::path_join(level.root_directory, name);
        if (vk::is_in(path, level.excluded))
            continue;
        if (!level.project_file.is_none() && comparable(path).equal(level.project_file))
            continue;
        if (vk::is_dir(path)) {
            if (on_current_way(folder_identity(path))) {
                vk::module_attr("util").attr("warn")(
                    "satchel: `" + vk::to_string(path) +
                    "` leads back to a folder it lies in; it is left out");
                continue;
            }
            py::object directory = vk::module_attr("Directory")(name);
            py::object method = level.self.attr("_recurse_directories");
            py::object own = vk::bound_self(method, recurse_function());
            if (own) {
                WalkLevel inner = open_folder(own, directory, path, chain);
                levels.push_back(std::move(inner));
                continue;
            }
            vk::check_stack("Satchel._recurse_directories");
            method(directory, path);
            level.virtual_directory.attr("append_file_or_directory")(directory);
        } else if (vk::is_file(path)) {
            level.virtual_directory.attr("append_file_or_directory")(
                vk::module_attr("File")(name, path));
        } else {
            // A FIFO, socket or device cannot be packed as a file.
            vk::refuse_special_file("Satchel", path, "packed");
        }
        // Anything else (a dangling link) is left out.
    }
}

py::object get_configuration(py::object self) {
    if (self.attr("_app_entry_dir").is_none())
        vk::raise_error(PyExc_ValueError,
                        "Satchel: no application folder given (\"app_entry_dir\" is missing)");
    self.attr("_recurse_directories")(self.attr("_top_level_files"), self.attr("_app_entry_dir"));
    self.attr("update_dict")(self.attr("_content"));
    return vk::module_attr("xmltodict").attr("unparse")(self.attr("_elements"));
}

py::object get_configuration_path(py::object /*self*/, py::object base_dir) {
    return vk::path_join(base_dir, kConfigName);
}

void run_in_work_directory(py::object self, py::object text) {
    vk::with_context(self.attr("_make_temp_directory")(), [&](py::handle work) {
        py::object path = self.attr("_get_configuration_path")(work);
        vk::write_whole(path, encode_config(text));
        self.attr("_exec")(path, work);
    });
}

py::object process(py::object self) {
    py::object build_dir = self.attr("_build_dir");
    if (build_dir.is_none()) {
        run_in_work_directory(self, self.attr("_get_configuration")());
    } else {
        // The walk runs under the lock too: the application folder may be
        // the build folder, where another job's config.evb must not be seen.
        vk::with_context(folder_lock(build_dir), [&](py::handle) {
            run_in_work_directory(self, self.attr("_get_configuration")());
        });
    }
    return self.attr("_elements");
}

py::object make_temp_directory(py::object self) {
    return work_directory_class()(self);
}

void exec_packer(py::object self, py::object configuration_path, py::object cwd) {
    py::list args;
    args.append(self.attr("_command"));
    args.append(configuration_path);
    py::object child = vk::module_attr("subprocess").attr("Popen")(args, arg("cwd") = cwd);
    child.attr("communicate")();
    if (!py::object(child.attr("returncode")).equal(py::int_(0)))
        vk::raise_error(PyExc_ValueError, "Failed to generate executed file");
}

} // namespace

void register_job(py::module_ &m) {
    py::object cls = vk::make_class(m, "Satchel", m.attr("CommonBase"),
                                    "One packer job: a program and an application folder packed "
                                    "into one executable.");
    vk::def_init(cls, &job_init, arg("input_file"), arg("output_file"), arg("app_entry_dir"),
                 arg("excluded_files") = py::none(), arg("command") = py::none(),
                 arg("build_dir") = py::none());
    vk::def_method(cls, "update_dict", &job_update_dict, arg("parent"),
                   "Writes the input and output files and the four sections into parent.");
    vk::def_method(
        cls, "_recurse_directories", &recurse_directories, arg("virtual_directory"),
        arg("root_directory"),
        "Adds an entry to virtual_directory for each file and folder in root_directory.");
    recurse_function();
    vk::def_method(cls, "_get_configuration", &get_configuration,
                   "Walks the application folder and returns the text of config.evb.");
    vk::def_method(cls, "_get_configuration_path", &get_configuration_path, arg("base_dir"),
                   "The path of config.evb in base_dir.");
    vk::def_method(cls, "process", &process,
                   "Runs the job; returns the mapping config.evb was rendered from.");
    vk::def_method(cls, "_make_temp_directory", &make_temp_directory,
                   "A context manager whose value is the work folder.");
    vk::def_method(cls, "_exec", &exec_packer, arg("configuration_path"), arg("cwd"),
                   "Runs the packer on the project file; ValueError when it fails.");
}

} // namespace satchel
