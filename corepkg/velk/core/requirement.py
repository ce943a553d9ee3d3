"""Requirement texts and their parsed form (see velk.core.pkgreq for the
forms a text takes). Package objects, the request parser and the dependency
specifications all parse requirements, so this module imports none of them.
"""

import os
import re

from velk.exception import PackageError

_BARE_VERSION = re.compile(r"^(\d|[\^~<>=*])")
# A location that names another machine: "user@host:path" or "scheme://...".
REMOTE_LOCATION = re.compile(r"^[\w.-]+@[\w.-]+:|^[a-zA-Z][\w+.-]*://")


def is_location(text):
    """True when text names where a package is rather than a version."""
    return bool(REMOTE_LOCATION.match(text)) or text.startswith((".", "/", "~", "\\")) or os.path.isabs(text)


class PkgReq(dict):
    """A parsed requirement: a mapping with some of "name", "version", "url"."""

    def __init__(self, name=None, version=None, url=None):
        super().__init__()
        for key, value in (("name", name), ("version", version), ("url", url)):
            if value is not None:
                self[key] = value

    @property
    def name(self):
        return self.get("name")

    @property
    def version(self):
        return self.get("version")

    @property
    def url(self):
        return self.get("url")

    def as_text(self):
        where = self.get("version") or self.get("url")
        if self.get("name") is None:
            return where or "*"
        return self["name"] if where is None else "%s@%s" % (self["name"], where)

    @classmethod
    def parse(cls, text):
        text = text.strip()
        if not text:
            raise PackageError("Empty package requirement")
        if is_location(text):
            return cls(url=text)
        name, sep, rest = text.partition("@")
        if not sep:
            # A bare version or range (a frozen entry, say) names no package.
            return cls(version=text) if _BARE_VERSION.match(text) else cls(name=name)
        if not name or not rest:
            raise PackageError("Invalid package requirement `%s`" % text)
        return cls(name=name, url=rest) if is_location(rest) else cls(name=name, version=rest)
