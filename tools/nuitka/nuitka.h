// The registration function of each file of the nuitka tool module. The
// module binds its names in a fixed order (imports, the requirement table,
// then the functions), so the entry in module.cpp calls these in that order.
// Names of the module namespace are looked up through vk::module_attr at the
// moment of the call, so a patched attribute (PY2, util, ...) is honoured.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

namespace nuitka {

namespace py = pybind11;

// requirements.cpp: PACKAGES, VENV_NUITKA_NAME and VENV_PYTHON_NAME, fixed
// at load from the system and the Python version.
void bind_requirement_table(py::module_ &m);

// requirements.cpp: LoadNuitka.
void register_load_nuitka(py::module_ &m);

// compiler_run.cpp: run_nuitka.
void register_compiler_run(py::module_ &m);

// module_builder.cpp: modify_module_targets and build_module.
void register_module_builder(py::module_ &m);

// module_builder.cpp: StopError "<rule>: `<target>` has <n> sources (...)"
// when a builder call that makes one thing from one source got several.
void require_one_source(const char *rule, py::handle target, py::handle source);

// work_folders.cpp: runs `compile`, the compiler run that makes the program
// `name` in the output folder `out_dir` (a path text; made when it is
// missing), with the compile's sign beside its work folders: a vk::WorkSign
// of its work folder "<name>.build" there, made before the compiler starts,
// held by the compiler process too, and done once `compile` has returned.
// The compiler, and everything it started, ends when this process dies
// (vk::TiedChildren). An exception of `compile` passes on, the sign left.
void run_compile(py::handle out_dir, py::handle name, const std::function<void()> &compile);

// work_folders.cpp: removes the compiler's work folders "<name><suffix>" of
// the program `name` in the output folder `out_dir` (a node or a path text)
// that a compile left unfinished (killed, stopped, failed): when a sign of
// "<name>.build" is left unlocked and no compile holds one.
// Called where a compile is declared, before the build looks at the output
// folder.
void remove_unfinished_compile(py::handle out_dir, py::handle name,
                               std::initializer_list<const char *> suffixes);

// exe_builders.cpp: modify_exe_targets, modify_exe_targets_for_isolated_exe,
// _fixup_winexe_verinfo, do_build_exe and build_exe.
void register_exe_builders(py::module_ &m);

// package_compiler.cpp: NuitkaPackage.
void register_nuitka_package(py::module_ &m);

// exe_builders.cpp: build_isolated_exe (bound after NuitkaPackage).
void register_isolated_exe(py::module_ &m);

// package_compiler.cpp: PydPackage.
void register_pyd_package(py::module_ &m);

} // namespace nuitka
