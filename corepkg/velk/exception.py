"""Exceptions of the core package. Every one carries its text in ``message``."""


class VelkException(Exception):
    MESSAGE = None

    def __init__(self, message=None, *args):
        if message is None:
            message = self.MESSAGE or ""
        self.message = message
        super().__init__(message, *args)

    def __str__(self):
        return str(self.message)


class BuildError(VelkException):
    pass


class PackageError(VelkException):
    pass


class PackageRequirementsError(PackageError):
    pass


class FreezeError(VelkException):
    pass


class UnknownPackage(PackageError):
    pass
