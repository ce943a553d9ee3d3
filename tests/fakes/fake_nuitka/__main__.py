"""`python -m nuitka` of a fake venv: compiles nothing, but answers like the
compiler for `--module SOURCE --output-dir=DIR`.

Appends one JSON line to $FAKE_NUITKA_LOG (when set): the arguments, the
interpreter, the working directory, PATH and PYTHONPATH, and the times the
run started and ended. Sleeps $FAKE_NUITKA_SLEEP seconds (default 0). With
$FAKE_NUITKA_TOGETHER set to "<folder>|<count>", the run leaves a file in that
folder and waits (20 s at most) until <count> runs have; the log line's
"together" says whether they all met, so runs that come one after another
are told apart from runs side by side without relying on timing. Exits
with 1 when the source does not compile as Python (as the compiler stops on
a syntax error), else writes DIR/<name><interpreter's extension suffix>
holding "fake module of <source>" and exits with $FAKE_NUITKA_EXIT (default 0).
Without --module it makes an executable of the first word that is no option:
DIR/<name>.bin, or DIR/<name>.dist/<name>.bin with --standalone (".exe" in
place of ".bin" with --mingw64, the Windows option); an executable script
that prints "fake program <source>". <name> is what the compiler names its
outputs after: the file name without its ".py" (or ".pyw") suffix, any other
name whole, parentheses dropped ("app.main.py" -> "app.main").
"""

import importlib.machinery
import json
import os
import sys
import time

started = time.time()
args = sys.argv[1:]
source = args[args.index("--module") + 1] if "--module" in args else None
output_dir = next((a.split("=", 1)[1] for a in args if a.startswith("--output-dir=")), ".")
time.sleep(float(os.environ.get("FAKE_NUITKA_SLEEP") or 0))
together = None
if os.environ.get("FAKE_NUITKA_TOGETHER"):
    folder, count = os.environ["FAKE_NUITKA_TOGETHER"].rsplit("|", 1)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "%d-%d" % (os.getpid(), time.monotonic_ns())), "w"):
        pass
    deadline = time.monotonic() + 20
    while len(os.listdir(folder)) < int(count) and time.monotonic() < deadline:
        time.sleep(0.02)
    together = len(os.listdir(folder)) >= int(count)
status = int(os.environ.get("FAKE_NUITKA_EXIT") or 0)
if source is not None and os.path.isfile(source):
    try:
        with open(source, "rb") as fp:
            compile(fp.read(), source, "exec")
    except SyntaxError as exc:
        sys.stderr.write("FATAL: %s\n" % exc)
        status = 1
if source is not None and status == 0:
    name = os.path.splitext(os.path.basename(source.rstrip("/")))[0]
    os.makedirs(output_dir or ".", exist_ok=True)
    with open(os.path.join(output_dir, name + importlib.machinery.EXTENSION_SUFFIXES[0]), "w") as fp:
        fp.write("fake module of %s\n" % source)
if source is None and status == 0:
    words = [a for a in args if not a.startswith("-")]
    if words:
        name = os.path.basename(words[0].rstrip("/"))
        for suffix in (".py", ".pyw"):
            if name.endswith(suffix):
                name = name[:-len(suffix)]
                break
        name = name.replace(")", "").replace("(", "")
        exe = name + (".exe" if "--mingw64" in args else ".bin")
        folder = output_dir or "."
        if "--standalone" in args:
            folder = os.path.join(folder, name + ".dist")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, exe), "w") as fp:
            fp.write("#!/bin/sh\necho fake program %s\n" % words[0])
        os.chmod(os.path.join(folder, exe), 0o755)
if os.environ.get("FAKE_NUITKA_LOG"):
    with open(os.environ["FAKE_NUITKA_LOG"], "a", encoding="utf-8") as fp:
        fp.write(json.dumps({"argv": args, "executable": sys.executable, "cwd": os.getcwd(),
                             "PATH": os.environ.get("PATH"), "PYTHONPATH": os.environ.get("PYTHONPATH"),
                             "started": started, "ended": time.time(), "together": together}) + "\n")
sys.exit(status)
