// Archives made with the core package's packer.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_archives(py::module_ & /*m*/) {}

} // namespace toolbelt
