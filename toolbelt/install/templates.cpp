// Files generated from templates, and archives unpacked member by member.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_templates(py::module_ & /*m*/) {}

} // namespace toolbelt
