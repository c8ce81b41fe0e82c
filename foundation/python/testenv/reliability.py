#!/usr/bin/env python3
"""The logging bridge's reliability figures: each case runs in child
processes with deadlines, and counts how they ended.

    PYTHONPATH=build/python python3 foundation/python/testenv/reliability.py

runs the full counts (docs/performance.md's table); the test suite runs the
same cases with fewer runs (testReliability.py). Cases:

  exit    the interpreter exits while 8 C++ threads post into the bridge
  remove  Python removes the bridge while 8 C++ threads post
  fork    a process forks again and again while C++ threads post and add and
          remove sinks, and a Python thread adds and removes a LoggingSink;
          each child posts from Python and from a thread of its own, and
          checks that its logging got them
  find    distinct strings through Token.Find, then released: the registry's
          size is unchanged and none of them was made a record

A run is "ok" when it exits with status 0 in time, "aborted" when a signal or
another status ends it, "hung" when its deadline passes (the process group
is then killed).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Dict, List

SETUP = r"""
import logging, os, sys, threading, time
import _lqtesthelpers as helpers
from lqtoolkit.foundation import DiagnosticMgr, LoggingSink, Token
mgr = DiagnosticMgr.GetInstance()
mgr.RemoveSink(mgr.GetStderrSink())
class Count(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []
    def emit(self, record):
        if record.lqKind != "dropped":
            self.messages.append(record.lqMessage)
logger = logging.getLogger("reliability")
logger.propagate = False
count = Count()
logger.addHandler(count)
"""

EXIT = SETUP + r"""
mgr.AddSink(LoggingSink(logger))
helpers.StartDetachedPosters(8)
while len(count.messages) < 100:   # the posts flow into logging
    time.sleep(0.001)
# The interpreter finalises now, the posters posting on.
"""

REMOVE = SETUP + r"""
posters = helpers.Posters(8)
for cycle in range(5):
    sink = LoggingSink(logger, capacity=1024)
    mgr.AddSink(sink)
    seen = len(count.messages)
    while len(count.messages) < seen + 50:
        time.sleep(0.0005)
    mgr.RemoveSink(sink)
    after = len(count.messages)
    time.sleep(0.002)
    if len(count.messages) != after:
        sys.exit("a removed sink's reports kept coming")
posters.Stop()
"""

FORK = SETUP + r"""
forks = int(sys.argv[1])
sink = LoggingSink(logger, capacity=256)
mgr.AddSink(sink)
posters = helpers.Posters(2)
changers = helpers.SinkChangers(2)
stop = False
def ChangePythonSinks():
    other = logging.getLogger("reliability.other")
    other.propagate = False
    other.addHandler(logging.NullHandler())
    while not stop:
        extra = LoggingSink(other, capacity=16)
        mgr.AddSink(extra)
        mgr.RemoveSink(extra)
changer = threading.Thread(target=ChangePythonSinks)
changer.start()
for i in range(forks):
    pid = os.fork()
    if pid == 0:
        count.messages.clear()
        mgr.PostWarning("child")
        helpers.Posters(1, 3).Join()
        sink.Flush()
        expected = [b"child"] + [b"poster 0: post %d" % n for n in range(3)]
        os._exit(0 if count.messages == expected else 3)
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit(f"fork {i}: the child hung")
        time.sleep(0.001)
    if status != 0:
        sys.exit(f"fork {i}: the child ended with status {status:#x}")
stop = True
changer.join()
posters.Stop()
changers.Stop()
mgr.RemoveSink(sink)
"""

FIND = SETUP + r"""
from lqtoolkit.vx import InstancerTokens
count = int(sys.argv[1])
InstancerTokens.translate  # the token set's 16 immortal records are there
before = Token.GetRegistrySize()
known = Token("reliability: a text that is interned")
texts = [f"reliability: never interned {i}" for i in range(count)]
found = sum(1 for text in texts if not Token.Find(text).IsEmpty())
assert Token.Find("reliability: a text that is interned") == known
del texts
after = Token.GetRegistrySize()
again = sum(1 for i in range(0, count, 97) if not Token.Find(f"reliability: never interned {i}").IsEmpty())
print(f"registry size {before} -> {after} (+1 known), found {found}, found again {again}")
sys.exit(0 if found == 0 and again == 0 and after == before + 1 else 1)
"""


@dataclass
class Tally:
    runs: int = 0
    ok: int = 0
    aborted: int = 0
    hung: int = 0
    notes: List[str] = field(default_factory=list)


def RunChild(code: str, argument: str, deadline: float) -> tuple[str, str]:
    """Runs code in a child python3 of its own process group: ("ok" |
    "aborted" | "hung", what it said)."""
    child = subprocess.Popen(
        [sys.executable, "-c", code, argument],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        output, _ = child.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        output, _ = child.communicate()
        return "hung", output.decode(errors="replace")
    text = output.decode(errors="replace")
    if child.returncode == 0:
        return "ok", text
    return "aborted", f"status {child.returncode}: {text[-500:]}"


def Run(name: str, code: str, runs: int, argument: str, deadline: float, jobs: int) -> Tally:
    tally = Tally()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for outcome, said in pool.map(lambda _: RunChild(code, argument, deadline), range(runs)):
            tally.runs += 1
            setattr(tally, outcome, getattr(tally, outcome) + 1)
            if outcome != "ok" and len(tally.notes) < 3:
                tally.notes.append(said.strip())
            elif outcome == "ok" and said.strip() and not tally.notes:
                tally.notes.append(said.strip())
    return tally


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exit-runs", type=int, default=200)
    parser.add_argument("--remove-runs", type=int, default=200)
    parser.add_argument("--fork-runs", type=int, default=20)
    parser.add_argument("--forks", type=int, default=200, help="forks per run of the fork case")
    parser.add_argument("--find", type=int, default=1_000_000, help="strings through Find")
    parser.add_argument("--jobs", type=int, default=4, help="children at once")
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds per child")
    parser.add_argument("--only", nargs="*", choices=["exit", "remove", "fork", "find"])
    options = parser.parse_args()

    cases = [
        ("exit", f"interpreter exit while 8 C++ threads post", EXIT, options.exit_runs, "0"),
        ("remove", "removal while 8 C++ threads post (5 each run)", REMOVE, options.remove_runs, "0"),
        ("fork", f"{options.forks} os.fork() while threads post and change sinks", FORK,
         options.fork_runs, str(options.forks)),
        ("find", f"{options.find} distinct strings through Find", FIND, 1, str(options.find)),
    ]
    results: Dict[str, Tally] = {}
    print(f"{'case':<58} {'runs':>5} {'ok':>5} {'aborted':>8} {'hung':>5} {'seconds':>8}")
    for key, title, code, runs, argument in cases:
        if options.only and key not in options.only:
            continue
        start = time.monotonic()
        tally = Run(key, code, runs, argument, options.deadline, options.jobs)
        results[key] = tally
        print(f"{title:<58} {tally.runs:>5} {tally.ok:>5} {tally.aborted:>8} {tally.hung:>5} "
              f"{time.monotonic() - start:>8.1f}", flush=True)
        for note in tally.notes:
            print("    " + note.replace("\n", "\n    "))
    return 0 if all(t.ok == t.runs for t in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
