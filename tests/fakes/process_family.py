"""A build command that starts processes of its own, for the tests of a
build asked to end.

    process_family.py NAME

The command (the child) starts two grandchildren: one in the build's
process group, one in a session of its own (a detached server, out of the
terminal's reach and no part of the build, on the null device as servers
are, so that it does not hold the build's output open). Each notes every
request to end it gets (SIGINT, SIGTERM, SIGHUP), one name a line, in
NAME.<child|grandchild|detached>.got. The child then ends with the status of
that signal; the grandchildren stay (only SIGKILL ends them). Once all three
are ready, NAME.pids holds their process ids as JSON ({"child": ...,
"grandchild": ..., "detached": ...}). The command never ends by itself.

    process_family.py --member GOT READY

is one grandchild.
"""

import json
import os
import signal
import subprocess
import sys
import time

REQUESTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRANDCHILDREN = {"grandchild": False, "detached": True}  # name: in a session of its own


def note(got, signum):
    with open(got, "a") as fp:
        fp.write(signal.Signals(signum).name + "\n")


def member(got, ready):
    for signum in REQUESTS:
        signal.signal(signum, lambda signum, frame: note(got, signum))
    open(ready, "w").close()
    while True:
        time.sleep(1)


def child(name):
    def end(signum, frame):
        note(name + ".child.got", signum)
        os._exit(128 + signum)

    for signum in REQUESTS:
        signal.signal(signum, end)
    members = [subprocess.Popen([sys.executable, __file__, "--member", "%s.%s.got" % (name, kind),
                                 "%s.%s.ready" % (name, kind)], start_new_session=session,
                                **(dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL) if session else {}))
               for kind, session in GRANDCHILDREN.items()]
    while not all(os.path.exists("%s.%s.ready" % (name, kind)) for kind in GRANDCHILDREN):
        time.sleep(0.01)
    pids = {"child": os.getpid()}
    pids.update((kind, process.pid) for kind, process in zip(GRANDCHILDREN, members))
    with open(name + ".pids.tmp", "w") as fp:
        json.dump(pids, fp)
    os.replace(name + ".pids.tmp", name + ".pids")
    for process in members:
        process.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--member":
        member(sys.argv[2], sys.argv[3])
    else:
        child(sys.argv[1])
