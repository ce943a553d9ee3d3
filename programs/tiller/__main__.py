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


def _pass_on(signum, frame):
    """A request to end (a job runner's SIGTERM, a closed terminal's SIGHUP)
    goes on to the child processes, and this process waits for them as it
    waits for a build that Ctrl-C stops: a build runner left behind would
    build on unattended. With no child, it ends as the signal would have."""
    children = _child_processes()
    if not children:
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


# A request to end that this process was started to ignore (nohup's hang-up)
# stays ignored, by it and by its children.
for _name in ("SIGTERM", "SIGHUP"):
    if hasattr(signal, _name) and signal.getsignal(getattr(signal, _name)) != signal.SIG_IGN:
        signal.signal(getattr(signal, _name), _pass_on)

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
