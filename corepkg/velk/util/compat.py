"""Compatibility helpers of the core package (one runtime, Python 3)."""

import builtins
import os
import sys

from velk._calllog import record

# The stand-in's Python switch: the major version the core package answers
# for, read from VELK_STANDIN_PYTHON ("2" or "3") when the package is
# imported; the running one when unset. Tests may assign PY2 and PY3.
PY2 = (os.environ.get("VELK_STANDIN_PYTHON") or str(sys.version_info[0])) == "2"
PY3 = not PY2


def is_text_string(obj):
    return isinstance(obj, str)


def is_unicode(obj):
    return isinstance(obj, str)


def map(function, *iterables):
    """Applies the function to every item at once and returns the list."""
    return list(builtins.map(function, *iterables))


def filter(function, iterable):
    return list(builtins.filter(function, iterable))


def get_python_version():
    return "%d.%d.%d" % sys.version_info[:3]


def execfile(path):
    """Runs the script at path in a namespace of its own, as __main__; a
    SystemExit it raises passes out unchanged."""
    record("velk.util.compat.execfile", path)
    with open(path, "rb") as fp:
        code = compile(fp.read(), path, "exec")
    exec(code, {"__name__": "__main__", "__file__": path, "__builtins__": builtins})


def patch_for_support_utf8():
    """Lets the Windows console show UTF-8 text; the stand-in records the call."""
    record("velk.util.compat.patch_for_support_utf8")
