"""Where the tests find what they drive: the repository, the built tools and
programs (in $VK_BUILD_DIR, or build/ of the repository), the core-package
stand-in and the fake outside programs."""

import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
COREPKG = REPO / "corepkg"
BUILD = Path(os.environ.get("VK_BUILD_DIR", REPO / "build")).resolve()
TOOLS_DIR = Path(os.environ.get("VELK_TOOLS_DIR") or BUILD / "tools").resolve()
BIN_DIR = BUILD / "bin"
FAKES = REPO / "tests" / "fakes"
