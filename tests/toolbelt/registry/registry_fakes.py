"""Fakes shared by the registry tests: a package manager that logs its calls."""

import json

# The source of a module `recorder` that a test project imports: a package
# manager that logs every call to calls.jsonl in the project and answers with
# what it logged (or fails as asked). Its text form is stable.
RECORDER = '''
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
            fp.write(json.dumps(entry) + "\\n")
        return entry

    def register_package(self, package, manifest, **kwargs):
        return self._record("register", package, manifest, **kwargs)

    def unregister_package(self, name, version, **kwargs):
        return self._record("unregister", name, version, **kwargs)

    def register_reports(self, reports, manifest, **kwargs):
        return self._record("register_reports", reports, manifest, **kwargs)

    def unregister_reports(self, manifest, **kwargs):
        return self._record("unregister_reports", manifest, **kwargs)
'''


def calls(project):
    """The calls that the recorder logged in the project, in order."""
    path = project.path("calls.jsonl")
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


