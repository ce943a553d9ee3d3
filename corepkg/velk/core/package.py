"""Package objects: an installed package in a package manager's directory."""

import json
import os

MANIFEST_NAME = "manifest.json"


class PackageBase:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        with open(os.path.join(self.path, MANIFEST_NAME), encoding="utf-8") as fp:
            self.manifest = json.load(fp)
        self.name = self.manifest["name"]
        self.version = self.manifest["version"]

    def get_dir(self):
        return self.path

    def __fspath__(self):
        # An installed package stands for its directory (install's answer is
        # written into result files as that path).
        return self.path

    def __repr__(self):
        return "%s(%s@%s)" % (type(self).__name__, self.name, self.version)
