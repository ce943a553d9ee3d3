// What the files of the toolbelt module share: the module object captured
// at load, the names its body imported, and the registration function of
// each group of methods.
#pragma once

#include <pybind11/pybind11.h>

namespace toolbelt {

namespace py = pybind11;

// Records the module object while it loads; every later lookup of a module
// name goes through it.
void set_module(py::handle module);

// A name of the module namespace (an import bound at load, or a function of
// ours), looked up at the moment of the call so that a replaced name is
// honoured.
py::object module_attr(const char *name);

// Each group defines its functions on the module. None of them touches an
// environment: `generate` attaches the methods.
void register_verbose(py::module_ &m);     // verbose actions, messages, one-off builder
void register_tags(py::module_ &m);        // node tag dictionary
void register_packages(py::module_ &m);    // package marks
void register_loading(py::module_ &m);
void register_immediate(py::module_ &m);
void register_generated_files(py::module_ &m);
void register_compiler(py::module_ &m);
void register_command_rewrite(py::module_ &m);
void register_copy_engine(py::module_ &m);
void register_datafiles(py::module_ &m);
void register_package_roots(py::module_ &m);
void register_pydist(py::module_ &m);
void register_templates(py::module_ &m);
void register_archives(py::module_ &m);
void register_action_targets(py::module_ &m);       // targets: action targets
void register_alias_default_tables(py::module_ &m); // targets: alias and default tables
void register_command_line_targets(py::module_ &m); // targets: SCons's own target lists
void register_node_collections(py::module_ &m);     // targets: packages, programs, libraries
void register_nested_constructs(py::module_ &m);    // targets: target search, nested constructs
void register_placeholders(py::module_ &m); // methods this build does not provide yet

} // namespace toolbelt
