"""Utilities of the core package."""

import hashlib
import os


def md5_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.md5(data).hexdigest()


# --- Paths, file lists and links (installation) ---------------------------

def normalize_abspath(path, base=None, normcase=True):
    """The absolute, normalised form of path, taken below base (the current
    directory when None); letter case folded as the system does when asked."""
    path = os.fspath(path)
    if not os.path.isabs(path):
        path = os.path.join(base if base is not None else os.getcwd(), path)
    path = os.path.normpath(path)
    return os.path.normcase(path) if normcase else path



# --- Generated files and digests ------------------------------------------

import json as _json
import os as _os
import threading as _threading


def dump_json(data, path):
    """Writes data as JSON (indented, UTF-8). The text is made first and then
    put in place whole, so a failure never leaves a partial file."""
    text = _json.dumps(data, indent=4, ensure_ascii=False)
    directory, name = _os.path.split(_os.path.abspath(path))
    tmp = _os.path.join(directory, ".%s.%d.%d.tmp" % (name, _os.getpid(), _threading.get_ident()))
    try:
        with open(tmp, "w", encoding="utf-8") as fp:
            fp.write(text)
        _os.replace(tmp, path)
    except BaseException:
        if _os.path.exists(tmp):
            _os.unlink(tmp)
        raise


def calc_sha1_py(path, block_size=65536):
    """Hex SHA-1 digest of a file, read in blocks of block_size bytes."""
    digest = hashlib.sha1()
    with open(path, "rb") as fp:
        for block in iter(lambda: fp.read(block_size), b""):
            digest.update(block)
    return digest.hexdigest()


def unicode_to_local(text):
    """Text as the local side keeps it; on Python 3 text is already local."""
    return text


def local_to_unicode(text):
    """Text from the local side; on Python 3 text is already unicode."""
    return text


# --- Child processes, programs and versions -------------------------------

import shutil as _shutil
import subprocess as _subprocess


def exec_command(args, env=None):
    """Runs a child with the argument list, waits for it and returns its exit
    status and what it printed; OSError when it cannot be started."""
    result = _subprocess.run(args, env=env, stdin=_subprocess.DEVNULL,
                             capture_output=True, text=True, errors="replace")
    return {"returncode": result.returncode, "out": result.stdout, "err": result.stderr}


def where_is_program(program, envpath=None):
    """Full path of the program found on the search path (os.pathsep
    separated; the process's PATH when none), or None."""
    if not program:
        return None
    return _shutil.which(program, path=envpath)


# --- Source tree and builder scripts (tool loading) -----------------------


# --- Process set-up: runtime patches, console, paths ----------------------

import os as _os
import platform as _platform
import sys as _sys

from velk._calllog import record as _record


def is_windows_system():
    """True on Windows. The stand-in's switch VELK_STANDIN_SYSTEM names
    another system in place of the real one (tests use "Windows")."""
    _record("velk.util.is_windows_system")
    return (_os.environ.get("VELK_STANDIN_SYSTEM") or _platform.system()) == "Windows"


def copy_pythonpath_to_osenv():
    """Appends to PYTHONPATH of the process environment the entries of
    sys.path that hold the core package or click, so that the interpreters
    and programs started later find them; entries already there stay first."""
    _record("velk.util.copy_pythonpath_to_osenv")
    entries = [p for p in _os.environ.get("PYTHONPATH", "").split(_os.pathsep) if p]
    for path in _sys.path:
        if path and path not in entries and any(
                _os.path.isdir(_os.path.join(path, name)) for name in ("velk", "click")):
            entries.append(path)
    _os.environ["PYTHONPATH"] = _os.pathsep.join(entries)


def setup_velk_color():
    """Sets up coloured console output; the stand-in's output has no colours."""
    _record("velk.util.setup_velk_color")
