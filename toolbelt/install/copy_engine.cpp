// The copy engine: files, patterns, recursive wildcards and directories into install targets.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_copy_engine(py::module_ & /*m*/) {}

} // namespace toolbelt
