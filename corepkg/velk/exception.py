"""Exceptions of the core package. Every one carries its text in ``message``."""

import os


class VelkException(Exception):
    MESSAGE = None

    def __init__(self, message=None, *args):
        if message is None:
            message = self.MESSAGE or ""
        self.message = message
        super().__init__(message, *args)

    def __str__(self):
        return str(self.message)


# The stand-in's switch for BuildError's base, read from
# VELK_STANDIN_BUILD_ERROR when the package is imported: "VelkException"
# (the default) or "Exception". Tests that switch in-process replace
# BuildError with make_build_error(False) (or True).
BUILD_ERROR_IS_VELK_EXCEPTION = os.environ.get("VELK_STANDIN_BUILD_ERROR", "VelkException") != "Exception"


def make_build_error(derives_from_velk_exception):
    """A BuildError class; a kind of VelkException or a plain exception that
    carries its text in ``message`` as well."""
    if derives_from_velk_exception:
        return type("BuildError", (VelkException,), {"__module__": __name__})

    def __init__(self, message=None, *args):
        self.message = "" if message is None else message
        Exception.__init__(self, self.message, *args)

    return type("BuildError", (Exception,), {
        "__module__": __name__, "__init__": __init__, "__str__": lambda self: str(self.message)})


BuildError = make_build_error(BUILD_ERROR_IS_VELK_EXCEPTION)


class PackageError(VelkException):
    pass


class PackageRequirementsError(PackageError):
    pass


class FreezeError(VelkException):
    pass


class UnknownPackage(PackageError):
    """A package that is not there. Made with the package's name alone, it
    says so ("Unknown package `fw`"); the stand-in's own callers give the
    name and the whole message."""

    def __init__(self, name=None, message=None, *args):
        self.name = name
        if message is None:
            message = "Unknown package `%s`" % (name,)
        super().__init__(message, *args)
