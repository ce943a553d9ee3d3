// Shared declarations of the satchel module: the registration of its plain
// Python classes (the packer job and the project model, common/classes.h).
#pragma once

#include <pybind11/pybind11.h>

namespace satchel {

namespace py = pybind11;

// The classes, in the order the module defines them: CommonBase first, then
// the job class Satchel, then the model classes.
void register_common_base(py::module_ &m);
void register_job(py::module_ &m);
void register_model(py::module_ &m);

} // namespace satchel
