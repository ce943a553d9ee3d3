"""Utilities of the core package."""

import hashlib
import json
import os
import shutil
import sys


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


# --- Child processes, programs and versions -------------------------------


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
