"""Construction environments as the platform makes them.

The platform's build scripts make their environments here and load the
``toolbelt`` tool into each. The system's tool modules are native extension
modules, which SCons's ``toolpath`` search does not find (it looks for
``<name>.py`` and packages), so their directory is added to the search path
of SCons's own tool package instead. It is never put on ``sys.path``: the
``nuitka`` tool shares its name with the Nuitka compiler package.
"""

import os

_HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOOLS_DIR = os.path.normpath(os.path.join(_HERE, "..", "..", "build", "tools"))


def tools_dir():
    """Directory of the built tool modules: $VELK_TOOLS_DIR or the repo's build."""
    return os.path.abspath(os.environ.get("VELK_TOOLS_DIR") or DEFAULT_TOOLS_DIR)


def register_tools_dir():
    import SCons.Tool

    path = tools_dir()
    if path not in SCons.Tool.__path__:
        SCons.Tool.__path__.append(path)
    return path


def make_environment(tools=None, **kwargs):
    """A construction environment with the given tools (SCons's defaults when
    none are given) and ``toolbelt`` loaded last."""
    register_tools_dir()
    from SCons.Environment import Environment

    tools = list(tools if tools is not None else ["default"])
    if "toolbelt" not in tools:
        tools.append("toolbelt")
    return Environment(tools=tools, **kwargs)
