#!/usr/bin/env python3
"""Stands in for rcedit-x64.exe, the version-resource editor, where a test
checks how it is run; a fixture installs it under that name (its first line
then names the test's interpreter).

Appends one JSON line to $FAKE_RCEDIT_LOG (when set): {"rcedit": the
arguments, "exists": whether the executable named first exists}. Exits with
2 when that executable does not exist (as rcedit cannot open it); else with
$FAKE_RCEDIT_EXIT (default 1) when $FAKE_RCEDIT_FAIL_ON is one of the
arguments, else 0.
"""

import json
import os
import sys

args = sys.argv[1:]
exists = bool(args) and os.path.isfile(args[0])
if os.environ.get("FAKE_RCEDIT_LOG"):
    with open(os.environ["FAKE_RCEDIT_LOG"], "a", encoding="utf-8", errors="surrogateescape") as fp:
        fp.write(json.dumps({"rcedit": args, "program": sys.argv[0], "exists": exists}) + "\n")
if not exists:
    sys.exit(2)
if os.environ.get("FAKE_RCEDIT_FAIL_ON") in args:
    sys.exit(int(os.environ.get("FAKE_RCEDIT_EXIT") or 1))
sys.exit(0)
