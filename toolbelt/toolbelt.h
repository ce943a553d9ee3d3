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
void register_placeholders(py::module_ &m); // methods this build does not provide yet
void register_env_tree(py::module_ &m);             // environment tree
void register_package_requirements(py::module_ &m); // requirement tables, frozen versions
void register_package_objects(py::module_ &m);      // package objects and directories
void register_prepared_packages(py::module_ &m);    // deparser and prepared packages

} // namespace toolbelt
