// What the files of the toolbelt module share: the registration function of
// each group of methods. The module object captured at load and the names of
// its namespace come from common/module_init.h (vk::module_attr).
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

namespace py = pybind11;

// Declares `target` with a builder made for this call, as VkEzBuild does:
// every item of `variables` becomes a construction variable of this call only and part
// of the action's signature (its varlist), so a changed value rebuilds the
// target. Sources become entries; targets are made by `target_factory`
// (VkEzBuild's entries, or SCons.Node.FS.File for a target that is a file).
// Given `signed_names` (a list of variable names), only those make the
// signature: the registry operations sign REG_VARLIST alone. A None item or
// a name holding NUL is refused with UserError naming `method`, and so is a
// target the running build has already finished with (a call from an action).
py::object one_off_build(py::handle env, py::handle target, py::handle source, py::handle action,
                         py::handle comstr, const py::dict &variables, py::handle target_factory,
                         py::handle signed_names = py::handle(),
                         const char *method = "VkEzBuild");

// True for a file-system node of the build tool: a file, directory or entry.
bool is_fs_node(py::handle node);

// Each group defines its functions on the module. None of them touches an
// environment: `generate` attaches the methods.
void register_verbose(py::module_ &m);     // verbose actions, messages, one-off builder
void register_tags(py::module_ &m);        // node tag dictionary
void register_node_kinds(py::module_ &m);  // file, directory and alias predicates
void register_attachments(py::module_ &m); // package attachments
void register_package_registry(py::module_ &m); // package registration and unregistration
void register_report_registry(py::module_ &m);  // report registration and unregistration
void register_publishing(py::module_ &m);       // publishing
void register_package_install(py::module_ &m);  // package install and upload
void register_loading(py::module_ &m);
void register_immediate(py::module_ &m);
void register_generated_files(py::module_ &m);
void register_compiler(py::module_ &m);
void register_command_rewrite(py::module_ &m);
void register_copy_engine(py::module_ &m);
void register_datafiles(py::module_ &m);
void register_package_roots(py::module_ &m);
void register_folder_installs(py::module_ &m); // folder installs' actions, hand-over of files
void register_made_folder_copies(py::module_ &m); // copies of folders the build makes
void register_symlinks(py::module_ &m);
void register_pydist(py::module_ &m);
void register_templates(py::module_ &m);
void register_archives(py::module_ &m);
void register_action_targets(py::module_ &m);       // targets: action targets
void register_alias_default_tables(py::module_ &m); // targets: alias and default tables
void register_command_line_targets(py::module_ &m); // targets: SCons's own target lists
void register_node_collections(py::module_ &m);     // targets: package marks, collections
void register_nested_constructs(py::module_ &m);    // targets: target search, nested constructs
void register_env_tree(py::module_ &m);             // environment tree
void register_package_requirements(py::module_ &m); // requirement tables, frozen versions
void register_package_objects(py::module_ &m);      // package objects and directories
void register_prepared_packages(py::module_ &m);    // deparser and prepared packages

} // namespace toolbelt
