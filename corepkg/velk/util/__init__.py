"""Utilities of the core package."""

import hashlib


def md5_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.md5(data).hexdigest()


# --- Paths, file lists and links (installation) ---------------------------


# --- Generated files and digests ------------------------------------------


# --- Child processes, programs and versions -------------------------------


# --- Source tree and builder scripts (tool loading) -----------------------


# --- Process set-up: runtime patches, console, paths ----------------------
