"""Python environments for the compilation tool: virtual environments of
the running interpreter, optionally with the fake compiler of tests/fakes as
their `nuitka`, and the prepared packages of a project that lead to one."""

import shutil
import subprocess
import sys
from pathlib import Path

from build_paths import FAKES

FAKE_NUITKA = FAKES / "fake_nuitka"
# The prepared packages that the compilation tool picks on Linux under Python 3.
LINUX_VENV_PACKAGES = ("venv-nuitka-linux-py3", "venv-python37-linux")


def make_venv(path, compiler=None):
    """A virtual environment of the running interpreter at path (without pip);
    with `compiler`, that folder becomes its package `nuitka`."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True,
                   capture_output=True, timeout=120)
    if compiler is not None:
        site = path / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages"
        shutil.copytree(compiler, site / "nuitka")
    return path


def prepare_venv(project_root, venv):
    """Makes the project's prepared venv packages links to `venv`."""
    prepared = Path(project_root) / "_velk" / "prepared"
    prepared.mkdir(parents=True, exist_ok=True)
    for name in LINUX_VENV_PACKAGES:
        (prepared / name).symlink_to(venv, target_is_directory=True)
