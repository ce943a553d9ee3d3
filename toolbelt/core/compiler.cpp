// Compiler type and the compile settings an IDE needs: the class of the C
// compiler (asked of the compiler itself), and the defines, include
// directories, flags and tool paths of a construction environment. Neither
// method changes the environment it is given.
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "toolbelt/toolbelt.h"

namespace toolbelt {

namespace {

namespace py = pybind11;


// The construction variable `name`, an empty list when the environment has none.
py::object list_variable(py::handle env, const char *name) {
    return env.attr("get")(name, py::list());
}

// Define texts of CPPDEFINES: each substituted in the environment, with every
// backslash removed.
py::list dump_defines(py::object env) {
    py::list defines;
    for (py::handle define : vk::module_attr("processDefines")(list_variable(env, "CPPDEFINES")))
        defines.append(env.attr("subst")(define).attr("replace")("\\", ""));
    return defines;
}

// Absolute, normalised include directories of CPPPATH, each once, in the
// order first seen. The entries are read as the build tool reads them: a
// single path counts as one entry, nested lists are flattened.
py::list dump_includes(py::object env) {
    py::object entries = vk::scons_util().attr("flatten")(list_variable(env, "CPPPATH"));
    py::object abspath = vk::os_path().attr("abspath");
    py::list includes;
    for (py::handle entry : entries) {
        py::object directory = abspath(env.attr("subst")(entry));
        if (!includes.contains(directory))
            includes.append(directory);
    }
    return includes;
}

// A define written for a compiler flag that an IDE reads: an escaped double
// quote unescaped, and, when the text holds a space, every space escaped.
py::object ide_define(py::handle define) {
    py::object text = py::str(define).attr("replace")("\\\"", "\"");
    if (vk::text_contains(text, " "))
        text = text.attr("replace")(" ", "\\\\ ");
    return text;
}

// The full path of the program that `variable` names, searched on the
// environment's own PATH; None when it is not found.
py::object tool_path(py::handle env, const char *variable) {
    py::object subst = env.attr("subst");
    return vk::module_attr("util").attr("where_is_program")(subst(variable),
                                                            subst("${ENV['PATH']}"));
}

// "clang", "gcc" or None, from what the C compiler prints for "-v". A compiler
// that cannot be started or fails has no class.
py::object get_compiler_type(py::object env) {
    py::object result;
    try {
        py::dict child_env(vk::import_module("os").attr("environ"));
        child_env["PATH"] = py::str(env["ENV"]["PATH"]);
        py::list command;
        command.append(env.attr("subst")("$CC"));
        command.append("-v");
        result = vk::module_attr("util").attr("exec_command")(command, py::arg("env") = child_env);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        return py::none();
    }
    py::object returncode = result["returncode"];
    if (!returncode.equal(py::int_(0)))
        return py::none();
    py::object output = (result["out"] + result["err"]).attr("lower")();
    if (vk::text_contains(output, "clang") && vk::text_contains(output, "llvm"))
        return py::str("clang");
    if (vk::text_contains(output, "gcc"))
        return py::str("gcc");
    return py::none();
}

// What an IDE needs to index and debug the build's sources, in a fixed key
// order; the tuples of one element are part of the format.
py::object vk_dump_ide_data(py::object env) {
    py::object data = vk::ordered_dict();
    data["defines"] = py::make_tuple(vk::module_attr("_dump_defines")(env));
    data["includes"] = py::make_tuple(vk::module_attr("_dump_includes")(env));
    data["cc_flags"] = py::none();
    data["cxx_flags"] = py::none();
    data["cc_path"] = py::make_tuple(tool_path(env, "$CC"));
    data["cxx_path"] = py::make_tuple(tool_path(env, "$CXX"));
    data["gdb_path"] = py::make_tuple(tool_path(env, "$GDB"));
    data["toolchain_family"] = env.attr("get")("VELK_TOOLCHAIN_FAMILY", "unknown");

    py::object clone = env.attr("Clone")();
    py::list defines;
    for (py::handle define : vk::module_attr("processDefines")(list_variable(clone, "CPPDEFINES")))
        defines.append(ide_define(define));
    clone.attr("Replace")(py::arg("CPPDEFINES") = defines);
    data["cc_flags"] = clone.attr("subst")("$CFLAGS $CCFLAGS $CPPFLAGS $_CPPDEFFLAGS");
    data["cxx_flags"] = clone.attr("subst")("$CXXFLAGS $CCFLAGS $CPPFLAGS $_CPPDEFFLAGS");
    return data;
}

} // namespace

void register_compiler(py::module_ &m) {
    m.def("_dump_defines", &dump_defines, py::arg("env"),
          "The define texts of the environment's CPPDEFINES.");
    m.def("_dump_includes", &dump_includes, py::arg("env"),
          "The absolute include directories of the environment's CPPPATH, each once.");
    m.def("GetCompilerType", &get_compiler_type, py::arg("env"),
          "'clang', 'gcc' or None: the class of the environment's C compiler.");
    m.def("VkDumpIDEData", &vk_dump_ide_data, py::arg("env"),
          "The defines, include directories, flags and tool paths an IDE needs.");
}

} // namespace toolbelt
