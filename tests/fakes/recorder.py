"""Stands in for a package manager where a test checks what the registry
operations hand it: `Recorder(name, fail=None)` logs every call as one JSON
line to calls.jsonl in the working directory and answers with what it
logged; with fail="velk" it raises the core package's PackageError, with
fail="other" a ValueError. Its text form is stable, as a signature needs. A
test writes it into its project as "recorder.py"."""

import json
import os

from velk.exception import PackageError


class Recorder:
    def __init__(self, name, fail=None):
        self.name = name
        self.fail = fail
        self.log = os.path.abspath("calls.jsonl")

    def __repr__(self):
        return "Recorder(%r)" % self.name

    def _record(self, op, *args, **kwargs):
        if self.fail == "velk":
            raise PackageError("registry %s refuses %s" % (self.name, args[0]))
        if self.fail == "other":
            raise ValueError("broken manager %s" % self.name)
        entry = {"pm": self.name, "op": op, "args": list(args), "kwargs": kwargs}
        with open(self.log, "a") as fp:
            fp.write(json.dumps(entry) + "\n")
        return entry

    def register_package(self, package, manifest, **kwargs):
        return self._record("register", package, manifest, **kwargs)

    def unregister_package(self, name, version, **kwargs):
        return self._record("unregister", name, version, **kwargs)

    def register_reports(self, reports, manifest, **kwargs):
        return self._record("register_reports", reports, manifest, **kwargs)

    def unregister_reports(self, manifest, **kwargs):
        return self._record("unregister_reports", manifest, **kwargs)
