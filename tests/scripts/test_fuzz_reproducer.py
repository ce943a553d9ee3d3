"""The random-argument driver of scripts/fuzz makes the same calls each time
it is given the same seed and call numbers, which is what its one-line
reproducers rely on."""

import subprocess
import sys

import pytest

from build_paths import REPO
from projects import child_env

DRIVER = REPO / "scripts" / "fuzz_driver.py"


def described_calls(root, venv, first, last):
    result = subprocess.run(
        [sys.executable, str(DRIVER), "--worker", "--seed", "5", "--from", str(first), "--last", str(last),
         "--root", str(root), "--logs", str(root / "logs"), "--venv", str(venv), "--build-every", "0",
         "--describe"],
        env=child_env(root), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stderr.splitlines()
    assert lines[-1] == "E", lines[-5:]
    return [line for line in lines if line.startswith("call ")]


@pytest.fixture
def roots(tmp_path):
    """Two worker folders, removed with rm at the end: the driver makes a
    folder tree there that is deeper than shutil.rmtree (pytest's clean-up
    of old temporary folders) can go."""
    yield tmp_path / "one", tmp_path / "two"
    subprocess.run(["rm", "-rf", "--", str(tmp_path / "one"), str(tmp_path / "two")], check=True)


def test_same_seed_same_calls(roots, fake_nuitka_venv):
    first = described_calls(roots[0], fake_nuitka_venv, 100, 400)
    second = described_calls(roots[1], fake_nuitka_venv, 100, 400)
    assert len(first) == 300
    assert first == second
    # Calls of every kind are among them: environment methods, module
    # functions, and the hostile values.
    text = "\n".join(first)
    assert "env.Vk" in text and "Hostile(" in text
