// Package roots, install-as, symbolic links and the tags that travel with copies.
#include <pybind11/pybind11.h>

#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace py = pybind11;

void register_package_roots(py::module_ & /*m*/) {}

} // namespace toolbelt
