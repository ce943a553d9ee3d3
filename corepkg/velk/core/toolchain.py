"""Toolchains: the compiler set of a platform and how it sets up a
construction environment."""


class ToolchainBase:
    """A toolchain with its settings (a mapping: "debugger", "prefix",
    "suffix", ...). `init_env` sets up a construction environment: it adds
    the build flags given (a text or a list, parsed as the build tool parses
    compiler flags) and counts its calls in `init_calls`."""

    def __init__(self, settings=None):
        self.settings = dict(settings or {})
        self.init_calls = []

    def init_env(self, env, build_flags=None):
        self.init_calls.append(build_flags)
        if build_flags:
            env.MergeFlags(build_flags)
