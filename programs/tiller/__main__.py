# The statements of tiller, run as its __main__ module by the host.
import os
import signal
import sys


# The child processes this process started (their Popen objects), until
# they have been waited for. A request to end goes to them by the process id
# each holds: a search of the process table would find none where /proc is
# not this process's own (PID 1 of a PID namespace that shows the outer
# /proc), or other processes than its children.
_children = []


def _running_children():
    """The child processes started and not yet waited for."""
    _children[:] = [child for child in _children if child.returncode is None]
    return list(_children)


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
    children = _running_children()
    if not children:
        if _runner_started:
            return
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        sys.exit(128 + signum)
    for child in children:
        # (it looks first whether the child has ended, and then does not
        # signal it; until it is waited for, its process id is its own)
        child.send_signal(signum)


def _wait_for_children():
    """Waits for every child process; a further Ctrl-C does not stop the
    wait."""
    for child in _running_children():
        while True:
            try:
                child.wait()
                break
            except KeyboardInterrupt:
                continue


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


def _track_children(execute_child):
    """Wraps the start of a child process: each child started is held (its
    Popen) until it has been waited for, so that a request to end reaches
    it. The build runner starts with the requests held back (blocked), from
    before the fork until it has put its own handlers in place: a request
    that came between the fork and the exec would reach the child's copy of
    this process's handlers and be lost at the exec (the build would run on
    to its end); held, it waits in the runner, and in this process, which
    passes it on once the runner exists. Other programs start as they always
    did."""

    def _execute_child(self, args, executable, *rest, **kwargs):
        global _runner_started
        program = executable
        if program is None:
            program = args if isinstance(args, (str, bytes, os.PathLike)) else list(args)[0]
        program = os.fsdecode(program)
        runner = hasattr(signal, "pthread_sigmask") and _is_the_runner(program)
        held = signal.pthread_sigmask(signal.SIG_BLOCK, _REQUESTS) if runner else None
        try:
            result = execute_child(self, args, executable, *rest, **kwargs)
            _running_children()  # forgets those waited for meanwhile
            _children.append(self)
            _runner_started = _runner_started or runner
            return result
        finally:
            if runner:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)

    return _execute_child


# A request to end that this process was started to ignore (nohup's hang-up)
# stays ignored, by it and by its children.
for _signum in _REQUESTS:
    if signal.getsignal(_signum) != signal.SIG_IGN:
        signal.signal(_signum, _pass_on)
_popen = __import__("subprocess").Popen
_popen._execute_child = _track_children(_popen._execute_child)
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
