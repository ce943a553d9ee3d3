"""requirements.lock pins exactly what requirements.txt pulls in, and
scripts/ensure-deps calls pip only when a locked package is missing or at
another version."""

import json
import os
import re
import subprocess
import sys
from importlib import metadata

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from build_paths import FAKES, REPO

ENSURE_DEPS = REPO / "scripts" / "ensure-deps"
REQUIREMENTS = REPO / "requirements.txt"
LOCK = REPO / "requirements.lock"
PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9_.\-]*)==(\S+)$")


def pinned(path):
    """{normalized name: (name as written, version)} of a file of pins; any
    other line fails the test."""
    pins = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        text = line.split("#", 1)[0].strip()
        if text:
            match = PIN.match(text)
            assert match, "%s: not name==version: %r" % (path.name, text)
            key = canonicalize_name(match.group(1))
            assert key not in pins, "%s names %s twice" % (path.name, key)
            pins[key] = (match.group(1), match.group(2))
    return pins


def test_lock_pins_every_requirement_at_the_same_version():
    requirements, lock = pinned(REQUIREMENTS), pinned(LOCK)
    assert requirements
    for key, (name, version) in requirements.items():
        assert key in lock, "%s is in requirements.txt, not in the lock" % name
        assert lock[key][1] == version, "%s: %s in requirements.txt, %s in the lock" % (name, version, lock[key][1])


def test_lock_holds_exactly_what_the_requirements_pull_in():
    """Follows each locked package's own requirements (Requires-Dist of its
    installed metadata, markers evaluated for this interpreter) from
    requirements.txt: every package reached is locked at a version that its
    requirers accept, and nothing else is locked."""
    lock = pinned(LOCK)
    for key, (name, version) in lock.items():
        assert metadata.version(name) == version, "%s: %s installed, %s locked (run make)" % (
            name, metadata.version(name), version)
    reached = {}
    todo = [(Requirement(name), "requirements.txt") for name, _ in pinned(REQUIREMENTS).values()]
    while todo:
        requirement, wanted_by = todo.pop()
        key = canonicalize_name(requirement.name)
        assert key in lock, "%s, required by %s, is not in the lock" % (requirement.name, wanted_by)
        assert requirement.specifier.contains(lock[key][1], prereleases=True), (
            "%s wants %s, the lock has %s" % (wanted_by, requirement, lock[key][1]))
        extras = reached.setdefault(key, set())
        new = ({""} | requirement.extras) - extras
        if not new:
            continue
        extras |= new
        for text in metadata.requires(lock[key][0]) or []:
            needed = Requirement(text)
            if needed.marker is None or any(needed.marker.evaluate({"extra": extra}) for extra in new):
                todo.append((needed, lock[key][0]))
    assert set(lock) - set(reached) == set(), "locked but required by nothing"


def test_what_the_offline_sdist_builds_need_is_required(tmp_path):
    """Tests install source archives with pip offline and without build
    isolation: whatever setuptools' build backend asks for to build a wheel
    must come from requirements.txt, not from the machine."""
    (tmp_path / "demo").mkdir()
    (tmp_path / "demo" / "__init__.py").write_text("")
    (tmp_path / "setup.py").write_text('from setuptools import setup\nsetup(name="demo", version="1.0", '
                                       'packages=["demo"])\n')
    result = subprocess.run(
        [sys.executable, "-c", "import json; from setuptools import build_meta; "
                               "print(json.dumps(build_meta.get_requires_for_build_wheel()))"],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    needed = json.loads(result.stdout.splitlines()[-1])
    requirements = pinned(REQUIREMENTS)
    for text in needed:
        assert canonicalize_name(Requirement(text).name) in requirements, text


# ---- scripts/ensure-deps ----------------------------------------------------

def ensure_deps(tmp_path, lock, status=0):
    """Runs the script on a lock with a pip that records its arguments;
    returns the result and the argument lists pip was called with."""
    log = tmp_path / "pip.log"
    env = dict(os.environ, PYTHONPATH=str(FAKES / "fake_pip"), FAKE_PIP_LOG=str(log),
               FAKE_PIP_STATUS=str(status))
    result = subprocess.run([sys.executable, str(ENSURE_DEPS), str(lock)], env=env, capture_output=True,
                            text=True, timeout=120)
    calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return result, calls


def test_does_nothing_when_the_lock_is_met(tmp_path):
    result, calls = ensure_deps(tmp_path, LOCK)
    assert (result.returncode, result.stdout, result.stderr, calls) == (0, "", "", [])


PYTEST = metadata.version("pytest")


@pytest.mark.parametrize("lines, missing", [
    # spelled otherwise than the installed metadata, at the installed version
    (["PyTest==%s" % PYTEST, "Pluggy==%s" % metadata.version("pluggy")], []),
    (["pytest==%s" % PYTEST, "pytest_xdist==%s" % metadata.version("pytest-xdist")], []),
    (["pytest==0.0.1"], ["pytest==0.0.1"]),
    (["pytest==%s" % PYTEST, "no-such-package-for-ensure-deps==1.0"], ["no-such-package-for-ensure-deps==1.0"]),
    (["no_such.package==2", "pytest==%s.1" % PYTEST], ["no_such.package==2", "pytest==%s.1" % PYTEST]),
])
@pytest.mark.parametrize("status", [0, 3])
def test_installs_the_whole_lock_when_a_package_is_missing_or_at_another_version(tmp_path, lines, missing,
                                                                                 status):
    lock = tmp_path / "some lock.txt"
    lock.write_text("# a lock\n\n" + "\n".join(line + "  # why" for line in lines) + "\n")
    result, calls = ensure_deps(tmp_path, lock, status)
    if not missing:
        assert (result.returncode, result.stdout, calls) == (0, "", [])
        return
    assert result.stdout == "installing: %s\n" % " ".join(missing)
    assert calls == [["install", "--disable-pip-version-check", "--root-user-action=ignore", "-q",
                      "-r", str(lock)]]
    assert result.returncode == status


@pytest.mark.parametrize("text, message", [
    ("pytest>=1\n", "some.lock:1: not a pinned package (name==version): pytest>=1"),
    ("# pins\npytest==%s\n-e .\n" % PYTEST, "some.lock:3: not a pinned package (name==version): -e ."),
    ("pytest == 1\n", "some.lock:1: not a pinned package (name==version): pytest == 1"),
    ("colorama==0.4.6; sys_platform == 'win32'\n", "some.lock:1: not a pinned package (name==version): "
                                                   "colorama==0.4.6; sys_platform == 'win32'"),
    (b"pytest==1\xff\n", "can't decode"),
    (None, "No such file or directory"),
])
def test_a_lock_it_cannot_check_is_refused(tmp_path, text, message):
    lock = tmp_path / "some.lock"
    if isinstance(text, bytes):
        lock.write_bytes(text)
    elif text is not None:
        lock.write_text(text)
    result, calls = ensure_deps(tmp_path, lock)
    assert result.returncode == 2 and calls == [] and result.stdout == ""
    assert result.stderr.startswith("ensure-deps: ") and message in result.stderr, result.stderr
