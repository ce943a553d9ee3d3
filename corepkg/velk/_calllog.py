"""The stand-in's call log, for tests: when the environment variable
VELK_CALL_LOG names a file, each recorded call of the core package appends
one JSON line to it: the call's name, its arguments (repr of what JSON cannot
hold), the process id, and which of click and the core package's modules
were already imported at that moment."""

import json
import os
import sys

ENV_VAR = "VELK_CALL_LOG"


def record(name, *args):
    path = os.environ.get(ENV_VAR)
    if not path:
        return
    entry = {
        "call": name,
        "args": list(args),
        "pid": os.getpid(),
        "modules": sorted(m for m in sys.modules if m == "click" or m.startswith("velk.")),
    }
    with open(path, "a", encoding="utf-8") as fp:
        fp.write(json.dumps(entry, default=repr) + "\n")


def read(path):
    """The entries of a call log file, in order (empty when it does not exist)."""
    try:
        with open(path, encoding="utf-8") as fp:
            return [json.loads(line) for line in fp if line.strip()]
    except FileNotFoundError:
        return []
