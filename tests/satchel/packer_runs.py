"""The fake console packer of tests/fakes, installed in a package folder of
a test's own, and its runs read back from its log."""

import base64
import json
import shutil
from pathlib import Path

from build_paths import FAKES

PACKER = FAKES / "enigmavbconsole.exe"


class Packer:
    """The fake console packer, installed in a package folder of the test's
    own as "enigmavbconsole.exe"; its runs are read back from its log."""

    def __init__(self, root):
        self.dir = Path(root)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.path = self.dir / "enigmavbconsole.exe"
        shutil.copy2(PACKER, self.path)
        self.log = self.dir.parent / "packer-runs.jsonl"

    def environ(self, status=0, sleep=0):
        """Process environment entries that drive the packer."""
        return {"FAKE_PACKER_LOG": str(self.log), "FAKE_PACKER_STATUS": str(status),
                "FAKE_PACKER_SLEEP": str(sleep)}

    def runs(self):
        """One dict per packer run: argv, cwd and the project file's bytes."""
        if not self.log.exists():
            return []
        runs = [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines()]
        for run in runs:
            run["config"] = base64.b64decode(run["config"])
        return runs
