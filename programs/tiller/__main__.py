# The statements of tiller, run as its __main__ module by the host.
import os
import signal
import sys


def _child_processes():
    """The ids of this process's child processes, the ended ones not yet
    waited for among them. Linux names each process's parent in
    /proc/<id>/stat, after the program name in parentheses; elsewhere none
    are found."""
    own = os.getpid()
    try:
        entries = os.listdir("/proc")
    except OSError:
        return []
    children = []
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                state_and_parent = stat.read().rpartition(b")")[2].split()[:2]
        except OSError:
            continue  # ended meanwhile
        if len(state_and_parent) == 2 and state_and_parent[1] == b"%d" % own:
            children.append(int(entry))
    return children


# The requests to end: Ctrl-C, a job runner's SIGTERM, a closed terminal's
# SIGHUP.
_REQUESTS = [getattr(signal, _name) for _name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, _name)]
# Set once the build runner has been started: from then on the status is
# the runner's.
_runner_started = False


def _pass_on(signum, frame):
    """A request to end goes on to the child processes, and this process
    waits for them: the build runner stops the build and its status is this
    process's. One that reached the runner too (a terminal's Ctrl-C, a
    signal to the whole process group) counts once there. With no child and
    no runner started yet, the process ends as it would have: quietly with
    the status of an interrupted build for Ctrl-C, with the signal's status
    for the others; once the runner has ended, its status stands."""
    children = _child_processes()
    if not children:
        if _runner_started:
            return
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        sys.exit(128 + signum)
    for pid in children:
        try:
            os.kill(pid, signum)
        except OSError:
            pass  # ended meanwhile


def _wait_for_children():
    """Waits for every child process; a further Ctrl-C does not stop the
    wait."""
    for pid in _child_processes():
        while True:
            try:
                os.waitpid(pid, 0)
                break
            except KeyboardInterrupt:
                continue
            except ChildProcessError:
                break  # already waited for


def _is_the_runner(program):
    """True when `program` (as the command line would start it) is the build
    runner stoker beside this program."""
    started_as = sys.argv[0]
    if not os.path.dirname(program) or not os.path.dirname(started_as):
        import shutil

        program = shutil.which(program) or program
        started_as = shutil.which(started_as) or started_as
    runner = os.path.join(os.path.dirname(os.path.abspath(started_as)), "stoker.exe" if os.name == "nt" else "stoker")
    try:
        return os.path.samestat(os.stat(program), os.stat(runner))
    except (OSError, ValueError):
        return False


def _hold_requests_across_the_runner_start(execute_child):
    """Wraps the start of a child process: the build runner starts with the
    requests held back (blocked), from before the fork until it has put its
    own handlers in place. A request that came between the fork and the exec
    would reach the child's copy of this process's handlers and be lost at
    the exec (the build would run on to its end); held, it waits in the
    runner, and in this process, which passes it on once the runner exists.
    Other programs start as they always did."""

    def _execute_child(self, args, executable, *rest, **kwargs):
        global _runner_started
        program = executable
        if program is None:
            program = args if isinstance(args, (str, bytes, os.PathLike)) else list(args)[0]
        program = os.fsdecode(program)
        if not _is_the_runner(program):
            return execute_child(self, args, executable, *rest, **kwargs)
        held = signal.pthread_sigmask(signal.SIG_BLOCK, _REQUESTS)
        try:
            result = execute_child(self, args, executable, *rest, **kwargs)
            _runner_started = True
            return result
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)

    return _execute_child


# A request to end that this process was started to ignore (nohup's hang-up)
# stays ignored, by it and by its children.
for _signum in _REQUESTS:
    if signal.getsignal(_signum) != signal.SIG_IGN:
        signal.signal(_signum, _pass_on)
if hasattr(signal, "pthread_sigmask"):
    _popen = __import__("subprocess").Popen
    _popen._execute_child = _hold_requests_across_the_runner_start(_popen._execute_child)
    del _popen

os.environ["VELK_EXECUTABLE_PATH"] = sys.argv[0]
if "PYTHONEXEPATH" in os.environ:
    sys.executable = os.environ["PYTHONEXEPATH"]
sys.path.insert(0, os.path.dirname(os.environ["VELK_EXECUTABLE_PATH"]))

# The Tcl and Tk script libraries of the runtime's Tk binding, looked for
# beside the interpreter; variables already set are kept.
tcl_search_dirs = ["../tcl", "../lib", "../../tcl", "../../lib"]
tcl_search_versions = ["8.5", "8.6"]
for tcl_dir in tcl_search_dirs:
    if "TCL_LIBRARY" in os.environ and "TK_LIBRARY" in os.environ:
        break
    # Joined onto the interpreter file itself: the first ".." drops its name.
    tcl_dir = os.path.normpath(os.path.join(sys.executable, tcl_dir))
    for tcl_version in tcl_search_versions:
        tcl_ = os.path.normpath(os.path.join(tcl_dir, "tcl" + tcl_version))
        tk_ = os.path.normpath(os.path.join(tcl_dir, "tk" + tcl_version))
        if os.path.exists(tcl_) and os.path.exists(tk_):
            os.environ.setdefault("TCL_LIBRARY", tcl_)
            os.environ.setdefault("TK_LIBRARY", tk_)
            break

from velk import util

util.copy_pythonpath_to_osenv()


def main():
    from velk.util import monkey

    monkey.patch_all(False, False, False, False)
    from velk.cli import main

    try:
        return main()
    except KeyboardInterrupt:
        # Ctrl-C came before the command line waited for the build runner it
        # had started (a terminal interrupts the runner too): this process
        # ends after its children.
        _wait_for_children()
        raise


sys.exit(main())
