"""Fixtures of the packer tool's tests: the module itself, the fake console
packer with its run log, and folder listings in a fixed order."""

import importlib
import os

import pytest

from packer_runs import Packer


@pytest.fixture(scope="session")
def satchel():
    """The built module, loaded as the build tool loads it."""
    from velk.building import register_tools_dir

    register_tools_dir()
    return importlib.import_module("SCons.Tool.satchel")


@pytest.fixture
def packer(tmp_path, monkeypatch):
    """The fake packer; in-process jobs reach it through the process
    environment, which the packer inherits."""
    fake = Packer(tmp_path / "_velk" / "prepared" / "tool-enigmavb")
    for key, value in fake.environ().items():
        monkeypatch.setenv(key, value)
    return fake


@pytest.fixture
def sorted_listing(monkeypatch):
    """Folder listings in name order: the walk keeps the order of the
    listing, which differs between file systems."""
    real = os.listdir
    monkeypatch.setattr(os, "listdir", lambda path=".": sorted(real(path)))
