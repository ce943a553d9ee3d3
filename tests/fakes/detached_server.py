"""A server that a build's action starts, as compiler caches, device and
debug servers are started: by `setsid --fork` (a fork, and a session of its
own), on the null device.

    detached_server.py NAME

It notes each request to end it gets (SIGINT, SIGTERM, SIGHUP), one name a
line, in NAME.got, and writes its process id to NAME.pid once it is ready.
Only SIGKILL ends it.
"""

import os
import signal
import sys
import time


def main(name):
    def note(signum, frame):
        with open(name + ".got", "a") as fp:
            fp.write(signal.Signals(signum).name + "\n")

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, note)
    with open(name + ".pid.tmp", "w") as fp:
        fp.write(str(os.getpid()))
    os.replace(name + ".pid.tmp", name + ".pid")
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main(sys.argv[1])
