#!/usr/bin/env python3
"""The Python bindings' benchmark (make bench): four rows, each measured
beside its baseline in this one process.

    PYTHONPATH=build/python python3 foundation/python/testenv/benchPython.py [--write docs/performance.md]

Rows 1 to 3 time a statement and its baseline in paired rounds (timeit loops
of the same length, back to back, their order alternating), and give the
median of each round's ratio with the medians of the two times. Row 4 times
every post of a C++ thread into the logging bridge, and into a naive bridge
that takes the interpreter's lock in Receive, while the main thread runs
Python code, and gives the posts' percentiles. --write puts the table into
the Markdown file between its Python benchmark marker lines (appended, with
a heading, if it has none).
"""

from __future__ import annotations

import argparse
import logging
import os
import platform
import statistics
import sys
import time
import timeit
from typing import Callable, Dict, List, Tuple

import _lqtesthelpers as helpers
from lqtoolkit.foundation import DiagnosticMgr, LoggingSink, Token
from lqtoolkit.vx import InstancerTokens

BEGIN = "<!-- python benchmark: begin (written by benchPython.py) -->"
END = "<!-- python benchmark: end -->"


def Paired(case: str, baseline: str, setup: Dict[str, object], rounds: int, number: int
           ) -> Tuple[float, float, float]:
    """(case's ns, baseline's ns, median ratio) over paired rounds."""
    caseTimer = timeit.Timer(case, globals=setup)
    baseTimer = timeit.Timer(baseline, globals=setup)
    caseTimer.timeit(number)
    baseTimer.timeit(number)
    caseTimes: List[float] = []
    baseTimes: List[float] = []
    ratios: List[float] = []
    for round in range(rounds):
        if round % 2:
            base = baseTimer.timeit(number)
            mine = caseTimer.timeit(number)
        else:
            mine = caseTimer.timeit(number)
            base = baseTimer.timeit(number)
        caseTimes.append(mine / number * 1e9)
        baseTimes.append(base / number * 1e9)
        ratios.append(mine / base)
    return statistics.median(caseTimes), statistics.median(baseTimes), statistics.median(ratios)


def Percentiles(samples: List[int]) -> Dict[str, float]:
    ordered = sorted(samples)

    def At(fraction: float) -> float:
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] / 1000.0

    return {"p50": At(0.5), "p99": At(0.99), "p99.9": At(0.999), "max": ordered[-1] / 1000.0}


def PostsWhilePythonIsBusy(count: int, intervalNs: int) -> List[int]:
    """A C++ thread's posts, each timed, while this thread computes."""
    poster = helpers.TimedPoster(count, intervalNs)
    busy = 0
    while not poster.IsDone():
        busy += sum(range(200))  # Python holds the interpreter's lock here
    return poster.GetNanoseconds()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--posts", type=int, default=20_000)
    parser.add_argument("--naive-posts", type=int, default=300)
    parser.add_argument("--write", metavar="MARKDOWN")
    options = parser.parse_args()

    rows: List[Tuple[str, str, str, str, str]] = []

    def Row(name: str, case: str, baseline: str, setup: Dict[str, object], target: str,
            labels: Tuple[str, str]) -> float:
        mine, base, ratio = Paired(case, baseline, setup, options.rounds, options.number)
        rows.append((name, f"{labels[0]} {mine:.1f} ns", f"{labels[1]} {base:.1f} ns",
                     f"{ratio:.2f}x", target))
        print(f"{name}: {mine:.1f} ns vs {base:.1f} ns, {ratio:.2f}x (target {target})", flush=True)
        return ratio

    # 1. str(token) of an immortal token.
    translate = InstancerTokens.translate
    cache = {translate: str(translate)}
    assert str(translate) is str(translate)
    setup: Dict[str, object] = {"t": translate, "cache": cache}
    Row("`str(token)`, an immortal token", "str(t)", "cache[t]", setup, "<= 1.1x; `a is b`",
        ("`str(t)`", "`cache[t]`"))
    Row("(a new `str` each call, for comparison)", "t.GetText()", "cache[t]", setup, "-",
        ("`t.GetText()`", "`cache[t]`"))

    # 2. Token(s) for a text already interned, against sys.intern(s); s is
    # an equal str that is not itself interned, as a text read from a file.
    immortalText = "".join(["instance", "Transform"])
    countedText = "".join(["counted ", "text"])
    held = Token(countedText)
    # Interned from other objects, kept alive (an interned str leaves the
    # table with its last reference), so that s and c stay plain strs that
    # sys.intern looks up: an interned object itself would return at once.
    interned = [sys.intern("".join(["instance", "Transform"])), sys.intern("".join(["counted ", "text"]))]
    assert sys.intern(immortalText) is not immortalText and sys.intern(countedText) is not countedText
    setup = {"Token": Token, "intern": sys.intern, "s": immortalText, "c": countedText}
    Row("`Token(s)`, s interned immortal", "Token(s)", "intern(s)", setup, "<= 2x",
        ("`Token(s)`", "`sys.intern(s)`"))
    Row("`Token(s)`, s interned counted", "Token(c)", "intern(c)", setup, "<= 2x",
        ("`Token(s)`", "`sys.intern(s)`"))

    # 3. A dict keyed by tokens against one keyed by their strs.
    names = [m for m in dir(InstancerTokens) if not m.startswith("_")]
    byToken = {getattr(InstancerTokens, n): i for i, n in enumerate(names)}
    byText = {n: i for i, n in enumerate(names)}
    setup = {"dt": byToken, "ds": byText, "t": InstancerTokens.scale, "s": "scale"}
    Row("`dict` look-up, a token key", "dt[t]", "ds[s]", setup, "<= 1.2x",
        ("`d[token]`", "`d[str]`"))
    del held, interned

    # 4. A C++ thread's post into the bridge while Python is busy.
    mgr = DiagnosticMgr.GetInstance()
    mgr.RemoveSink(mgr.GetStderrSink())
    quiet = logging.getLogger("lqtoolkit.bench")
    quiet.propagate = False
    quiet.addHandler(logging.NullHandler())
    bare = Percentiles(PostsWhilePythonIsBusy(options.posts, 20_000))
    sink = LoggingSink(quiet)
    mgr.AddSink(sink)
    # Once through the ring first: a slot's first report allocates its texts
    # (and the fresh pages fault); from then on they keep their capacity.
    PostsWhilePythonIsBusy(options.posts, 20_000)
    bridged = Percentiles(PostsWhilePythonIsBusy(options.posts, 20_000))
    mgr.RemoveSink(sink)
    dropped = sink.GetDroppedCount()
    seen: List[bytes] = []
    naive = helpers.NaiveBridge(seen.append)
    naive.Add()
    naiveTimes = Percentiles(PostsWhilePythonIsBusy(options.naive_posts, 20_000))
    naive.Remove()
    mgr.AddSink(mgr.GetStderrSink())
    for label, figures in (("no sink", bare), ("logging bridge", bridged), ("naive bridge", naiveTimes)):
        print(f"post, {label}: " + ", ".join(f"{k} {v:.2f} us" for k, v in figures.items()), flush=True)
    rows.append((
        "a C++ post into the bridge, posting thread, Python busy",
        f"p99 {bridged['p99']:.2f} µs (p50 {bridged['p50']:.2f}, p99.9 {bridged['p99.9']:.2f}, "
        f"max {bridged['max']:.1f}; {dropped} dropped of {options.posts})",
        f"naive bridge p99 {naiveTimes['p99']:.0f} µs (p50 {naiveTimes['p50']:.0f}); "
        f"no sink p99 {bare['p99']:.2f} µs",
        f"{bridged['p99'] / naiveTimes['p99']:.4f}x",
        "<= 1 µs at p99",
    ))

    table = [
        f"Measured {time.strftime('%Y-%m-%d')} on {platform.machine()}, Python "
        f"{platform.python_version()} ({sys.executable}), {os.cpu_count()} cores: rows 1 to 3 the "
        f"medians of {options.rounds} paired rounds of {options.number} calls; row 4 "
        f"{options.posts} posts (the naive bridge {options.naive_posts}) 20 µs apart while the "
        "main thread computes, after as many once through the bridge's ring of 4,096 reports.",
        "",
        "| case | measured | baseline, same run | ratio | target |",
        "|---|---|---|---|---|",
    ] + [f"| {name} | {mine} | {base} | {ratio} | {target} |" for name, mine, base, ratio, target in rows]
    print("\n".join(table))
    if options.write:
        Write(options.write, "\n".join(table))
    return 0


def Write(path: str, table: str) -> None:
    with open(path) as markdown:
        text = markdown.read()
    block = f"{BEGIN}\n{table}\n{END}"
    if BEGIN in text and END in text:
        text = text[: text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n## The Python bindings\n\n" + block + "\n"
    with open(path, "w") as markdown:
        markdown.write(text)


if __name__ == "__main__":
    sys.exit(main())
