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
