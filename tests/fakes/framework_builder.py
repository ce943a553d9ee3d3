"""Stands in for a platform framework's builder tool where a test launches
the framework: its `framework_main` prints "FRAMEWORK_MAIN <mode>" and, as
$MODE asks, raises an OSError ("oserror"), the core package's VelkException
("velk") or a KeyError ("keyerror"), or else declares "#out.txt". A test
writes it into its project as a framework's "velk/builder/demofw.py"."""

from SCons.Script import Touch
from velk.exception import VelkException


def framework_main(env):
    print("FRAMEWORK_MAIN", env["MODE"])
    mode = env["MODE"]
    if mode == "oserror":
        raise FileNotFoundError(2, "No such file or directory", "board.json")
    if mode == "velk":
        raise VelkException("framework failed")
    if mode == "keyerror":
        raise KeyError("missing-key")
    env.Command("#out.txt", [], Touch("$TARGET"))
    return "ignored"


def generate(env):
    env.AddMethod(framework_main)


def exists(env):
    return True
