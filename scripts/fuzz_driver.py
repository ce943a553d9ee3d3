"""Seeded random-argument calls to every Python-visible function of the nine
modules, run by scripts/fuzz against the sanitizer build.

Call number K of seed S always makes the same call: its random generator is
seeded with "S:K". The driver hands out the call numbers in batches to worker
processes (this file run with --worker); a worker loads the tools into a
construction environment of the stand-in, then makes its calls one after the
other, telling the driver over a pipe which call it starts and when it ends.
One call number in every --build-every is a whole build instead: a SConstruct
in a temporary folder that makes random calls while it is read and declares
targets whose actions make more of them, run as a child `scons -j 8` (SCons
runs the actions in threads with small stacks).

A Python exception is the expected answer to a bad argument. A fault is a
worker (or build) that dies by a signal, leaves a sanitizer report, does not
finish a call within the time limit, or changes a plain mapping it was given
for no purpose of its own. For each distinct fault the driver prints one line
that runs the call again alone (`scripts/fuzz --seed S --only K`), or, when
the call alone does not fault, from the start of its worker's batch
(`--from A --only K`).

Everything a call may write stays in the worker's own temporary folder: its
working directory lies four levels down there, generated paths are relative
and climb at most three levels, the package-manager folders, HOME and a copy
of the core package's source tree (whose scripts some methods read) are
there too, and the compiler tool finds a fake Nuitka (tests/fakes) as its
prepared Python environments instead of compiling for real.

This file holds the driver and the workers. The calls themselves are made by
fuzz_calls.py, a build's SConstruct runs fuzz_build.py, and the shapes that
a build declares are in the package fuzz_shapes/, one module per family.
"""

import argparse
import collections
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

from fuzz_build import FAULTS_FILE, SCONSTRUCT
from fuzz_calls import DEEP_LEVELS, DEEP_ROOT, KNOWN_FAULTS, World, make_call

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(REPO, "scripts")
FAKE_NUITKA = os.path.join(REPO, "tests", "fakes", "fake_nuitka")
VENV_PACKAGES = ("venv-nuitka-linux-py3", "venv-python37-linux", "venv-nuitka-win-py3", "venv-python37")

# --- the worker ---------------------------------------------------------------------

def prepare_folder(root, venv):
    """The worker's folder: package-manager folders, the prepared Python
    environments (links to the fake compiler's venv), the working folder four
    levels down. Returns the working folder."""
    for name in ("packages", "repository", "registry", "prepared", "home", "tmp"):
        os.makedirs(os.path.join(root, "_velk", name), exist_ok=True)
    if venv:
        for name in VENV_PACKAGES:
            link = os.path.join(root, "_velk", "prepared", name)
            if not os.path.lexists(link):
                os.symlink(venv, link, target_is_directory=True)
    # The core package's source tree, whose scripts some methods read (and
    # so work in): a copy of the worker's own.
    source = os.path.join(root, "_velk", "source")
    if not os.path.isdir(source):
        shutil.copytree(os.path.join(REPO, "corepkg", "velk"), source,
                        ignore=shutil.ignore_patterns("__pycache__"))
    work = os.path.join(root, "w", "x", "y", "z")
    os.makedirs(work, exist_ok=True)
    ensure_deep_tree(work)
    return work


def ensure_deep_tree(work):
    """The deep folder tree of the working folder, made again when a call
    removed or changed it."""
    bottom = os.path.join(work, DEEP_ROOT + "/d" * DEEP_LEVELS)
    leaf = os.path.join(bottom, "leaf.txt")
    if not os.path.isfile(leaf):
        # Level by level: os.makedirs recurses once per level.
        path = work
        for part in (DEEP_ROOT + "/d" * DEEP_LEVELS).split("/"):
            path = os.path.join(path, part)
            if not os.path.isdir(path):
                if os.path.lexists(path):
                    os.remove(path)
                os.mkdir(path)
        with open(leaf, "w") as stream:
            stream.write("leaf\n")


def remove_tree(path):
    """Removes a work folder; rm, since shutil.rmtree recurses once per level
    of the deep trees."""
    subprocess.run(["rm", "-rf", "--", path], stdin=subprocess.DEVNULL)


def restore_folder(root, venv, work):
    """Back into the working folder, made again when a call (VkClean, ...)
    removed it or a folder above it."""
    try:
        if os.getcwd() == work:
            ensure_deep_tree(work)
            return
    except FileNotFoundError:
        pass
    prepare_folder(root, venv)
    os.chdir(work)


def folder_environment(root):
    return {"VELK_PACKAGES_DIR": os.path.join(root, "_velk", "packages"),
            "VELK_PACKAGE_REPOSITORY": os.path.join(root, "_velk", "repository"),
            "VELK_REGISTRY_DIR": os.path.join(root, "_velk", "registry"),
            "VELK_PREPARED_PACKAGES_DIR": os.path.join(root, "_velk", "prepared"),
            "HOME": os.path.join(root, "_velk", "home"),
            "VELK_SOURCE_DIR": os.path.join(root, "_velk", "source"),
            "TMPDIR": os.path.join(root, "_velk", "tmp")}


def run_build(args, seed, index, windows, report):
    """Runs one build as a child `scons -j <build-jobs>` in a new folder below the
    worker's; returns the number of calls it made. A hang is reported and the
    child's whole process group killed."""
    root = tempfile.mkdtemp(prefix="build-", dir=os.path.join(args.root, "_velk", "tmp"))
    work = prepare_folder(root, args.venv)
    with open(os.path.join(work, "SConstruct"), "w") as stream:
        text = SCONSTRUCT.format(scripts=SCRIPTS, seed=seed, index=index, calls=args.build_calls,
                                 windows=windows, describe=args.describe)
        if not KNOWN_FAULTS:
            text = text.replace("fuzz_build.read_sconstruct", "fuzz_build.KNOWN_FAULTS.clear()\nfuzz_build.read_sconstruct")
        stream.write(text)
    environ = dict(os.environ)
    environ.update(folder_environment(root))
    with open(os.path.join(root, "scons.log"), "wb") as log:
        child = subprocess.Popen([sys.executable, "-m", "SCons", "-Q", "-k", "-j", str(args.build_jobs),
                                  "fuzz-all", "."],
                                 cwd=work, env=environ, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
        try:
            status = child.wait(timeout=args.build_timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            report("H %s build did not finish within %ss" % (index, args.build_timeout))
            sys.exit(97)
    calls = 0
    try:
        with open(os.path.join(work, "calls.count")) as stream:
            calls = sum(int(line) for line in stream if line.strip())
    except OSError:
        pass
    if status < 0:
        report("F %s build died by signal %s" % (index, signal.Signals(-status).name))
        sys.exit(98)
    try:
        with open(os.path.join(work, FAULTS_FILE)) as stream:
            first = stream.readline().strip()
    except OSError:
        first = ""
    if first:
        report("M %s in a build, %s" % (index, first.split(": ", 1)[1]))
        sys.exit(96)
    if not args.keep:
        remove_tree(root)
    return calls


def worker(args):
    channel = os.fdopen(args.channel, "w", buffering=1) if args.channel is not None else sys.stderr

    def report(line):
        channel.write(line + "\n")
        channel.flush()

    work = prepare_folder(args.root, args.venv)
    os.environ.update(folder_environment(args.root))
    os.chdir(work)
    start_rng = random.Random("%s:worker:%s" % (args.seed, args.first))
    windows = start_rng.random() < 0.25
    world = World(windows)
    for index in range(args.first, args.last):
        if args.build_every and index % args.build_every == args.build_every - 1:
            report("S %d build" % index)
            calls = run_build(args, args.seed, index, windows, report)
            if any(name.startswith(("asan", "ubsan")) for name in os.listdir(args.logs)):
                report("F %d sanitizer report from the build" % index)
                sys.exit(99)
            report("D %d %d" % (index, calls))
            continue
        try:
            label, text, run = make_call(world, args.seed, index)
        except Exception as error:
            report("S %d <setup>" % index)
            report("D %d 0" % index)
            if args.describe:
                sys.stderr.write("call %d: could not be made: %r\n" % (index, error))
            continue
        report("S %d %s" % (index, label))
        if args.describe:
            sys.stderr.write("call %d: %s\n" % (index, text))
            sys.stderr.flush()
        outcome = None
        try:
            outcome = run()
        except BaseException as error:
            if isinstance(error, KeyboardInterrupt):
                raise
            if args.describe:
                sys.stderr.write("  -> %s: %s\n" % (type(error).__name__, str(error)[:200]))
        restore_folder(args.root, args.venv, work)
        if outcome:
            report("M %d %s" % (index, outcome))
            sys.exit(96)
        report("D %d 1" % index)
    report("E")
    # Skip the interpreter's shutdown: the SCons state of thousands of random
    # calls takes long to tear down and says nothing.
    channel.flush()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


# --- the driver --------------------------------------------------------------------

Fault = collections.namedtuple("Fault", "signature index first detail")


def sanitizer_signature(path):
    """(kind, first frame in the system's own code) of a sanitizer report."""
    with open(path, errors="replace") as stream:
        text = stream.read()
    kind = re.search(r"(?:ERROR: AddressSanitizer: |runtime error: )([^\n]*)", text)
    kind = kind.group(1) if kind else "report"
    kind = re.sub(r" on address 0x[0-9a-f]+.*", "", kind)
    kind = re.sub(r"0x[0-9a-f]+", "ADDR", kind)
    frame = "?"
    for match in re.finditer(r"#\d+ 0x[0-9a-f]+ in (.*?) (/\S+)", text):
        if any(part in match.group(2) for part in ("/toolbelt/", "/tools/", "/common/", "/programs/")):
            frame = re.sub(r"\(.*", "", match.group(1)) + " " + os.path.basename(match.group(2))
            break
    return "%s in %s" % (kind, frame), text


class Worker:
    def __init__(self, args, first, last, environ, root, describe=False):
        self.first, self.last = first, last
        self.root = root
        self.logs = os.path.join(root, "logs")
        os.makedirs(self.logs, exist_ok=True)
        read, write = os.pipe()
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(args.seed),
                   "--from", str(first), "--last", str(last), "--channel", str(write), "--root", root,
                   "--logs", self.logs, "--build-every", str(args.build_every), "--build-calls",
                   str(args.build_calls), "--build-timeout", str(args.build_timeout), "--build-jobs", str(args.build_jobs)]
        if args.venv:
            command += ["--venv", args.venv]
        if describe:
            command.append("--describe")
        if args.keep:
            command.append("--keep")
        if args.include_known:
            command.append("--include-known")
        child_environ = dict(environ)
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in child_environ:
                child_environ[key] = child_environ[key].replace("@LOGS@", self.logs)
        self.output = open(os.path.join(root, "output.log"), "wb")
        self.process = subprocess.Popen(command, pass_fds=(write,), env=child_environ, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=None if describe else self.output,
                                        start_new_session=True)
        os.close(write)
        self.channel = read
        self.buffer = b""
        self.current = None  # (index, label)
        self.started = time.monotonic()
        self.calls = 0
        self.finished = False
        self.message = None

    def lines(self):
        data = os.read(self.channel, 65536)
        if not data:
            return None
        self.buffer += data
        *complete, self.buffer = self.buffer.split(b"\n")
        return [line.decode("utf-8", "replace") for line in complete]

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self):
        os.close(self.channel)
        self.process.wait()
        self.output.close()


def fault_of(worker, args, hung):
    """The fault a worker ended on, or None when it finished cleanly."""
    index, label = worker.current if worker.current else (worker.first, "?")
    reports = sorted(os.path.join(worker.logs, name) for name in os.listdir(worker.logs))
    if reports:
        signature, text = sanitizer_signature(reports[0])
        return Fault(signature, index, worker.first, text)
    if hung:
        return Fault("no answer within %ss from %s" % (args.timeout, label), index, worker.first, "")
    if worker.message:
        kind, _, rest = worker.message.partition(" ")
        what = rest.split(" ", 1)[1] if " " in rest else rest
        if kind == "M":
            what = what.split(":")[0]
        return Fault("%s: %s" % (label, what), index, worker.first, worker.message)
    status = worker.process.returncode
    if worker.finished and status == 0:
        return None
    if status is not None and status < 0:
        return Fault("signal %s in %s" % (signal.Signals(-status).name, label), index, worker.first, "")
    with open(os.path.join(worker.root, "output.log"), errors="replace") as stream:
        tail = stream.read()[-3000:]
    return Fault("worker ended with status %s in %s" % (status, label), index, worker.first, tail)


def run_workers(args, environ, ranges, workdir, on_fault, describe=False):
    """Runs the call ranges on up to args.jobs workers at once; a worker that
    faults is replaced by a fresh one for the rest of its range. Returns the
    number of calls made."""
    pending = collections.deque(ranges)
    running = {}
    calls = 0
    serial = 0
    while pending or running:
        while pending and len(running) < args.jobs:
            first, last = pending.popleft()
            serial += 1
            root = os.path.join(workdir, "worker-%d" % serial)
            worker = Worker(args, first, last, environ, root, describe)
            running[worker.channel] = worker
        ready, _, _ = select.select(list(running), [], [], 1.0)
        now = time.monotonic()
        ended = []
        for channel in ready:
            worker = running[channel]
            lines = worker.lines()
            if lines is None:
                ended.append((worker, False))
                continue
            for line in lines:
                kind, _, rest = line.partition(" ")
                if kind == "S":
                    index, _, label = rest.partition(" ")
                    worker.current = (int(index), label)
                    worker.started = now
                elif kind == "D":
                    index, _, count = rest.partition(" ")
                    worker.calls += int(count or 1)
                    calls += int(count or 1)
                    worker.current = None
                elif kind == "E":
                    worker.finished = True
                elif kind in ("F", "H", "M"):
                    worker.message = line
        for worker in list(running.values()):
            if any(worker is w for w, _ in ended):
                continue
            limit = args.timeout
            if worker.current and worker.current[1] == "build":
                limit = args.build_timeout + args.timeout
            if worker.current and now - worker.started > limit:
                worker.kill()
                ended.append((worker, True))
        for worker, hung in ended:
            del running[worker.channel]
            if hung:
                worker.kill()
            worker.close()
            fault = fault_of(worker, args, hung)
            if fault is not None:
                on_fault(fault)
                if fault.index + 1 < worker.last:
                    pending.appendleft((fault.index + 1, worker.last))
            elif not args.keep:
                remove_tree(worker.root)
    return calls


def reproducer(args, index, first=None):
    words = ["scripts/fuzz", "--seed", str(args.seed)]
    if first is not None and first != index:
        words += ["--from", str(first)]
    words += ["--only", str(index)]
    if args.build_every != DEFAULT_BUILD_EVERY:
        words += ["--build-every", str(args.build_every)]
    if args.build_jobs != DEFAULT_BUILD_JOBS:
        words += ["--build-jobs", str(args.build_jobs)]
    return " ".join(words)


DEFAULT_BUILD_EVERY = 200
DEFAULT_BUILD_JOBS = 8


def make_fake_venv(workdir):
    """A venv of the running interpreter whose `nuitka` is the fake compiler of
    tests/fakes: the compiler tool finds it as its prepared environments."""
    venv = os.path.join(workdir, "fake-venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, capture_output=True)
    site = os.path.join(venv, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
    shutil.copytree(FAKE_NUITKA, os.path.join(site, "nuitka"))
    return venv


def child_environment(path):
    environ = dict(os.environ)
    if path:
        with open(path) as stream:
            for line in stream:
                name, _, value = line.rstrip("\n").partition("=")
                if name:
                    environ[name] = value
    for name in ("VELK_VERBOSE", "VELK_SILENT"):
        environ.pop(name, None)
    return environ


def driver(args):
    environ = child_environment(args.child_env)
    workdir = tempfile.mkdtemp(prefix="vk-fuzz-")
    args.venv = make_fake_venv(workdir)
    started = time.monotonic()
    faults = collections.OrderedDict()
    repository = repository_state()

    def on_fault(fault):
        new = fault.signature not in faults
        faults.setdefault(fault.signature, []).append(fault)
        if new or args.only is not None:
            print("fault: %s (call %d)" % (fault.signature, fault.index), flush=True)

    if args.only is not None:
        first = args.first if args.first is not None else args.only
        ranges = [(first, args.only + 1)]
        args.jobs = 1
        calls = run_workers(args, environ, ranges, workdir, on_fault, describe=True)
    else:
        ranges = [(start, min(start + args.batch, args.calls)) for start in range(0, args.calls, args.batch)]
        calls = run_workers(args, environ, ranges, workdir, on_fault)
    elapsed = time.monotonic() - started
    changed = sorted(set(repository_state()) - set(repository))
    if changed:
        print("fuzz: the run wrote into the repository: %s" % ", ".join(changed))
    # Each distinct fault: the call alone, else from its batch's start.
    lines = []
    for signature, found in faults.items():
        fault = found[0]
        line = reproducer(args, fault.index)
        if args.only is None and args.check_reproducers:
            again = []
            run_workers(args, environ, [(fault.index, fault.index + 1)], workdir, again.append)
            if not again:
                line = reproducer(args, fault.index, fault.first)
        lines.append("FAULT %s  [%d time(s)]: %s" % (signature, len(found), line))
        if args.verbose and fault.detail:
            lines.append(textwrap.indent(fault.detail[:4000], "    "))
    for line in lines:
        print(line)
    print("fuzz: %d calls in %.0f s (%.1f calls/s), seed %s, %d distinct fault(s)"
          % (calls, elapsed, calls / elapsed if elapsed else 0, args.seed, len(faults)))
    if not args.keep:
        remove_tree(workdir)
    else:
        print("fuzz: work folder kept in %s" % workdir)
    return 1 if faults or changed else 0


def repository_state():
    """The changed and untracked files of the work tree: a run must leave it
    as it found it."""
    result = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=all"],
                            capture_output=True, text=True)
    return [line for line in result.stdout.splitlines() if "build-sanitize" not in line]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/fuzz", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--calls", type=int, default=20000, help="call numbers to run (default 20000)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds one call may take")
    parser.add_argument("--jobs", type=int, default=4, help="worker processes at once")
    parser.add_argument("--batch", type=int, default=500, help="calls per worker process")
    parser.add_argument("--only", type=int, help="run call K alone (printing what it is)")
    parser.add_argument("--from", dest="first", type=int, help="with --only: start the worker at this call")
    parser.add_argument("--build-every", type=int, default=DEFAULT_BUILD_EVERY,
                        help="one call number in this many is a whole build (0: none)")
    parser.add_argument("--build-calls", type=int, default=30, help="calls made while a build's SConstruct is read")
    parser.add_argument("--build-timeout", type=float, default=90.0, help="seconds one build may take")
    parser.add_argument("--build-jobs", type=int, default=DEFAULT_BUILD_JOBS,
                        help="parallel jobs of each build (default %d)" % DEFAULT_BUILD_JOBS)
    parser.add_argument("--no-check", dest="check_reproducers", action="store_false",
                        help="do not check that each reproducer faults alone")
    parser.add_argument("--include-known", action="store_true",
                        help="make the calls that the known faults' list steers clear of")
    parser.add_argument("--keep", action="store_true", help="keep the work folders")
    parser.add_argument("--verbose", action="store_true", help="print each fault's report")
    parser.add_argument("--child-env", help=argparse.SUPPRESS)
    # Worker mode.
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--last", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--channel", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    parser.add_argument("--logs", help=argparse.SUPPRESS)
    parser.add_argument("--venv", help=argparse.SUPPRESS)
    parser.add_argument("--describe", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        if os.environ.get("PYTHONHASHSEED") != "0":
            # Sets and mappings of texts must come out in the same order in
            # every run of a call, and in the builds it runs.
            environ = dict(os.environ, PYTHONHASHSEED="0")
            os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], environ)
        if args.include_known:
            KNOWN_FAULTS.clear()
        return worker(args)
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
