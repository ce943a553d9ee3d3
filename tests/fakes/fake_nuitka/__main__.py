"""`python -m nuitka` of a fake venv: compiles nothing, but answers like the
compiler for `--module SOURCE --output-dir=DIR`.

Appends one JSON line to $FAKE_NUITKA_LOG (when set): the arguments, the
interpreter, the working directory, PATH and PYTHONPATH, and the times the
run started and ended. Sleeps $FAKE_NUITKA_SLEEP seconds (default 0). With
$FAKE_NUITKA_TOGETHER set to "<folder>|<count>", the run leaves a file in that
folder and waits (20 s at most) until <count> runs have; the log line's
"together" says whether they all met, so runs that come one after another
are told apart from runs side by side without relying on timing. With
$FAKE_NUITKA_GATE set to a path, the run, once its work folders are made,
leaves "<path>.waiting" and waits (300 s at most) until the path exists;
"<path>.waiting" holds, as JSON, its process id ("pid") and those of its
child and server ("child", "server", see below; None without them), and
should its work folder vanish meanwhile it leaves "<path>.lost" (a compiler
would crash on it later) and waits on. With $FAKE_NUITKA_CHILD set, it starts
a child process of its own for that wait, as the compiler starts its build
tool and C compilers (without its own open files), and ends it when it goes
on; with $FAKE_NUITKA_SERVER set, a server in a session of its own (as a
compiler cache starts one), which runs until it is killed. Exits
with 1 when the source does not compile as Python (as the compiler stops on
a syntax error), else writes DIR/<name><interpreter's extension suffix>
holding "fake module of <source>" and exits with $FAKE_NUITKA_EXIT (default 0).
Without --module it makes an executable of the first word that is no option:
DIR/<name>.bin, or DIR/<name>.dist/<name>.bin with --standalone (".exe" in
place of ".bin" with --mingw64, the Windows option); an executable script
that prints "fake program <source>". <name> is what the compiler names its
outputs after: the file name without its ".py" (or ".pyw") suffix, any other
name whole, parentheses dropped ("app.main.py" -> "app.main").

Like the compiler it works in DIR/<name>.build, made when it starts and
removed when it is done with --remove-output; with --standalone the program
is first written into its folder as <exe>.part. With $FAKE_NUITKA_KILL set
to a signal's name ("KILL", "TERM") it sends that signal to its whole
process group (the build that runs it) once its work folders are made, as
when a build is stopped during a compile. The log line's
"found" lists what was in DIR/<name>.build when it started (None: there was
no such folder).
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


def program_name(path):
    name = os.path.basename(path.rstrip("/"))
    for suffix in (".py", ".pyw"):
        if name.endswith(suffix):
            return name[:-len(suffix)].replace(")", "").replace("(", "")
    return name.replace(")", "").replace("(", "")


words = [a for a in args if not a.startswith("-")]
work_name = (os.path.splitext(os.path.basename(source.rstrip("/")))[0] if source is not None
             else program_name(words[0]) if words else None)
found = None
if work_name is not None:
    work = os.path.join(output_dir or ".", work_name + ".build")
    found = sorted(os.listdir(work)) if os.path.isdir(work) else None
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "module.c"), "w") as fp:
        fp.write("/* %s */\n" % ascii(work_name))
    if source is None and "--standalone" in args:
        # the program is written into its folder under a name of its own
        dist = os.path.join(output_dir or ".", work_name + ".dist")
        os.makedirs(dist, exist_ok=True)
        part = os.path.join(dist, work_name + (".exe" if "--mingw64" in args else ".bin") + ".part")
        with open(part, "w") as fp:
            fp.write("part of the program\n")
if os.environ.get("FAKE_NUITKA_KILL"):
    import signal
    os.killpg(os.getpgid(0), getattr(signal, "SIG" + os.environ["FAKE_NUITKA_KILL"]))
time.sleep(float(os.environ.get("FAKE_NUITKA_SLEEP") or 0))
if os.environ.get("FAKE_NUITKA_GATE"):
    import subprocess

    gate = os.environ["FAKE_NUITKA_GATE"]
    forever = [sys.executable, "-c", "import time\nwhile True: time.sleep(1)"]
    child = subprocess.Popen(forever) if os.environ.get("FAKE_NUITKA_CHILD") else None
    server = (subprocess.Popen(forever, start_new_session=True)
              if os.environ.get("FAKE_NUITKA_SERVER") else None)
    with open(gate + ".waiting.part", "w") as fp:
        json.dump({"pid": os.getpid(), "child": child and child.pid, "server": server and server.pid}, fp)
    os.replace(gate + ".waiting.part", gate + ".waiting")
    deadline = time.monotonic() + 300
    while not os.path.exists(gate) and time.monotonic() < deadline:
        if work_name is not None and not os.path.isdir(work) and not os.path.exists(gate + ".lost"):
            open(gate + ".lost", "w").close()
        time.sleep(0.02)
    if child is not None:
        child.kill()
        child.wait()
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
    if words:
        name = program_name(words[0])
        exe = name + (".exe" if "--mingw64" in args else ".bin")
        folder = output_dir or "."
        if "--standalone" in args:
            folder = os.path.join(folder, name + ".dist")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, exe), "w") as fp:
            fp.write("#!/bin/sh\necho fake program %s\n" % words[0])
        os.chmod(os.path.join(folder, exe), 0o755)
        if os.path.exists(os.path.join(folder, exe + ".part")):
            os.remove(os.path.join(folder, exe + ".part"))
if work_name is not None and status == 0 and "--remove-output" in args:
    import shutil
    shutil.rmtree(os.path.join(output_dir or ".", work_name + ".build"))
if os.environ.get("FAKE_NUITKA_LOG"):
    with open(os.environ["FAKE_NUITKA_LOG"], "a", encoding="utf-8") as fp:
        fp.write(json.dumps({"argv": args, "executable": sys.executable, "cwd": os.getcwd(),
                             "PATH": os.environ.get("PATH"), "PYTHONPATH": os.environ.get("PYTHONPATH"),
                             "started": started, "ended": time.time(), "together": together,
                             "found": found}) + "\n")
sys.exit(status)
