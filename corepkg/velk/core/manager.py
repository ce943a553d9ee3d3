"""Package managers over a local directory.

Installed packages live in ``$VELK_PACKAGES_DIR/<name>/<version>`` (default
``~/.velk/packages``). A package file is a zip or tar archive holding a
``manifest.json`` with at least ``name`` and ``version``; installing it
unpacks it there. Package files that ``try_install`` may pick up are looked
for in ``$VELK_PACKAGE_REPOSITORY`` (default ``~/.velk/repository``), named
after the package: ``<name>-<version>.zip`` or ``<name>-<version>.tar.gz``.
"""

import json
import os
import re
import shutil
import tarfile
import tempfile
import zipfile

from velk.core.package import MANIFEST_NAME, PackageBase
from velk.core.pkgreq import PackageRequirementsMixin, RequirementParsingMixin
from velk.exception import PackageError, UnknownPackage


def packages_dir():
    return os.path.abspath(
        os.environ.get("VELK_PACKAGES_DIR") or os.path.join(os.path.expanduser("~"), ".velk", "packages"))


def repository_dir():
    return os.path.abspath(
        os.environ.get("VELK_PACKAGE_REPOSITORY")
        or os.path.join(os.path.expanduser("~"), ".velk", "repository"))


def _version_key(text):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"[.+-]", text)]


def _extract(archive, dest):
    """Unpacks a zip or tar archive into dest; members may not leave it."""
    dest = os.path.abspath(dest)
    if zipfile.is_zipfile(archive):
        with zipfile.ZipFile(archive) as zf:
            for name in zf.namelist():
                path = os.path.abspath(os.path.join(dest, name))
                if os.path.isabs(name) or os.path.commonpath([dest, path]) != dest:
                    raise PackageError("Unsafe member `%s` in package file %s" % (name, archive))
            zf.extractall(dest)
    elif tarfile.is_tarfile(archive):
        with tarfile.open(archive) as tf:
            tf.extractall(dest, filter="data")
    else:
        raise PackageError("Not a package file: %s" % archive)


class StockistBase(PackageRequirementsMixin):
    """A package manager: installs package files and finds installed packages."""

    def __init__(self, root=None, packer=None, package_category=None):
        self.root = os.path.abspath(root or packages_dir())
        self.packer = packer
        if package_category:
            self.package_category = package_category

    def install(self, package_file):
        package_file = os.fspath(package_file)
        if not os.path.isfile(package_file):
            raise PackageError("Package file not found: %s" % package_file)
        staging = tempfile.mkdtemp(prefix=".install-", dir=self._ensure_root())
        try:
            _extract(package_file, staging)
            try:
                with open(os.path.join(staging, MANIFEST_NAME), encoding="utf-8") as fp:
                    manifest = json.load(fp)
                name, version = manifest["name"], manifest["version"]
            except (OSError, ValueError, KeyError) as exc:
                raise PackageError("Invalid package file %s: %s" % (package_file, exc))
            dest = os.path.join(self.root, name, version)
            if os.path.isdir(dest):
                shutil.rmtree(dest)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            os.replace(staging, dest)
        finally:
            if os.path.isdir(staging):
                shutil.rmtree(staging)
        return PackageBase(dest, manager=self)

    def get_versions(self, name):
        base = os.path.join(self.root, name)
        if not os.path.isdir(base):
            return []
        return sorted((v for v in os.listdir(base) if os.path.isdir(os.path.join(base, v))), key=_version_key)

    def get_package_dir(self, name, version=None):
        versions = self.get_versions(name)
        if version is not None:
            versions = [v for v in versions if v == version]
        if not versions:
            return None
        return os.path.join(self.root, name, versions[-1])

    def get_package(self, name, version=None):
        path = self.get_package_dir(name, version)
        if path is None:
            raise UnknownPackage("Unknown package `%s`" % (name if version is None else name + "@" + version))
        return PackageBase(path, manager=self)

    def find_package_file(self, name):
        repo = repository_dir()
        if not os.path.isdir(repo):
            return None
        found = []
        for entry in os.listdir(repo):
            match = re.match(re.escape(name) + r"-(\d[^-]*?)(\.zip|\.tar\.gz|\.tgz)$", entry)
            if match:
                found.append((_version_key(match.group(1)), os.path.join(repo, entry)))
        return max(found)[1] if found else None

    def _ensure_root(self):
        os.makedirs(self.root, exist_ok=True)
        return self.root


class StockistFactory(RequirementParsingMixin):
    """Makes package managers; class-level shortcuts for the common questions."""

    @classmethod
    def new_pm(cls, packer=None, root=None, package_storage=None, extra_package_dirs=None,
               extra_packages=None, no_cached=False):
        # A package category names the kind of package the manager handles.
        return StockistBase(root=root or package_storage, packer=packer, package_category=packer)

    @classmethod
    def get_package_dir(cls, name, try_install=False):
        pm = cls.new_pm()
        path = pm.get_package_dir(name)
        if path is None and try_install:
            package_file = pm.find_package_file(name)
            if package_file is not None:
                path = pm.install(package_file).get_dir()
        if path is None:
            raise UnknownPackage("Unknown package `%s`" % name)
        return path


SKF = StockistFactory
