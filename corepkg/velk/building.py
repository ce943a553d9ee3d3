"""Construction environments as the platform makes them.

The platform's build scripts make their environments here and load the
``toolbelt`` tool into each. The system's tool modules are native extension
modules, which SCons's ``toolpath`` search does not find (it looks for
``<name>.py`` and packages), so their directory is added to the search path
of SCons's own tool package instead. It is never put on ``sys.path``: the
``nuitka`` tool shares its name with the Nuitka compiler package.

Every environment made here carries what the platform puts into a build:

- ``VELK_MAIN_BUILDER``: the one main builder object of the process, whose
  ``env`` holds the shared target tables and whose ``targets`` are the
  requested target names;
- the switches ``VELK_ALIAS_ENABLE`` and ``VELK_DEFAULT_ENABLE`` (on), the
  frozen-version settings ``VELK_WITH_FROZEN`` (off), ``VELK_BUILD_ENV`` and
  ``VELK_FROZEN_REQUIREMENTS`` (no frozen tables); ``VELK_DIST_DIR`` only when
  the caller gives it;
- the method ``VkSearchTargets`` of the toolbelt, which its ``generate`` does
  not attach;

and ``SCons.Script.WithVelkDefaultEnv`` is in place. Keywords given to
``make_environment`` win over these defaults.
"""

import collections
import contextlib
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOOLS_DIR = os.path.normpath(os.path.join(_HERE, "..", "..", "build", "tools"))

# Name of the build environment whose frozen table a root environment takes.
DEFAULT_BUILD_ENV = "default"


def tools_dir():
    """Directory of the built tool modules: $VELK_TOOLS_DIR or the repo's build."""
    return os.path.abspath(os.environ.get("VELK_TOOLS_DIR") or DEFAULT_TOOLS_DIR)


def register_tools_dir():
    import SCons.Tool

    path = tools_dir()
    if path not in SCons.Tool.__path__:
        SCons.Tool.__path__.append(path)
    return path


class MainBuilder:
    """The build's main builder: ``env`` holds the target tables shared by
    every environment of the build, ``targets`` the requested target names
    (the command-line targets when the builder is made)."""

    def __init__(self, targets=None):
        from SCons.Environment import Base

        if targets is None:
            import SCons.Script

            targets = list(SCons.Script.COMMAND_LINE_TARGETS)
        self.targets = targets
        self.env = Base(tools=[])
        self.env["VELK_ACTIONS_TARGET"] = {}
        self.env["VELK_ALIAS_TARGETS"] = collections.OrderedDict()
        self.env["VELK_DEFAULT_TARGETS"] = []

    def __repr__(self):
        return "<MainBuilder targets=%r>" % (self.targets,)


_MAIN_BUILDER = None


def main_builder():
    """The main builder of this process, made on first use."""
    global _MAIN_BUILDER
    if _MAIN_BUILDER is None:
        _MAIN_BUILDER = MainBuilder()
    return _MAIN_BUILDER


@contextlib.contextmanager
def WithVelkDefaultEnv(env):
    """While in force, ``env`` is SCons's default environment (so the global
    ``Default``, ``Alias``, ... of a script read now go to it) and is exported
    as ``env``; scripts read now see the current ``SCons.Script.ARGUMENTS``
    as their global ``ARGUMENTS`` (SCons hands every script the mapping it
    found when it read the first one). All three are set back on exit."""
    import importlib

    import SCons.Defaults
    import SCons.Environment
    import SCons.Script

    # The module, not the function SCons.Script binds under the same name.
    sconscript = importlib.import_module("SCons.Script.SConscript")

    sconscript.BuildDefaultGlobals()  # makes the shared globals if none exist yet
    saved_default = SCons.Defaults._default_env
    saved_proxy = sconscript._DefaultEnvironmentProxy
    missing = object()
    saved_arguments = sconscript.GlobalDict.get("ARGUMENTS", missing)
    saved_export = sconscript.global_exports.get("env", missing)
    # SCons reads its cache folder from the default environment whenever a
    # target is built, in every job thread: an environment that never set
    # one answers as the default it stands in for.
    lent_cache_dir = False
    if "_CacheDir_path" not in getattr(env, "__dict__", {"_CacheDir_path": None}):
        try:
            env._CacheDir_path = getattr(saved_default, "_CacheDir_path", None)
            lent_cache_dir = True
        except (AttributeError, TypeError):
            pass
    # An environment that never chose a decider asks the default environment
    # which to use: standing in for it, it would ask itself for ever. It
    # decides as the default it stands in for (SCons makes that one decide
    # by content).
    lent_deciders = []
    for name, asks_default in (("decide_source", SCons.Environment.default_decide_source),
                               ("decide_target", SCons.Environment.default_decide_target)):
        if getattr(env, name, None) is not asks_default:
            continue
        decider = getattr(saved_default, name, None)
        if decider is None or decider is asks_default:
            decider = SCons.Environment.Base._changed_content
        try:
            setattr(env, name, decider)
            lent_deciders.append((name, asks_default))
        except (AttributeError, TypeError):
            pass
    SCons.Defaults._default_env = env
    sconscript._DefaultEnvironmentProxy = None
    sconscript.GlobalDict["ARGUMENTS"] = SCons.Script.ARGUMENTS
    sconscript.global_exports["env"] = env
    try:
        yield env
    finally:
        SCons.Defaults._default_env = saved_default
        sconscript._DefaultEnvironmentProxy = saved_proxy
        if lent_cache_dir:
            env.__dict__.pop("_CacheDir_path", None)
        for name, asks_default in lent_deciders:
            setattr(env, name, asks_default)
        for table, key, value in ((sconscript.GlobalDict, "ARGUMENTS", saved_arguments),
                                  (sconscript.global_exports, "env", saved_export)):
            if value is missing:
                table.pop(key, None)
            else:
                table[key] = value


def make_environment(tools=None, **kwargs):
    """A construction environment with the given tools (SCons's defaults when
    none are given) and ``toolbelt`` loaded last."""
    register_tools_dir()
    import SCons.Script
    from SCons.Environment import Environment

    SCons.Script.WithVelkDefaultEnv = WithVelkDefaultEnv
    kwargs.setdefault("VELK_MAIN_BUILDER", main_builder())
    kwargs.setdefault("VELK_ALIAS_ENABLE", True)
    kwargs.setdefault("VELK_DEFAULT_ENABLE", True)
    kwargs.setdefault("VELK_WITH_FROZEN", False)
    kwargs.setdefault("VELK_BUILD_ENV", DEFAULT_BUILD_ENV)
    kwargs.setdefault("VELK_FROZEN_REQUIREMENTS", {})
    tools = list(tools if tools is not None else ["default"])
    if "toolbelt" not in tools:
        tools.append("toolbelt")
    env = Environment(tools=tools, **kwargs)
    env.AddMethod(sys.modules["SCons.Tool.toolbelt"].VkSearchTargets)
    return env
