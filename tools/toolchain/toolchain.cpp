// The toolchain module: the mixin class ToolchainX for the core package's
// toolchain classes. After the toolchain's own set-up of an environment it
// sets the debugger command GDB from the toolchain's settings and replaces the
// program and shared-library link commands with the project's grouped forms.
// The class is a plain Python type, so that Python classes can combine it
// with their toolchain base.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/pyutil.h"

namespace py = pybind11;

namespace toolchain {

namespace {

// The exact link commands, double blanks included: programs link their
// objects and libraries inside one linker group.
constexpr const char *kLinkCom = "$LINK -o $TARGET $CCFLAGS $LINKFLAGS $__RPATH -Wl,--start-group "
                                 "$SOURCES $_LIBFLAGS -Wl,--end-group  $_LIBDIRFLAGS";
constexpr const char *kShLinkCom =
    "$SHLINK -o $TARGET $SHCCFLAGS  $SHLINKFLAGS "
    "$__SHLIBVERSIONFLAGS $__RPATH $SOURCES $_LIBDIRFLAGS $_LIBFLAGS";

const char *const kDefaultTools[] = {"ar", "as", "gcc", "g++", "gnulink", "velkcpp"};

} // namespace

// ToolchainX.init_env: the next class's init_env first, then GDB and the link
// commands. `mixin` is the class ToolchainX itself, the start of the search
// for the next class in the instance's method resolution order.
py::object init_env(py::handle mixin, py::object self, py::object env, py::object build_flags) {
    py::object next = vk::import_module("builtins").attr("super")(mixin, self).attr("init_env");
    next(env, py::arg("build_flags") = build_flags);
    py::object settings = self.attr("settings");
    if (vk::is_in(py::str("debugger"), settings)) {
        py::object prefix = settings["prefix"];
        py::object debugger = settings["debugger"];
        py::object suffix = settings["suffix"];
        py::object gdb = prefix + debugger;
        env["GDB"] = gdb + suffix;
    }
    env.attr("Replace")(py::arg("LINKCOM") = kLinkCom, py::arg("SHLINKCOM") = kShLinkCom);
    return py::none();
}

// Builds the class: a plain type with object as its only base.
py::object make_toolchain_x(py::module_ &m) {
    py::list default_tools;
    for (const char *tool : kDefaultTools)
        default_tools.append(tool);
    py::dict members;
    members["__module__"] = m.attr("__name__");
    members["DEFAULT_TOOLS"] = default_tools;
    py::object type = vk::import_module("builtins").attr("type");
    py::object cls =
        type("ToolchainX", py::make_tuple(vk::import_module("builtins").attr("object")), members);
    // The method keeps its class alive; both live as long as the module.
    py::object mixin = cls;
    cls.attr("init_env") = py::cpp_function(
        [mixin](py::object self, py::object env, py::object build_flags) {
            return init_env(mixin, self, env, build_flags);
        },
        py::name("init_env"), py::is_method(cls), py::arg("env"),
        py::arg("build_flags") = py::none(),
        "Sets up env through the next toolchain class, then GDB from the settings and the "
        "link commands LINKCOM and SHLINKCOM.");
    return cls;
}

} // namespace toolchain

VK_MODULE(toolchain, m) {
    m.attr("ToolchainX") = toolchain::make_toolchain_x(m);
}
