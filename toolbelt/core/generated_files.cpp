// Generated files: JSON, text and SHA-1 files written by the build.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_generated_files(py::module_ & /*m*/) {}

} // namespace toolbelt
