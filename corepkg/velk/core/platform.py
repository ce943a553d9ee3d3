"""Development platforms and the frameworks they build with.

A framework is installed in a directory that holds its build tool under
"velk/builder" (a tool named after the framework). When a platform hands a
build over to a framework it exports the framework object as `framework` for
the build scripts and runs the launcher script "kickoff.py", which loads that
tool and calls the environment method `framework_main` it attaches.
"""

import os


class Framework:
    """A framework installed in `directory`."""

    def __init__(self, name, directory):
        self.name = name
        self.directory = os.path.abspath(directory)

    def get_dir(self):
        return self.directory

    def get_tool_dir(self):
        return os.path.join(self.directory, "velk", "builder")

    def __repr__(self):
        return "Framework(%s, %s)" % (self.name, self.directory)


class PlatformBase:
    """A development platform with the frameworks it offers."""

    def __init__(self, name, frameworks=()):
        self.name = name
        self.frameworks = {framework.name: framework for framework in frameworks}

    def get_framework(self, name):
        from velk.exception import VelkException

        try:
            return self.frameworks[name]
        except KeyError:
            raise VelkException("Platform `%s` has no framework `%s`" % (self.name, name)) from None

    def launch_framework(self, env, name):
        """Hands the build of env over to the named framework: exports it as
        `framework` and runs the launcher script; returns what that returns."""
        import SCons.Script

        framework = self.get_framework(name)
        SCons.Script.Export(framework=framework)
        return env.VkLaunchScript(framework.get_tool_dir(), "framework_main")


class PlatformManager:
    """The installed development platforms, by name."""

    def __init__(self, platforms=()):
        self.platforms = {platform.name: platform for platform in platforms}

    def get_platform(self, name):
        from velk.exception import UnknownPackage

        try:
            return self.platforms[name]
        except KeyError:
            raise UnknownPackage(name, "Unknown platform `%s`" % name) from None
