"""Stands in for the core package's command line interface where a test runs
tiller: `main` reports what it finds in the process; a test appends its own
statements to `main` (indented) when it copies this package."""

import json
import os
import re
import sys


def report():
    print("REPORT " + json.dumps({
        "argv": sys.argv,
        "path": sys.path[:2],
        "executable": sys.executable,
        "environ": {key: os.environ.get(key)
                    for key in ("VELK_EXECUTABLE_PATH", "TCL_LIBRARY", "TK_LIBRARY")},
    }))
    sys.stdout.flush()


def main():
    report()
