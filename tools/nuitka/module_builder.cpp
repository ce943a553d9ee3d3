// The module builder NuitkaModule: one Python source (a ".py" file or a
// package directory) compiled into one extension module in the output
// directory that the caller names as the target.
//
// The emitter names the module file after the source, with the extension
// suffix of the running interpreter (".cpython-311-x86_64-linux-gnu.so",
// ".cp311-win_amd64.pyd"), so the declared target is the file the compiler
// writes; under Python 2 the platform extension alone. One call compiles one
// source: several sources stop the build instead of compiling the first.
//
// The compiler's work folder lies in the output folder; one that a killed or
// failed compile left is removed when the next build declares the module
// (work_folders.cpp).
//
// The action composes the compile command (paths quoted, so a blank stays
// inside its word) and runs it inside the core package's Sysenv context with
// the build's search path copied into the process environment. The compiler
// itself is a child process with an environment of its own (a copy of ENV),
// so compiles of a parallel build (scons -j) run side by side; only the
// process environment around them is shared, see SharedSysenv.
#include <pybind11/pybind11.h>

#include <functional>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/module_init.h"
#include "common/paths.h"
#include "common/pyutil.h"
#include "common/scons.h"
#include "tools/nuitka/nuitka.h"

namespace nuitka {

namespace {

// --- helpers ---------------------------------------------------------------

bool asks(const char *query) {
    return vk::truthy(vk::module_attr("util").attr(query)());
}

bool py2() {
    return vk::truthy(vk::module_attr("PY2"));
}

// The extension suffix of the running interpreter on Windows or on Linux:
// the interpreter's own first suffix when it runs on that system, else the
// same tag composed for the other system.
py::object extension_suffix(bool windows) {
    py::object sys = vk::import_module("sys");
    bool host_windows = vk::to_string(sys.attr("platform")) == "win32";
    if (windows == host_windows)
        return vk::import_module("importlib.machinery").attr("EXTENSION_SUFFIXES")[py::int_(0)];
    py::tuple version = sys.attr("version_info");
    std::string tag = vk::to_string(version[0]) + vk::to_string(version[1]);
    return py::str(windows ? ".cp" + tag + "-win_amd64.pyd"
                           : ".cpython-" + tag + "-x86_64-linux-gnu.so");
}

py::object platform_extension() {
    return py::str(asks("is_windows_system") ? ".pyd" : ".so");
}

const char *const kOneModule = "NuitkaModule compiles one source into one module";

// The Sysenv context of the compiles that run at the same time.
//
// Sysenv saves the process environment when it is entered and puts it back
// when it is left, and that environment belongs to the whole process. Had
// each of two overlapping compiles a context of its own, the one ending first
// would take the search-path copy away while the other still runs, and the
// one ending last would restore a snapshot that holds the other's copy. So
// the compiles in flight share one context: the first to start enters it,
// each makes its own copy of the search path inside it before its run, and
// the last to end leaves it, with its own outcome. Every run thus has the
// copy in place, and once the last has ended the environment is what it was
// before the first began. Only entering, copying and leaving are locked; the
// compiler runs are not.
class SharedSysenv {
  public:
    // `with Sysenv(): copy_pythonpath_to_osenv(); run()`, the context shared
    // as above. A failure to enter passes on with nothing to undo; an error
    // of the copy or the run (a C++ one as the Python exception pybind11
    // makes of it) leaves the context counted out and passes on, unless the
    // context's exit, when this compile is the last out, suppresses it.
    void run_inside(const std::function<void()> &run) {
        enter();
        try {
            vk::run_as_python([&]() {
                copy_search_path();
                run();
            });
        } catch (py::error_already_set &error) {
            py::tuple arguments = vk::exit_arguments(error);
            if (vk::truthy(leave(arguments[0], arguments[1], arguments[2])))
                return;
            throw;
        }
        leave(py::none(), py::none(), py::none());
    }

  private:
    // Both the GIL and the mutex are needed; the mutex is waited for with
    // the GIL released, so a holder that runs Python code is never stuck.
    std::unique_lock<std::mutex> locked() {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        py::gil_scoped_release unlocked;
        lock.lock();
        return lock;
    }

    void enter() {
        std::unique_lock<std::mutex> lock = locked();
        if (users_ == 0) {
            py::object manager = vk::module_attr("util").attr("Sysenv")();
            // Like the with-statement: both methods on the type, __exit__
            // looked up first.
            py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
            type.attr("__exit__");
            type.attr("__enter__")(manager);
            manager_ = manager.release().ptr();
        }
        ++users_;
    }

    // Made afresh before every run; one copy at a time, so that no copy reads
    // the search path that another is half-way through writing.
    void copy_search_path() {
        std::unique_lock<std::mutex> lock = locked();
        vk::module_attr("util").attr("copy_pythonpath_to_osenv")();
    }

    // The context's __exit__ answer when this compile is the last out, else
    // false (nothing suppressed) with the context still entered.
    py::object leave(py::handle type, py::handle value, py::handle trace) {
        std::unique_lock<std::mutex> lock = locked();
        if (--users_ > 0)
            return py::bool_(false);
        py::object manager = py::reinterpret_steal<py::object>(manager_);
        manager_ = nullptr;
        py::handle manager_type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
        return manager_type.attr("__exit__")(manager, type, value, trace);
    }

    std::mutex mutex_;
    long users_ = 0;
    // Owned while users_ > 0. No compile is in flight when the interpreter
    // finalises, so nothing is left to release then.
    PyObject *manager_ = nullptr;
};

SharedSysenv &shared_sysenv() {
    static SharedSysenv shared;
    return shared;
}

// --- emitter -------------------------------------------------------------------

py::tuple modify_module_targets(py::object target, py::object source, py::object env) {
    (void)env;
    py::object base = vk::os_path().attr("basename")(py::str(source[py::int_(0)]));
    require_one_source(kOneModule, target[py::int_(0)], source);
    py::object stem = vk::os_path().attr("splitext")(base)[py::int_(0)];
    remove_unfinished_compile(target[py::int_(0)], stem, {".build"});
    py::object suffix;
    if (!py2() && asks("is_linux_system"))
        suffix = extension_suffix(false);
    else if (!py2() && asks("is_windows_system"))
        suffix = extension_suffix(true);
    else
        suffix = platform_extension();
    py::object name = stem + suffix;
    // The build tool substitutes a path text that an emitter gives back: it
    // goes escaped, so that a "$" in a folder or file name stays in the path,
    // and read literally, so that a leading "#" of the folder's name does.
    py::object module_path = vk::path_join(py::str(target[py::int_(0)]), name);
    return py::make_tuple(vk::literal_path(vk::escape_subst(module_path)), source);
}

// --- action --------------------------------------------------------------------

void build_module(py::object target, py::object source, py::object env) {
    require_one_source(kOneModule, target[py::int_(0)], source);
    py::str source_text(source[py::int_(0)]);
    py::str target_text(target[py::int_(0)]);
    py::object output_dir = vk::os_path().attr("dirname")(target_text);
    py::object option = env.attr("get")("NUITKA_MODULE_OPTION", "");
    py::object quote = vk::module_attr("shlex").attr("quote");
    py::object cmd =
        vk::percent("nuitka.bat --module %s --output-dir=%s  --nofollow-imports --remove-output %s",
                    py::make_tuple(quote(source_text), quote(output_dir), option));

    py::object stem =
        vk::os_path().attr("splitext")(vk::os_path().attr("basename")(source_text))[py::int_(0)];
    run_compile(output_dir, stem, [&] {
        shared_sysenv().run_inside([&] { vk::module_attr("run_nuitka")(env, cmd); });
    });
}

} // namespace

void require_one_source(const char *rule, py::handle target, py::handle source) {
    py::ssize_t count = py::len(source);
    if (count <= 1)
        return;
    // Made as Python text: a path need not be valid UTF-8.
    py::list names;
    for (py::handle node : source)
        names.append(py::str(node));
    py::object message = py::str("{}: `{}` has {} sources ({})")
                             .attr("format")(rule, py::str(target), count,
                                             py::str(", ").attr("join")(names));
    vk::raise_stop_error(message);
}

void register_module_builder(py::module_ &m) {
    m.def("modify_module_targets", &modify_module_targets, py::arg("target"), py::arg("source"),
          py::arg("env"),
          "Emitter of NuitkaModule: the module file in the output directory, named after "
          "the source with the interpreter's extension suffix.");
    m.def("build_module", &build_module, py::arg("target"), py::arg("source"), py::arg("env"),
          "Action of NuitkaModule: compiles the source into the module with the Nuitka "
          "compiler (NUITKA_MODULE_OPTION appended to its options).");
}

} // namespace nuitka
