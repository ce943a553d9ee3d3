// The project model of one packer job: the sections of the project file
// (files, options, packaging, registries) and the tree of packed folders and
// files. Every object writes itself into a mapping with `update_dict`; each
// writer builds a new mapping of its own and merges it into its parent with
// one `parent.update`, so keys keep the place of their first write. The
// packer wants texts everywhere, so booleans are always written as the texts
// of `_get_true_string` and `_get_false_string`, looked up through the object.
// Folders and their entry lists write one another in turn; while their
// writers are the ones defined here, a tree is written with a stack of its
// own, so that no depth of folders exhausts the thread's stack.
#include <pybind11/pybind11.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "common/classes.h"
#include "common/errors.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "tools/satchel/satchel.h"

namespace satchel {

namespace {

using py::arg;

// --- helpers ---------------------------------------------------------------

py::object true_text(py::handle self) {
    return self.attr("_get_true_string")();
}

py::object false_text(py::handle self) {
    return self.attr("_get_false_string")();
}

void merge(py::handle parent, py::handle mapping) {
    parent.attr("update")(mapping);
}

// --- CommonBase --------------------------------------------------------------

py::str get_true_string() {
    return py::str("True");
}

py::str get_false_string() {
    return py::str("False");
}

py::object to_string_bool(py::object self, py::object value) {
    return vk::truthy(value) ? true_text(self) : false_text(self);
}

void common_update_dict(py::object self, py::object /*parent*/) {
    std::string cls = vk::to_string(py::type::of(self).attr("__name__"));
    vk::raise_error(PyExc_NotImplementedError, cls + ".update_dict is not implemented");
}

// --- TopLevelFiles -------------------------------------------------------------

void top_level_init(py::object self, py::object enabled, py::object delete_extracted_on_exit,
                    py::object compress_files) {
    self.attr("_enabled") = self.attr("_to_string_bool")(enabled);
    self.attr("_delete_extracted_on_exit") = self.attr("_to_string_bool")(delete_extracted_on_exit);
    self.attr("_compress_files") = self.attr("_to_string_bool")(compress_files);
    self.attr("_root_directory") =
        vk::module_attr("Directory")("%DEFAULT FOLDER%", arg("is_root") = true);
}

void top_level_update_dict(py::object self, py::object parent) {
    py::object new_file = vk::ordered_dict();
    py::dict current;
    current["Enabled"] = self.attr("_enabled");
    current["DeleteExtractedOnExit"] = self.attr("_delete_extracted_on_exit");
    current["CompressFiles"] = self.attr("_compress_files");
    current["Files"] = new_file;
    py::dict section;
    section["Files"] = current;
    merge(parent, section);
    // The root folder fills its mapping after it already hangs in the parent.
    self.attr("_root_directory").attr("update_dict")(new_file);
}

void top_level_append(py::object self, py::object entry) {
    self.attr("_root_directory").attr("append_file_or_directory")(entry);
}

// --- Options, Packaging, Registries --------------------------------------------

void options_update_dict(py::object self, py::object parent) {
    py::dict current;
    current["ShareVirtualSystem"] = false_text(self);
    current["MapExecutableWithTemporaryFile"] = true_text(self);
    current["AllowRunningOfVirtualExeFiles"] = true_text(self);
    py::dict section;
    section["Options"] = current;
    merge(parent, section);
}

void disabled_section(py::handle self, py::handle parent, const char *key) {
    py::dict current;
    current["Enabled"] = false_text(self);
    py::dict section;
    section[key] = current;
    merge(parent, section);
}

void packaging_update_dict(py::object self, py::object parent) {
    disabled_section(self, parent, "Packaging");
}

void registries_update_dict(py::object self, py::object parent) {
    disabled_section(self, parent, "Registries");
}

// --- the tree of folders ---------------------------------------------------------

// The writers as registered: an object whose `update_dict` is one of these
// is written in place.
const py::object &directory_writer() {
    return vk::once(
        [] { return vk::method_function(vk::module_attr("Directory"), "update_dict"); });
}

const py::object &files_writer() {
    return vk::once([] { return vk::method_function(vk::module_attr("Files"), "update_dict"); });
}

// Writes a tree of folders: a Directory writes its settings and then has its
// Files object write the entries into the same mapping; a Files object has
// each entry write itself into a new mapping of its own. Each step is the
// one that the object's own `update_dict` would make, in the same order; an
// object whose `update_dict` is another one's is asked to write itself.
class TreeWriter {
public:
    // `update_dict` of `self` (a Directory when `folder`, else a Files).
    void write(bool folder, py::object self, py::object parent) {
        enter(folder, std::move(self), std::move(parent));
        while (!open_.empty())
            step();
    }

private:
    struct Writing {
        bool folder;
        py::object self;
        py::object parent;
        bool started = false;
        py::object current;   // a folder's own mapping
        py::list files;       // a Files object's list of entry mappings
        py::object entries;   // ... the iterator over its entries
        py::object written;   // ... the mapping of the entry being written
    };

    void enter(bool folder, py::object self, py::object parent) {
        // An object met again inside itself would be written without end.
        if (!writing_.insert(self.ptr()).second)
            vk::raise_error(PyExc_RecursionError,
                            "maximum recursion depth exceeded in update_dict (a folder of the "
                            "project model holds itself)");
        Writing writing;
        writing.folder = folder;
        writing.self = std::move(self);
        writing.parent = std::move(parent);
        open_.push_back(std::move(writing));
    }

    void leave() {
        writing_.erase(open_.back().self.ptr());
        open_.pop_back();
        // An entry list goes on with the next entry, once it holds this one.
        if (!open_.empty() && !open_.back().folder)
            open_.back().files.append(open_.back().written);
    }

    // `object.update_dict(parent)`: in place when it is one of the writers
    // here, else called.
    void delegate(py::handle object, py::object parent) {
        py::object method = object.attr("update_dict");
        if (py::object self = vk::bound_self(method, directory_writer())) {
            enter(true, std::move(self), std::move(parent));
            return;
        }
        if (py::object self = vk::bound_self(method, files_writer())) {
            enter(false, std::move(self), std::move(parent));
            return;
        }
        vk::check_stack("update_dict");
        method(parent);
        if (!open_.back().folder)
            open_.back().files.append(open_.back().written);
    }

    void step() {
        Writing &top = open_.back();
        if (top.folder)
            step_folder(top);
        else
            step_files(top);
    }

    void step_folder(Writing &folder) {
        py::handle self = folder.self;
        if (!folder.started) {
            folder.started = true;
            py::object current = vk::ordered_dict();
            current["Type"] = self.attr("_type");
            current["Name"] = self.attr("_name");
            current["Action"] = self.attr("_action");
            current["OverwriteDateTime"] = false_text(self);
            current["OverwriteAttributes"] = false_text(self);
            current["HideFromDialogs"] = py::str("0");
            folder.current = current;
            delegate(self.attr("_files"), current);
            return;
        }
        if (vk::truthy(self.attr("_is_root"))) {
            py::object root = vk::ordered_dict();
            root["File"] = folder.current;
            merge(folder.parent, root);
        } else {
            merge(folder.parent, folder.current);
        }
        leave();
    }

    void step_files(Writing &list) {
        if (!list.started) {
            list.started = true;
            py::dict holder;
            holder["File"] = list.files;
            py::object current = vk::ordered_dict();
            current["Files"] = holder;
            merge(list.parent, current);
            // The list already hangs in the parent; each entry is added as
            // written. The entries as they are now: an entry's own writer may
            // change the list.
            list.entries = py::iter(vk::snapshot(list.self.attr("_files")));
            return;
        }
        PyObject *entry = PyIter_Next(list.entries.ptr());
        if (entry == nullptr) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            leave();
            return;
        }
        py::object held = py::reinterpret_steal<py::object>(entry);
        list.written = vk::ordered_dict();
        delegate(held, list.written);
    }

    std::vector<Writing> open_;
    std::unordered_set<PyObject *> writing_; // the objects in open_
};

// --- Directory -------------------------------------------------------------------

void directory_init(py::object self, py::object name, py::object is_root) {
    self.attr("_type") = self.attr("TYPE");
    self.attr("_name") = name;
    self.attr("_action") = py::str("0");
    self.attr("_is_root") = is_root;
    self.attr("_files") = vk::module_attr("Files")();
}

void directory_update_dict(py::object self, py::object parent) {
    TreeWriter().write(true, std::move(self), std::move(parent));
}

void directory_append(py::object self, py::object entry) {
    self.attr("_files").attr("append_file_or_directory")(entry);
}

// --- File --------------------------------------------------------------------------

void file_init(py::object self, py::object name, py::object file_path) {
    self.attr("_name") = name;
    self.attr("_file_path") = file_path;
    self.attr("_type") = self.attr("TYPE");
}

void file_update_dict(py::object self, py::object parent) {
    py::object current = vk::ordered_dict();
    current["Type"] = self.attr("_type");
    current["Name"] = self.attr("_name");
    current["File"] = self.attr("_file_path");
    current["ActiveX"] = false_text(self);
    current["ActiveXInstall"] = false_text(self);
    current["Action"] = py::str("0");
    current["OverwriteDateTime"] = false_text(self);
    current["OverwriteAttributes"] = false_text(self);
    current["PassCommandLine"] = false_text(self);
    current["HideFromDialogs"] = py::str("0");
    merge(parent, current);
}

// --- Files ---------------------------------------------------------------------------

void files_init(py::object self) {
    self.attr("_files") = py::list();
}

void files_update_dict(py::object self, py::object parent) {
    TreeWriter().write(false, std::move(self), std::move(parent));
}

void files_append(py::object self, py::object entry) {
    self.attr("_files").attr("append")(entry);
}

} // namespace

void register_common_base(py::module_ &m) {
    py::object cls =
        vk::make_class(m, "CommonBase", vk::object_class(),
                       "Base of the project model: boolean texts and the writer interface.");
    vk::def_static(cls, "_get_true_string", &get_true_string,
                   "The text written for true: \"True\".");
    vk::def_static(cls, "_get_false_string", &get_false_string,
                   "The text written for false: \"False\".");
    vk::def_method(cls, "_to_string_bool", &to_string_bool, arg("value"),
                   "The true or false text, by the truth of value.");
    vk::def_method(cls, "update_dict", &common_update_dict, arg("parent"),
                   "Writes the object into parent; every model class overrides it.");
}

void register_model(py::module_ &m) {
    py::object base = m.attr("CommonBase");

    py::object top = vk::make_class(m, "TopLevelFiles", base, "The files section of the project.");
    vk::def_init(top, &top_level_init, arg("enabled") = true,
                 arg("delete_extracted_on_exit") = false, arg("compress_files") = true);
    vk::def_method(top, "update_dict", &top_level_update_dict, arg("parent"),
                   "Writes the section under \"Files\", with the root folder inside it.");
    vk::def_method(top, "append_file_or_directory", &top_level_append, arg("file_or_directory"),
                   "Adds an entry to the root folder.");

    py::object options = vk::make_class(m, "Options", base, "The packer's fixed options.");
    vk::def_method(options, "update_dict", &options_update_dict, arg("parent"),
                   "Writes the section under \"Options\".");
    py::object packaging = vk::make_class(m, "Packaging", base, "Packaging, always disabled.");
    vk::def_method(packaging, "update_dict", &packaging_update_dict, arg("parent"),
                   "Writes the section under \"Packaging\".");
    py::object registries = vk::make_class(m, "Registries", base, "Registries, always disabled.");
    vk::def_method(registries, "update_dict", &registries_update_dict, arg("parent"),
                   "Writes the section under \"Registries\".");

    py::object directory =
        vk::make_class(m, "Directory", base, "A folder of the packed file system.");
    directory.attr("TYPE") = py::str("3");
    vk::def_init(directory, &directory_init, arg("name"), arg("is_root") = false);
    vk::def_method(directory, "update_dict", &directory_update_dict, arg("parent"),
                   "Writes the folder's settings and entries (the root under \"File\").");
    vk::def_method(directory, "append_file_or_directory", &directory_append,
                   arg("file_or_directory"), "Adds an entry to the folder.");

    py::object file = vk::make_class(m, "File", base, "A file of the packed file system.");
    file.attr("TYPE") = py::str("2");
    vk::def_init(file, &file_init, arg("name"), arg("file_path"));
    vk::def_method(file, "update_dict", &file_update_dict, arg("parent"),
                   "Writes the file's settings, its path under \"File\".");

    py::object files = vk::make_class(m, "Files", base, "The entries of one folder, in order.");
    vk::def_init(files, &files_init);
    vk::def_method(files, "update_dict", &files_update_dict, arg("parent"),
                   "Writes \"Files\" -> {\"File\": [one mapping per entry]}.");
    vk::def_method(files, "append_file_or_directory", &files_append, arg("file_or_directory"),
                   "Appends an entry.");
    directory_writer();
    files_writer();
}

} // namespace satchel
