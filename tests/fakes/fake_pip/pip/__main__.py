"""Appends its arguments, as one JSON list a line, to $FAKE_PIP_LOG and exits
with $FAKE_PIP_STATUS (default 0)."""

import json
import os
import sys

with open(os.environ["FAKE_PIP_LOG"], "a", encoding="utf-8") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
sys.exit(int(os.environ.get("FAKE_PIP_STATUS", "0")))
