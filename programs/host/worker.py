# The Python side of a build runner's worker (supervisor.h): a module of its
# own, which the host (host.cpp) runs only when it has work and whose public
# functions it calls. It keeps the requests to end that the runner was
# started to ignore ignored in the whole build; where the supervisor cannot
# see the build's processes, it starts the build's commands in process
# groups of their own that the supervisor can reach; and it keeps what an
# interrupted build finished: at the supervisor's final request it writes
# the build tool's records at once, and whenever the build was interrupted
# it removes the targets whose actions had begun and not finished, as make
# does.
#
# SCons writes its records (the signature database) only once every running
# action has ended, so an action that blocks in Python, or a command that
# outlasts the grace, would cost the record of everything the build had
# finished. And SCons removes a target before its action runs, but not what
# an ended action left half written under the target's name: the next build
# would take it as built, since SCons decides by its sources, not by the
# target's own content. A target SCons was told to keep (Precious) stays.

import os
import signal
import sys

# What SCons says when it stops a build, and the status of an interrupted
# build (exit_status.h).
INTERRUPTED = "scons: Build interrupted.\n"
EXIT_INTERRUPTED = 2


def statements_ended():
    """Called by the host once the statements have ended, whatever way,
    after a build of SCons: removes the targets of the actions that an
    interruption ended. Reports a failure on the error stream; raises
    nothing."""
    try:
        targets = _unfinished_targets(under_way=False)
        if targets and not _dry_run():
            _remove(targets)
    except Exception as exc:
        _report("the targets of the interrupted actions could not be removed: %s" % exc)


def keep_ignored(signals):
    """A request to end that the runner was started to ignore (nohup's
    hang-up; Ctrl-C for a background job of a script) stays ignored, as
    make leaves it: SCons puts its own handler in place for all three
    requests whatever they were, which would stop the build, and the
    commands it starts would get the request at its default action, which
    ends them. Here signal.signal leaves such a signal ignored and answers
    what it is, so that the worker and every command it starts (an ignored
    signal stays ignored across exec) ignore it. `signals`: the numbers of
    those the process was started to ignore."""
    ignored = frozenset(signals)
    set_handler = signal.signal

    def keeping_ignored(signalnum, handler):
        if isinstance(signalnum, int) and int(signalnum) in ignored:
            return signal.getsignal(signalnum)
        return set_handler(signalnum, handler)

    keeping_ignored.__doc__ = set_handler.__doc__
    keeping_ignored.__wrapped__ = set_handler
    signal.signal = keeping_ignored


def run_commands_in_groups(note):
    """Where the supervisor cannot see the build's processes (/proc shows
    another PID namespace, or nothing), it cannot tell the build's commands
    from the processes that share the build's process group (the job's
    shell, the other end of a pipe). There every child that this process
    starts through the subprocess module (SCons's commands, a compiler)
    runs in a process group of its own, which `note(pid)` hands to the
    supervisor: a request to end reaches the command and all it started,
    and so does the kill that ends the build. A child started with a
    session or a group of its own keeps what it asked for; one that leads a
    group of its own is noted too. A runtime whose subprocess module cannot
    start a child in a process group (before 3.11) starts children as it
    always did."""
    import inspect
    import subprocess

    popen = subprocess.Popen
    execute_child = popen._execute_child
    signature = inspect.signature(execute_child)
    if not {"process_group", "start_new_session"} <= set(signature.parameters):
        return

    def _execute_child(self, *args, **kwargs):
        call = signature.bind(self, *args, **kwargs)
        # (Popen hands -1 for a child that keeps this process's group)
        leads = not call.arguments["start_new_session"] and call.arguments["process_group"] in (None, -1, 0)
        if leads:
            call.arguments["process_group"] = 0
        execute_child(*call.args, **call.kwargs)
        if leads:
            note(self.pid)

    _execute_child.__doc__ = execute_child.__doc__
    _execute_child.__wrapped__ = execute_child
    popen._execute_child = _execute_child


def _build_stage(frame):
    """Where the main thread (`frame` and its callers) is in SCons's run:
    "ending" while SCons ends the build itself (it writes its records and
    says how the build ended), "building" while its job runner runs the
    actions, None before and after."""
    jobs = sys.modules.get("SCons.Taskmaster.Job")
    run = jobs.Jobs.run.__code__ if jobs is not None else None
    stage = None
    while frame is not None:
        caller = frame.f_back
        if frame.f_code.co_name == "jobs_postfunc" and caller is not None and caller.f_code is run:
            return "ending"
        if run is not None and frame.f_code is run:
            stage = "building"
        frame = caller
    return stage


def end_at_once(signum, frame):
    """The supervisor's final request (a second request, or the grace after
    the first has run out). The supervisor has ended the build's commands;
    what still runs is an action in Python, which SCons would wait for
    before it writes its records. Writes them now, removes the targets of
    the actions that had not finished, says that the build was interrupted
    (whatever the options: the error stream must tell), and ends the worker
    at once with the status of an interrupted build. Where SCons is ending
    the build itself, it is left to do so. (The host does not call it once
    the statements have ended.)"""
    stage = _build_stage(frame)
    if stage == "ending":
        return
    try:
        if stage == "building":
            _write_records()
            if not _dry_run():
                _remove(_unfinished_targets(under_way=True))
    except Exception as exc:
        _report("the interrupted build could not be recorded: %s" % exc)
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass  # a stream the handler interrupted in its own write
        try:
            os.write(2, INTERRUPTED.encode())
        finally:
            os._exit(EXIT_INTERRUPTED)


def _dry_run():
    """True for a run that changes no target (-n, -q): SCons left every
    target as it was, finished or not."""
    from SCons.Script.Main import GetOption

    return bool(GetOption("no_exec") or GetOption("question"))


def _write_records():
    """Writes SCons's records of what the build finished, unless it was a
    dry run. A job thread that records a target meanwhile changes what is
    being written: then it is written again."""
    import SCons.SConsign
    from SCons.Script.Main import GetOption

    if GetOption("no_exec"):
        return
    for attempt in range(3):
        try:
            SCons.SConsign.write()
            return
        except RuntimeError:
            if attempt == 2:
                raise


def _unfinished_targets(under_way):
    """The file targets of every action that the interruption ended (SCons
    lists them among its build failures with its own words for that), and,
    when `under_way`, of every action that has begun and whose end SCons has
    not taken yet (their targets are in the executing state: the actions
    still running, and those that ended while nothing took their end).
    Targets SCons was told to keep, side effects, and folders are left
    out."""
    import SCons.Node
    import SCons.Node.FS
    import SCons.Taskmaster.Job
    from SCons.Script.Main import GetBuildFailures

    found = []
    for failure in list(GetBuildFailures()):
        if getattr(failure, "errstr", None) != SCons.Taskmaster.Job.interrupt_msg:
            continue
        nodes = failure.node if isinstance(failure.node, (list, tuple)) else [failure.node]
        for node in nodes:
            executor = getattr(node, "executor", None)
            found.extend(executor.get_all_targets() if executor is not None else [node])
    if under_way and SCons.Node.FS.default_fs is not None:
        # Every node lives in the file system's tree of folders; a walk with
        # a stack of its own, over copies (job threads add nodes meanwhile).
        folders = list(SCons.Node.FS.default_fs.Root.values())
        seen = set(map(id, folders))
        while folders:
            for name, node in list(folders.pop().entries.items()):
                if name in (".", ".."):
                    continue
                if isinstance(node, SCons.Node.FS.Dir):
                    if id(node) not in seen:
                        seen.add(id(node))
                        folders.append(node)
                elif node.get_state() == SCons.Node.executing:
                    found.append(node)
    targets, seen = [], set()
    for node in found:
        if (isinstance(node, SCons.Node.FS.File) and not node.precious and not node.side_effect
                and id(node) not in seen):
            seen.add(id(node))
            targets.append(node)
    return targets


def _remove(targets):
    """Removes what stands under each target's name, unless it is a folder
    (a link is removed, not what it leads to)."""
    import stat

    for node in targets:
        path = node.get_abspath()
        try:
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as exc:
            _report("%s stays, unfinished: %s" % (path, exc.strerror or exc))


def _report(text):
    try:
        os.write(2, ("scons: *** %s\n" % text).encode(errors="replace"))
    except OSError:
        pass
