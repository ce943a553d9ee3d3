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


# --- Child processes, programs and versions -------------------------------


# --- Source tree and builder scripts (tool loading) -----------------------


# --- Process set-up: runtime patches, console, paths ----------------------
