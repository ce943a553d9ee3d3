#!/usr/bin/env python3
"""The package check that every make run starts with, when every locked
package is installed, against the interpreter starting and doing nothing,
measured side by side in this run.

`scripts/ensure-deps requirements.lock` reads the installed version of each
locked package and calls pip only when one differs; with all installed it
should cost little more than starting the interpreter. The baseline is
`python3 -c pass`. For scale the script also times the way it avoids,
`pip install -r requirements.lock` with everything satisfied (fewer rounds:
it takes over a second each).

Each round runs the commands back to back, so that a pair compared ran under
the same load of the machine; a quotient is the median of the pairs'
quotients, of wall time. The script exits 1 when the check costs more than
2.5 times the bare start-up, or when it is not all installed (it would then
run pip, and the figure would mean nothing).

Run after `make build`:  python3 bench/deps_check.py   (BENCH_ROUNDS=n)
"""

import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "21"))
PIP_ROUNDS = 5
LIMIT = 2.5

CHECK = [sys.executable, os.path.join(REPO, "scripts", "ensure-deps"), os.path.join(REPO, "requirements.lock")]
BARE = [sys.executable, "-c", "pass"]
PIP = [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r",
       os.path.join(REPO, "requirements.lock")]


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, cwd=REPO, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0 or (command is CHECK and result.stdout):
        sys.exit("%s: exit %d\n%s%s" % (" ".join(command), result.returncode, result.stdout, result.stderr))
    return elapsed


def main():
    timed(CHECK)  # fails here when something is missing
    checks, bares, quotients, pips = [], [], [], []
    for number in range(ROUNDS):
        check, bare = timed(CHECK), timed(BARE)
        checks.append(check)
        bares.append(bare)
        quotients.append(check / bare)
        if number < PIP_ROUNDS:
            pips.append(timed(PIP))
    quotient = statistics.median(quotients)
    print("ensure-deps, all installed: median %.3f s" % statistics.median(checks))
    print("python -c pass:             median %.3f s" % statistics.median(bares))
    print("pip install -r, satisfied:  median %.3f s (%d rounds)" % (statistics.median(pips), len(pips)))
    print("ensure-deps / pip = %.2f" % (statistics.median(checks) / statistics.median(pips)))
    ok = quotient <= LIMIT
    print("ensure-deps / python -c pass = %.2f (limit %.1f): %s" % (quotient, LIMIT, "ok" if ok else "TOO SLOW"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
