"""Runs of the built programs (tiller, stoker) as child processes, with the
stand-in's call log, and the fake core package of tests/fakes/fake_core that
a test gives tiller in place of the stand-in."""

import json
import os
import shutil
import signal
import subprocess
import textwrap
from pathlib import Path

from build_paths import BIN_DIR, FAKES
from projects import child_env

# The variables the programs and their runtime read; a run sets only those
# its test gives.
PROGRAM_VARIABLES = ("PYTHONIOENCODING", "PYTHONEXEPATH", "__VELK_PROJECT_DATA__", "VELK_EXECUTABLE_PATH",
                     "TCL_LIBRARY", "TK_LIBRARY", "VELK_STANDIN_SYSTEM", "PYTHONDONTWRITEBYTECODE",
                     "PYTHONOPTIMIZE", "PYTHONNOUSERSITE", "PYTHONUSERBASE", "PYTHONUTF8", "PYTHONVERBOSE",
                     "PYTHONINSPECT", "PYTHONHOME")

FAKE_CORE = FAKES / "fake_core"


def default_sigint():
    """Starts a child with SIGINT at its default: a child inherits an ignored
    signal, and the suite may run as a background job, where it is ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Programs:
    """Runs the built programs of bin/ (tiller, stoker) as child processes in
    a temporary directory, with the stand-in's call log."""

    def __init__(self, root):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.log = self.root / "_calls.jsonl"

    @staticmethod
    def path(name):
        return BIN_DIR / name

    def write(self, rel, text):
        """Writes a file below the run directory (text is dedented); returns its path."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    def environ(self, env=None):
        """The process environment of a run: the test's variables on top of
        a child build's, with the programs first on the PATH."""
        from velk import _calllog

        environ = child_env(self.root, {_calllog.ENV_VAR: str(self.log)})
        environ["PATH"] = os.pathsep.join([str(BIN_DIR), environ.get("PATH", "")])
        for key in PROGRAM_VARIABLES:
            environ.pop(key, None)
        environ.update(env or {})
        return environ

    def start(self, name, *args, env=None, **popen):
        """Starts bin/<name> with args in the run directory, its output
        captured; returns the Popen, for a test that acts while it runs."""
        return subprocess.Popen([str(self.path(name)), *args], cwd=self.root, env=self.environ(env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)

    def run(self, name, *args, env=None, argv0=None, cwd=None, timeout=300, **popen):
        """Runs bin/<name> with args (argv0 in place of its full path when
        given, found on the PATH when bare); returns the CompletedProcess with
        bytes output, `out` and `err` as text, and the stand-in's `calls`."""
        from velk import _calllog

        environ = self.environ(env)
        self.log.unlink(missing_ok=True)
        result = subprocess.run([argv0 or str(self.path(name)), *args], executable=self.path(name),
                                cwd=cwd or self.root, env=environ, capture_output=True, timeout=timeout,
                                **popen)
        result.out = result.stdout.decode("utf-8", "replace")
        result.err = result.stderr.decode("utf-8", "replace")
        result.calls = _calllog.read(self.log)
        return result


class FakeCore:
    """A core package of a test's own for tiller: `velk.cli.main` reports the
    process that tiller prepared, then runs the statements the test gives."""

    def __init__(self, root):
        self.root = Path(root)

    def env(self, statements="    return 0"):
        """Writes the package (the fake's files, the statements appended to
        the command line interface's `main`); returns the environment that
        makes tiller load it."""
        shutil.copytree(FAKE_CORE, self.root, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
        cli = self.root / "velk" / "cli.py"
        cli.write_text((FAKE_CORE / "velk" / "cli.py").read_text(encoding="utf-8") + statements + "\n",
                       encoding="utf-8")
        return {"PYTHONPATH": str(self.root)}

    @staticmethod
    def report(result):
        """What the fake command line interface found in a finished run."""
        for line in result.out.splitlines():
            if line.startswith("REPORT "):
                return json.loads(line[len("REPORT "):])
        raise AssertionError("no report; status %d\n%s" % (result.returncode, result.err))
