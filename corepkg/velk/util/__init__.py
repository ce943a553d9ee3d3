"""Utilities of the core package."""

import collections
import fnmatch
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import threading

# Offered here, where the build side calls it; made beside the deparser.
from velk.dependencies import normalize_deps  # noqa: F401
from velk.exception import VelkException
from velk.util.gitignore import GitIgnore


def md5_hex(data, length=None):
    """Lower-case hexadecimal MD5 digest of data (a text is taken as UTF-8);
    only its first `length` digits when a length is given."""
    import hashlib  # on first use: tiller's start needs no digest

    if isinstance(data, str):
        data = data.encode("utf-8")
    digest = hashlib.md5(data).hexdigest()
    return digest[:length] if length else digest


# --- Paths, file lists and links (installation) ---------------------------

def normalize_abspath(path, base=None, normcase=True):
    """The absolute, normalised form of path, taken below base (the current
    directory when None); letter case folded as the system does when asked."""
    path = os.fspath(path)
    if not os.path.isabs(path):
        path = os.path.join(base if base is not None else os.getcwd(), path)
    path = os.path.normpath(path)
    return os.path.normcase(path) if normcase else path


def expand_lists(value):
    """The leaves of value (a text, any object, or lists and tuples of them,
    nested) as one flat list in order; an empty list for None."""
    if value is None:
        return []
    if not isinstance(value, (list, tuple, collections.UserList)):
        return [value]
    result = []
    for item in value:
        result.extend(expand_lists(item))
    return result


def Glob(pattern):
    """The paths that match a wildcard pattern ("*", "?", "[...]"), sorted;
    an empty list when none does. A wildcard does not match a leading "."
    of a name: hidden files are found only when named."""
    head, tail = os.path.split(pattern)
    if not glob.has_magic(tail) or glob.has_magic(head):
        return sorted(glob.glob(pattern))
    # Wildcards in the last part only (the common case): one listing.
    try:
        names = os.listdir(head or os.curdir)
    except OSError:
        return []
    if not tail.startswith("."):
        names = [name for name in names if not name.startswith(".")]
    names = fnmatch.filter(names, tail)
    names.sort()
    prefix = os.path.join(head, "")
    return [prefix + name for name in names]


# Files being written are made under a temporary name in the folder of the
# final file and renamed into place when complete: "." + name + "." + a hex
# token + ".tmp". A walk that lists a folder's contents for an archive or for
# dependencies leaves such names out: they are another job's work in
# progress, or what a killed build left behind.
_PARTIAL_NAME = re.compile(r"\..+\.[0-9a-f]{4,}\.tmp\Z", re.DOTALL)


def partial_stem(name):
    """The part of a file's temporary names that stands for the file: its
    name, or for a name longer than 40 characters its first 31 followed by
    "~" and 8 hex digits of the MD5 of the whole name, so that no two names
    share a stem and a temporary name stays short."""
    if len(name) <= 40:
        return name
    import hashlib  # on first use: tiller's start needs no digest

    return "%s~%s" % (name[:31], hashlib.md5(os.fsencode(name)).hexdigest()[:8])


def partial_path(path, token=None):
    """The temporary path beside path under which it is written: its token
    is the writer's process id in 8 hex digits, then 8 hex digits of the
    given token (by default the calling thread's, so that two threads of
    one process do not share a name)."""
    if token is None:
        token = threading.get_ident()
    directory, name = os.path.split(os.path.abspath(path))
    return os.path.join(directory, ".%s.%08x%08x.tmp" % (partial_stem(name), os.getpid() & 0xFFFFFFFF,
                                                          token & 0xFFFFFFFF))


# Liveness of temporary names (files being written, work folders). The
# writer holds an exclusive flock(2) on its temporary file, or on an open of
# its folder, from before anyone can find the name until its work is done;
# the kernel drops the lock when the writer dies, in any PID namespace. A
# name is what a writer that has gone left exactly when a probe can take
# that lock, whatever process id the name carries (ids repeat: every build
# of a kept workspace in a fresh container has the same ones), and it is
# removed only while the probe holds the lock. flock locks belong to one
# open of the file, so a probe conflicts with a lock of its own process too:
# a name this process is writing is never taken for a leftover. Where the
# system has no flock (Windows) the process id in the name decides.
try:
    import fcntl as _fcntl
except ImportError:  # Windows
    _fcntl = None


def _flock(fd, operation):
    """flock(2); False when another open holds the lock (a non-blocking
    operation)."""
    try:
        _fcntl.flock(fd, operation)
        return True
    except BlockingIOError:
        return False


def _names_file(fd, path):
    """True when the open file fd is what path names now."""
    try:
        opened, named = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (opened.st_dev, opened.st_ino) == (named.st_dev, named.st_ino)


def _take_new(make, path):
    """Locks fd, the open of what make() just made under path: its name was
    visible before the lock was taken, and a probe that took the lock in
    between removes the name. So the lock is waited for (a probe holds it
    only while it removes), and the name must still be this one; else the
    name is given up (closed) and False answered."""
    try:
        _fcntl.flock(make, _fcntl.LOCK_EX)
    except BaseException:
        os.close(make)
        raise
    if _names_file(make, path):
        return True
    os.close(make)
    return False


def _new_token():
    return int.from_bytes(os.urandom(4), "little")


def hold_new_file(path):
    """A new empty file under a temporary name of path beside it (see
    partial_path; a random token), locked for this writer before the name
    appears: (temporary path, descriptor that holds the lock). Closing the
    descriptor ends the writer's claim; remove the name first (see
    drop_held)."""
    if _fcntl is None:
        while True:
            tmp = partial_path(path, _new_token())
            try:
                return tmp, os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0))
            except FileExistsError:
                continue
    directory = os.path.dirname(os.path.abspath(path))
    if hasattr(os, "O_TMPFILE"):
        # Made without a name, locked, then named: no probe ever sees it
        # unlocked. linkat through /proc/self/fd needs no privilege (the
        # directory descriptor argument makes the runtime call linkat).
        try:
            fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
        except OSError:
            fd = None
        if fd is not None:
            try:
                _fcntl.flock(fd, _fcntl.LOCK_EX)
                for _ in range(16):
                    tmp = partial_path(path, _new_token())
                    try:
                        os.link("/proc/self/fd/%d" % fd, tmp, src_dir_fd=fd, follow_symlinks=True)
                        return tmp, fd
                    except FileExistsError:
                        continue
            except OSError:
                pass
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
    while True:
        tmp = partial_path(path, _new_token())
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        if _take_new(fd, tmp):
            return tmp, fd


def hold_new_folder(make_path, mode=0o777):
    """A new folder at make_path() (a new candidate each time: a name taken
    already is passed over), made with mode (less the umask) and locked for
    this process through an open of it: (path, descriptor that holds the
    lock, or None where locks are not used)."""
    while True:
        path = make_path()
        try:
            os.mkdir(path, mode)
        except FileExistsError:
            continue
        if _fcntl is None:
            return path, None
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError:
            continue  # taken for a leftover at once and removed
        if _take_new(fd, path):
            return path, fd


def drop_held(path, fd, tree=False):
    """Removes path (a file, or with tree a folder and everything in it) while
    its lock is still held, then lets the lock go. A missing path is no
    error; a folder is removed as far as it can be."""
    try:
        if tree:
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.remove(path)
    finally:
        if fd is not None:
            os.close(fd)


def take_leftover(path, pid=None):
    """Probes a temporary file or folder: when nobody holds its lock (its
    writer has gone), the lock is taken and the descriptor that holds it
    answered, to be closed after the name has been removed; None while a
    writer holds it, and for anything else (a link, a device or a FIFO, a
    name gone meanwhile, another user's that cannot be opened). Where the
    system has no flock, pid (the id in the name) decides: True for a
    leftover."""
    if _fcntl is None:
        return True if pid is not None and process_gone(pid) else None
    try:
        kind = os.lstat(path).st_mode
    except OSError:
        return None
    if not (stat.S_ISREG(kind) or stat.S_ISDIR(kind)):
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if _flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB) and _names_file(fd, path):
            return fd
    except OSError:
        pass  # a lock that cannot be asked for: the name stays
    os.close(fd)
    return None


def remove_leftover(path, pid=None):
    """Removes the temporary file or folder path when nobody holds its lock
    (take_leftover), while holding it; True when it went."""
    fd = take_leftover(path, pid)
    if fd is None:
        return False
    drop_held(path, None if fd is True else fd, tree=os.path.isdir(path) and not os.path.islink(path))
    return not os.path.lexists(path)


def process_gone(pid):
    """True when no process has the id any more, or the one that has it has
    ended and waits only to be reaped (a killed writer stays so until its
    parent waits for it); one that exists but may not be signalled (another
    user's) is running. An id that no single process can have (0, negative,
    beyond the system's ids) names none that is gone. Decides about
    temporary names only where the system has no flock: a process id proves
    nothing across PID namespaces."""
    if pid <= 0 or pid > 0x7FFFFFFF:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    return _process_ended(pid)


def _process_ended(pid):
    """True when the process has ended but was not reaped yet (Linux reads
    its state letter, Z or X, in /proc/<id>/stat after the program name in
    parentheses); False where the system does not say."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as fp:
            stat_ = fp.read()
    except OSError:
        return False
    return stat_.rpartition(b")")[2].split()[:1] in ([b"Z"], [b"X"])


def remove_partial_leftovers(path):
    """Removes what killed writes of path left beside it: the files (and the
    folders of links being made) named as its own temporary names, never
    those of another file, whose lock nobody holds; those of a writer at
    work, another build's or this process's, stay. Called once path has
    been written; a name that cannot be removed stays."""
    directory, name = os.path.split(os.path.abspath(path))
    own = re.compile(re.escape(".%s." % partial_stem(name)) + r"([0-9a-f]{8})[0-9a-f]{8}\.tmp\Z", re.DOTALL)
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for entry in names:
        match = own.match(entry)
        if match:
            remove_leftover(os.path.join(directory, entry), int(match.group(1), 16))


def is_partial_name(name):
    """True for the name of a file still being written (see partial_path)."""
    return _PARTIAL_NAME.match(name) is not None


def special_file_kind(path):
    """What path is when it is a special file ("FIFO", "socket", "character
    device", "block device"; links followed), else None: something that a
    walk must not open, since opening a FIFO waits for a writer."""
    import stat

    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    for test, kind in ((stat.S_ISFIFO, "FIFO"), (stat.S_ISSOCK, "socket"),
                       (stat.S_ISCHR, "character device"), (stat.S_ISBLK, "block device")):
        if test(mode):
            return kind
    return None


def refuse_special_file(path, use="read"):
    """Raises VelkException when path is a special file."""
    kind = special_file_kind(path)
    if kind is not None:
        shown = os.fsencode(path).decode("utf-8", "backslashreplace")
        raise VelkException("`%s` is a %s, not a regular file: it cannot be %s" % (shown, kind, use))


def reaches_ancestor(path):
    """True when the folder path (reached through symbolic links) is the
    folder of one of its own ancestors in the path: a walk that entered it
    would meet itself again, without end."""
    try:
        own = os.stat(path)
    except OSError:
        return False
    parent = os.path.dirname(os.path.abspath(path))
    while True:
        try:
            above = os.stat(parent)
        except OSError:
            above = None
        if above is not None and (above.st_dev, above.st_ino) == (own.st_dev, own.st_ino):
            return True
        upper = os.path.dirname(parent)
        if upper == parent:
            return False
        parent = upper


# Left out when a whole source tree is installed: the build tool's
# signature files and the runtime's byte code, at every level.
VELK_SRC_FILTER = ("**/__pycache__", "**/*.pyc", "**/*.pyo", "**/.sconsign*.dblite")


def get_velk_src_filter(root):
    """Exclusion patterns, relative to root, for installing a source tree."""
    return list(VELK_SRC_FILTER)


def symlink(content, path):
    """Makes path a symbolic link to content, replacing what is there (the
    parent directory is made when missing). The new link is made in a
    folder under a temporary name beside path and renamed over path, so path
    never goes missing; a link cannot be locked, so the folder holds the
    writer's lock (see hold_new_folder)."""
    path = os.path.abspath(path)
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    if os.path.isdir(path) and not os.path.islink(path):
        raise VelkException("symlink: `%s` is a directory" % path)
    work, held = hold_new_folder(lambda: partial_path(path, _new_token()), 0o700)
    try:
        made = os.path.join(work, "link")
        os.symlink(content, made)
        os.replace(made, path)
    finally:
        drop_held(work, held, tree=True)
    remove_partial_leftovers(path)


def parse_datafiles_spec(datafiles_spec, target_root, source_root, ignores=None, gitignore=True,
                         followlinks=True, pickuplinks=None):
    """Resolves a data-file list into (destination, source) pairs
    of absolute paths, in a stable order (items in order, each directory
    walked in name order).

    The list is a text or a list of items; an item is
      "SOURCE"           a file, a directory or a wildcard pattern ("*",
                         "?", "[...]") relative to source_root; what it
                         names lands at the same relative place below
                         target_root;
      ("SOURCE", "DEST") the same, placed by DEST (relative to target_root):
                         a named directory's contents go into DEST, a named
                         file becomes DEST (DEST/<name> when DEST ends with
                         "/"), each match of a pattern goes to DEST/<name>.
    A directory brings every file below it. A SOURCE without wildcards
    must exist; a pattern may match nothing.

    ignores: wildcard patterns; a file or directory is left out when one
    matches its path relative to source_root (with "/") or its name.
    gitignore: when true, .git directories are left out, and so is what
    the .gitignore files of source_root and of the directories below it
    ignore (blank and "#" lines skipped, the last matching pattern decides,
    "!" takes a path back in, a trailing "/" matches only directories, a
    pattern with another "/" is anchored to its file's directory, any other
    matches a name at every depth; "*", "?" and "[...]" stay within one
    level and "**" spans levels).

    Links: followlinks walks into directories that are symbolic links; a
    folder that is one of its own ancestors (a link back up the tree) is not
    walked again. When
    pickuplinks is a list, every symbolic link met is not resolved but
    appended to it as (destination, link path); otherwise a link to a file
    is installed as a file.

    Raises VelkException for a malformed item or a missing SOURCE.
    """
    resolver = _DataFiles(os.path.abspath(target_root), os.path.abspath(source_root), ignores,
                          gitignore, followlinks, pickuplinks)
    items = [datafiles_spec] if isinstance(datafiles_spec, str) else datafiles_spec
    for item in items or []:
        resolver.add_item(item)
    return resolver.pairs


class _DataFiles:
    def __init__(self, target_root, source_root, ignores, gitignore, followlinks, pickuplinks):
        self.target_root = target_root
        self.source_root = source_root
        self.ignores = expand_lists(ignores)
        self.gitignore = gitignore
        self.followlinks = followlinks
        self.pickuplinks = pickuplinks
        self.pairs = []

    def add_item(self, item):
        if isinstance(item, str):
            source, dest = item, None
        elif (isinstance(item, (list, tuple)) and len(item) == 2
              and all(isinstance(part, str) for part in item)):
            source, dest = item
        else:
            raise VelkException("datafiles: an item must be \"SOURCE\" or (\"SOURCE\", \"DEST\"), "
                                "not `%r`" % (item,))
        pattern = os.path.normpath(os.path.join(self.source_root, source))
        if glob.has_magic(source):
            for path in Glob(pattern):
                name = os.path.basename(path)
                self._add(path, os.path.join(dest, name) if dest is not None else self._rel(path))
            return
        if not os.path.lexists(pattern):
            raise VelkException("datafiles: `%s` does not exist" % pattern)
        if dest is None:
            dest = self._rel(pattern)
        elif dest.endswith(("/", os.sep)) and not os.path.isdir(pattern):
            dest = os.path.join(dest, os.path.basename(pattern))
        self._add(pattern, dest)

    def _rel(self, path):
        return os.path.relpath(path, self.source_root)

    def _add(self, path, dest):
        dest = os.path.normpath(os.path.join(self.target_root, dest))
        is_dir = os.path.isdir(path)
        if self._ignored(path, is_dir, self._gitignores_above(path)):
            return
        self._place(path, dest, is_dir, self._gitignores_above(path))

    def _place(self, path, dest, is_dir, rules):
        is_link = os.path.islink(path)
        if is_link and self.pickuplinks is not None:
            self.pickuplinks.append((dest, path))
        elif is_dir:
            if is_link and not self.followlinks:
                return
            if reaches_ancestor(path):
                return
            self._walk(path, dest, rules)
        elif os.path.exists(path):
            # A FIFO, socket or device is paired too: the caller, which would
            # copy it, decides what becomes of it.
            self.pairs.append((dest, path))

    def _walk(self, directory, dest, rules):
        if self.gitignore:
            own = GitIgnore.read(directory)
            if own is not None:
                rules = rules + [own]
        for entry in sorted(os.scandir(directory), key=lambda e: e.name):
            is_dir = entry.is_dir()
            if self._ignored(entry.path, is_dir, rules):
                continue
            self._place(entry.path, os.path.join(dest, entry.name), is_dir, rules)

    def _gitignores_above(self, path):
        """The .gitignore files that govern path: those of source_root and of
        every directory between it and path."""
        if not self.gitignore:
            return []
        rel = os.path.relpath(os.path.dirname(path), self.source_root)
        if rel.startswith(os.pardir):
            return []
        rules = []
        directory = self.source_root
        for part in [] if rel == os.curdir else rel.split(os.sep):
            own = GitIgnore.read(directory)
            if own is not None:
                rules.append(own)
            directory = os.path.join(directory, part)
        own = GitIgnore.read(directory)
        if own is not None:
            rules.append(own)
        return rules

    def _ignored(self, path, is_dir, rules):
        name = os.path.basename(path)
        rel = self._rel(path).replace(os.sep, "/")
        if any(fnmatch.fnmatch(rel, p) or fnmatch.fnmatch(name, p) for p in self.ignores):
            return True
        if not self.gitignore:
            return False
        if name == ".git" and is_dir:
            return True
        verdict = False
        for rule in rules:
            decided = rule.match(path, is_dir)
            if decided is not None:
                verdict = decided
        return verdict


def walk_sorted(top):
    """(folder, file names) of top and every folder below it, as os.walk
    walks them top-down (links to folders listed, not followed; folders that
    cannot be read left out), with the folders and the file names of each
    folder sorted. Level by level on a list of its own: os.walk nests one
    generator per level, which a build job's small stack cannot hold for a
    deep tree."""
    pending = [os.fspath(top)]
    while pending:
        folder = pending.pop()
        folders, files = [], []
        try:
            with os.scandir(folder) as entries:
                for entry in entries:
                    try:
                        is_dir = entry.is_dir()
                    except OSError:
                        is_dir = False
                    if not is_dir:
                        files.append(entry.name)
                    elif not entry.is_symlink():
                        folders.append(entry.name)
        except OSError:
            continue
        files.sort()
        yield folder, files
        pending.extend(os.path.join(folder, name) for name in sorted(folders, reverse=True))


def match_files(root, src_filter=None, file_ext=None):
    """Absolute, normalised paths of the files below root, sorted.

    src_filter: None for every file, else a list (or a blank-separated text)
    of filters "+<PATTERN>" and "-<PATTERN>", applied in order: a pattern is
    a wildcard path relative to root ("**" spans levels); a "+" filter adds
    what it matches, a "-" filter takes it out again, and a matched directory
    stands for every file below it.
    file_ext: an extension without its dot, or a list of them; only files
    with one of these extensions are selected.
    """
    root = os.path.abspath(os.fspath(root))
    if file_ext is None:
        exts = None
    else:
        exts = tuple("." + ext.lstrip(".") for ext in ([file_ext] if isinstance(file_ext, str) else file_ext))

    def wanted(path):
        return exts is None or path.endswith(exts)

    def files_of(path):
        if os.path.isdir(path):
            for dirpath, filenames in walk_sorted(path):
                for name in filenames:
                    yield os.path.join(dirpath, name)
        elif os.path.isfile(path):
            yield path

    if src_filter is None:
        return sorted(os.path.normpath(p) for p in files_of(root) if wanted(p))
    if isinstance(src_filter, str):
        src_filter = [src_filter]
    selected = set()
    for action, pattern in re.findall(r"([+-])<([^>]+)>", " ".join(src_filter)):
        pattern = pattern.replace("\\", "/")
        found = set()
        for match in glob.glob(os.path.join(glob.escape(root), pattern), recursive=True):
            found.update(os.path.normpath(p) for p in files_of(match) if wanted(p))
        if action == "+":
            selected |= found
        else:
            selected -= found
    return sorted(selected)


def get_relpath(path, relto=None):
    """path relative to the directory relto (the current directory when
    None), with the system's separator."""
    return os.path.relpath(os.fspath(path), relto if relto is not None else os.curdir)


# --- Generated files and digests ------------------------------------------

def _json_path(value):
    """Objects that stand for a place on disk (an installed package, a
    path object) are written as their path."""
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    raise TypeError("Object of type %s is not JSON serializable" % type(value).__name__)


def put_whole(path, write):
    """Makes the file path whole: write(temporary path) writes it under the
    writer's temporary name beside path, held locked by this writer (see
    hold_new_file) until it is renamed into place, so that path never holds
    a part of a file; what killed writes of path left is removed afterwards."""
    tmp, held = hold_new_file(path)
    try:
        write(tmp)
        os.replace(tmp, path)
    except BaseException:
        drop_held(tmp, held)
        raise
    os.close(held)
    remove_partial_leftovers(path)


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def dump_json(data, path):
    """Writes data as JSON (indented, UTF-8). The text is made first and then
    put in place whole, so a failure never leaves a partial file."""
    text = json.dumps(data, indent=4, ensure_ascii=False, default=_json_path)
    # A lone surrogate (the escape of a byte of a file name that is not
    # UTF-8) has no UTF-8 form: it is written as JSON's escape of it.
    text = _LONE_SURROGATE.sub(lambda found: "\\u%04x" % ord(found.group()), text)

    def write(tmp):
        with open(tmp, "w", encoding="utf-8") as fp:
            fp.write(text)

    put_whole(path, write)


def load_json(path):
    """The data of a JSON file (UTF-8)."""
    with open(os.fspath(path), encoding="utf-8") as fp:
        return json.load(fp)


def calc_sha1_py(path, block_size=65536):
    """Hex SHA-1 digest of a file, read in blocks of block_size bytes."""
    import hashlib

    digest = hashlib.sha1()
    with open(path, "rb") as fp:
        for block in iter(lambda: fp.read(block_size), b""):
            digest.update(block)
    return digest.hexdigest()


def unicode_to_local(text):
    """Text as the local side keeps it; on Python 3 text is already local."""
    return text


def local_to_unicode(text):
    """Text from the local side; on Python 3 text is already unicode."""
    return text


# --- Temporary and work directories (publishing) --------------------------

def calc_sha1(path, block_size=65536):
    """Hex SHA-1 digest of a file."""
    return calc_sha1_py(path, block_size)


def make_dirs(path):
    """Makes the directory and its parents; an existing directory is no error."""
    os.makedirs(os.fspath(path), exist_ok=True)


def rmtree_(path):
    """Removes a file, a link or a directory tree; a missing path is no error."""
    path = os.fspath(path)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


# The temporary folders are named "<prefix>velk-<process id><random><suffix>"
# (8 hex digits each), so that those that killed builds left in the system's
# temporary folder are told from other programs' there.
def _tmpdir_name(parent, prefix, suffix):
    return os.path.join(parent, "%svelk-%08x%08x%s" % (prefix, os.getpid() & 0xFFFFFFFF, _new_token(), suffix))


def _remove_tmpdir_leftovers(parent, prefix, suffix):
    """Removes the temporary folders of this kind in parent whose lock
    nobody holds: what killed builds left (a folder still in use is held by
    its tmpdir object)."""
    own = re.compile(re.escape(prefix) + r"velk-([0-9a-f]{8})[0-9a-f]{8}" + re.escape(suffix) + r"\Z", re.DOTALL)
    try:
        names = os.listdir(parent or os.curdir)
    except OSError:
        return
    for entry in names:
        match = own.match(entry)
        if match:
            remove_leftover(os.path.join(parent, entry), int(match.group(1), 16))


class tmpdir:
    """A new temporary directory below `dir` (the system's place when None).
    Entered as a context it yields the directory's path and removes the
    directory when left; only constructed, its path is in the attribute
    `tmpdir` and the directory stays. The object holds the directory's lock
    while it lives (see hold_new_folder): the directories of this kind that
    nobody holds, those that killed builds left, are removed when the next
    one is made in the same place."""

    _held = None

    def __init__(self, suffix="", prefix="tmp", dir=None):
        import tempfile
        parent = tempfile.gettempdir() if dir is None else os.fspath(dir)
        _remove_tmpdir_leftovers(parent, prefix, suffix)
        self.tmpdir, self._held = hold_new_folder(lambda: _tmpdir_name(parent, prefix, suffix), 0o700)

    def __enter__(self):
        return self.tmpdir

    def __exit__(self, *exc):
        held, self._held = self._held, None
        drop_held(self.tmpdir, held, tree=True)
        return False

    def __del__(self):
        held, self._held = self._held, None
        if held is not None:
            os.close(held)


# --- Child processes, programs and versions -------------------------------

def where_is_program(program, envpath=None):
    """Full path of the program found on the search path (os.pathsep
    separated; the process's PATH when none), or None."""
    if not program:
        return None
    return shutil.which(program, path=envpath)


def call_command(args, env=None, cwd=None):
    """Runs a child process with exactly these arguments and this process
    environment (the current one when None) through subprocess.call, with its
    other settings at their defaults, and waits for it. Answers False when it
    succeeded (exit code 0) and True when it failed; OSError when it cannot
    start."""
    return subprocess.call(list(args), env=env, cwd=cwd) != 0


class Sysenv:
    """Context manager: changes of the process environment made inside it do
    not outlast it. Leaving it suppresses no exception."""

    def __enter__(self):
        self._saved = dict(os.environ)
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        if dict(os.environ) != self._saved:
            os.environ.clear()
            os.environ.update(self._saved)
        return False


def get_venv_site_packages_path(venv_dir):
    """The site-packages directory of a virtual environment: Lib/site-packages
    on Windows, lib/pythonX.Y/site-packages elsewhere (the one that exists,
    else that of the running interpreter's version)."""
    venv_dir = os.fspath(venv_dir)
    if is_windows_system():
        return os.path.join(venv_dir, "Lib", "site-packages")
    found = sorted(glob.glob(os.path.join(glob.escape(venv_dir), "lib", "python*", "site-packages")))
    if found:
        return found[-1]
    return os.path.join(venv_dir, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")


def exec_command(args, env=None, cwd=None):
    """Runs a child process in cwd (the current directory when None) and
    waits for it: {"returncode", "out", "err"}. OSError when it cannot start."""
    completed = subprocess.run(list(args), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace")
    return {"returncode": completed.returncode, "out": completed.stdout, "err": completed.stderr}


def get_pythonexe_path():
    """The interpreter that builds run: $PYTHONEXEPATH, else this one."""
    return os.environ.get("PYTHONEXEPATH") or sys.executable


_PEP440_PRE = {"a": "a", "alpha": "a", "b": "b", "beta": "b", "c": "rc", "rc": "rc",
               "pre": "rc", "preview": "rc", "dev": ".dev"}


def semver_to_pepver(version):
    """The PEP 440 form of a semantic version ("1.2.3-beta.1+x" gives
    "1.2.3b1+x"); ValueError when the text is not a semantic version."""
    import semantic_version

    parsed = semantic_version.Version(str(version))
    text = "%d.%d.%d" % (parsed.major, parsed.minor, parsed.patch)
    if parsed.prerelease:
        match = re.match(r"^([a-zA-Z]+)(\d*)$", parsed.prerelease[0])
        label = _PEP440_PRE.get(match.group(1).lower()) if match else None
        if label is None:
            raise ValueError("Pre-release `%s` has no PEP 440 form" % ".".join(parsed.prerelease))
        numbers = [match.group(2)] + [p for p in parsed.prerelease[1:] if p.isdigit()]
        text += label + str(int(next((n for n in numbers if n), "0")))
    if parsed.build:
        text += "+" + ".".join(parsed.build).replace("-", ".")
    return text


CHANGELOG_NAMES = ("CHANGELOG.md", "CHANGELOG.rst", "CHANGELOG.txt", "CHANGELOG", "HISTORY.md")
# A version heading: "## 1.2.0", "## [1.2.0] - 2024-01-01", "v1.2.0".
_CHANGELOG_VERSION = re.compile(r"^#*\s*\[?v?(\d+\.\d+\.\d+[0-9A-Za-z.+-]*)")


def get_latest_version_from_changelog():
    """The first version heading of the project's changelog (the current
    directory's CHANGELOG.md or a like-named file)."""
    for name in CHANGELOG_NAMES:
        if os.path.isfile(name):
            with open(name, encoding="utf-8") as fp:
                for line in fp:
                    match = _CHANGELOG_VERSION.match(line)
                    if match:
                        return match.group(1)
            raise VelkException("No version found in the changelog %s" % os.path.abspath(name))
    raise VelkException("No changelog found in %s" % os.getcwd())


# --- Source tree and builder scripts (tool loading) -----------------------

def get_source_dir():
    """The core package's source tree: $VELK_SOURCE_DIR, else the package's
    own directory."""
    return os.path.abspath(os.environ.get("VELK_SOURCE_DIR")
                           or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def get_wright_script_path():
    """Directory of the builder scripts (the launcher, the shared tools):
    $VELK_WRIGHT_SCRIPT_PATH, else "builder" in the source tree."""
    return os.path.abspath(os.environ.get("VELK_WRIGHT_SCRIPT_PATH")
                           or os.path.join(get_source_dir(), "builder"))


def get_vktarget_script(type_):
    """The build script of a target type: classes/<type>/builder/main.py in
    the source tree."""
    return os.path.join(get_source_dir(), "classes", type_, "builder", "main.py")


def get_vktarget_option(setup_file, type_):
    """The options of a target type from a project's setup file (JSON: a
    mapping from type to its options); None without a setup file or entry."""
    if not setup_file or not os.path.isfile(setup_file):
        return None
    with open(setup_file, encoding="utf-8") as fp:
        options = json.load(fp)
    return options.get(type_) if isinstance(options, dict) else None


def clean_dir(path, title=None, show_process=False, followlinks=False):
    """Empties a directory: removes everything in it and keeps the directory.
    A missing directory has nothing to clean. Links are removed, not followed,
    unless followlinks is true, when a linked directory is emptied too (once:
    a link that leads back to a folder above it is only removed)."""
    path = os.fspath(path)
    if not os.path.lexists(path):
        return
    if not os.path.isdir(path):
        raise NotADirectoryError(20, "Not a directory", path)
    if show_process:
        print("Cleaning %s: %s" % (title, path) if title else "Cleaning %s" % path)
    for entry in os.scandir(path):
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path)
        elif entry.is_symlink() and followlinks and entry.is_dir():
            # A link back up the tree is removed, not followed: its folder is
            # being emptied already.
            if not reaches_ancestor(entry.path):
                clean_dir(entry.path, followlinks=True)
            os.unlink(entry.path)
        else:
            os.unlink(entry.path)
        if show_process:
            print("Removed %s" % entry.path)


_WARNED = set()


def warn(text, ensure_once=False):
    """Shows a warning on standard error; with ensure_once, a text already
    shown in this process is not shown again."""
    if ensure_once:
        if text in _WARNED:
            return
        _WARNED.add(text)
    sys.stderr.write("Warning! %s\n" % text)


# --- Process set-up: runtime patches, console, paths ----------------------

import os as _os
import platform as _platform
import sys as _sys

from velk._calllog import record as _record


# The stand-in's system switch: the system that the core package answers
# for, read from VELK_STANDIN_SYSTEM when the package is imported ("Windows",
# "Linux", ...). Tests may assign it. While it is None the variable is also
# read at each call (tests that set it in their own process), and without
# either the real system answers. While a system is switched, the runtime's
# platform.system() answers its name too, as it would on that system.
SYSTEM = _os.environ.get("VELK_STANDIN_SYSTEM") or None


def _install_platform_switch():
    real = getattr(_platform.system, "_velk_real_system", _platform.system)

    def system():
        return SYSTEM or _os.environ.get("VELK_STANDIN_SYSTEM") or real()

    system._velk_real_system = real
    system.__doc__ = real.__doc__
    _platform.system = system


_install_platform_switch()


def get_system():
    """The system the core package answers for: the switch, else the real one."""
    return _platform.system()


def is_windows_system():
    """True on Windows (or when the switch names Windows)."""
    _record("velk.util.is_windows_system")
    return get_system() == "Windows"


def is_linux_system():
    """True on Linux (or when the switch names Linux)."""
    _record("velk.util.is_linux_system")
    return get_system() == "Linux"


def copy_pythonpath_to_osenv():
    """Appends to PYTHONPATH of the process environment the entries of
    sys.path that hold the core package or click, so that the interpreters
    and programs started later find them; entries already there stay first."""
    _record("velk.util.copy_pythonpath_to_osenv")
    entries = [p for p in _os.environ.get("PYTHONPATH", "").split(_os.pathsep) if p]
    for path in _sys.path:
        if path and path not in entries and any(
                _os.path.isdir(_os.path.join(path, name)) for name in ("velk", "click")):
            entries.append(path)
    _os.environ["PYTHONPATH"] = _os.pathsep.join(entries)


def setup_velk_color():
    """Sets up coloured console output; the stand-in's output has no colours."""
    _record("velk.util.setup_velk_color")
