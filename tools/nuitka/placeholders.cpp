// The executable builders, version stamping and the package compilers are
// not part of this build yet. Their functions stand in their places of the
// module with their parameters, so generate can register every builder and
// method; each raises NotImplementedError naming itself when called.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

void pending(py::module_ &m, const char *name) {
    std::string text = name;
    m.def(
        name, [text](py::args, py::kwargs) -> py::object { vk::raise_not_implemented(text); },
        "Not available in this build yet.");
}

} // namespace

void register_placeholders(py::module_ &m) {
    for (const char *name :
         {"modify_exe_targets", "modify_exe_targets_for_isolated_exe", "_fixup_winexe_verinfo",
          "do_build_exe", "build_exe", "NuitkaPackage", "build_isolated_exe", "PydPackage"})
        pending(m, name);
}

} // namespace nuitka
