"""Package objects: an installed (or prepared) package in a folder."""

import json
import os

from velk.core.requirement import PkgReq

MANIFEST_NAME = "manifest.json"


class PackageBase:
    """A package in a folder. Its manifest comes from the folder's
    manifest.json unless given; ``manager`` is the package manager that
    found it (None for a bare folder)."""

    def __init__(self, path, manifest=None, manager=None):
        self.path = os.path.abspath(path)
        if manifest is None:
            with open(os.path.join(self.path, MANIFEST_NAME), encoding="utf-8") as fp:
                manifest = json.load(fp)
        self.manifest = manifest
        self.name = self.manifest["name"]
        self.version = self.manifest["version"]
        self.manager = manager

    def get_dir(self):
        return self.path

    def __fspath__(self):
        # An installed package stands for its directory (install's answer is
        # written into result files as that path).
        return self.path

    def as_package_requirements(self, noname=False, as_text=False):
        """This package as a requirement on its own version: "name@version"
        ("version" with noname), or the parsed form when as_text is false."""
        req = PkgReq(version=self.version) if noname else PkgReq(name=self.name, version=self.version)
        return req.as_text() if as_text else req

    def __repr__(self):
        return "%s(%s@%s)" % (type(self).__name__, self.name, self.version)
