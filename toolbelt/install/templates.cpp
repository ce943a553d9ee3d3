// Files generated from templates, and archives unpacked member by member.
//
// VkFileGen's action fills a `string.Template` from FILE_TEMPLATE_VALUES.
// VkFileUnpack's emitter opens each archive while the build scripts are read
// and declares every member as a target of its own; its action unpacks the
// archives into the directory the caller named, which the emitter records on
// each member node (the action only sees the member targets).
#include <pybind11/pybind11.h>

#include <cctype>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;

// Plain node tag on every member target: the absolute unpack directory.
constexpr const char *kUnpackDirTag = "VK_UNPACK_DIR";


// The runtime's open(): text mode, default encoding, universal line ends.
py::object open_text(py::handle path, const char *mode) {
    return vk::import_from("builtins", "open")(path, mode);
}

// True when a member name, joined under a directory, could land outside it:
// an absolute name (either separator, or a drive) or one with a ".." part.
// Both separators count, since archives made on Windows use backslashes.
bool leaves_directory(const std::string &member) {
    if (member.empty())
        return false;
    if (member[0] == '/' || member[0] == '\\')
        return true;
    bool drive = member.size() >= 2 && member[1] == ':' &&
                 std::isalpha(static_cast<unsigned char>(member[0]));
    if (drive)
        return true;
    std::size_t start = 0;
    while (start <= member.size()) {
        std::size_t end = member.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = member.size();
        if (member.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The members of one archive as its unpacker lists them, each checked: an
// unsafe name is refused, naming it, before anything is declared or written.
py::list archive_members(py::handle archive) {
    py::list members;
    vk::with_context(vk::module_attr("FileUnpacker")(archive), [&](py::handle unpacker) {
        for (py::handle member : unpacker.attr("get_files")()) {
            if (vk::is_text(member) && leaves_directory(vk::to_string(member)))
                vk::raise_user_error("Refusing to unpack member `" + vk::to_string(member) +
                                     "` of archive `" + vk::to_string(archive) +
                                     "`: it would land outside the unpack directory");
            members.append(member);
        }
    });
    return members;
}

// Writes the first target from the template in the first source.
void gen_file_from_template(py::object target, py::object source, py::object env) {
    py::str template_path(source[py::int_(0)]);
    py::str output_path(target[py::int_(0)]);
    py::object values = env.attr("get")("FILE_TEMPLATE_VALUES", py::dict());

    py::object text;
    vk::with_context(open_text(template_path, "r"),
                     [&](py::handle file) { text = file.attr("read")(); });
    py::object result =
        vk::module_attr("string").attr("Template")(text).attr("safe_substitute")(values);

    vk::PendingFile output(output_path);
    vk::with_context(open_text(output.temp_path(), "w"),
                     [&](py::handle file) { file.attr("write")(result); });
    output.commit();
}

// Emitter: one entry node per member of every archive, in order, under the
// unpack directory (the first target). The nodes are made here from absolute
// paths, so a member name is taken as a file name and never substituted or
// read relative to the top directory.
py::object modify_file_unpack_targets(py::object target, py::object source, py::object env) {
    py::list archives;
    for (py::handle node : source)
        archives.append(py::str(node));
    py::object unpack_dir = target[py::int_(0)].attr("get_abspath")();

    py::list members;
    for (py::handle archive : archives)
        for (py::handle member : archive_members(archive))
            members.append(member);

    py::object join = vk::os_path().attr("join");
    py::object entry = env.attr("fs").attr("Entry");
    py::list targets;
    for (py::handle member : members) {
        py::object node = entry(join(unpack_dir, member));
        node.attr("Tag")(kUnpackDirTag, unpack_dir);
        targets.append(node);
    }
    return py::make_tuple(targets, source);
}

// Action: unpacks every source archive into the unpack directory, after every
// member of every archive has been checked.
void file_unpack(py::object target, py::object source, py::object /*env*/) {
    py::list archives;
    for (py::handle node : source)
        archives.append(py::str(node));
    py::object first = target[py::int_(0)];
    py::object unpack_dir = first.attr("GetTag")(kUnpackDirTag);
    if (unpack_dir.is_none())
        vk::raise_user_error("No unpack directory recorded for `" + vk::to_string(first) +
                             "`: file_unpack runs only as the action of VkFileUnpack");

    for (py::handle archive : archives)
        archive_members(archive);
    for (py::handle archive : archives)
        vk::with_context(vk::module_attr("FileUnpacker")(archive, unpack_dir),
                         [](py::handle unpacker) { unpacker.attr("start")(); });
}

} // namespace

void register_templates(py::module_ &m) {
    m.def("gen_file_from_template", &gen_file_from_template, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Action of VkFileGen: the first source's template filled from FILE_TEMPLATE_VALUES.");
    m.def("modify_file_unpack_targets", &modify_file_unpack_targets, py::arg("target"),
          py::arg("source"), py::arg("env"),
          "Emitter of VkFileUnpack: every member of every archive under the unpack directory.");
    m.def("file_unpack", &file_unpack, py::arg("target"), py::arg("source"), py::arg("env"),
          "Action of VkFileUnpack: unpacks the archives into the unpack directory.");
}

} // namespace toolbelt
