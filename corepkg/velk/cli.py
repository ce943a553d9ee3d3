"""The platform's command line in miniature.

    tiller build [PROJECT_DIR] [SCons arguments]

builds a project (the current directory unless the first argument names a
directory) by running the build runner `stoker`, found beside the running
`tiller`, on the build script that starts SCons on the project's SConstruct.
`main` returns the build's exit status; `tiller --help` lists the commands.
"""

import json
import os
import shutil
import subprocess
import sys

from velk._calllog import record

USAGE = "usage: tiller COMMAND [ARGUMENTS]\n"
# One line per command: its arguments and what it does.
COMMANDS = (
    ("build [PROJECT_DIR] [SCons arguments]",
     "build the project in PROJECT_DIR (default: the current folder) with SCons"),
)
HELP_OPTIONS = ("--help", "-h")
BUILD_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts", "scons_build.py")


def usage():
    """The usage line, then a line per command."""
    width = max(len(command) for command, _ in COMMANDS)
    lines = ["  tiller %s  %s\n" % (command.ljust(width), text) for command, text in COMMANDS]
    return USAGE + "\ncommands:\n" + "".join(lines)


def main():
    args = sys.argv[1:]
    record("velk.cli.main", *args)
    if args and args[0] in HELP_OPTIONS:
        sys.stdout.write(usage())
        return 0
    if not args:
        sys.stderr.write(usage())
        return 2
    if args[0] != "build":
        sys.stderr.write("Error: unknown command `%s`\n\n%s" % (args[0], usage()))
        return 2
    return build(args[1:])


def names_a_folder(arg):
    """True for an argument that can only be meant as the project folder: not
    an option and not a NAME=value assignment of SCons."""
    return not arg.startswith("-") and "=" not in arg


def build(args):
    project_dir = os.getcwd()
    folder_given = bool(args) and os.path.isdir(args[0])
    if folder_given:
        project_dir, args = args[0], args[1:]
    project_dir = os.path.abspath(project_dir)
    if not os.path.isfile(os.path.join(project_dir, "SConstruct")):
        # Without a project here, a first argument that is no SCons option was
        # meant as the project folder: name that one, not the current folder.
        if not folder_given and args and names_a_folder(args[0]):
            given = os.path.abspath(args[0])
            reason = "not a folder" if os.path.exists(given) else "no such folder"
            sys.stderr.write("Error: no SConstruct in %s (%s)\n" % (given, reason))
            return 1
        sys.stderr.write("Error: no SConstruct in %s\n" % project_dir)
        return 1
    stoker = sibling_program("stoker")
    if stoker is None:
        sys.stderr.write("Error: the build runner stoker is not beside %s\n"
                         % os.environ.get("VELK_EXECUTABLE_PATH", "tiller"))
        return 1
    env = dict(os.environ)
    env["__VELK_PROJECT_DATA__"] = json.dumps({"project_dir": project_dir, "velk": {}})
    runner = subprocess.Popen([stoker, BUILD_SCRIPT, project_dir] + list(args), env=env)
    while True:
        try:
            returncode = runner.wait()
            break
        except KeyboardInterrupt:
            # Ctrl-C reached the runner too: it stops the build and says so;
            # its status is the build's.
            pass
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
