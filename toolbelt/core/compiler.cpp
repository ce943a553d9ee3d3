// Compiler type and the compile settings an IDE needs.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_compiler(py::module_ & /*m*/) {}

} // namespace toolbelt
