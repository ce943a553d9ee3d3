"""Build projects in temporary directories and the child processes that
build them: the SConstruct header, the process environment of a child build,
the `Project` that writes files and runs real SCons, the `Change` of a
rebuild table, and Python statements run in a fresh interpreter."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import NamedTuple

from build_paths import COREPKG, TOOLS_DIR

# The header of every project's SConstruct: an environment as the platform
# makes it, with the toolbelt loaded.
SCONSTRUCT_HEADER = "from velk.building import make_environment\nenv = make_environment()\n"


def child_env(tmp, extra=None):
    """Process environment for a child build: the stand-in on PYTHONPATH, the
    tool directory, and a package-manager directory of the test's own."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(COREPKG)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env["VELK_TOOLS_DIR"] = str(TOOLS_DIR)
    env["VELK_PACKAGES_DIR"] = str(Path(tmp) / "_velk" / "packages")
    env["VELK_PACKAGE_REPOSITORY"] = str(Path(tmp) / "_velk" / "repository")
    env["VELK_REGISTRY_DIR"] = str(Path(tmp) / "_velk" / "registry")
    env["VELK_PREPARED_PACKAGES_DIR"] = str(Path(tmp) / "_velk" / "prepared")
    env.pop("VELK_VERBOSE", None)
    env.pop("VELK_SILENT", None)
    if extra:
        env.update(extra)
    return env


class Change(NamedTuple):
    """One change to a built project, for tables of (change, expected rebuild):
    the command-line arguments of the next run and the files to write first."""

    args: tuple = ()
    files: dict = {}


class Project:
    """A build project in a temporary directory."""

    def __init__(self, root):
        self.root = Path(root)
        self.env_extra = {}

    def path(self, rel):
        return self.root / rel

    def write(self, rel, text="", mode="w"):
        """Writes a file below the project (text is dedented); returns its path."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    def read(self, rel):
        return (self.root / rel).read_text(encoding="utf-8")

    def sconstruct(self, body, header=SCONSTRUCT_HEADER):
        """Writes the SConstruct: the standard header, then body."""
        return self.write("SConstruct", header + textwrap.dedent(body))

    def run(self, args, check=None, env=None, cwd=None, timeout=300):
        """Runs a command in the project; returns the CompletedProcess (text)."""
        result = subprocess.run(
            args, cwd=cwd or self.root, env=child_env(self.root, {**self.env_extra, **(env or {})}),
            capture_output=True, text=True, timeout=timeout)
        if check is True and result.returncode != 0:
            raise AssertionError("%s failed (%d)\nstdout:\n%s\nstderr:\n%s"
                                 % (args, result.returncode, result.stdout, result.stderr))
        if check is False and result.returncode == 0:
            raise AssertionError("%s unexpectedly succeeded\nstdout:\n%s" % (args, result.stdout))
        return result

    def scons(self, *args, check=True, env=None):
        """A real SCons run of the project (quiet reading messages)."""
        return self.run([sys.executable, "-m", "SCons", "-Q", *args], check=check, env=env)

    def up_to_date(self, *args, env=None):
        """True when `scons -q` says every requested target is up to date."""
        return self.run([sys.executable, "-m", "SCons", "-q", *args], env=env).returncode == 0

    def snapshot(self, skip=(".sconsign.dblite",)):
        """Every file below the project by its relative path (with "/"),
        mapped to its bytes (a symbolic link to "-> " and what it points
        to); names in `skip` are left out at every level. Two snapshots
        compared tell what a build wrote."""
        found = {}
        for folder, dirs, names in os.walk(self.root):
            dirs[:] = [d for d in dirs if d not in skip]
            for name in names:
                if name in skip:
                    continue
                path = Path(folder, name)
                rel = path.relative_to(self.root).as_posix()
                found[rel] = (b"-> " + os.fsencode(os.readlink(path)) if path.is_symlink()
                              else path.read_bytes())
            for name in dirs:
                path = Path(folder, name)
                if path.is_symlink():
                    found[path.relative_to(self.root).as_posix()] = (
                        b"-> " + os.fsencode(os.readlink(path)))
        return found

    def apply(self, change):
        """Makes a Change: writes its files; returns its arguments for the
        next run."""
        for rel, text in change.files.items():
            self.write(rel, text)
        return list(change.args)


def run_python(tmp, code, core=True, tools=False, env=None):
    """Runs Python statements (dedented) in a fresh interpreter in tmp and
    returns the last line it prints, read as JSON. The stand-in is on its
    search path unless core is false, the tool folder too when tools is true
    (the stand-in then after it); a failing run fails the test."""
    environ = child_env(tmp, env)
    path = ([str(TOOLS_DIR)] if tools else []) + ([str(COREPKG)] if core else [])
    environ["PYTHONPATH"] = os.pathsep.join(path)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environ,
                            capture_output=True, text=True, cwd=tmp)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])
