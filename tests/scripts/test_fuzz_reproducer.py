"""The random-argument driver of scripts/fuzz makes the same calls each time
it is given the same seed and call numbers, which is what its one-line
reproducers rely on."""

import subprocess
import sys

import pytest

from build_paths import REPO
from projects import child_env

DRIVER = REPO / "scripts" / "fuzz_driver.py"
SHAPES = REPO / "scripts" / "fuzz_shapes"
# A build of seed 5 that draws the shape of each of these families (each
# family draws with a generator of its own: a new one leaves them drawn).
BUILD_INDEX = 29372
DRAWN = ["env-nodes", "stacked-rewrites", "folder-installs", "env-holders", "recloning", "special-files",
         "raw-bytes", "late-targets", "subfolder-scripts", "made-folders", "own-files", "folder-modes", "path-args",
         "variant-scripts", "build-links", "clashes", "json-data"]


def run_worker(root, venv, first, last, *options):
    """Runs a worker of the driver with --describe; returns its stderr."""
    (root / "logs").mkdir(parents=True)
    result = subprocess.run(
        [sys.executable, str(DRIVER), "--worker", "--seed", "5", "--from", str(first), "--last", str(last),
         "--root", str(root), "--logs", str(root / "logs"), "--venv", str(venv), "--describe", *options],
        env=child_env(root), capture_output=True, text=True, errors="replace", timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stderr.splitlines()
    assert lines[-1] == "E", lines[-5:]
    return lines


def described_calls(root, venv, first, last):
    return [line for line in run_worker(root, venv, first, last, "--build-every", "0") if line.startswith("call ")]


def described_build(root, venv, index):
    """What the build of call `index` wrote while its SConstruct was read:
    the calls it made, the shapes it declared and any error that declaring
    one raised."""
    run_worker(root, venv, index, index + 1, "--build-every", str(index + 1), "--build-calls", "5", "--keep")
    logs = list((root / "_velk" / "tmp").glob("build-*/scons.log"))
    assert len(logs) == 1, logs
    lines = logs[0].read_text(errors="replace").splitlines()
    return [line for number, line in enumerate(lines) if line.startswith(("read ", "shape "))
            or line.startswith("  -> ") and lines[number - 1].startswith("shape ")]


def registered_families():
    """(module, NAME) of each family of shapes, in the order a build declares them."""
    result = subprocess.run(
        [sys.executable, "-c", "import fuzz_shapes\n"
                               "for family in fuzz_shapes.FAMILIES: print(family.__name__, family.NAME)"],
        cwd=SHAPES.parent, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-3000:]
    return [tuple(line.split()) for line in result.stdout.splitlines()]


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


def test_every_family_is_registered():
    families = registered_families()
    modules = sorted("fuzz_shapes." + path.stem for path in SHAPES.glob("*.py")
                     if path.stem not in ("__init__", "common"))
    assert sorted(module for module, _ in families) == modules
    names = [name for _, name in families]
    assert len(set(names)) == len(names)


def test_same_seed_same_build(roots, fake_nuitka_venv):
    first = described_build(roots[0], fake_nuitka_venv, BUILD_INDEX)
    second = described_build(roots[1], fake_nuitka_venv, BUILD_INDEX)
    assert first == second
    assert [line.split(":")[0] for line in first if line.startswith("read ")] == ["read %d" % n for n in range(5)]
    # The generated SConstruct found the shapes' code and declared them in
    # the registry's order, none of them raising.
    shapes = [line[len("shape "):] for line in first if line.startswith("shape ")]
    order = [name for _, name in registered_families()]
    assert shapes == [name for name in order if name in shapes]
    assert set(DRAWN) <= set(shapes)
    assert not [(first[n - 1], line) for n, line in enumerate(first) if line.startswith("  -> ")]
