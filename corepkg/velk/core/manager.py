"""Package managers over a local directory.

Installed packages live in ``$VELK_PACKAGES_DIR/<name>/<version>`` (default
``~/.velk/packages``). A package file is a zip or tar archive holding a
``manifest.json`` with at least ``name`` and ``version``; installing it
unpacks it there. Package files that ``try_install`` may pick up are looked
for in ``$VELK_PACKAGE_REPOSITORY`` (default ``~/.velk/repository``), named
after the package: ``<name>-<version>.zip`` or ``<name>-<version>.tar.gz``.

Registered package versions live in the registry folder
``$VELK_REGISTRY_DIR`` (default ``~/.velk/registry``; ``new_pm(registry=...)``
names another): one JSON record per stage, package and version at
``<stage>/<name>/<version>.json``, and a journal ``journal.jsonl`` with one line
per registration and unregistration, in the order they happened.
"""

import json
import os
import re
import shutil
import tarfile
import tempfile
import time
import zipfile
from urllib.parse import quote

from velk.core.package import MANIFEST_NAME, PackageBase
from velk.core.pkgreq import PackageRequirementsMixin, RequirementParsingMixin
from velk.exception import PackageError, UnknownPackage
from velk.util import dump_json


def packages_dir():
    return os.path.abspath(
        os.environ.get("VELK_PACKAGES_DIR") or os.path.join(os.path.expanduser("~"), ".velk", "packages"))


def repository_dir():
    return os.path.abspath(
        os.environ.get("VELK_PACKAGE_REPOSITORY")
        or os.path.join(os.path.expanduser("~"), ".velk", "repository"))


def registry_dir():
    return os.path.abspath(
        os.environ.get("VELK_REGISTRY_DIR") or os.path.join(os.path.expanduser("~"), ".velk", "registry"))


def _record_part(value):
    """A stage, name or version as one component of a record's path: quoted,
    so that no value can name another folder."""
    text = quote(str(value), safe="@+ ")
    if text in ("", ".", ".."):
        text = "%" + text.replace(".", "%2E")
    return text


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

    def __init__(self, root=None, packer=None, package_category=None, registry=None):
        self.root = os.path.abspath(root or packages_dir())
        self.packer = packer
        if package_category:
            self.package_category = package_category
        self.registry = os.path.abspath(registry or registry_dir())

    def __repr__(self):
        # Stable between runs (no address): builds sign registrations by it.
        return "%s(%r, registry=%r)" % (type(self).__name__, self.package_category, self.registry)

    # --- registry -------------------------------------------------------

    def register_package(self, package, manifest, stage="develop", overwrite=False, sha1=None,
                         attachments=None, **kwargs):
        """Records the package version at the stage and answers with the record.
        An existing record of that version and stage is replaced only with
        overwrite."""
        if not isinstance(manifest, dict) or not manifest.get("name") or not manifest.get("version"):
            raise PackageError("Invalid manifest of package %s: it must name the package and its version"
                               % package)
        name, version = manifest["name"], manifest["version"]
        path = self._record_path(stage, name, version)
        if os.path.exists(path) and not overwrite:
            raise PackageError("Package `%s@%s` is already registered at stage `%s`" % (name, version, stage))
        record = {
            "name": name,
            "version": version,
            "stage": stage,
            "package": str(package),
            "manifest": manifest,
            "sha1": sha1,
            "attachments": list(attachments or []),
        }
        record.update(kwargs)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        dump_json(record, path)
        self._journal("register", name, version, stage)
        return record

    def unregister_package(self, name, version, stage="develop", match_args=None, **kwargs):
        """Removes the record of the package version at the stage and answers
        with it; every entry of match_args must match the recorded manifest."""
        path = self._record_path(stage, name, version)
        try:
            with open(path, encoding="utf-8") as fp:
                record = json.load(fp)
        except FileNotFoundError:
            raise UnknownPackage("Package `%s@%s` is not registered at stage `%s`" % (name, version, stage))
        manifest = record.get("manifest") or {}
        for key, value in (match_args or {}).items():
            if manifest.get(key) != value:
                raise UnknownPackage("Package `%s@%s` at stage `%s` does not match %s=%r"
                                     % (name, version, stage, key, value))
        os.unlink(path)
        self._journal("unregister", name, version, stage, kwargs)
        return record

    def get_registered(self, name, version, stage="develop"):
        """The record of a registered package version, or None."""
        try:
            with open(self._record_path(stage, name, version), encoding="utf-8") as fp:
                return json.load(fp)
        except FileNotFoundError:
            return None

    def _record_path(self, stage, name, version):
        return os.path.join(self.registry, _record_part(stage), _record_part(name),
                            _record_part(version) + ".json")

    def _journal(self, operation, name, version, stage, options=None):
        os.makedirs(self.registry, exist_ok=True)
        entry = {"op": operation, "name": name, "version": version, "stage": stage, "time": time.time()}
        if options:
            entry["options"] = options
        with open(os.path.join(self.registry, "journal.jsonl"), "a", encoding="utf-8") as fp:
            fp.write(json.dumps(entry, default=str) + "\n")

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
               extra_packages=None, no_cached=False, registry=None):
        # A package category names the kind of package the manager handles;
        # registrations go into the registry folder (registry_dir() when none).
        return StockistBase(root=root or package_storage, packer=packer, package_category=packer,
                            registry=registry)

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
