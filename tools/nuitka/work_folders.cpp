// The compiler's work folders beside its outputs.
//
// The compiler works in folders that it makes in the output folder, named
// after the program it makes: "<name>.build" (the generated C code and the
// objects), and for the builds that need them "<name>.dist" (the folder of a
// standalone program) and "<name>.onefile-build". It removes "<name>.build"
// itself (--remove-output), but only once its compile is done. A compile
// killed on the way leaves them in the output folder, which is often a
// package root: the next build looks at that folder (the archive's scan of
// its sources, a walk of a package root) before its own compile has run, so
// the work folder would go into its dependencies, or into a release, and
// the build after would make the release again.
//
// So every compile makes a sign beside its work folders before the compiler
// starts (a WorkSign of "<name>.build": a temporary name that the build
// holds locked while the compiler runs) and removes it when the compiler has
// succeeded. The compiler process holds the lock too, and ends with the
// build's process (vk::TiedChildren): a build killed at once with its runner
// (SIGKILL to every process of the runner, an out-of-memory kill) neither
// leaves a compiler working on in folders that the next build takes for
// leftovers, nor hands its folders over before the compiler and everything
// it started are gone. A compile that was killed, stopped or failed leaves
// its sign unlocked, and declaring the compile again, while the build
// scripts are read and before anything of the build looks at the output
// folder, removes the work folders it left, with the signs' locks held
// meanwhile. The folders of a compile that another build runs at this moment
// stay (in this PID namespace or another: the lock tells, not the process id
// in the sign's name), and so does a folder that no compile of this tool is
// known to have left. A dry run (-n) or a question (-q) changes nothing.
#include <pybind11/pybind11.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "common/tied_children.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

// The absolute path of an output folder given as a node or a path text.
py::object folder_path(py::handle folder) {
    if (py::isinstance(folder, vk::node_class()))
        return folder.attr("get_abspath")();
    return vk::os_path().attr("abspath")(py::str(folder));
}

// True while the build tool only shows or asks what it would build.
bool changes_nothing() {
    py::object get_option = vk::import_from("SCons.Script", "GetOption");
    return vk::truthy(get_option("no_exec")) || vk::truthy(get_option("question"));
}

// The work folder "<name><suffix>" of the program `name` in `out_dir`.
py::object work_folder(py::handle out_dir, py::handle name, const char *suffix) {
    return vk::os_path().attr("join")(out_dir, py::str(name) + py::str(suffix));
}

} // namespace

void run_compile(py::handle out_dir, py::handle name, const std::function<void()> &compile) {
    // The compiler makes its output folder when it is missing; the sign
    // goes there first.
    if (py::len(out_dir) > 0)
        vk::import_module("os").attr("makedirs")(out_dir, py::arg("exist_ok") = true);
    vk::WorkSign compiling(work_folder(out_dir, name, ".build"));
    {
        vk::TiedChildren compiler(compiling.descriptor(), "compile-guard");
        compile();
    }
    compiling.done();
}

void remove_unfinished_compile(py::handle out_dir, py::handle name,
                               std::initializer_list<const char *> suffixes) {
    py::object folder = folder_path(out_dir);
    py::object sign = work_folder(folder, name, ".build");
    vk::TempLeftovers signs(sign);
    if (signs.working() || !signs.left() || changes_nothing())
        return;
    py::object rmtree = vk::import_from("shutil", "rmtree");
    bool removed = true;
    for (const char *suffix : suffixes) {
        py::object path = work_folder(folder, name, suffix);
        // Whatever cannot be removed stays, and so do the signs, so that a
        // later build tries again.
        if (vk::is_dir(path))
            rmtree(path, py::arg("ignore_errors") = true);
        removed = removed && !vk::truthy(vk::os_path().attr("lexists")(path));
    }
    if (removed)
        signs.remove();
}

} // namespace nuitka
