// Python source distributions and the install of Python packages with pip.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_pydist(py::module_ & /*m*/) {}

} // namespace toolbelt
