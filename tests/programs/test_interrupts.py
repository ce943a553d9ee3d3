"""Ctrl-C at any moment of either program: while the runtime starts, while
it imports, while the statements run and once they have ended. Until their
end, the program ends with the status of an interrupted build (2) and says
nothing; after it, with the statements' own status. Never a traceback, never
an end by the signal."""

import os
import signal

import pytest

from build_paths import COREPKG
from program_runs import default_sigint

PROGRAMS = ["tiller", "stoker"]

# Statements that interrupt their own process, as Ctrl-C does.
INTERRUPT = "import os, signal\nos.kill(os.getpid(), signal.SIGINT)\nfor _ in range(1000):\n    pass\n"


def run_statements(programs, fake_core, name, statements, path=(), **popen):
    """Runs the statements as stoker's build script, or in the command line
    interface of tiller's fake core package; then they exit with 0. `path`
    lists folders searched for modules before the core package."""
    if name == "stoker":
        programs.write("build.py", statements + "\nimport sys\nsys.exit(0)\n")
        env, argv = {"PYTHONPATH": str(COREPKG)}, ("build.py",)
    else:
        indented = "".join("    " + line + "\n" for line in statements.splitlines())
        env, argv = fake_core.env(indented + "    return 0\n"), ()
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path), env["PYTHONPATH"]])
    return programs.run(name, *argv, env=env, timeout=120, **popen)


def interrupted_from_the_start():
    """Starts a child with Ctrl-C already pending, held back by its signal
    mask: it comes at the first moment the program takes it."""
    default_sigint()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)


# An interrupt in a finaliser, which the runtime calls on its own and where
# it cannot raise the exception (as in a callback of its import machinery).
IN_A_FINALISER = """\
class Finalised:
    def __del__(self):
        import os, signal
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            pass
Finalised()
for _ in range(1000):
    pass
"""


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("moment", ["before the runtime has started", "while `site` is imported",
                                    "in a finaliser"])
def test_an_interrupt_while_the_program_starts(programs, fake_core, name, moment):
    path, preexec_fn, statements = [], default_sigint, "open('ran', 'w').close()"
    if moment == "before the runtime has started":
        preexec_fn = interrupted_from_the_start
    elif moment == "while `site` is imported":
        programs.write("early/sitecustomize.py", INTERRUPT)
        path.append(programs.root / "early")
    else:
        statements = IN_A_FINALISER + statements
    result = run_statements(programs, fake_core, name, statements, path=path, preexec_fn=preexec_fn)
    assert (result.returncode, result.err) == (2, "")
    assert not (programs.root / "ran").exists()


# Statements that leave an interrupt for the end of the run: in an exit
# callback, and in the finalisation of an object that only the runtime's
# last clean-up removes.
AT_THE_END = {
    "exit callback": ("import atexit, os, signal\n"
                      "def interrupt():\n"
                      "    os.kill(os.getpid(), signal.SIGINT)\n"
                      "    for _ in range(1000):\n"
                      "        pass\n"
                      "atexit.register(interrupt)\n"),
    "finalisation": ("import builtins, os, signal\n"
                     "class Late:\n"
                     "    def __del__(self):\n"
                     "        os.kill(os.getpid(), signal.SIGINT)\n"
                     "builtins.late_object = Late()\n"),
}


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("moment", list(AT_THE_END))
def test_an_interrupt_after_the_statements_ended_is_held_back(programs, fake_core, name, moment):
    result = run_statements(programs, fake_core, name, AT_THE_END[moment], preexec_fn=default_sigint)
    assert (result.returncode, result.err) == (0, "")


def test_an_interrupt_of_the_command_line_waits_for_its_child(programs, fake_core):
    # Ctrl-C that reaches the command line while it starts the build runner,
    # before it waits for it: the child process is waited for all the same.
    child = "import time\ntime.sleep(1)\nopen('child-ended', 'w').close()\n"
    statements = ("import subprocess, sys\n"
                  "subprocess.Popen([sys.executable, '-c', %r])\n"
                  "raise KeyboardInterrupt\n") % child
    result = run_statements(programs, fake_core, "tiller", statements, preexec_fn=default_sigint)
    assert (result.returncode, result.err) == (2, "")
    assert (programs.root / "child-ended").exists()
