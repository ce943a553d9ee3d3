"""The package manager that logs its calls (tests/fakes/recorder.py): its
source, which a test writes into its project as "recorder.py", and the calls
it logged there."""

import json

from build_paths import FAKES

RECORDER = (FAKES / "recorder.py").read_text(encoding="utf-8")


def calls(project):
    """The calls that the recorder logged in the project, in order."""
    path = project.path("calls.jsonl")
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]
