"""The build script that the `build` command runs through stoker: SCons on
the project's SConstruct. Arguments: the project directory, then SCons's."""

import sys

import SCons.Script

if len(sys.argv) < 2:
    sys.exit("usage: scons_build.py PROJECT_DIR [SCons arguments]")
sys.argv[1:2] = ["-C", sys.argv[1]]
SCons.Script.main()
