// Data-file tables and specifications installed through the copy engine.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_datafiles(py::module_ & /*m*/) {}

} // namespace toolbelt
