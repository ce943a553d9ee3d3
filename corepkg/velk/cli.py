"""The platform's command line in miniature.

    tiller build [PROJECT_DIR] [SCons arguments]

builds a project (the current directory unless the first argument names a
directory) by running the build runner `stoker`, found beside the running
`tiller`, on the build script that starts SCons on the project's SConstruct.
`main` returns the build's exit status.
"""

import json
import os
import shutil
import subprocess
import sys

from velk._calllog import record

USAGE = "usage: tiller build [PROJECT_DIR] [SCons arguments]\n"
BUILD_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts", "scons_build.py")


def main():
    args = sys.argv[1:]
    record("velk.cli.main", *args)
    if not args or args[0] != "build":
        sys.stderr.write(USAGE)
        return 2
    return build(args[1:])


def build(args):
    project_dir = os.getcwd()
    if args and os.path.isdir(args[0]):
        project_dir, args = args[0], args[1:]
    project_dir = os.path.abspath(project_dir)
    if not os.path.isfile(os.path.join(project_dir, "SConstruct")):
        sys.stderr.write("Error: no SConstruct in %s\n" % project_dir)
        return 1
    stoker = sibling_program("stoker")
    if stoker is None:
        sys.stderr.write("Error: the build runner stoker is not beside %s\n"
                         % os.environ.get("VELK_EXECUTABLE_PATH", "tiller"))
        return 1
    env = dict(os.environ)
    env["__VELK_PROJECT_DATA__"] = json.dumps({"project_dir": project_dir, "velk": {}})
    returncode = subprocess.call([stoker, BUILD_SCRIPT, project_dir] + list(args), env=env)
    # A runner ended by a signal counts as the shell counts it.
    return returncode if returncode >= 0 else 128 - returncode


def sibling_program(name):
    """Path of the program `name` in the directory of the running tiller
    (found on the search path when it was started by a bare name), or None."""
    started_as = os.environ.get("VELK_EXECUTABLE_PATH") or sys.argv[0]
    if not os.path.dirname(started_as):
        started_as = shutil.which(started_as) or started_as
    if os.name == "nt":
        name += ".exe"
    path = os.path.join(os.path.dirname(os.path.abspath(started_as)), name)
    return path if os.path.isfile(path) else None
