"""What the families of shapes share: the build's faults file, the roots of
their environments and trees, the special files and names of bytes that are
not UTF-8 that their walks meet, and the check, when the build ends, that no
error of their targets came with a traceback.
"""

import os
import sys
import tempfile

# The build's faults, one a line, of which the worker reports the first.
FAULTS_FILE = "calls.faults"


def record_fault(work, label, outcome):
    with open(os.path.join(work, FAULTS_FILE), "a") as stream:
        stream.write("%s 0: %s\n" % (label, outcome.replace("\n", " ")))


def shape_root(world, name):
    """A new tree's root cloned from the worker's environment."""
    return world.env.VkClone(name, VELK_ROOT_ENV=None, VELK_BUILD_ENV="fuzz", VELK_FROZEN_REQUIREMENTS={})


# The folders of the shapes' targets, whose errors must come without a traceback.
SHAPE_OUTPUTS = []


# Trees and targets of shapes lie beside the worker's folders, out of reach of
# generated paths, and are declared in an environment of their own: the random
# calls before may have changed the worker's.
def shape_env(out):
    """A new environment for a shape whose targets go below `out`, which the
    build's alias takes in."""
    from velk.building import make_environment

    env = make_environment()
    SHAPE_OUTPUTS.append(out)
    env.Alias("fuzz-all", env.Dir(out))
    return env


def shape_tree_root(work, name):
    """A new folder for a shape's tree, four levels above the working folder."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(work))))
    return tempfile.mkdtemp(prefix=name + "-", dir=os.path.join(root, "_velk"))


def tracebacks_of(work):
    """At the end of the build: an error of a target of the shapes' folders
    (SHAPE_OUTPUTS) that came with a traceback is a fault."""
    import atexit

    log = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(work)))), "scons.log")

    def check():
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            with open(log, "rb") as stream:
                lines = stream.read().decode("utf-8", "backslashreplace").splitlines()
        except OSError:
            return
        prefixes = tuple(SHAPE_OUTPUTS)
        for number, line in enumerate(lines[:-1]):
            if prefixes and line.startswith("scons: *** [") and line[len("scons: *** ["):].startswith(prefixes) \
                    and lines[number + 1].startswith("Traceback"):
                record_fault(work, line[len("scons: *** ["):].split("]")[0], "failed with a traceback: %s"
                             % line[:300])
                return

    atexit.register(check)


# Special files and names of bytes that are not UTF-8, for walks of folders
# to meet while the script is read and while building.
SPECIAL_KINDS = ("fifo", "socket", "device")
RAW_NAME = os.fsdecode(b"caf\xe9")


def make_special_file(path, kind):
    """A FIFO, a Unix socket or a link to a character device at path. A
    socket is bound by its name from its own folder (a socket's path is
    short); only while the script is read, when no job thread runs."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        import socket

        here = os.getcwd()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.chdir(os.path.dirname(path))
            sock.bind(os.fsencode(os.path.basename(path)))
        finally:
            os.chdir(here)
            sock.close()
    else:
        os.symlink(os.devnull, path)


def special_tree(rng, top, specials):
    """Files and folders below top with names of every sort, and `specials`
    special files among them; returns their paths."""
    names = ["a.txt", "$x", "#h.txt", "two words", RAW_NAME, "x.py", "__init__.py"]
    folders = [top]
    for _ in range(rng.choice((1, 2, 4))):
        folder = os.path.join(rng.choice(folders), rng.choice(("sub", "$d", "d d", RAW_NAME + "d", "#f")))
        os.makedirs(folder, exist_ok=True)
        folders.append(folder)
    for folder in folders:
        for name in rng.sample(names, rng.choice((1, 2, 3))):
            with open(os.path.join(folder, name), "wb") as stream:
                stream.write(os.fsencode(name))
    made = []
    for number in range(specials):
        path = os.path.join(rng.choice(folders), rng.choice(("pipe", "$p", "s p", RAW_NAME + "p")) + str(number))
        make_special_file(path, rng.choice(SPECIAL_KINDS))
        made.append(path)
    return made


def checked_declaration(work, label, declare):
    """Runs a declaration that may meet special files or names that are not
    UTF-8: it declares, or refuses with a UserError that says why. Anything
    else is a fault."""
    import SCons.Errors

    try:
        declare()
    except SCons.Errors.UserError as error:
        text = str(error)
        if not any(why in text for why in ("FIFO", "socket", "device", "not UTF-8")):
            record_fault(work, label, "refused for another reason: %s" % text[:300])
    except Exception as error:
        record_fault(work, label, "%s: %s" % (type(error).__name__, str(error)[:300]))


# --- small projects of their own ------------------------------------------------

# The head of a small project's SConstruct.
PROJECT_HEAD = """\
import os
from velk.building import make_environment
env = make_environment()
"""


class Problem(Exception):
    """What a check of a small project found wrong: a fault."""


class SmallProject:
    """A project of its own in a folder, built by child `scons` runs (with
    the build's environment, so under the same sanitizer), whose every run
    is checked for a traceback and a time limit."""

    def __init__(self, top):
        self.top = top
        os.makedirs(top, exist_ok=True)

    def path(self, rel):
        return os.path.join(self.top, rel)

    def write(self, rel, data):
        path = self.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        with open(path, "wb") as stream:
            stream.write(data)

    def scons(self, *args, when="a run"):
        """Runs `scons -Q args`; returns (status, output). A run that does
        not end within 60 s, or whose output holds a traceback, is a Problem."""
        import subprocess

        try:
            result = subprocess.run([sys.executable, "-m", "SCons", "-Q", *args], cwd=self.top,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            raise Problem("%s (scons %s) did not end within 60 s" % (when, " ".join(args)))
        output = (result.stdout + result.stderr).decode("utf-8", "backslashreplace")
        if "Traceback" in output:
            at = output.index("Traceback")
            raise Problem("%s (scons %s) printed a traceback: %s" % (when, " ".join(args), output[at - 300:at + 600]))
        return result.returncode, output

    def build(self, *args, when="the build"):
        status, output = self.scons("-j", "8", *args, when=when)
        if status != 0:
            raise Problem("%s failed (%d): %s" % (when, status, output[-400:]))
        return output

    def up_to_date(self, *args, when="the next run"):
        status, output = self.scons("-q", *args, when=when)
        if status != 0:
            raise Problem("%s is not up to date (%d): %s" % (when, status, output[-400:]))

    def fails(self, *args, naming=(), when="the build"):
        """A run that must fail: its output names each of `naming`."""
        status, output = self.scons("-j", "8", *args, when=when)
        if status == 0:
            raise Problem("%s did not fail" % when)
        missing = [name for name in naming if name not in output]
        if missing:
            raise Problem("%s failed without naming %r: %s" % (when, missing[0], output[-400:]))
        return output


def tree_of(top, follow=True):
    """What lies below `top`: relative path ("/" between names) of each
    file mapped to (bytes, mode), and of each folder (a trailing "/") to
    (None, mode). Links are followed (a link to a folder is walked unless
    it leads to one of its own ancestors), or, with follow false, listed as
    ("-> target", None)."""
    import stat

    found = {}
    if not os.path.isdir(top):
        return found
    stack = [("", top, (os.path.realpath(top),))]
    while stack:
        rel, folder, above = stack.pop()
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            key = rel + name
            if os.path.islink(path) and not follow:
                found[key] = ("-> " + os.readlink(path), None)
                continue
            try:
                info = os.stat(path)
            except OSError:
                continue  # a link that leads nowhere
            if stat.S_ISDIR(info.st_mode):
                real = os.path.realpath(path)
                if real in above:
                    continue
                found[key + "/"] = (None, stat.S_IMODE(info.st_mode))
                stack.append((key + "/", path, above + (real,)))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as stream:
                    found[key] = (stream.read(), stat.S_IMODE(info.st_mode))
    return found


def as_copied(tree):
    """`tree` (of tree_of) as its copy holds it: the owner's rights added to
    each folder's mode, the owner's write right to each file's."""
    return {rel: (data, mode | (0o700 if data is None else 0o200)) for rel, (data, mode) in tree.items()}


def tree_difference(expected, found, what="the copy"):
    """A text saying how `found` differs from `expected`, or None."""
    for rel in sorted(set(expected) | set(found)):
        if rel not in found:
            return "%s lacks %r" % (what, rel)
        if rel not in expected:
            return "%s holds %r, which it should not" % (what, rel)
        if expected[rel] != found[rel]:
            (data, mode), (got, got_mode) = expected[rel], found[rel]
            if data != got:
                return "%s holds %r with %r, not %r" % (what, rel, (got or b"")[:60], (data or b"")[:60])
            return "%s holds %r with mode %o, not %o" % (what, rel, got_mode or 0, mode or 0)
    return None


def archive_members(path):
    """The files of a zip or tar archive: name mapped to bytes."""
    import tarfile
    import zipfile

    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}
    with tarfile.open(path) as archive:
        return {os.fsdecode(os.fsencode(member.name)): archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


def restore_rights(top):
    """Gives the owner every right on each folder below `top`, so that the
    work folder can be removed."""
    for folder, dirs, _ in os.walk(top):
        for name in dirs:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                try:
                    os.chmod(path, os.stat(path).st_mode | 0o700)
                except OSError:
                    pass


# The share of the shapes drawn whose small project is built: each takes a
# few child builds under the sanitizer.
PROJECT_RATE = 0.3


def checked_project(world, rng, work, name, check):
    """Declares, in this build, a target whose action (in one of SCons's job
    threads) runs `check(project)` on a new small project beside the
    worker's folders, in PROJECT_RATE of the calls (drawn from `rng`); a
    Problem it raises, or any other exception, is a fault. Returns the
    number of calls made."""
    if rng.random() >= PROJECT_RATE:
        return 0
    top = shape_tree_root(work, name)
    out = shape_tree_root(work, name + "-out")
    env = shape_env(out)
    project = SmallProject(os.path.join(top, "p"))

    def action(target, source, env):
        try:
            check(project)
        except Problem as problem:
            record_fault(work, name, str(problem)[:1500])
        except Exception as error:
            import traceback

            record_fault(work, name, "the check raised %s: %s" % (type(error).__name__,
                                                                   traceback.format_exc()[-1500:]))
        finally:
            restore_rights(top)
        with open(str(target[0]), "w") as stream:
            stream.write(name)
        return 0

    env.Command(os.path.join(out, "checked.out"), [], action)
    return 1


# --- random folder trees -----------------------------------------------------------

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Names of files and folders in random trees: what the build tool reads as
# expressions or top-relative paths, blanks, names that are not UTF-8 (when
# asked for).
TREE_FILES = ["a.txt", "$x.txt", "${TARGET}.txt", "#h.txt", "two words.txt", "$(y$).txt", "#", "b"]
TREE_FOLDERS = ["sub", "$d", "#f", "d d", "#"]
RAW_FILE = os.fsdecode(b"caf\xe9.txt")
RAW_FOLDER = os.fsdecode(b"\xffd")
FOLDER_MODES = (0o500, 0o550, 0o555, 0o700, 0o711, 0o750, 0o755, 0o775, 0o777)
FILE_MODES = (0o400, 0o444, 0o600, 0o640, 0o644, 0o700, 0o755, 0o777)


def random_entries(rng, raw=False, modes=False, links=False, tag=""):
    """A random tree as a list of entries [kind, relative path, value, mode]:
    "d" a folder, "f" a file holding the text `value`, "l" a link leading to
    `value` (another file of its folder, or the folder itself or the one
    above it: a loop)."""
    files = TREE_FILES + ([RAW_FILE] if raw else [])
    folders_names = TREE_FOLDERS + ([RAW_FOLDER] if raw else [])
    entries = []
    folders = [""]
    for _ in range(rng.choice((0, 1, 2, 3))):
        folder = os.path.join(rng.choice(folders), rng.choice(folders_names))
        if folder not in folders:
            folders.append(folder)
            entries.append(["d", folder, None, rng.choice(FOLDER_MODES) if modes else 0o755])
    for folder in folders:
        names = [name for name in rng.sample(files, rng.choice((1, 2, 3)))
                 if os.path.join(folder, name) not in folders]
        for name in names:
            rel = os.path.join(folder, name)
            entries.append(["f", rel, "%s%s: %d" % (tag, rel, rng.randrange(1000)),
                            rng.choice(FILE_MODES) if modes else 0o644])
        if links and names and rng.random() < 0.5:
            entries.append(["l", os.path.join(folder, "ln"), names[0], None])
        if links and rng.random() < 0.3:
            entries.append(["l", os.path.join(folder, "loop"), rng.choice((".", "..") if folder else (".",)), None])
    return entries


def changed_entries(rng, entries):
    """`entries` after a change: a file dropped, a file's text changed, a
    new file."""
    entries = [list(entry) for entry in entries]
    files = [entry for entry in entries if entry[0] == "f"]
    if len(files) > 1:
        dropped = rng.choice(files)
        entries = [entry for entry in entries if entry is not dropped
                   and not (entry[0] == "l" and os.path.join(os.path.dirname(entry[1]), entry[2]) == dropped[1])]
        files.remove(dropped)
    edited = rng.choice(files)
    edited[2] += " changed"
    entries.append(["f", rng.choice(("new.txt", "$new.txt", "#new")), "new", 0o644])
    return entries


def make_entries(root, entries):
    """Makes `entries` (of random_entries) below the folder `root`; the
    folders take their modes last, deepest first."""
    os.makedirs(root, exist_ok=True)
    modes = []
    for kind, rel, value, mode in entries:
        path = os.path.join(root, rel)
        if kind == "d":
            os.makedirs(path, exist_ok=True)
            modes.append((path, mode))
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "l":
            os.symlink(value, path)
        else:
            with open(path, "wb") as stream:
                stream.write(value.encode("utf-8", "surrogateescape"))
            os.chmod(path, mode)
    for path, mode in reversed(modes):
        os.chmod(path, mode)


def remove_entries(root):
    """Removes the folder `root` whatever the modes below it."""
    import shutil

    if os.path.isdir(root):
        restore_rights(root)
        os.chmod(root, 0o700)
        shutil.rmtree(root)


# A build step for a small project's SConstruct: makes the tree that its
# source (a JSON file: {"below": folder, "entries": random_entries, "time":
# a fixed time of the files or none}) lists in the folder of its first
# target (the folder itself when it is one), after removing what was there.
MAKE_STEP = """\
import json, sys
sys.path.insert(0, %r)
from fuzz_shapes.common import make_entries, remove_entries
def make_tree(target, source, env):
    first = target[0]
    out = first.get_abspath()
    if not isinstance(first, type(env.Dir("."))):
        out = os.path.dirname(out)
    with open(source[0].get_abspath()) as stream:
        spec = json.load(stream)
    remove_entries(out)
    make_entries(os.path.join(out, spec["below"]), spec["entries"])
    if spec.get("time"):
        for kind, rel, _, _ in spec["entries"]:
            if kind == "f":
                os.utime(os.path.join(out, spec["below"], rel), (spec["time"], spec["time"]))
    for node in target:
        if not os.path.lexists(node.get_abspath()):
            with open(node.get_abspath(), "w") as stream:
                stream.write("declared")
""" % SCRIPTS


def write_spec(project, rel, entries, below="", time=None):
    import json

    project.write(rel, json.dumps({"below": below, "entries": entries, "time": time}))
