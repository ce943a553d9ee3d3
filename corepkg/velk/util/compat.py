"""Compatibility helpers of the core package (one runtime, Python 3)."""

import builtins
import sys

PY2 = False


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
