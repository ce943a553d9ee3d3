// Immediate builds and change detection while the build scripts are read.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_immediate(py::module_ & /*m*/) {}

} // namespace toolbelt
