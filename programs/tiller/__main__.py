# The statements of tiller, run as its __main__ module by the host.
import os
import sys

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

    return main()


sys.exit(main())
