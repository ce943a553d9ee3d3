"""Utilities of the core package."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading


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



def match_files(root):
    """Absolute paths of every file below root, in a stable order."""
    found = []
    for dirpath, dirnames, filenames in os.walk(os.fspath(root)):
        dirnames.sort()
        for name in sorted(filenames):
            found.append(os.path.abspath(os.path.join(dirpath, name)))
    return found


# --- Generated files and digests ------------------------------------------

def dump_json(data, path):
    """Writes data as JSON (indented, UTF-8). The text is made first and then
    put in place whole, so a failure never leaves a partial file."""
    text = json.dumps(data, indent=4, ensure_ascii=False)
    directory, name = os.path.split(os.path.abspath(path))
    tmp = os.path.join(directory, ".%s.%d.%d.tmp" % (name, os.getpid(), threading.get_ident()))
    try:
        with open(tmp, "w", encoding="utf-8") as fp:
            fp.write(text)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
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

def where_is_program(program, envpath=None):
    """Full path of the program found on the search path (os.pathsep
    separated; the process's PATH when none), or None."""
    if not program:
        return None
    return shutil.which(program, path=envpath)


def exec_command(args, env=None, cwd=None):
    """Runs a child process in cwd (the current directory when None) and
    waits for it: {"returncode", "out", "err"}. OSError when it cannot start."""
    completed = subprocess.run(list(args), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace")
    return {"returncode": completed.returncode, "out": completed.stdout, "err": completed.stderr}


def get_pythonexe_path():
    """The interpreter that builds run: $PYTHONEXEPATH, else this one."""
    return os.environ.get("PYTHONEXEPATH") or sys.executable


_PEP440_PRE = {"a": "a", "alpha": "a", "b": "b", "beta": "b", "c": "rc", "rc": "rc",
               "pre": "rc", "preview": "rc", "dev": ".dev"}


def semver_to_pepver(version):
    """The PEP 440 form of a semantic version ("1.2.3-beta.1+x" gives
    "1.2.3b1+x"); ValueError when the text is not a semantic version."""
    import semantic_version

    parsed = semantic_version.Version(str(version))
    text = "%d.%d.%d" % (parsed.major, parsed.minor, parsed.patch)
    if parsed.prerelease:
        match = re.match(r"^([a-zA-Z]+)(\d*)$", parsed.prerelease[0])
        label = _PEP440_PRE.get(match.group(1).lower()) if match else None
        if label is None:
            raise ValueError("Pre-release `%s` has no PEP 440 form" % ".".join(parsed.prerelease))
        numbers = [match.group(2)] + [p for p in parsed.prerelease[1:] if p.isdigit()]
        text += label + str(int(next((n for n in numbers if n), "0")))
    if parsed.build:
        text += "+" + ".".join(parsed.build).replace("-", ".")
    return text


CHANGELOG_NAMES = ("CHANGELOG.md", "CHANGELOG.rst", "CHANGELOG.txt", "CHANGELOG", "HISTORY.md")
# A version heading: "## 1.2.0", "## [1.2.0] - 2024-01-01", "v1.2.0".
_CHANGELOG_VERSION = re.compile(r"^#*\s*\[?v?(\d+\.\d+\.\d+[0-9A-Za-z.+-]*)")


def get_latest_version_from_changelog():
    """The first version heading of the project's changelog (the current
    directory's CHANGELOG.md or a like-named file)."""
    from velk.exception import VelkException

    for name in CHANGELOG_NAMES:
        if os.path.isfile(name):
            with open(name, encoding="utf-8") as fp:
                for line in fp:
                    match = _CHANGELOG_VERSION.match(line)
                    if match:
                        return match.group(1)
            raise VelkException("No version found in the changelog %s" % os.path.abspath(name))
    raise VelkException("No changelog found in %s" % os.getcwd())


# --- Source tree and builder scripts (tool loading) -----------------------

def get_source_dir():
    """The core package's source tree: $VELK_SOURCE_DIR, else the package's
    own directory."""
    return os.path.abspath(os.environ.get("VELK_SOURCE_DIR")
                           or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def get_wright_script_path():
    """Directory of the builder scripts (the launcher, the shared tools):
    $VELK_WRIGHT_SCRIPT_PATH, else "builder" in the source tree."""
    return os.path.abspath(os.environ.get("VELK_WRIGHT_SCRIPT_PATH")
                           or os.path.join(get_source_dir(), "builder"))


def get_vktarget_script(type_):
    """The build script of a target type: classes/<type>/builder/main.py in
    the source tree."""
    return os.path.join(get_source_dir(), "classes", type_, "builder", "main.py")


def get_vktarget_option(setup_file, type_):
    """The options of a target type from a project's setup file (JSON: a
    mapping from type to its options); None without a setup file or entry."""
    if not setup_file or not os.path.isfile(setup_file):
        return None
    with open(setup_file, encoding="utf-8") as fp:
        options = json.load(fp)
    return options.get(type_) if isinstance(options, dict) else None


def clean_dir(path, title=None, show_process=False, followlinks=False):
    """Empties a directory: removes everything in it and keeps the directory.
    A missing directory has nothing to clean. Links are removed, not followed,
    unless followlinks is true, when a linked directory is emptied too."""
    path = os.fspath(path)
    if not os.path.lexists(path):
        return
    if not os.path.isdir(path):
        raise NotADirectoryError(20, "Not a directory", path)
    if show_process:
        print("Cleaning %s: %s" % (title, path) if title else "Cleaning %s" % path)
    for entry in os.scandir(path):
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path)
        elif entry.is_symlink() and followlinks and entry.is_dir():
            clean_dir(entry.path, followlinks=True)
            os.unlink(entry.path)
        else:
            os.unlink(entry.path)
        if show_process:
            print("Removed %s" % entry.path)


def warn(text):
    """Shows a warning on standard error."""
    sys.stderr.write("Warning! %s\n" % text)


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
