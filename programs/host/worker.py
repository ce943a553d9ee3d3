# The Python side of a build runner's worker (supervisor.h): a module of its
# own, which the host (host.cpp) runs at the worker's start and whose public
# functions it calls. It keeps the requests to end that the runner was
# started to ignore ignored in the whole build; where the supervisor cannot
# see the build's processes, it starts the build's commands in process
# groups of their own that the supervisor can reach; it keeps a list of the
# build actions under way, so that an interrupted build never leaves a
# target whose action began and did not finish, as make removes such
# targets; and at the supervisor's final request it writes the build tool's
# records at once.
#
# SCons writes its records (the signature database) only once every running
# action has ended, so an action that blocks in Python, or a command that
# outlasts the grace, would cost the record of everything the build had
# finished. And SCons removes a target before its action runs, but not what
# an ended action left half written under the target's name: the next build
# would take it as built, since SCons decides by its sources, not by the
# target's own content. Nor does SCons's word for a failure tell whether the
# request ended it: a command that dies of a terminal's Ctrl-C before
# SCons's own handler has run fails with "Error -2". So the list is kept
# where the actions run: every call of an executor of SCons (the build
# phase, VkBuildNow and SCons's configure checks alike) names the file
# targets it is about to write before it runs, and says when it has
# finished; the supervisor, which reads the list through a pipe, removes
# the targets of every action that had not finished when the worker ended,
# once a request to end has come or the worker was killed, however the
# worker ended. A target SCons was told to keep (Precious), a side effect
# and a folder are never listed, and nothing is listed under -c, -n or -q,
# which write no target.

import itertools
import os
import signal
import sys
import threading

# What SCons says when it stops a build, and the status of an interrupted
# build (exit_status.h).
INTERRUPTED = "scons: Build interrupted.\n"
EXIT_INTERRUPTED = 2

# The records of the list of actions under way, written to the supervisor
# (unfinished_actions.h reads them), each ending with a NUL byte:
#   P             the build has begun: SCons runs (it reads the scripts)
#   B<id> <path>  a file target of action <id>, which is about to run
#   C<id> <part>  the first part of the next path of action <id> (a path
#                 too long for one record comes in several)
#   E<id>         action <id> has finished
#   O0, O1        the build phase has ended; 1: the error stream says that
#                 the build was interrupted
# Each record is written whole at once and is no longer than the pipe
# writes the system keeps whole, so that the records of several job threads
# never mix, and a record the worker was ended in the middle of is never
# taken for another.
_RECORD_SIZE = 512

# The write end of the pipe to the supervisor, -1 without one.
_actions = -1
_writing = threading.Lock()
_action_ids = itertools.count(1)
# The file targets of each action under way, by its id; without a
# supervisor, the worker removes those of an interrupted build itself
# (statements_ended).
_under_way = {}
# Where the main thread is in a run of SCons's jobs: "building" while its
# job runner runs the actions, "ending" while SCons ends the build itself
# (it writes its records and says how the build ended), None before and
# after.
_stage = None
# Whether SCons's last run of jobs was interrupted, and whether it was by
# the time SCons ended them (when it says so itself, and takes the status
# of an interrupted build).
_jobs_interrupted = False
_jobs_interrupted_in_time = False
# Whether a request stopped the reading of the scripts (turned into the
# status of an interrupted build before the host sees it).
_reading_interrupted = False


def track_actions(fd):
    """Keeps the list of actions under way from the first build on: `fd`,
    the pipe to the supervisor that reads it (-1 without one). SCons is not
    loaded yet: its modules are changed as they are imported."""
    global _actions
    _actions = fd
    if not any(isinstance(finder, _ChangedOnImport) for finder in sys.meta_path):
        sys.meta_path.insert(0, _ChangedOnImport())


def statements_ended(keyboard_interrupt):
    """Called by the host once the statements have ended, whatever way,
    after a build of SCons. Without a supervisor, removes the targets of the
    actions that an interruption ended (`keyboard_interrupt`: the statements
    ended by one); with one, the supervisor does, once the worker has ended.
    Reports a failure on the error stream; raises nothing."""
    try:
        if _actions < 0 and (keyboard_interrupt or _reading_interrupted or _jobs_interrupted):
            _remove([node for targets in list(_under_way.values()) for node in targets])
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
    group of its own is noted too. A child given code to run before it
    starts (preexec_fn, which may make it a session of its own) runs that
    first, then takes a group of its own unless it leads a session; it is
    noted when it stayed in the build's session. A runtime whose subprocess module cannot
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
        before = call.arguments.get("preexec_fn")
        if leads and before is None:
            call.arguments["process_group"] = 0
        elif leads:
            # The runtime would take the group before the caller's code,
            # where a session of its own then fails.
            def then_own_group():
                before()
                if os.getsid(0) != os.getpid():
                    os.setpgid(0, 0)

            call.arguments["preexec_fn"] = then_own_group
        execute_child(*call.args, **call.kwargs)
        if leads and (before is None or _in_this_session(self.pid)):
            note(self.pid)

    _execute_child.__doc__ = execute_child.__doc__
    _execute_child.__wrapped__ = execute_child
    popen._execute_child = _execute_child


def _in_this_session(pid):
    try:
        return os.getsid(pid) == os.getsid(0)
    except OSError:
        return False


def end_at_once(signum, frame):
    """The supervisor's final request (a second request, or the grace after
    the first has run out). The supervisor has ended the build's commands;
    what still runs is an action in Python, which SCons would wait for
    before it writes its records. Writes them now and ends the worker at
    once with the status of an interrupted build; the supervisor removes
    the targets of the actions that had not finished, and says that the
    build was interrupted. Where SCons is ending the build itself, it is
    left to do so. (The host does not call it once the statements have
    ended.)"""
    if _stage == "ending":
        return
    try:
        if _stage == "building":
            _write_records()
    except Exception as exc:
        _report("the interrupted build could not be recorded: %s" % exc)
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass  # a stream the handler interrupted in its own write
        os._exit(EXIT_INTERRUPTED)


class _ChangedOnImport:
    """A finder that changes the modules of SCons that the list of actions
    needs once each has run, and finds nothing itself."""

    def find_spec(self, name, path=None, target=None):
        change = _CHANGES.get(name)
        if change is None:
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is self or find is None:
                continue
            spec = find(name, path, target)
            if spec is not None:
                break
        else:
            return None
        if spec.loader is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = _ChangingLoader(spec.loader, change)
        return spec


class _ChangingLoader:
    """The module's own loader, which then applies the change."""

    def __init__(self, loader, change):
        self._loader = loader
        self._change = change

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        self._change(module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


def _list_actions(executor_module):
    """Every executor call names the file targets it writes before its
    actions run, and says when they have finished; one that raises has not
    finished."""
    executor_class = executor_module.Executor
    call = executor_class.__call__
    if getattr(call, "_lists_actions", False):
        return

    def listed_call(self, target, **kw):
        targets = _written_targets(self)
        if not targets:
            return call(self, target, **kw)
        action = _begin(targets)
        result = call(self, target, **kw)
        _end(action)
        return result

    listed_call.__doc__ = call.__doc__
    listed_call.__wrapped__ = call
    listed_call._lists_actions = True
    executor_class.__call__ = listed_call


def _follow_jobs(job_module):
    """Notes where the main thread is in SCons's runs of jobs, and whether
    a run was interrupted, and by when."""
    jobs_class = job_module.Jobs
    run = jobs_class.run
    if getattr(run, "_follows_jobs", False):
        return

    def followed_run(self, postfunc=lambda: None):
        global _stage, _jobs_interrupted, _jobs_interrupted_in_time

        def followed_postfunc():
            global _stage, _jobs_interrupted_in_time
            _jobs_interrupted_in_time = bool(self.were_interrupted())
            _stage = "ending"
            postfunc()

        _jobs_interrupted = _jobs_interrupted_in_time = False
        _stage = "building"
        try:
            return run(self, postfunc=followed_postfunc)
        finally:
            _stage = None
            _jobs_interrupted = bool(self.were_interrupted())

    followed_run.__doc__ = run.__doc__
    followed_run.__wrapped__ = run
    followed_run._follows_jobs = True
    jobs_class.run = followed_run


def _follow_the_build_phase(main_module):
    """Tells the supervisor that the build has begun (SCons is loaded to run
    it), and when SCons's build phase ends. An interrupted one ends with the
    status of an interrupted build, and says so on the error stream,
    whatever the options (-Q and -s hide progress, not that the build was
    stopped), also where SCons took the request too late to do either."""
    build_targets = main_module._build_targets
    if getattr(build_targets, "_followed", False):
        return
    _send([b"P\0"])

    def followed_build_targets(*args, **kw):
        global _jobs_interrupted
        _jobs_interrupted = False
        said = False
        try:
            return build_targets(*args, **kw)
        finally:
            if _jobs_interrupted:
                options = main_module.GetOption
                said = _jobs_interrupted_in_time and not (options("no_progress") or options("silent"))
                if not said:
                    _say_interrupted()
                    said = True
                if not _jobs_interrupted_in_time:
                    main_module.exit_status = EXIT_INTERRUPTED
            _send([b"O1\0" if said else b"O0\0"])

    followed_build_targets.__doc__ = build_targets.__doc__
    followed_build_targets.__wrapped__ = build_targets
    followed_build_targets._followed = True
    main_module._build_targets = followed_build_targets

    # A request that interrupts the reading of the scripts (SCons's own
    # handlers are not in place yet) stops SCons with a KeyboardInterrupt,
    # which SCons reports on the output stream: said on the error stream
    # instead, with the same status.
    exec_main = main_module._exec_main

    def followed_exec_main(*args, **kw):
        global _reading_interrupted
        try:
            return exec_main(*args, **kw)
        except KeyboardInterrupt:
            _reading_interrupted = True
            _say_interrupted()
            _send([b"O1\0"])
            sys.exit(EXIT_INTERRUPTED)

    followed_exec_main.__doc__ = exec_main.__doc__
    followed_exec_main.__wrapped__ = exec_main
    main_module._exec_main = followed_exec_main


_CHANGES = {
    "SCons.Executor": _list_actions,
    "SCons.Taskmaster.Job": _follow_jobs,
    "SCons.Script.Main": _follow_the_build_phase,
}


def _written_targets(executor):
    """The file targets an executor call is about to write: none under -n
    (SCons runs no action); none SCons was told to keep (Precious), no side
    effect, no folder. Under -c and -q SCons calls no executor: what is
    called there is an immediate build while the scripts are read, which
    writes its targets."""
    import SCons.Action
    import SCons.Node.FS

    if not SCons.Action.execute_actions:
        return []
    return [node for node in executor.get_all_targets()
            if isinstance(node, SCons.Node.FS.File) and node.has_builder() and not node.precious
            and not node.side_effect]


def _begin(targets):
    action = next(_action_ids)
    # An earlier action for one of these targets that did not finish (it
    # raised) is taken over by this one.
    for other, nodes in list(_under_way.items()):
        left = [node for node in nodes if node not in targets]
        if left:
            _under_way[other] = left
        else:
            del _under_way[other]
    _under_way[action] = targets
    if _actions >= 0:
        records = []
        for node in targets:
            records.extend(_path_records(action, os.fsencode(node.get_abspath())))
        _send(records)
    return action


def _end(action):
    _under_way.pop(action, None)
    if _actions >= 0:
        _send([b"E%d\0" % action])


def _path_records(action, path):
    """The records naming one path of an action: several for a long one."""
    head = b"%d " % action
    room = _RECORD_SIZE - len(head) - 2
    parts = [path[at:at + room] for at in range(0, len(path), room)] or [b""]
    return [b"C" + head + part + b"\0" for part in parts[:-1]] + [b"B" + head + parts[-1] + b"\0"]


def _send(records):
    """Writes the records to the supervisor, each whole; a supervisor that
    has gone reads nothing more."""
    global _actions
    if _actions < 0:
        return
    with _writing:
        try:
            for record in records:
                os.write(_actions, record)
        except OSError:
            _actions = -1


def _say_interrupted():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    try:
        os.write(2, INTERRUPTED.encode())
    except OSError:
        pass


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
