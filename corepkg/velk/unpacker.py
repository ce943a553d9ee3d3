"""Archive packing and unpacking on the standard library (zip and tar)."""

import os
import tarfile
import zipfile

from velk.exception import VelkException
from velk.util import (drop_held, hold_new_file, is_partial_name, refuse_special_file, remove_partial_leftovers,
                       walk_sorted)

_TYPES = {
    "zip": (".zip",),
    "tar": (".tar",),
    "gztar": (".tar.gz", ".tgz"),
    "bztar": (".tar.bz2",),
    "xztar": (".tar.xz",),
}
_TAR_MODES = {"tar": "", "gztar": "gz", "bztar": "bz2", "xztar": "xz"}


def _type_of_path(path):
    lower = path.lower()
    for archtype, exts in _TYPES.items():
        if any(lower.endswith(ext) for ext in exts):
            return archtype
    return None


def probe_archive_path(path, archtype=None, mode="r"):
    """(path, type, class) of an archive: the type from archtype or the name;
    when writing, the type's extension is added to a path that lacks it."""
    path = os.fspath(path)
    found = _type_of_path(path)
    if archtype is None:
        archtype = found or "zip"
    if archtype not in _TYPES:
        raise VelkException("Unsupported archive type `%s`" % archtype)
    if "w" in mode and found != archtype:
        path += _TYPES[archtype][0]
    return path, archtype, zipfile.ZipFile if archtype == "zip" else tarfile.TarFile


class FileUnpacker:
    """Lists (get_files) or unpacks (start) one archive."""

    def __init__(self, archive, dest=None, dest_dir=None):
        self.archive = os.fspath(archive)
        dest = dest if dest is not None else dest_dir
        self.dest = None if dest is None else os.fspath(dest)
        self._archive = None

    def __enter__(self):
        if zipfile.is_zipfile(self.archive):
            self._archive = zipfile.ZipFile(self.archive)
        elif os.path.isfile(self.archive) and tarfile.is_tarfile(self.archive):
            self._archive = tarfile.open(self.archive)
        else:
            raise VelkException("Unsupported archive `%s`" % self.archive)
        return self

    def __exit__(self, *exc):
        if self._archive is not None:
            self._archive.close()
            self._archive = None
        return False

    def get_files(self):
        if isinstance(self._archive, zipfile.ZipFile):
            return [name for name in self._archive.namelist() if not name.endswith("/")]
        return [m.name for m in self._archive.getmembers() if not m.isdir()]

    def extract_file(self, name):
        """Extracts the member `name` into the destination; returns its path."""
        if self.dest is None:
            raise VelkException("No destination to unpack `%s` into" % self.archive)
        if name not in self.get_files():
            raise VelkException("No member `%s` in %s" % (name, self.archive))
        dest = os.path.abspath(self.dest)
        path = os.path.abspath(os.path.join(dest, name))
        if os.path.isabs(name) or os.path.commonpath([dest, path]) != dest:
            raise VelkException("Unsafe member `%s` in %s" % (name, self.archive))
        os.makedirs(dest, exist_ok=True)
        if isinstance(self._archive, zipfile.ZipFile):
            return self._archive.extract(name, dest)
        self._archive.extract(name, dest, filter="data")
        return path

    def start(self):
        if self.dest is None:
            raise VelkException("No destination to unpack `%s` into" % self.archive)
        os.makedirs(self.dest, exist_ok=True)
        if isinstance(self._archive, zipfile.ZipFile):
            dest = os.path.abspath(self.dest)
            for name in self._archive.namelist():
                path = os.path.abspath(os.path.join(dest, name))
                if os.path.isabs(name) or os.path.commonpath([dest, path]) != dest:
                    raise VelkException("Unsafe member `%s` in %s" % (name, self.archive))
            self._archive.extractall(self.dest)
        else:
            self._archive.extractall(self.dest, filter="data")
        return True


class FilePacker:
    """Packs files and directories into one archive; member names are
    relative to relto (the current directory when None)."""

    def __init__(self, path, archtype=None, relto=None, ensure_file_ext=True):
        path = os.fspath(path)
        if archtype is None or ensure_file_ext:
            path, archtype, _ = probe_archive_path(path, archtype, "w" if ensure_file_ext else "r")
        self.path = path
        self.archtype = archtype
        self.relto = os.path.abspath(os.fspath(str(relto)) if relto is not None else os.curdir)
        self._archive = None

    def __enter__(self):
        # Written beside the archive and moved into place when complete, so a
        # failed run never leaves a truncated archive behind; the temporary
        # file stays locked by this packer until then (velk.util.hold_new_file).
        parent = os.path.dirname(os.path.abspath(self.path))
        os.makedirs(parent, exist_ok=True)
        self._partial, self._held = hold_new_file(self.path)
        try:
            if self.archtype == "zip":
                # Files dated before 1980 (reproducible source distributions
                # date theirs 1970) take the earliest time zip holds.
                self._archive = zipfile.ZipFile(self._partial, "w", zipfile.ZIP_DEFLATED,
                                                strict_timestamps=False)
            else:
                self._archive = tarfile.open(self._partial, "w:" + _TAR_MODES[self.archtype])
        except BaseException:
            self._discard()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        archive, self._archive = self._archive, None
        try:
            if archive is not None:
                archive.close()
        except BaseException:
            self._discard()
            raise
        if exc_type is None:
            try:
                os.replace(self._partial, self.path)
            except BaseException:
                self._discard()
                raise
            held, self._held = self._held, None
            os.close(held)
            remove_partial_leftovers(self.path)
        else:
            self._discard()
        return False

    def _discard(self):
        held, self._held = self._held, None
        drop_held(self._partial, held)

    def _add_file(self, path):
        arcname = os.path.relpath(path, self.relto)
        # A member named "../..." would unpack outside the archive's folder.
        if arcname == os.pardir or arcname.startswith(os.pardir + os.sep):
            raise VelkException("`%s` is not below the archive root `%s`" % (path, self.relto))
        # Never opened: a FIFO would wait for a writer.
        refuse_special_file(path, "archived")
        if isinstance(self._archive, zipfile.ZipFile):
            try:
                arcname.encode("utf-8")
            except UnicodeEncodeError:
                raise VelkException("`%s` cannot be a member of a zip archive: its name is not UTF-8"
                                    % os.fsencode(arcname).decode("utf-8", "backslashreplace")) from None
            self._archive.write(path, arcname)
        else:
            self._archive.add(path, arcname, recursive=False)

    def add(self, paths):
        """Adds files, and directories with every file below them; files
        still being written (temporary names) are left out, and so are the
        files in folders under temporary names (a link being made). A special
        file (FIFO, socket, device) is refused, and so is a zip member whose
        name is not UTF-8."""
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        for path in paths:
            path = os.fspath(path)
            if os.path.isdir(path):
                for root, files in walk_sorted(path):
                    rel = os.path.relpath(root, path)
                    if rel != os.curdir and any(is_partial_name(part) for part in rel.split(os.sep)):
                        continue
                    for name in files:
                        if not is_partial_name(name):
                            self._add_file(os.path.join(root, name))
            else:
                self._add_file(path)
