"""Dependency specifications: what ``normalize_deps`` makes of a requirement
table or of requirement texts, for the deparser (velk.deparser) to parse.

``velk.util`` offers ``normalize_deps`` too, where the build side looks for
it; this module imports neither of them, so each can import it.
"""

import collections.abc
import os

from velk.core.requirement import PkgReq, is_location
from velk.exception import VelkException


class DependencyRequest(dict):
    """A parsed dependency: "name", "version", "url", "optional" and the
    "match_args" that the package must agree with. A missing key reads None."""

    def __missing__(self, key):
        return None


def normalize_deps(reqs, env=None, base_dir=None):
    """Dependency specifications of a requirement table (package name ->
    row mapping or version text), of a list of requirement texts and
    mappings, or of one text: a list of mappings with at least "name" or
    "url", in the table's order. A relative local location is taken below
    base_dir. A key a description lacks (such as "optional") reads None."""
    if reqs is None:
        return []
    if isinstance(reqs, str):
        items = [reqs]
    elif isinstance(reqs, collections.abc.Mapping):
        items = []
        for name, row in reqs.items():
            if isinstance(row, collections.abc.Mapping):
                items.append(dict(row, name=name))
            else:
                items.append({"name": name, "version": row})
    else:
        items = list(reqs)
    specs = []
    for item in items:
        if isinstance(item, str):
            spec = DependencyRequest(PkgReq.parse(item))
        elif isinstance(item, collections.abc.Mapping):
            spec = DependencyRequest(item)
        else:
            raise VelkException("Invalid dependency `%r`" % (item,))
        url = spec.get("url")
        if base_dir and url and is_location(url) and not os.path.isabs(os.path.expanduser(url)) \
                and url.startswith("."):
            spec["url"] = os.path.normpath(os.path.join(base_dir, url))
        specs.append(spec)
    return specs
