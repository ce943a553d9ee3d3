"""7z archives: not available in this stand-in."""

from velk.exception import VelkException


class Zip7File:
    def __init__(self, path, mode="r"):
        raise VelkException("7z archives are not available here (%s)" % path)

    def write(self, pattern, excludes=None):
        raise VelkException("7z archives are not available here")
