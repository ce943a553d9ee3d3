#!/usr/bin/env python3
"""Relinking a program of 5,001 objects through response files: the
`longline` tool against SCons's own `${TEMPFILE}` on `LINKCOM`, measured
side by side in this run.

The script writes one project into a temporary directory: 5,001 C files
compiled into objects with paths of about 180 characters, linked with gcc
into one program. Its environment is made as the platform makes it (the
toolbelt loaded) with the stand-in switched to Windows, so that the tool
rewrites the commands; the link line (about 900,000 characters) goes
through a response file on both sides. Two cases, each with both sides:

- gcc tools: the environment made with the tools gcc, gnulink, ar and as;
- default tools: the environment made with SCons's default tools, as
  `make_environment()` makes it without a tool list. Its $LINK checks the
  link type with every language tool that is loaded (C++, Fortran, D), and
  each check walks the command's source list.

The sides:

- longline: the tool loaded, its hooks in `LINKCOM`;
- TEMPFILE: the tool not loaded, `LINKCOM` wrapped in SCons's
  `${TEMPFILE('...')}`.

The objects are built once (an in-process copy of one compiled object
stands in for the compiler, which is the same on both sides and not what is
measured). Each timed run removes the program and runs SCons again, which
checks the 5,001 objects and relinks. What is compared is CPU time (user +
system) of the SCons process and the linker it runs. Runs alternate; the
script prints, per case, the median of each side and the quotient, and
exits 1 when a case's quotient is above its limit (1.1 in both cases; see
below for the default tools).

With the default tools the quotient has a floor above 1: the link command
keeps $LINK before the hook that stands for $SOURCES, and SCons's link-type
checks behind $LINK (C++, Fortran, D) walk the lazy source list that SCons
hands to the command, item by item, building the whole list again at every
item, before the hook is reached; only from the hook on is the built list
kept. TEMPFILE wraps the whole command, so SCons copies the list once and
the checks walk the copy. One relink of 5,001 objects builds the list about
15,000 times with longline and 10,000 times with TEMPFILE, and those builds
are most of the time on both sides. Every run counts them and the CPU time
they take; the default-tools case prints its whole quotient and is checked
on the time outside those builds. The gcc case meets no such check and is
checked as it is.

Run after `make build`:  python3 bench/longline_relink.py
BENCH_ROUNDS (default 3) sets the runs per side, BENCH_OBJECTS (default
5001) the number of objects.
"""

import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VK_BUILD_DIR", REPO / "build")).resolve()
# The cases: name, the TOOLS argument of the SConstruct, the limit of the
# quotient longline / TEMPFILE, and whether that limit is taken per build of
# the lazy source list (see the module's text).
CASES = (
    ("gcc tools", "gcc", 1.1, False),
    ("default tools", "default", 1.1, True),
)
# What the link line shows on each side.
RESPONSE_FILE = {"longline": "long-cmd-", "TEMPFILE": "Using tempfile "}
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
OBJECTS = int(os.environ.get("BENCH_OBJECTS", "5001"))

# One folder name long enough that "<folder>/obj_00000.o" is about 180
# characters.
DEEP = "build/" + "/".join(["firmware_component_sources_with_a_long_name_%d" % i for i in range(3)])
DEEP += "/" + "x" * (180 - len(DEEP) - len("/obj_00000.o") - 1)

SCONSTRUCT = r'''
import shutil

from velk.building import make_environment

MODE = ARGUMENTS["MODE"]
OBJECTS = int(ARGUMENTS["OBJECTS"])
DEEP = ARGUMENTS["DEEP"]
TOOLS = {"gcc": ["gcc", "gnulink", "ar", "as"], "default": None}[ARGUMENTS["TOOLS"]]

# Counts how often the commands' lazy source lists are built and the CPU
# time those builds take. The counter keeps the name of what it wraps, which
# is what the tool looks for before it keeps a built list.
import atexit
import time
import SCons.Executor

built = [0, 0.0]
build_sources = SCons.Executor.Executor._get_sources


def _get_sources(self, *args, **kwargs):
    started = time.process_time()
    try:
        return build_sources(self, *args, **kwargs)
    finally:
        built[0] += 1
        built[1] += time.process_time() - started


SCons.Executor.Executor._get_sources = _get_sources
atexit.register(lambda: print("source list built %d times in %.3f s" % tuple(built)))

env = make_environment(tools=TOOLS, VELK_BUILD_DIR=Dir("out").abspath)
if MODE == "longline":
    env.Tool("longline")
else:
    env["LINKCOM"] = "${TEMPFILE('%s')}" % env["LINKCOM"]
    env["TEMPFILEDIR"] = Dir("out").abspath


def copy_object(target, source, env):
    """Stands in for the compiler: every object is the one compiled once."""
    shutil.copyfile(File("#template.o").abspath, str(target[0]))


objects = env.Builder(action=env.Action(copy_object, "compiling"), suffix=".o", src_suffix=".c")
env["BUILDERS"]["Object"] = objects
sources = ["%s/obj_%05d.c" % (DEEP, i) for i in range(OBJECTS)]
env.Program("prog", ["main.o"] + [objects(env, source)[0] for source in sources])
'''


def configured_interpreter():
    cache = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
    return re.search(r"^Python_EXECUTABLE:[A-Z]+=(.*)$", cache, re.M).group(1)


def write_project(top):
    src = top / DEEP
    src.mkdir(parents=True)
    for i in range(OBJECTS):
        (src / ("obj_%05d.c" % i)).write_text("", encoding="utf-8")
    # The one object every source "compiles" to defines nothing, so any
    # number of copies link together; main.o holds the program's main.
    for name, text in (("main", "int main(void) { return 0; }\n"), ("template", "")):
        (top / (name + ".c")).write_text(text, encoding="utf-8")
        subprocess.run(["gcc", "-c", "-o", str(top / (name + ".o")), str(top / (name + ".c"))],
                       check=True)
    (top / "SConstruct").write_text(SCONSTRUCT, encoding="utf-8")


def run(argv, env, cwd):
    """CPU seconds (user + system) of argv and the children it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit("%s failed (status %d):\n%s%s" % (argv, result.returncode, result.stdout[-3000:],
                                                 result.stderr[-3000:]))
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), result.stdout


def main():
    if not (BUILD / "tools").is_dir():
        sys.exit("the tools are not built in %s: run `make build`" % BUILD)
    dropped = ("__VELK_PROJECT_DATA__", "VELK_CALL_LOG", "PYTHONDONTWRITEBYTECODE")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env["PYTHONPATH"] = str(REPO / "corepkg")
    env["VELK_TOOLS_DIR"] = str(BUILD / "tools")
    env["VELK_STANDIN_SYSTEM"] = "Windows"
    scons = [configured_interpreter(), "-m", "SCons", "-Q", "OBJECTS=%d" % OBJECTS, "DEEP=" + DEEP]
    with tempfile.TemporaryDirectory(prefix="bench-longline-") as work:
        top = Path(work)
        write_project(top)
        results = [measure(name, scons + ["TOOLS=" + tools], env, top, per_build, limit)
                   for name, tools, limit, per_build in CASES]
    for line, _ in results:
        print(line)
    return 0 if all(within for _, within in results) else 1


def measure(name, scons, env, top, per_build, limit):
    """One case, its figures printed: (the summary line, whether the case
    is within its limit)."""
    runs = {mode: scons + ["MODE=" + mode] for mode in ("longline", "TEMPFILE")}
    builds = {}
    for mode, argv in runs.items():  # builds the objects; checks the link line
        run(argv, env, top)
        (top / "prog").unlink()
        _, output = run(argv, env, top)
        if "-o prog" not in output or "compiling" in output:
            sys.exit("%s, %s did not only relink:\n%s" % (name, mode, output[-3000:]))
        if RESPONSE_FILE[mode] not in output:
            sys.exit("%s, %s linked without a response file:\n%s" % (name, mode, output[-3000:]))
        builds[mode] = int(built_sources(output)[0])
    times = {mode: [] for mode in runs}
    rest = {mode: [] for mode in runs}
    for _ in range(ROUNDS):
        for mode, argv in runs.items():
            (top / "prog").unlink()
            seconds, output = run(argv, env, top)
            times[mode].append(seconds)
            rest[mode].append(seconds - built_sources(output)[1])
    assert (top / "prog").stat().st_size > 0
    medians = {mode: statistics.median(values) for mode, values in times.items()}
    rest = {mode: statistics.median(values) for mode, values in rest.items()}
    print(name + ":")
    for mode, value in medians.items():
        print("  %-9s median %.2f s CPU (user + system) to relink %d objects, %d runs; "
              "%.2f s of it outside %d builds of the lazy source list"
              % (mode, value, OBJECTS, ROUNDS, rest[mode], builds[mode]))
    ratio = medians["longline"] / medians["TEMPFILE"]
    print("  ratio longline / TEMPFILE: %.3f" % ratio, flush=True)
    if not per_build:
        return "%s: ratio longline / TEMPFILE: %.3f (limit %.1f)" % (name, ratio, limit), ratio <= limit
    outside = rest["longline"] / rest["TEMPFILE"]
    print("  ratio outside the builds of the list: %.3f" % outside, flush=True)
    return ("%s: ratio longline / TEMPFILE: %.3f (shown only: SCons's builds of the list set its floor); "
            "outside the builds of the list: %.3f (limit %.1f)" % (name, ratio, outside, limit),
            outside <= limit)


def built_sources(output):
    """(builds, CPU seconds) of the lazy source lists that a run reports."""
    found = re.search(r"source list built (\d+) times in ([0-9.]+) s", output)
    return int(found.group(1)), float(found.group(2))


if __name__ == "__main__":
    sys.exit(main())
