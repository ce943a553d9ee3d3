// The nuitka tool module: what its body binds when it loads (imports, the
// requirement table, the functions, in this order), and the tool entry
// points `exists` and `generate`, which install the three compilation
// builders and attach NuitkaPackage, PydPackage and LoadNuitka.
//
// The module shares its name with the Nuitka compiler's package. It is
// loaded as a build tool from the tool directory, which stays off sys.path,
// so `import nuitka` keeps finding the compiler; and the compiler only ever
// runs in a child process (see compiler_run.cpp).
#include <pybind11/pybind11.h>

#include "common/declared_items.h"
#include "common/module_init.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

// The module body's imports, in order; the first that fails ends the load
// with its ImportError.
void import_names(py::module_ &m) {
    m.attr("os") = vk::import_module("os");
    m.attr("shlex") = vk::import_module("shlex");
    m.attr("SCons") = vk::import_module("SCons");
    m.attr("Errors") = vk::import_module("SCons.Errors");
    m.attr("util") = vk::import_from("velk", "util");
    m.attr("exception") = vk::import_from("velk", "exception");
    m.attr("StockistFactory") = vk::import_from("velk.core.manager", "StockistFactory");
    m.attr("PY2") = vk::import_from("velk.util.compat", "PY2");
    m.attr("PY3") = vk::import_from("velk.util.compat", "PY3");
}

// One compilation builder: its action (the function with its varlist) and
// emitter, sources and targets taken as entries, directory sources scanned,
// several calls allowed for one target.
struct BuilderSpec {
    const char *name;
    const char *action;
    std::initializer_list<const char *> varlist;
    const char *emitter;
};

const BuilderSpec kBuilders[] = {
    {"NuitkaModule", "build_module", {"NUITKA_MODULE_OPTION"}, "modify_module_targets"},
    {"NuitkaExe", "build_exe", {"NUITKA_EXE_OPTIONS", "WINEXE_VERINFO"}, "modify_exe_targets"},
    {"NuitkaIsolatedExe",
     "build_isolated_exe",
     {"NUITKA_ISOLATED_EXE_OPTIONS", "WINEXE_VERINFO"},
     "modify_exe_targets_for_isolated_exe"},
};

const char *const kMethods[] = {"NuitkaPackage", "PydPackage", "LoadNuitka"};

bool exists(py::object /*env*/) {
    return true;
}

void generate(py::object env) {
    py::object Action = vk::import_from("SCons.Action", "Action");
    const py::object &Builder = vk::builder_factory();
    const py::object &entry = vk::entry_class();
    const py::object &dir_scanner = vk::dir_scanner();
    for (const BuilderSpec &spec : kBuilders) {
        py::list varlist;
        for (const char *name : spec.varlist)
            varlist.append(name);
        py::object action = Action(vk::module_attr(spec.action), py::arg("varlist") = varlist);
        py::object builder =
            Builder(py::arg("action") = action, py::arg("source_factory") = entry,
                    py::arg("source_scanner") = dir_scanner, py::arg("target_factory") = entry,
                    py::arg("emitter") = vk::module_attr(spec.emitter), py::arg("multi") = 1);
        env["BUILDERS"][spec.name] = vk::checked_builder(builder, spec.name);
    }
    py::object add_method = env.attr("AddMethod");
    for (const char *name : kMethods)
        add_method(vk::module_attr(name));
}

} // namespace

} // namespace nuitka

VK_MODULE(nuitka, m) {
    using namespace nuitka;
    import_names(m);
    bind_requirement_table(m);
    register_load_nuitka(m);
    register_compiler_run(m);
    register_module_builder(m);
    register_exe_builders(m);
    register_nuitka_package(m);
    register_isolated_exe(m);
    register_pyd_package(m);
    m.def("exists", &exists, py::arg("env"), "Tool predicate: the tool is always available.");
    m.def("generate", &generate, py::arg("env"),
          "Installs NuitkaModule, NuitkaExe and NuitkaIsolatedExe and attaches "
          "NuitkaPackage, PydPackage and LoadNuitka.");
}
