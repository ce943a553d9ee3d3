// The embedding host of tiller and stoker. main() reads as the start-up
// order: configure and start the runtime, preset the install paths, make
// sure every standard stream exists, import `site`, run the statements, and
// end. Each step leaves a Python error pending when it fails; the first
// failure ends the run through the runtime's own printing of it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "programs/host/exit_status.h"
#include "programs/host/host.h"
#include "programs/host/supervisor.h"

#include "worker_statements.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace vk::host {
namespace {

#ifdef _WIN32
constexpr const wchar_t *kRuntimeHome = L"C:\\Python37";
constexpr const wchar_t *kRuntimeExecutable = L"C:\\Python37\\python.exe";
constexpr const char *kNullDevice = "NUL:";
#else
// Elsewhere the runtime is the interpreter the build was configured with;
// CMake passes its prefix and executable.
constexpr const char *kRuntimeHome = VK_PYTHON_HOME;
constexpr const char *kRuntimeExecutable = VK_PYTHON_EXECUTABLE;
constexpr const char *kNullDevice = "/dev/null";
#endif

constexpr const char *kStreamEncoding = "utf-8";
constexpr const char *kImportMachineryFile = "<frozen importlib._bootstrap>";

// An owned reference. Every Ref lives inside one step, so none outlives the
// runtime it belongs to.
class Ref {
public:
    explicit Ref(PyObject *object) : object_(object) {}
    ~Ref() { Py_XDECREF(object_); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject *object_;
};

#ifndef _WIN32
// The requests to end a program: Ctrl-C (SIGINT), a job runner's SIGTERM,
// a closed terminal's SIGHUP.
sigset_t request_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
#endif

// Holds back every request to end (SIGINT, SIGTERM, SIGHUP) from the start
// of the process until the runtime has put its own handlers in place:
// before that, the signal's default action would end the process at once,
// half started (a build runner with the commands it started left running).
// Once released, a request that came meanwhile becomes the runtime's
// KeyboardInterrupt, or what the program's handler makes of it. The release
// opens the signals whatever mask the process came with (the console
// command starts the build runner with them held, so that none is lost
// between its fork and exec), so that they reach the program and the
// processes it starts inherit no hold. A request that the process was
// started to ignore (nohup's hang-up) stays ignored: that is its
// disposition, which the hold does not touch (and a runner's worker keeps,
// worker.py).
class RequestHold {
public:
    RequestHold() {
#ifndef _WIN32
        const sigset_t requests = request_signals();
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current;
            if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
                ignored_.push_back(signal);
        }
        held_ = sigprocmask(SIG_BLOCK, &requests, nullptr) == 0;
#endif
    }
    ~RequestHold() { release(); }
    RequestHold(const RequestHold &) = delete;
    RequestHold &operator=(const RequestHold &) = delete;

    // The requests that the process was started to ignore.
    const std::vector<int> &ignored() const { return ignored_; }

    void release() {
#ifndef _WIN32
        const sigset_t requests = request_signals();
        if (held_)
            sigprocmask(SIG_UNBLOCK, &requests, nullptr);
        held_ = false;
#endif
    }

private:
    bool held_ = false;
    std::vector<int> ignored_;
};

// A program that ends with its starter (Linux): the parent-death signal is
// SIGTERM, a request to end (for a runner, its supervisor takes it: the
// build stops). The kernel sends it when the thread that started this
// process ends, which for a program started from a console command's main
// thread is its end. A parent that ended before the signal was set was
// replaced by another (init or a subreaper), and this program ends at once
// with the status of that signal.
void end_with_parent(OnParentExit on_parent_exit) {
#ifdef __linux__
    if (on_parent_exit != OnParentExit::kEnd)
        return;
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != parent)
        _exit(128 + SIGTERM);
#else
    (void)on_parent_exit;
#endif
}

// Clears a configuration on every way out of the scope that made it.
class ConfigGuard {
public:
    explicit ConfigGuard(PyConfig &config) : config_(config) {}
    ~ConfigGuard() { PyConfig_Clear(&config_); }
    ConfigGuard(const ConfigGuard &) = delete;
    ConfigGuard &operator=(const ConfigGuard &) = delete;

private:
    PyConfig &config_;
};

using HostString = std::basic_string<ArgChar>;

// Stores a host-encoded text into a configuration field.
PyStatus set_config_text(PyConfig &config, wchar_t **field, const ArgChar *text) {
#ifdef _WIN32
    return PyConfig_SetString(&config, field, text);
#else
    return PyConfig_SetBytesString(&config, field, text);
#endif
}

// A host-encoded path as a Python text (new reference, or null with an error).
PyObject *path_object(const ArgChar *path) {
#ifdef _WIN32
    return PyUnicode_FromWideChar(path, -1);
#else
    return PyUnicode_DecodeFSDefault(path);
#endif
}

// The encoding of the standard streams: PYTHONIOENCODING, else utf-8. Only
// the part before a ':' is an encoding; the runtime reads the error handler
// after it from the variable itself. The whole value would name no codec and
// the runtime could not open its streams, nor could it with an empty one.
HostString stream_encoding() {
#ifdef _WIN32
    const wchar_t *value = _wgetenv(L"PYTHONIOENCODING");
#else
    const char *value = std::getenv("PYTHONIOENCODING");
#endif
    HostString encoding = value != nullptr ? HostString(value) : HostString();
    encoding = encoding.substr(0, encoding.find(ArgChar(':')));
    if (encoding.empty()) {
        const std::string fallback = kStreamEncoding;
        encoding.assign(fallback.begin(), fallback.end());
    }
    return encoding;
}

// Pre-configuration: the locale and memory set-up of the runtime, with the
// UTF-8 mode off.
PyStatus preinitialize() {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.utf8_mode = 0;
    return Py_PreInitialize(&preconfig);
}

// The configuration of a host-run program. Each flag keeps the value the
// programs have always started the runtime with; the runtime's environment
// variables still raise them as they do for any embedding.
PyStatus configure(PyConfig &config, int argc, ArgChar **argv) {
    config.parser_debug = 0;
    config.inspect = 0;
    config.interactive = 0;
    config.optimization_level = 0; // assert statements run
    config.write_bytecode = 1;
    config.user_site_directory = 1;
    config.use_environment = 1;
    config.verbose = 0;
    config.bytes_warning = 0;
    config.pathconfig_warnings = 0;
    // `site` is imported by import_site(), after the streams are in place.
    config.site_import = 0;
    // The arguments belong to the program, not to a Python command line; the
    // C run time's streams stay as the process got them.
    config.parse_argv = 0;
    config.configure_c_stdio = 0;

    PyStatus status = set_config_text(config, &config.home, kRuntimeHome);
    if (PyStatus_Exception(status))
        return status;
    HostString encoding = stream_encoding();
    status = set_config_text(config, &config.stdio_encoding, encoding.c_str());
    if (PyStatus_Exception(status))
        return status;
#ifdef _WIN32
    return PyConfig_SetArgv(&config, argc, argv);
#else
    return PyConfig_SetBytesArgv(&config, argc, argv);
#endif
}

// Prepends to sys.path the directory that the runtime derives from the
// program path. PySys_SetArgvEx is the runtime's only public form of that
// rule; it also sets sys.argv again, to the same list.
void prepend_program_dir(PyWideStringList &argv) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    PySys_SetArgvEx(static_cast<int>(argv.length), argv.items, 1);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Starts the runtime with the program's arguments as sys.argv.
PyStatus start_runtime(int argc, ArgChar **argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    ConfigGuard guard(config);
    PyStatus status = configure(config, argc, argv);
    if (PyStatus_Exception(status))
        return status;
    status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status))
        return status;
    prepend_program_dir(config.argv);
    return PyStatus_Ok();
}

// Ends a run whose runtime could not be configured or started: an exit
// request gives its own code; an error is reported by the runtime itself
// (its fatal-error message with the exception behind it), which then ends
// the process with status 1.
int startup_failure(PyStatus status) {
    if (PyStatus_IsExit(status))
        return status.exitcode;
    Py_ExitStatusException(status);
}

// sys.executable and the four prefixes name the runtime's install location.
bool preset_install_paths() {
    Ref executable(path_object(kRuntimeExecutable));
    Ref home(path_object(kRuntimeHome));
    if (!executable || !home || PySys_SetObject("executable", executable.get()) < 0)
        return false;
    for (const char *name : {"prefix", "exec_prefix", "base_prefix", "base_exec_prefix"}) {
        if (PySys_SetObject(name, home.get()) < 0)
            return false;
    }
    return true;
}

// A text stream on the null device: line-buffered for reading, unbuffered
// and writing through for writing.
PyObject *open_null_stream(bool input) {
    Ref io(PyImport_ImportModule("io"));
    if (!io)
        return nullptr;
    if (input)
        return PyObject_CallMethod(io.get(), "open", "ssis", kNullDevice, "r", 1, kStreamEncoding);
    Ref raw(PyObject_CallMethod(io.get(), "open", "ssi", kNullDevice, "wb", 0));
    if (!raw)
        return nullptr;
    return PyObject_CallMethod(io.get(), "TextIOWrapper", "OsOOOO", raw.get(), kStreamEncoding,
                               Py_None, Py_None, Py_False, Py_True);
}

// A standard stream that the process lacks (the runtime then sets None)
// reads and writes the null device instead.
bool ensure_stream(const char *name, bool input) {
    PyObject *current = PySys_GetObject(name); // borrowed
    if (current != nullptr && current != Py_None)
        return true;
    Ref stream(open_null_stream(input));
    return stream && PySys_SetObject(name, stream.get()) == 0;
}

bool ensure_standard_streams() {
    return ensure_stream("stdin", true) && ensure_stream("stdout", false) &&
           ensure_stream("stderr", false);
}

// Imports `site` and lets it do its work. The module skips that work by
// itself when the initialisation did not import it (sys.flags.no_site).
bool import_site() {
    Ref site(PyImport_ImportModule("site"));
    if (!site)
        return false;
    if (!PyObject_HasAttrString(site.get(), "main"))
        return true;
    Ref result(PyObject_CallMethod(site.get(), "main", nullptr));
    return static_cast<bool>(result);
}

// Ctrl-C that lands in code the runtime runs on its own (a weak-reference
// callback of the import machinery, a finaliser) cannot be raised there: the
// runtime would print it as an ignored exception, traceback and all, and go
// on as if no Ctrl-C had come. Its hook for such exceptions, sys.unraisablehook,
// interrupts the program again instead, so that the interrupt comes in the
// program's own code, where it ends the program or the build tool stops the
// build. Written in C: Python code here would take that new interrupt at
// once, inside the hook. Other exceptions go to the runtime's own hook.
PyObject *resume_interrupt(PyObject *, PyObject *unraisable) {
    Ref type(PyObject_GetAttrString(unraisable, "exc_type"));
    if (!type)
        return nullptr;
    if (PyType_Check(type.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type.get()),
                         reinterpret_cast<PyTypeObject *>(PyExc_KeyboardInterrupt))) {
        PyErr_SetInterrupt();
        Py_RETURN_NONE;
    }
    PyObject *runtime_hook = PySys_GetObject("__unraisablehook__"); // borrowed
    if (runtime_hook == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.__unraisablehook__");
        return nullptr;
    }
    return PyObject_CallOneArg(runtime_hook, unraisable);
}

PyMethodDef resume_interrupt_definition = {
    "resume_interrupt", resume_interrupt, METH_O,
    "Interrupts the program again for a KeyboardInterrupt that could not be raised; hands "
    "any other exception to sys.__unraisablehook__."};

bool install_interrupt_hook() {
    Ref hook(PyCFunction_New(&resume_interrupt_definition, nullptr));
    return hook && PySys_SetObject("unraisablehook", hook.get()) == 0;
}

// A runner's build stops on SIGTERM and SIGHUP as on Ctrl-C: until the
// build tool puts its own handlers in place (while the runtime starts and
// the build scripts are read), and again once it has put the previous ones
// back, they raise KeyboardInterrupt, which ends the runner quietly with
// the status of an interrupted build; a blocking call (a FIFO opened by a
// script) is interrupted too. Without them the default action would end
// the runner by the signal, with the build tool's files unwritten. A
// request the process was started to ignore (nohup) stays ignored. The
// runtime reports each signal it takes to the supervisor, through its
// wakeup file descriptor.
bool install_request_handlers(const SupervisorLink &supervisor) {
#ifdef _WIN32
    (void)supervisor;
    return true;
#else
    Ref signal_module(PyImport_ImportModule("signal"));
    if (!signal_module)
        return false;
    Ref raise_interrupt(PyObject_GetAttrString(signal_module.get(), "default_int_handler"));
    if (!raise_interrupt)
        return false;
    for (const int signal : {SIGTERM, SIGHUP}) {
        if (PyOS_getsig(signal) == SIG_IGN)
            continue;
        Ref previous(PyObject_CallMethod(signal_module.get(), "signal", "iO", signal,
                                         raise_interrupt.get()));
        if (!previous)
            return false;
    }
    if (supervisor.reports() < 0)
        return true;
    Ref set_wakeup_fd(PyObject_GetAttrString(signal_module.get(), "set_wakeup_fd"));
    Ref arguments(Py_BuildValue("(i)", supervisor.reports()));
    Ref keywords(Py_BuildValue("{s:O}", "warn_on_full_buffer", Py_False));
    if (!set_wakeup_fd || !arguments || !keywords)
        return false;
    Ref previous(PyObject_Call(set_wakeup_fd.get(), arguments.get(), keywords.get()));
    return static_cast<bool>(previous);
#endif
}

// A runner's worker has a Python side of its own (worker.py), a module that
// keeps the list of the build's actions under way (which the supervisor
// reads), keeps the requests the runner was started to ignore ignored in
// the whole build, starts the build's commands in process groups of their
// own where the supervisor cannot see them (supervisor.h), takes the
// supervisor's final request, and, without a supervisor, removes once the
// statements have ended what an interrupted build left half made. It runs
// at the worker's start: the list must be kept from the first action on,
// and a build may begin with the scripts (VkBuildNow). Its one reference is
// dropped once the statements have ended, before the runtime is finalised.
class WorkerSide {
public:
    WorkerSide() = default;
    WorkerSide(const WorkerSide &) = delete;
    WorkerSide &operator=(const WorkerSide &) = delete;
    ~WorkerSide() = default;

    // Keeps the list of actions under way, keeps the ignored requests
    // ignored, starts the commands in process groups of their own where the
    // supervisor needs that, puts the handler of the final request in place,
    // then releases the final request that the worker started with held.
    // False with a Python error pending.
    bool start(const SupervisorLink &supervisor, const std::vector<int> &ignored) {
        if (!load())
            return false;
        Ref tracked(PyObject_CallMethod(module_, "track_actions", "(i)", supervisor.actions()));
        if (!tracked)
            return false;
        if (!ignored.empty()) {
            Ref signals(PyTuple_New(static_cast<Py_ssize_t>(ignored.size())));
            if (!signals)
                return false;
            for (size_t i = 0; i < ignored.size(); ++i) {
                PyObject *number = PyLong_FromLong(ignored[i]);
                if (number == nullptr)
                    return false;
                PyTuple_SET_ITEM(signals.get(), static_cast<Py_ssize_t>(i), number);
            }
            Ref kept(PyObject_CallMethod(module_, "keep_ignored", "(O)", signals.get()));
            if (!kept)
                return false;
        }
        if (supervisor.commands_in_groups() && !run_commands_in_groups(supervisor))
            return false;
        const int final_request = supervisor.final_request();
        if (final_request == 0)
            return true;
        Ref self(PyCapsule_New(this, nullptr, nullptr));
        if (!self)
            return false;
        Ref handler(PyCFunction_New(&end_at_once_definition, self.get()));
        Ref signal_module(PyImport_ImportModule("signal"));
        if (!handler || !signal_module)
            return false;
        Ref previous(
            PyObject_CallMethod(signal_module.get(), "signal", "iO", final_request, handler.get()));
        if (!previous)
            return false;
#ifndef _WIN32
        sigset_t only_final;
        sigemptyset(&only_final);
        sigaddset(&only_final, final_request);
        sigprocmask(SIG_UNBLOCK, &only_final, nullptr);
#endif
        return true;
    }

    // Notes that the statements have ended: a final request finds nothing
    // left to do from now on. Runs no Python code, so no handler comes
    // between.
    void note_statements_ended() { statements_ended_ = true; }

    // After a build of the build tool, has worker.py remove what its
    // interrupted actions left where no supervisor does (worker.py reports
    // a failure itself), keeping what the statements left pending; drops
    // the module.
    void end() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *modules = PyImport_GetModuleDict(); // borrowed
        if (module_ != nullptr && PyDict_GetItemString(modules, "SCons.Script.Main") != nullptr) {
            const int keyboard_interrupt =
                type != nullptr && PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt);
            Ref done(PyObject_CallMethod(module_, "statements_ended", "(O)",
                                         keyboard_interrupt ? Py_True : Py_False));
            if (!done)
                PyErr_Clear();
        }
        PyErr_Clear();
        Py_CLEAR(module_);
        PyErr_Restore(type, value, traceback);
    }

private:
    // Where the supervisor cannot see the build's processes, every child
    // this process starts runs in a process group of its own, which the
    // supervisor is told of (worker.py). False with a Python error pending.
    bool run_commands_in_groups(const SupervisorLink &supervisor) {
        link_ = supervisor;
        Ref self(PyCapsule_New(this, nullptr, nullptr));
        if (!self || !load())
            return false;
        Ref note(PyCFunction_New(&note_command_group_definition, self.get()));
        if (!note)
            return false;
        Ref done(PyObject_CallMethod(module_, "run_commands_in_groups", "(O)", note.get()));
        return static_cast<bool>(done);
    }

    static PyObject *note_command_group(PyObject *self, PyObject *pid) {
        auto *side = static_cast<WorkerSide *>(PyCapsule_GetPointer(self, nullptr));
        if (side == nullptr)
            return nullptr;
        const long group = PyLong_AsLong(pid);
        if (group == -1 && PyErr_Occurred())
            return nullptr;
        return PyBool_FromLong(side->link_.note_command_group(group));
    }

    static inline PyMethodDef note_command_group_definition = {
        "note_command_group", note_command_group, METH_O,
        "Tells the supervisor of the process group that a child just started leads; answers "
        "whether it could."};

    // Compiles and runs worker.py once. False with a Python error pending.
    bool load() {
        if (module_ != nullptr)
            return true;
        Ref module(PyModule_New("worker"));
        if (!module)
            return false;
        PyObject *globals = PyModule_GetDict(module.get()); // borrowed
        Ref builtins(PyImport_ImportModule("builtins"));
        if (!builtins || PyDict_SetItemString(globals, "__builtins__", builtins.get()) < 0)
            return false;
        Ref code(Py_CompileString(kWorkerStatements, "<worker>", Py_file_input));
        if (!code)
            return false;
        Ref ran(PyEval_EvalCode(code.get(), globals, globals));
        if (!ran)
            return false;
        module_ = module.get();
        Py_INCREF(module_);
        return true;
    }

    // The final request's handler (a Python-level one: it runs in the main
    // thread, wherever that waits), handing the signal to worker.py.
    static PyObject *end_at_once(PyObject *self, PyObject *args) {
        auto *side = static_cast<WorkerSide *>(PyCapsule_GetPointer(self, nullptr));
        if (side == nullptr)
            return nullptr;
        if (side->statements_ended_)
            Py_RETURN_NONE;
        if (!side->load())
            return nullptr;
        Ref handle(PyObject_GetAttrString(side->module_, "end_at_once"));
        return handle ? PyObject_CallObject(handle.get(), args) : nullptr;
    }

    static inline PyMethodDef end_at_once_definition = {
        "end_at_once", end_at_once, METH_VARARGS,
        "Ends the build at the supervisor's final request (worker.py)."};

    PyObject *module_ = nullptr;
    bool statements_ended_ = false;
    SupervisorLink link_;
};

// Runs the statements in a fresh module registered as __main__.
bool run_statements(const Program &program) {
    PyObject *modules = PyImport_GetModuleDict(); // borrowed
    if (PyDict_DelItemString(modules, "__main__") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            return false;
        PyErr_Clear();
    }
    PyObject *main_module = PyImport_AddModule("__main__"); // borrowed, held by sys.modules
    if (main_module == nullptr)
        return false;
    PyObject *globals = PyModule_GetDict(main_module); // borrowed
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(globals, "__builtins__", builtins.get()) < 0)
        return false;
    std::string filename = std::string("<") + program.name + ">";
    Ref code(Py_CompileString(program.statements, filename.c_str(), Py_file_input));
    if (!code)
        return false;
    Ref result(PyEval_EvalCode(code.get(), globals, globals));
    return static_cast<bool>(result);
}

// Once the statements have ended, their result stands: every request to
// end is held back from then to the process's end. Else a late one would
// stop the runtime's wait for the program's threads with a traceback, or,
// once the runtime has put the signal's default action back while it
// finalises, end the process by the signal (the console command, whose
// status is the build's, with 143). A request that came just before is
// taken as one that came during the statements: what its handler raises
// (KeyboardInterrupt) takes the place of their result. Returns false when
// so.
bool hold_requests_to_the_end() {
#ifndef _WIN32
    const sigset_t requests = request_signals();
    sigprocmask(SIG_BLOCK, &requests, nullptr);
#endif
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyErr_CheckSignals() == 0) {
        PyErr_Restore(type, value, traceback);
        return true;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return false;
}

// True when a traceback entry runs code of the runtime's import machinery.
bool in_import_machinery(PyObject *traceback) {
    PyFrameObject *frame = reinterpret_cast<PyTracebackObject *>(traceback)->tb_frame;
    PyCodeObject *code = PyFrame_GetCode(frame); // new reference
    bool result = PyUnicode_CompareWithASCIIString(code->co_filename, kImportMachineryFile) == 0;
    Py_DECREF(code);
    return result;
}

// Drops the leading traceback entries of the import machinery from the
// pending exception, so a failed import shows the importer's own lines.
void trim_import_machinery() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    while (traceback != nullptr && in_import_machinery(traceback)) {
        PyObject *next = reinterpret_cast<PyObject *>(
            reinterpret_cast<PyTracebackObject *>(traceback)->tb_next);
        Py_XINCREF(next);
        Py_DECREF(traceback);
        traceback = next;
    }
    if (value != nullptr)
        PyException_SetTraceback(value, traceback != nullptr ? traceback : Py_None);
    PyErr_Restore(type, value, traceback);
}

// Finalises the runtime; a failure there turns the status into 120.
int finish(int status) { return Py_FinalizeEx() < 0 ? kExitFinalizeFailed : status; }

// Ends a run whose step left an exception pending. An interrupt from the
// keyboard ends it quietly with the status of an interrupted build: where
// the build tool stopped a build it has said so itself, and a traceback of
// wherever the start-up happened to be says nothing. The runtime prints any
// other exception; a SystemExit makes it end the process there with the
// exception's code.
int finish_with_exception() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        return finish(kExitInterrupted);
    }
    trim_import_machinery();
    PyErr_PrintEx(0);
    return finish(kExitFailure);
}

} // namespace

int run(const Program &program, int argc, ArgChar **argv) {
    RequestHold request_hold;
    end_with_parent(program.on_parent_exit);
    // A runner's build runs in a worker below a supervisor (supervisor.h).
    const bool runner = program.on_parent_exit == OnParentExit::kEnd;
    SupervisorLink supervisor;
    if (runner)
        supervisor = split_off_worker();
    PyStatus status = preinitialize();
    if (PyStatus_Exception(status))
        return startup_failure(status);
    status = start_runtime(argc, argv);
    if (PyStatus_Exception(status))
        return startup_failure(status);
    WorkerSide worker_side;
    const bool hooked = install_interrupt_hook() &&
                        (!runner || (install_request_handlers(supervisor) &&
                                     worker_side.start(supervisor, request_hold.ignored())));
    request_hold.release();
    bool finished = hooked && preset_install_paths() && ensure_standard_streams() && import_site() &&
                    run_statements(program);
    worker_side.note_statements_ended();
    supervisor.statements_ended();
    if (!hold_requests_to_the_end())
        finished = false;
    worker_side.end();
    return finished ? finish(kExitSuccess) : finish_with_exception();
}

} // namespace vk::host
