"""Fixtures and helpers of the packer tool's tests, imported by each test
file: the module itself, the fake console packer with its run log, and
application folders."""

import base64
import importlib
import json
import os
import shutil
from pathlib import Path

import pytest

PACKER = Path(__file__).resolve().parents[1] / "fakes" / "enigmavbconsole.exe"


@pytest.fixture(scope="session")
def satchel():
    """The built module, loaded as the build tool loads it."""
    from velk.building import register_tools_dir

    register_tools_dir()
    return importlib.import_module("SCons.Tool.satchel")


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


@pytest.fixture
def packer(tmp_path, monkeypatch):
    """The fake packer; in-process jobs reach it through the process
    environment, which the packer inherits."""
    fake = Packer(tmp_path / "_velk" / "prepared" / "tool-enigmavb")
    for key, value in fake.environ().items():
        monkeypatch.setenv(key, value)
    return fake


def make_tree(root, layout):
    """Makes files and folders below root from a dict: a text value is a
    file's content, a dict a folder."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for name, value in layout.items():
        if isinstance(value, dict):
            make_tree(root / name, value)
        else:
            (root / name).write_text(value, encoding="utf-8")
    return root


@pytest.fixture
def sorted_listing(monkeypatch):
    """Folder listings in name order: the walk keeps the order of the
    listing, which differs between file systems."""
    real = os.listdir
    monkeypatch.setattr(os, "listdir", lambda path=".": sorted(real(path)))
