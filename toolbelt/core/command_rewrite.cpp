// Substring replacement in command variables, generator actions included.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_command_rewrite(py::module_ & /*m*/) {}

} // namespace toolbelt
