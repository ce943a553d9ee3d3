// Tool and script loading: build tools, builder packages, shared tools, target-type and launcher scripts.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_loading(py::module_ & /*m*/) {}

} // namespace toolbelt
