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
package registered again is known to be the same, and the addresses of the
copies of the package file and its attachments that the registry keeps in
``<stage>/<name>/<version>/files/<SHA-1 of the copies>/``. The version's
reports are kept below ``<stage>/<name>/<version>/reports/<type>/`` the same
way and listed in ``reports.json`` of that folder, by report type. Records
and lists are written whole (write, then rename); new copies are made before
the record that names them and old ones removed after it, with the
registry's lock (``.lock``) held, so that a record always names files that
exist. Kept files have addresses below
``REGISTRY_URL``, which ``download`` serves from the registry folder itself,
as it serves ``file://`` addresses: nothing reaches a network. Uploaded package
files go to ``uploads/<name>/<version>/`` of the registry folder.
"""

import contextlib
import json
import os
import re
import shutil
import tarfile
import time
import zipfile
from urllib.parse import quote, unquote_to_bytes, urlparse

from velk.core.folders import packages_dir, registry_dir, repository_dir
from velk.core.package import MANIFEST_NAME, PackageBase
from velk.core.pkgreq import PackageRequirementsMixin, RequirementParsingMixin
from velk.exception import PackageError, UnknownPackage
from velk.util import (calc_sha1, dump_json, hold_new_folder, put_whole, refuse_special_file, remove_leftover,
                       walk_sorted)


# The address under which the registry folder's own files are named.
REGISTRY_URL = "http://registry.velk.invalid/"


def _record_part(value):
    """A stage, name or version as one component of a record's path: quoted,
    so that no value can name another folder."""
    text = quote(str(value), safe="@+ ")
    if text in ("", ".", ".."):
        text = "%" + text.replace(".", "%2E")
    return text


def _entries(folder):
    """The names in folder; none when it does not exist."""
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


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


def _copy_regular(source, dest):
    """shutil.copy2 of a regular file; a special file is refused unopened."""
    refuse_special_file(source, "copied")
    return shutil.copy2(source, dest)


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
    for root, files in walk_sorted(package):
        for name in files:
            path = os.path.join(root, name)
            refuse_special_file(path)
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
        different one is refused. A ``tmpdir`` keyword names the caller's
        scratch folder: it is not recorded."""
        if not isinstance(manifest, dict) or not manifest.get("name") or not manifest.get("version"):
            raise PackageError("Invalid manifest of package %s: it must name the package and its version"
                               % package)
        name, version = manifest["name"], manifest["version"]
        path = self._record_path(stage, name, version)
        content_sha1 = _content_sha1(package)
        kwargs.pop("tmpdir", None)
        with self._locked():
            if os.path.exists(path) and not overwrite:
                stored = self.get_registered(name, version, stage)
                if (content_sha1 is not None and isinstance(stored, dict)
                        and stored.get("content_sha1") == content_sha1
                        and (stored.get("name"), stored.get("version"), stored.get("stage"))
                        == (name, version, stage)):
                    return self._answer(stored)
                raise PackageError("Package `%s@%s` is already registered at stage `%s`"
                                   % (name, version, stage))
            kept, kept_attachments = self._keep_package_files(stage, name, version, package, attachments)
            record = {
                "name": name,
                "version": version,
                "stage": stage,
                "package": kept,
                "manifest": manifest,
                "sha1": sha1,
                "attachments": kept_attachments,
            }
            record.update(kwargs)
            record["content_sha1"] = content_sha1
            # The new copies first, then the record replaced whole, then the
            # copies that the old record named: a record always names its files.
            os.makedirs(os.path.dirname(path), exist_ok=True)
            dump_json(record, path)
            self._tidy(stage, name, version)
            self._journal("register", name, version, stage)
            return self._answer(record)

    def unregister_package(self, name, version, stage="develop", match_args=None, **kwargs):
        """Removes the record of the package version at the stage and answers
        with it; every entry of match_args must match the recorded manifest."""
        path = self._record_path(stage, name, version)
        with self._locked():
            try:
                with open(path, encoding="utf-8") as fp:
                    record = json.load(fp)
            except FileNotFoundError:
                self._tidy(stage, name, version)  # what a killed unregistration left
                raise UnknownPackage(name, "Package `%s@%s` is not registered at stage `%s`"
                                     % (name, version, stage))
            manifest = record.get("manifest") or {}
            for key, value in (match_args or {}).items():
                if manifest.get(key) != value:
                    raise UnknownPackage(name, "Package `%s@%s` at stage `%s` does not match %s=%r"
                                         % (name, version, stage, key, value))
            os.unlink(path)
            self._tidy(stage, name, version)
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

    @contextlib.contextmanager
    def _locked(self):
        """Holds the registry's lock: one change of the registry at a time, in
        this process and in others. The lock of a killed process goes with it."""
        import fcntl

        os.makedirs(self.registry, exist_ok=True)
        fd = os.open(os.path.join(self.registry, ".lock"), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)

    def _answer(self, record):
        """A registration's answer: the record, with the reports that the
        version has at the stage when it has any, so that a changed report
        changes the answer: under "reports", by report type, what their
        registration answered (their names and SHA-1s among it)."""
        name, version, stage = record["name"], record["version"], record["stage"]
        reports = self._read_version_json(stage, name, version, "reports.json")
        if not reports:
            return record
        return dict(record, reports={rtype: self._reports_answer(name, version, stage, rtype, entries)
                                     for rtype, entries in reports.items()})

    @staticmethod
    def _reports_answer(name, version, stage, report_type, entries):
        """What a registration of reports answers: the version, the stage, the
        type and the entries of the reports kept."""
        return {"name": name, "version": version, "stage": stage, "report_type": report_type, "reports": entries}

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
        return REGISTRY_URL + quote(os.fsencode(rel)) + ("/" if os.path.isdir(path) else "")

    @staticmethod
    def _keep(source, folder):
        """Copies a file or a folder's contents into folder (made anew); returns
        the kept path."""
        source = os.fspath(source)
        os.makedirs(folder)
        if os.path.isdir(source):
            shutil.copytree(source, folder, dirs_exist_ok=True, copy_function=_copy_regular)
            return folder
        return shutil.copy2(source, os.path.join(folder, os.path.basename(source)))

    def _keep_new(self, parent, copies):
        """Keeps copies (pairs of a source and its place, relative to the new
        folder) in a new folder below parent named after the SHA-1 of its
        content: made under a temporary name, renamed when complete (dropped
        when that content is kept already). Answers with the kept paths; to
        be called with the lock held."""
        os.makedirs(parent, exist_ok=True)
        # Made and tidied only with the registry's lock held: a ".new-" folder
        # that _tidy finds was left by a call that died holding that lock.
        work = os.path.join(parent, ".new-%d-%s" % (os.getpid(), os.urandom(4).hex()))
        os.mkdir(work)
        try:
            kept = [os.path.relpath(self._keep(source, os.path.join(work, place)), work)
                    for source, place in copies]
            folder = os.path.join(parent, _content_sha1(work))
            if os.path.isdir(folder):
                shutil.rmtree(work)
            else:
                os.rename(work, folder)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise
        return [os.path.join(folder, rel) for rel in kept]

    def _keep_package_files(self, stage, name, version, package, attachments):
        """Keeps copies of the package file and its attachments beside the
        record, so that the version can be downloaded from the registry.
        Answers with the package's address (None when it names nothing) and
        the attachments' entries, {address: tags}."""
        has_package = os.path.exists(os.fspath(package))
        copies = [(package, "package")] if has_package else []
        tags = []
        for entry in attachments or []:
            for path, entry_tags in entry.items():
                path = os.fspath(path)
                if os.path.exists(path):
                    place = os.path.join("attachments", str(len(tags)))
                    if os.path.isdir(path):
                        # A folder is kept in a folder of its name, so that a
                        # download of it keeps the name (a file keeps its own).
                        place = os.path.join(place, os.path.basename(os.path.abspath(path)) or "attachment")
                    copies.append((path, place))
                    tags.append(entry_tags)
        if not copies:
            return None, []
        kept = [self._url(path) for path in
                self._keep_new(os.path.join(self._version_dir(stage, name, version), "files"), copies)]
        package_url = kept.pop(0) if has_package else None
        return package_url, [{url: entry_tags} for url, entry_tags in zip(kept, tags)]

    def _tidy(self, stage, name, version):
        """Removes what neither the version's record nor its reports index
        names: copies that a replaced record named, what a killed call left,
        and folders left empty. To be called with the lock held."""
        base = self._version_dir(stage, name, version)
        record = self.get_registered(name, version, stage) or {}
        self._drop_unnamed(os.path.join(base, "files"), [record.get("package")] + [
            url for entry in record.get("attachments") or [] for url in entry])
        known = self._read_version_json(stage, name, version, "reports.json") or {}
        folders = {_record_part(rtype): items for rtype, items in known.items()}
        reports = os.path.join(base, "reports")
        for entry in _entries(reports):
            if entry in folders:
                self._drop_unnamed(os.path.join(reports, entry), [item["url"] for item in folders[entry]])
            else:
                self._remove(os.path.join(reports, entry))
        for folder in (reports, base, os.path.dirname(base), os.path.dirname(os.path.dirname(base))):
            try:
                os.rmdir(folder)
            except OSError:
                if os.path.isdir(folder):
                    break

    def _drop_unnamed(self, folder, urls):
        """Removes the entries of folder that none of the addresses lies in."""
        named = set()
        for url in urls:
            if isinstance(url, str) and url.startswith(REGISTRY_URL):
                rel = os.path.relpath(self._local_source(url), folder)
                if rel.split(os.sep)[0] not in (os.pardir, os.curdir):
                    named.add(rel.split(os.sep)[0])
        for entry in _entries(folder):
            if entry not in named:
                self._remove(os.path.join(folder, entry))
        if not named:
            try:
                os.rmdir(folder)
            except OSError:
                pass

    @staticmethod
    def _remove(path):
        if os.path.isdir(path) and not os.path.islink(path):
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
        index = {"url": record.get("package"),
                 "tagged_targets": {url: tags for entry in record.get("attachments") or []
                                    for url, tags in entry.items()},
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
        path: dest_dir/<name> of the file or of the folder. A given sha1 must
        match the file."""
        source = self._local_source(url)
        if not os.path.exists(source):
            raise PackageError("Cannot download %s: no such file" % url)
        dest_dir = os.fspath(dest_dir)
        os.makedirs(dest_dir, exist_ok=True)
        stem, ext = os.path.splitext(os.path.basename(source))
        dest, count = os.path.join(dest_dir, stem + ext), 0
        while os.path.lexists(dest):
            count += 1
            dest = os.path.join(dest_dir, "%s-%d%s" % (stem, count, ext))
        if os.path.isdir(source):
            shutil.copytree(source, dest)
            return dest
        shutil.copy2(source, dest)
        if sha1 and calc_sha1(dest) != str(sha1).strip():
            os.remove(dest)
            raise PackageError("Downloaded %s does not match its SHA-1 %s" % (url, sha1))
        return dest

    def _local_source(self, url):
        url = str(url)
        if url.startswith(REGISTRY_URL):
            rel = os.fsdecode(unquote_to_bytes(url[len(REGISTRY_URL):]))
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
        type and answers with their entries (address, name, and the SHA-1 of
        the report's folder). Reports already registered under that type are
        replaced only with overwrite. Each report is kept in a folder of its
        name, so that a download of that folder keeps the name."""
        if not isinstance(manifest, dict) or not manifest.get("name") or not manifest.get("version"):
            raise PackageError("Invalid manifest of reports %s: it must name the package and its version"
                               % (reports,))
        if isinstance(reports, (str, os.PathLike)):
            reports = [reports]
        name, version = manifest["name"], manifest["version"]
        with self._locked():
            known = self._read_version_json(stage, name, version, "reports.json") or {}
            if report_type in known and not overwrite:
                raise PackageError("Reports `%s` of `%s@%s` are already registered at stage `%s`"
                                   % (report_type, name, version, stage))
            for report in reports:
                if not os.path.exists(os.fspath(report)):
                    raise PackageError("Report not found: %s" % report)
            names = [os.path.basename(os.path.abspath(os.fspath(report))) or "report" for report in reports]
            base = self._version_dir(stage, name, version)
            kept = self._keep_new(os.path.join(base, "reports", _record_part(report_type)),
                                  [(report, os.path.join(str(index), report_name))
                                   for index, (report, report_name) in enumerate(zip(reports, names))])
            # The SHA-1 of a report is that of the folder of its name: the same
            # for the file and for a download of that folder.
            entries = [{"url": self._url(path), "name": os.fsencode(report_name).decode("utf-8", "replace"),
                        "sha1": _content_sha1(path if os.path.isdir(path) else os.path.dirname(path))}
                       for path, report_name in zip(kept, names)]
            known[report_type] = entries
            dump_json(known, os.path.join(base, "reports.json"))
            self._tidy(stage, name, version)
            self._journal("register_reports", name, version, stage, dict(kwargs, report_type=report_type))
        return self._reports_answer(name, version, stage, report_type, entries)

    def unregister_reports(self, manifest, stage="develop", report_type="all", **kwargs):
        """Withdraws the reports of a version of one type ("all": every type);
        answers with what was withdrawn."""
        name, version = manifest["name"], manifest["version"]
        with self._locked():
            known = self._read_version_json(stage, name, version, "reports.json") or {}
            types = list(known) if report_type == "all" else [t for t in known if t == report_type]
            removed = {t: known.pop(t) for t in types}
            base = self._version_dir(stage, name, version)
            # The index first, then the files it no longer names.
            if known:
                dump_json(known, os.path.join(base, "reports.json"))
            else:
                self._remove(os.path.join(base, "reports.json"))
            self._tidy(stage, name, version)
            self._journal("unregister_reports", name, version, stage, dict(kwargs, report_type=report_type))
        return {"name": name, "version": version, "stage": stage, "removed": removed}

    def install(self, package_file):
        """Unpacks a package file into <name>/<version> of the manager's folder
        (replacing an installed one) and answers with the package. It is
        unpacked into a folder ".install-<process id>-..." beside, which this
        install holds locked until it is done (velk.util.hold_new_folder); the
        next install removes those that nobody holds, whatever process id
        they name."""
        package_file = os.fspath(package_file)
        if not os.path.isfile(package_file):
            raise PackageError("Package file not found: %s" % package_file)
        root = self._ensure_root()
        for entry in _entries(root):
            # "<staging>-old" folders, an installed version put aside to be
            # removed, are never locked: their own install removes them too.
            match = re.match(r"\.install-(\d+)-", entry)
            if match:
                remove_leftover(os.path.join(root, entry), int(match.group(1)))
        # with the modes that the umask gives
        staging, held = hold_new_folder(
            lambda: os.path.join(root, ".install-%d-%s" % (os.getpid(), os.urandom(4).hex())))
        try:
            _extract(package_file, staging)
            try:
                with open(os.path.join(staging, MANIFEST_NAME), encoding="utf-8") as fp:
                    manifest = json.load(fp)
                name, version = manifest["name"], manifest["version"]
                for part in (name, version):
                    if not isinstance(part, str) or part in ("", ".", "..") or re.search(r"[/\\\0]", part):
                        raise ValueError("`%s` cannot name a folder" % (part,))
            except (OSError, ValueError, KeyError, TypeError) as exc:
                raise PackageError("Invalid package file %s: %s" % (package_file, exc))
            dest = os.path.join(root, name, version)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            while True:
                try:
                    os.rename(staging, dest)
                    break
                except OSError:
                    if not os.path.isdir(dest):
                        raise
                # an installed one (this version of another install): put
                # aside under this install's name, and removed
                try:
                    os.rename(dest, staging + "-old")
                except FileNotFoundError:
                    pass
                shutil.rmtree(staging + "-old", ignore_errors=True)
        finally:
            try:
                if os.path.isdir(staging):
                    shutil.rmtree(staging)
            finally:
                if held is not None:
                    os.close(held)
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
            raise UnknownPackage(name if version is None else name + "@" + version)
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
        dest = os.path.join(folder, os.path.basename(path))
        # Written whole, so that the repository never holds a part of a file
        # under its name.
        put_whole(dest, lambda partial: shutil.copy2(path, partial))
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
            raise UnknownPackage(name)
        return path


SKF = StockistFactory
