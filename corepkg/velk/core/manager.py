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
per registration and unregistration, in the order they happened. A record
holds the SHA-1 of the package's content (``content_sha1``), by which a
package registered again is known to be the same. Beside a
record, the folder ``<stage>/<name>/<version>/`` keeps copies of the package
file and its attachments (``files.json`` lists them) and the version's reports
(``reports.json``, by report type). Kept files have addresses below
``REGISTRY_URL``, which ``download`` serves from the registry folder itself,
as it serves ``file://`` addresses: nothing reaches a network. Uploaded package
files go to ``uploads/<name>/<version>/`` of the registry folder.
"""

import json
import os
import re
import shutil
import tarfile
import tempfile
import time
import zipfile
from urllib.parse import quote, unquote, urlparse

from velk.core.folders import packages_dir, registry_dir, repository_dir
from velk.core.package import MANIFEST_NAME, PackageBase
from velk.core.pkgreq import PackageRequirementsMixin, RequirementParsingMixin
from velk.exception import PackageError, UnknownPackage
from velk.util import calc_sha1, dump_json


# The address under which the registry folder's own files are named.
REGISTRY_URL = "http://registry.velk.invalid/"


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


def _content_sha1(package):
    """The SHA-1 of a package's content: of the file, or of a folder's files
    (their relative paths and contents, in sorted order); None when the
    package names nothing that exists."""
    package = os.fspath(package) if isinstance(package, os.PathLike) else str(package)
    if os.path.isfile(package):
        return calc_sha1(package)
    if not os.path.isdir(package):
        return None
    import hashlib  # on first use: loading the package manager needs no digest

    digest = hashlib.sha1()
    for root, dirs, files in os.walk(package):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, package).replace(os.sep, "/")
            digest.update(rel.encode("utf-8", "surrogateescape") + b"\0")
            digest.update(calc_sha1(path).encode("ascii") + b"\0")
    return digest.hexdigest()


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
        overwrite; without it, the same package registered again (same name,
        version, stage and content) is answered with the stored record, so
        that a build stopped after the record was written can finish, and a
        different one is refused."""
        if not isinstance(manifest, dict) or not manifest.get("name") or not manifest.get("version"):
            raise PackageError("Invalid manifest of package %s: it must name the package and its version"
                               % package)
        name, version = manifest["name"], manifest["version"]
        path = self._record_path(stage, name, version)
        content_sha1 = _content_sha1(package)
        if os.path.exists(path) and not overwrite:
            stored = self.get_registered(name, version, stage)
            if (content_sha1 is not None and isinstance(stored, dict)
                    and stored.get("content_sha1") == content_sha1
                    and (stored.get("name"), stored.get("version"), stored.get("stage")) == (name, version, stage)):
                return stored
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
        record["content_sha1"] = content_sha1
        # The files first, the record last: a record that exists has its files.
        self._keep_package_files(stage, name, version, package, attachments)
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
        base = self._version_dir(stage, name, version)
        for kept in ("package", "attachments", "files.json"):
            self._remove(os.path.join(base, kept))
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

    # --- publishing: the registry folder's files, indexing and downloads --

    manifest_name = MANIFEST_NAME

    def get_manifest_path(self, package_dir):
        """The manifest file of an unpacked package folder."""
        return os.path.join(os.fspath(package_dir), self.manifest_name)

    def _version_dir(self, stage, name, version):
        """The folder that keeps a registered version's files and reports."""
        return os.path.join(self.registry, _record_part(stage), _record_part(name), _record_part(version))

    def _url(self, path):
        """The address of a file kept in the registry folder."""
        rel = os.path.relpath(path, self.registry).replace(os.sep, "/")
        return REGISTRY_URL + quote(rel) + ("/" if os.path.isdir(path) else "")

    def _keep(self, source, folder):
        """Copies a file or a folder's contents into folder (made anew); returns
        the kept path."""
        source = os.fspath(source)
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        if os.path.isdir(source):
            shutil.copytree(source, folder, dirs_exist_ok=True)
            return folder
        return shutil.copy2(source, os.path.join(folder, os.path.basename(source)))

    def _keep_package_files(self, stage, name, version, package, attachments):
        """Keeps copies of the package file and its attachments beside the
        record, so that the version can be downloaded from the registry."""
        base = self._version_dir(stage, name, version)
        files = {"package": None, "attachments": []}
        if os.path.exists(os.fspath(package)):
            files["package"] = self._url(self._keep(package, os.path.join(base, "package")))
        for index, entry in enumerate(attachments or []):
            for path, tags in entry.items():
                if os.path.exists(os.fspath(path)):
                    kept = self._keep(path, os.path.join(base, "attachments", str(index)))
                    files["attachments"].append([self._url(kept), tags])
        os.makedirs(base, exist_ok=True)
        dump_json(files, os.path.join(base, "files.json"))

    @staticmethod
    def _remove(path):
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

    def _read_version_json(self, stage, name, version, filename):
        try:
            with open(os.path.join(self._version_dir(stage, name, version), filename), encoding="utf-8") as fp:
                return json.load(fp)
        except FileNotFoundError:
            return None

    def get_package_indexing(self, name, version, stage="develop", status=None, match_args=None, **kwargs):
        """The index entry of a registered version (None when there is none):
        where to download it ("url"), its "sha1", its attachments
        ("tagged_targets": address -> tags), its "reports" (type -> items with
        "url") and "version_obj", which answers its changelog and readme."""
        record = self.get_registered(name, version, stage)
        if record is None:
            return None
        manifest = record.get("manifest") or {}
        for key, value in (match_args or {}).items():
            if manifest.get(key) != value:
                return None
        files = self._read_version_json(stage, name, version, "files.json") or {}
        index = {"url": files.get("package"),
                 "tagged_targets": {url: tags for url, tags in files.get("attachments", [])},
                 "reports": {rtype: [{"url": item["url"]} for item in items]
                             for rtype, items in (self._read_version_json(stage, name, version, "reports.json")
                                                  or {}).items()}}
        if record.get("sha1"):
            index["sha1"] = str(record["sha1"]).strip()
        texts = {"changelog_": record.get("changelog"), "readme_": record.get("readme")}
        index["version_obj"] = lambda: dict(texts)
        return index

    def download(self, url, dest_dir, sha1=None, silent=False):
        """Fetches a file or a folder from the registry folder or a file://
        address into dest_dir (nothing reaches a network); returns the local
        path: dest_dir/<name> for a file, dest_dir itself for a folder. A
        given sha1 must match the file."""
        source = self._local_source(url)
        if not os.path.exists(source):
            raise PackageError("Cannot download %s: no such file" % url)
        dest_dir = os.fspath(dest_dir)
        os.makedirs(dest_dir, exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, dest_dir, dirs_exist_ok=True)
            return dest_dir
        stem, ext = os.path.splitext(os.path.basename(source))
        dest, count = os.path.join(dest_dir, stem + ext), 0
        while os.path.lexists(dest):
            count += 1
            dest = os.path.join(dest_dir, "%s-%d%s" % (stem, count, ext))
        shutil.copy2(source, dest)
        if sha1 and calc_sha1(dest) != str(sha1).strip():
            os.remove(dest)
            raise PackageError("Downloaded %s does not match its SHA-1 %s" % (url, sha1))
        return dest

    def _local_source(self, url):
        url = str(url)
        if url.startswith(REGISTRY_URL):
            rel = unquote(url[len(REGISTRY_URL):])
            path = os.path.abspath(os.path.join(self.registry, *rel.split("/")))
            if os.path.commonpath([self.registry, path]) != self.registry:
                raise PackageError("Cannot download %s: outside the registry" % url)
            return path
        if url.startswith("file://"):
            # urllib.request pulls in http.client, ssl and email: imported
            # here, where a file:// address is served, not when builds load
            # the package manager.
            from urllib.request import url2pathname

            return url2pathname(urlparse(url).path)
        raise PackageError("Cannot download %s: only the registry's own files and file:// addresses "
                           "are served here" % url)

    def register_reports(self, reports, manifest, stage="develop", overwrite=False, report_type="unit", **kwargs):
        """Keeps the report files or folders of a version under the report
        type and answers with their entries. Reports already registered under
        that type are replaced only with overwrite."""
        if not isinstance(manifest, dict) or not manifest.get("name") or not manifest.get("version"):
            raise PackageError("Invalid manifest of reports %s: it must name the package and its version"
                               % (reports,))
        if isinstance(reports, (str, os.PathLike)):
            reports = [reports]
        name, version = manifest["name"], manifest["version"]
        known = self._read_version_json(stage, name, version, "reports.json") or {}
        if report_type in known and not overwrite:
            raise PackageError("Reports `%s` of `%s@%s` are already registered at stage `%s`"
                               % (report_type, name, version, stage))
        for report in reports:
            if not os.path.exists(os.fspath(report)):
                raise PackageError("Report not found: %s" % report)
        folder = os.path.join(self._version_dir(stage, name, version), "reports", _record_part(report_type))
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        entries = []
        for index, report in enumerate(reports):
            kept = self._keep(report, os.path.join(folder, str(index)))
            entries.append({"url": self._url(kept), "name": os.path.basename(os.path.normpath(os.fspath(report)))})
        known[report_type] = entries
        dump_json(known, os.path.join(self._version_dir(stage, name, version), "reports.json"))
        self._journal("register_reports", name, version, stage, dict(kwargs, report_type=report_type))
        return {"name": name, "version": version, "stage": stage, "report_type": report_type, "reports": entries}

    def unregister_reports(self, manifest, stage="develop", report_type="all", **kwargs):
        """Withdraws the reports of a version of one type ("all": every type);
        answers with what was withdrawn."""
        name, version = manifest["name"], manifest["version"]
        known = self._read_version_json(stage, name, version, "reports.json") or {}
        types = list(known) if report_type == "all" else [t for t in known if t == report_type]
        removed = {t: known.pop(t) for t in types}
        base = self._version_dir(stage, name, version)
        for rtype in types:
            shutil.rmtree(os.path.join(base, "reports", _record_part(rtype)), ignore_errors=True)
        if known:
            dump_json(known, os.path.join(base, "reports.json"))
        else:
            self._remove(os.path.join(base, "reports.json"))
        self._journal("unregister_reports", name, version, stage, dict(kwargs, report_type=report_type))
        return {"name": name, "version": version, "stage": stage, "removed": removed}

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
    def upload_package_file(cls, manifest, path, rpath=None, repo_tags=None):
        """Uploads a package file into the repository, which is the registry
        folder's "uploads" part: <name>/<version>/<rpath>/<file name>.
        Answers with the uploaded file's path."""
        name, version = manifest["name"], manifest["version"]
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise PackageError("Cannot upload %s: no such file" % path)
        base = os.path.join(registry_dir(), "uploads", _record_part(name), _record_part(version))
        parts = [part for part in str(rpath or "").replace("\\", "/").split("/") if part not in ("", ".")]
        if ".." in parts:
            raise PackageError("Cannot upload %s to `%s`: outside the repository" % (path, rpath))
        folder = os.path.join(base, *parts)
        os.makedirs(folder, exist_ok=True)
        dest = shutil.copy2(path, os.path.join(folder, os.path.basename(path)))
        StockistBase(registry=registry_dir())._journal(
            "upload", name, version, None, {"file": dest, "repo_tags": repo_tags})
        return dest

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
