# The statements of stoker, run as its __main__ module by the host.
import os
import sys
import json

if "PYTHONEXEPATH" in os.environ:
    sys.executable = os.environ["PYTHONEXEPATH"]

from velk.util import monkey

# The project data its caller left in the environment: the runtime patches
# are applied when its object "velk" asks for long paths.
if os.environ.get("__VELK_PROJECT_DATA__"):
    enable_long_paths = json.loads(os.environ.get("__VELK_PROJECT_DATA__"))
    if not isinstance(enable_long_paths, dict) or not isinstance(enable_long_paths.get("velk", {}), dict):
        raise TypeError("__VELK_PROJECT_DATA__: the project data and its member 'velk' must be JSON objects")
    enable_long_paths = enable_long_paths.get("velk", {}).get("enable_long_paths", False)
    if enable_long_paths:
        monkey.patch_all()

import click
import velk
import velk.app
import velk.exception
import velk.vkprj
import velk.downloader
import velk.unpacker
import velk.maintenance
import velk.ci
import velk.freeze
import velk.zip7
import velk.util
import velk.validation
import velk.deparser
import velk.core
import velk.core.package
import velk.core.manager
import velk.core.repos
import velk.core.board
import velk.core.platform
import velk.core.toolchain
import velk.core.application
import velk.core.component
import velk.core.builder
import velk.core.doc
import velk.core.rstdoc
import velk.core.solution
import velk.testing
import velk.fdt
import velk.fdt.header
import velk.fdt.items
import velk.fdt.misc
import velk.vkbuild
import velk.building
import velk.core.build
from velk.util.compat import execfile, patch_for_support_utf8


def main():
    if velk.util.is_windows_system():
        patch_for_support_utf8()
    velk.util.setup_velk_color()
    sys.argv = sys.argv[1:]
    try:
        execfile(sys.argv[0])
    except SystemExit as exc:
        # sys.exit raises the very same exception again: its code decides.
        return exc
    # kExitScriptEndedWithoutExit of programs/host/exit_status.h: the
    # platform's runner has always ended a script that did not call sys.exit
    # with 2, although nothing failed.
    return 2


sys.exit(main())
