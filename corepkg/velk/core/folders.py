"""The folders the package managers work in, each named by an environment
variable with a default below ~/.velk. Kept apart from the managers so that
the request parser and the managers can both read them without importing
each other."""

import os


def _folder(variable, default):
    return os.path.abspath(os.environ.get(variable)
                           or os.path.join(os.path.expanduser("~"), ".velk", default))


def prepared_dir():
    """Prepared packages, one folder (or link to one) per package name."""
    return _folder("VELK_PREPARED_PACKAGES_DIR", "prepared")


def packages_dir():
    """Installed packages: <name>/<version>."""
    return _folder("VELK_PACKAGES_DIR", "packages")


def repository_dir():
    """Package files that an install may pick up: <name>-<version>.zip/.tar.gz."""
    return _folder("VELK_PACKAGE_REPOSITORY", "repository")


def registry_dir():
    """The registry: records, kept files and the journal of registrations."""
    return _folder("VELK_REGISTRY_DIR", "registry")
