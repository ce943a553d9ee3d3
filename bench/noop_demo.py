#!/usr/bin/env python3
"""The demo's up-to-date build through `tiller` against a plain SCons project
of the same size run the same way, measured side by side in this run.

`build/bin/tiller build examples/demo` (which runs `stoker`, SCons, the
toolbelt and the compiler tool on the demo's SConstruct) is timed once the
demo is built, when every target is up to date. The baseline is the
interpreter running SCons itself on a project that this script writes into a
temporary directory: the same tree of sources, the same number of targets
(copies, a link, generated files, a zip, digests and chained records made by
Python function actions) and SCons's default tools, built once and then run
up to date in the same way.

What the script checks is the demo against its floor: the plain project
run the way the demo runs, through `tiller` (which runs `stoker`, SCons
through the platform's build script), its SConstruct importing what the
toolbelt imports when it loads. That floor holds both interpreters'
start-up and what those imports cost once they are in the build's
interpreter (every later garbage collection walks their objects too); what
lies above it is the toolbelt's, the compiler tool's and the demo's own
work. The script exits 1 when the demo takes more than 1.3 times its floor.

Printed as information beside it: the quotient against the plain project
run by the interpreter itself, and two sums that take the floor apart: the
plain project's time plus `tiller`'s own process and the imports at load in
an interpreter of their own, and `tiller`'s own process plus `stoker` run
directly on the plain project.

What is compared is CPU time (user + system) of the whole run, children
included: `tiller` and the `stoker` it waits for on one side, the one SCons
process (or `tiller` and its `stoker` again) on the other. Runs alternate;
the script prints the median of each.

Run after `make build`:  python3 bench/noop_demo.py   (BENCH_ROUNDS=n)
The first run builds the demo when it is not built yet (about half a minute).
"""

import json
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
TILLER = BUILD / "bin" / "tiller"
DEMO = REPO / "examples" / "demo"
# The platform's build script, which `tiller build` has stoker run.
BUILD_SCRIPT = REPO / "corepkg" / "velk" / "scripts" / "scons_build.py"
LIMIT = 1.3
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "20"))

# The plain project: the demo's source tree, and targets made as the demo
# makes its own, with SCons's own builders and Python function actions.
PLAIN_SOURCES = {
    "notes.txt": "Release notes.\n",
    "include/demo.h": "#define DEMO 1\n",
    "include/detail/config.h": "#define CONFIG 1\n",
    "docs/guide.md": "# Guide\n",
    "docs/api/index.md": "# API\n",
    "scripts/run.sh": "#!/bin/sh\necho run\n",
    "data/table.csv": "a,b\n1,2\n",
    "data/session.tmp": "scratch\n",
    "python/greeting.py": "def greet():\n    return 'hello'\n",
}

PLAIN_SCONSTRUCT = r'''
import hashlib
import json
import os

env = Environment()


def write_text(target, source, env):
    for node in target:
        with open(str(node), "w", encoding="utf-8") as fp:
            fp.write(env.subst("$TEXT"))
            for src in source:
                fp.write(src.get_text_contents())


def sha1(target, source, env):
    with open(str(target[0]), "w", encoding="utf-8") as fp:
        fp.write(hashlib.sha1(source[0].get_contents()).hexdigest() + "\n")


def record(target, source, env):
    with open(str(target[0]), "w", encoding="utf-8") as fp:
        json.dump({"sources": [str(s) for s in source], "stage": env["STAGE"]}, fp)


def link(target, source, env):
    os.symlink("NOTES.txt", str(target[0]))


root = "out/pkg"
stamp = env.Command("out/VERSION.txt", "src/notes.txt", write_text, TEXT="demo 1.0.0\n")
files = []
files += env.Install(root + "/include", "src/include/demo.h")
files += env.Install(root + "/include/detail", "src/include/detail/config.h")
files += env.Install(root + "/share/doc", "src/docs/guide.md")
files += env.Install(root + "/share/doc/api", "src/docs/api/index.md")
files += env.Install(root + "/bin", "src/scripts/run.sh")
files += env.Install(root + "/share/data", "src/data/table.csv")
files += env.Install(root, stamp)
files += env.InstallAs(root + "/NOTES.txt", "src/notes.txt")
files += env.Command(root + "/README", root + "/NOTES.txt", link)
files += env.Command([root + "/python/greeting.so", root + "/python/greeting.pyi"],
                     "src/python/greeting.py", write_text, TEXT="module\n")
files += env.Command(root + "/manifest.json", env.Value('{"name": "demo"}'), write_text,
                     TEXT='{"name": "demo"}\n')
release = env.Zip("dist/demo-1.0.0.zip", files, ZIPROOT=root)
digest = env.Command("dist/demo-1.0.0.zip.sha1", release, sha1)
docs = env.Zip("dist/demo-1.0.0.zip.attachments/docs.zip", "src/docs")
check = env.Command("out/reports/release-check.txt", [release, digest], write_text, TEXT="ok\n")
report = env.Command("out/reports/release-check.txt.register", check, record, STAGE="staging")
registration = env.Command("dist/demo-1.0.0.zip.registry", [release, docs, report], record,
                           STAGE="staging")
publication = env.Command("dist/demo-1.0.0.zip.publish", registration, record,
                          STAGE="production")
env.Command("out/registration.txt", registration, write_text, TEXT="registered\n")
env.Command("out/publication.txt", publication, write_text, TEXT="published\n")
for stage in ("staging", "production"):
    env.Command("out/registry/%s/demo/1.0.0.json" % stage, registration, record, STAGE=stage)
    env.Command("out/registry/%s/demo/files.json" % stage, registration, record, STAGE=stage)
'''


# What the toolbelt imports when it loads, beyond what stoker and SCons import.
LOAD_IMPORTS = "import semantic_version, chardet\n"


def configured_interpreter():
    cache = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
    return re.search(r"^Python_EXECUTABLE:[A-Z]+=(.*)$", cache, re.M).group(1)


def run(argv, env, status=0):
    """CPU seconds (user + system) of argv and the children it waited for;
    its output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(argv, env=env, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != status:
        sys.exit("%s failed (status %d):\n%s%s" % (argv, result.returncode, result.stdout,
                                                 result.stderr))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, result.stdout


def up_to_date(output):
    """Nothing built: SCons's own lines only, ending with an up-to-date top."""
    lines = output.splitlines()
    return "is up to date." in output and all(line.startswith("scons: ") for line in lines)


def write_plain_project(top, prologue=""):
    for name, text in PLAIN_SOURCES.items():
        path = top / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (top / "SConstruct").write_text(prologue + PLAIN_SCONSTRUCT, encoding="utf-8")


def main():
    if not TILLER.is_file():
        sys.exit("tiller is not built in %s: run `make build`" % TILLER.parent)
    # Both sides run with byte-code caches, as installed packages do: SCons's
    # are in site-packages already, the stand-in's are written by the first
    # runs below.
    dropped = ("__VELK_PROJECT_DATA__", "VELK_CALL_LOG", "PYTHONDONTWRITEBYTECODE")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env["PYTHONPATH"] = str(REPO / "corepkg")
    env["VELK_TOOLS_DIR"] = str(BUILD / "tools")
    with tempfile.TemporaryDirectory(prefix="bench-noop-") as work:
        plain = Path(work) / "plain"
        write_plain_project(plain)
        through_stoker = Path(work) / "plain-stoker"
        write_plain_project(through_stoker, LOAD_IMPORTS)
        python = configured_interpreter()
        # stoker as tiller starts it, with the project data tiller gives it.
        stoker_env = dict(env)
        stoker_env["__VELK_PROJECT_DATA__"] = json.dumps({"project_dir": str(through_stoker),
                                                          "velk": {}})
        runs = {
            "tiller demo": ([str(TILLER), "build", str(DEMO)], 0),
            "plain SCons": ([python, "-m", "SCons", "-C", str(plain)], 0),
            # What the demo's run cannot do without, shown beside the ratio:
            # tiller's own process (it prints its usage without a command),
            # and the packages that stoker and the toolbelt import when they
            # load, over what SCons imports itself.
            "tiller alone": ([str(TILLER)], 2),
            "SCons import": ([python, "-c", "import SCons.Script"], 0),
            "with imports": ([python, "-c", "import SCons.Script, click, semantic_version, chardet"], 0),
            "stoker plain": ([str(BUILD / "bin" / "stoker"), str(BUILD_SCRIPT),
                              str(through_stoker)], 0, stoker_env),
            # The floor: the plain project the way the demo runs.
            "tiller plain": ([str(TILLER), "build", str(through_stoker)], 0),
        }
        # First runs build what is not built yet; the next must be up to date.
        for name in ("tiller demo", "plain SCons", "stoker plain", "tiller plain"):
            argv, status, run_env = (runs[name] + (env,))[:3]
            run(argv, run_env)
            _, output = run(argv, run_env)
            if not up_to_date(output):
                sys.exit("%s is not up to date on its second run:\n%s" % (name, output))
        times = {name: [] for name in runs}
        for _ in range(ROUNDS):
            for name, spec in runs.items():
                argv, status, run_env = (spec + (env,))[:3]
                times[name].append(run(argv, run_env, status)[0])
    medians = {name: statistics.median(values) * 1000 for name, values in times.items()}
    for name, value in medians.items():
        print("%-12s median %.1f ms CPU (user + system), %d runs" % (name, value, ROUNDS))
    apart = medians["plain SCons"] + medians["tiller alone"] + medians["with imports"] - medians["SCons import"]
    print("sum plain SCons + tiller alone + the imports at load: %.1f ms, ratio %.3f to plain SCons"
          % (apart, apart / medians["plain SCons"]))
    through = medians["tiller alone"] + medians["stoker plain"]
    print("sum tiller alone + stoker on the plain project with the imports at load: %.1f ms,"
          " ratio %.3f to plain SCons" % (through, through / medians["plain SCons"]))
    print("ratio tiller demo / plain SCons: %.3f (information)"
          % (medians["tiller demo"] / medians["plain SCons"]))
    ratio = medians["tiller demo"] / medians["tiller plain"]
    print("ratio tiller demo / tiller plain (the floor): %.3f (limit %.1f): %s; the demo above"
          " it: %.1f ms" % (ratio, LIMIT, "ok" if ratio <= LIMIT else "TOO SLOW",
                            medians["tiller demo"] - medians["tiller plain"]))
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
