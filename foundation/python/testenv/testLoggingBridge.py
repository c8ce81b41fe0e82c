"""The logging bridge under C++ threads: posts that never wait for Python, a
bounded queue with an exact count of what it dropped, posting order per
thread, removal, several sinks, fork and exit."""

from __future__ import annotations

import logging
import os
import re
import subprocess
import sys
import threading
from collections import defaultdict
from typing import Callable, Dict, Iterator, List, Tuple

import pytest

import _lqtesthelpers as helpers
from lqtoolkit.foundation import DiagnosticMgr, LoggingSink

Reports = Callable[[], List[logging.LogRecord]]

_POST = re.compile(rb"poster (\d+): post (\d+)")


def PostsByThread(records: List[logging.LogRecord]) -> Dict[Tuple[int, int], List[int]]:
    """The posters' post numbers, by (thread, poster), in the order logging got them."""
    posts: Dict[Tuple[int, int], List[int]] = defaultdict(list)
    for record in records:
        match = _POST.fullmatch(getattr(record, "lqMessage", b""))
        if match:
            posts[(record.thread, int(match[1]))].append(int(match[2]))
    return posts


class Collect(logging.Handler):
    """Keeps every record; the first one may be held until letGo is set."""

    def __init__(self, hold: bool = False) -> None:
        super().__init__()
        self.records: List[logging.LogRecord] = []
        self.holding = threading.Event()
        self.letGo = threading.Event()
        if not hold:
            self.letGo.set()

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)
        if len(self.records) == 1 and not self.letGo.is_set():
            self.holding.set()
            assert self.letGo.wait(60)


@pytest.fixture
def logger() -> Iterator[logging.Logger]:
    logger = logging.getLogger(f"lqtoolkit.test.bridge.{os.getpid()}.{id(object())}")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    yield logger
    logger.handlers.clear()


def test_cxx_threads_posts_arrive_whole_and_in_order(
    mgr: DiagnosticMgr, quiet: None, logger: logging.Logger
) -> None:
    collect = Collect()
    logger.addHandler(collect)
    sink = LoggingSink(logger, capacity=1 << 16)
    mgr.AddSink(sink)
    try:
        posters = helpers.Posters(8, 2000)
        posters.Join()
        sink.Flush()
    finally:
        mgr.RemoveSink(sink)
    assert sink.GetDroppedCount() == 0
    posts = PostsByThread(collect.records)
    assert len(posts) == 8
    assert all(numbers == list(range(2000)) for numbers in posts.values())
    record = collect.records[0]
    assert record.pathname.endswith("testHelpersModule.cpp") and record.funcName == "operator()"
    assert record.thread != threading.get_ident() and record.threadName


def test_posts_never_wait_for_python_and_drops_are_counted_exactly(
    mgr: DiagnosticMgr, quiet: None, logger: logging.Logger
) -> None:
    # The sink's thread is held in a handler while C++ threads post: they
    # finish all the same (their join holds the interpreter's lock the whole
    # time), the queue keeps 16, and the rest is counted.
    collect = Collect(hold=True)
    logger.addHandler(collect)
    sink = LoggingSink(logger, capacity=16)
    mgr.AddSink(sink)
    try:
        helpers.PostOutsideCall(0, "first")
        assert collect.holding.wait(60)
        posters = helpers.Posters(4, 500)
        posters.JoinHoldingGil()
        collect.letGo.set()
        sink.Flush()
        dropped = sink.GetDroppedCount()
        helpers.PostOutsideCall(0, "after")
        sink.Flush()
    finally:
        collect.letGo.set()
        mgr.RemoveSink(sink)
    kept = [r for r in collect.records if r.lqKind != "dropped"]
    counts = [r.lqDropped for r in collect.records if r.lqKind == "dropped"]
    assert 0 < dropped <= 2000 and sum(counts) == dropped
    assert len(kept) == 1 + 2000 - dropped + 1
    assert kept[0].lqMessage == b"first" and kept[-1].lqMessage == b"after"
    for numbers in PostsByThread(kept).values():
        assert numbers == sorted(numbers)


def test_posts_outside_a_call_go_through_the_queue(
    mgr: DiagnosticMgr, quiet: None, logger: logging.Logger
) -> None:
    collect = Collect()
    logger.addHandler(collect)
    sink = LoggingSink(logger)
    mgr.AddSink(sink)
    try:
        for i in range(100):
            helpers.PostOutsideCall(0, f"outside {i}")
        sink.Flush()
    finally:
        mgr.RemoveSink(sink)
    assert [r.lqMessage for r in collect.records] == [f"outside {i}".encode() for i in range(100)]
    assert {r.thread for r in collect.records} == {threading.get_ident()}


def test_posts_on_threads_that_a_call_starts(mgr: DiagnosticMgr, quiet: None, logger: logging.Logger) -> None:
    collect = Collect()
    logger.addHandler(collect)
    sink = LoggingSink(logger, capacity=1 << 14)
    mgr.AddSink(sink)
    try:
        helpers.PostOnThreadsInCall(4, 100)
        sink.Flush()
    finally:
        mgr.RemoveSink(sink)
    posts = PostsByThread(collect.records)
    assert sorted(numbers for numbers in posts.values()) == [list(range(100))] * 4


def test_removal_while_cxx_threads_post(mgr: DiagnosticMgr, quiet: None, logger: logging.Logger) -> None:
    collect = Collect()
    logger.addHandler(collect)
    posters = helpers.Posters(8)
    try:
        for _ in range(20):
            sink = LoggingSink(logger, capacity=256)
            mgr.AddSink(sink)
            mgr.AddSink(sink)  # added once
            mgr.RemoveSink(sink)
            # Every report it got is in logging now, and no later one comes.
            count = len(collect.records)
            helpers.PostInCall(0, "after removal")
            assert len(collect.records) == count
            mgr.RemoveSink(sink)  # removed already: nothing happens
    finally:
        posters.Stop()
    for numbers in PostsByThread(collect.records).values():
        assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)


def test_each_sink_gets_every_report(mgr: DiagnosticMgr, quiet: None) -> None:
    loggers = [logging.getLogger(f"lqtoolkit.test.several.{i}") for i in range(3)]
    collects = [Collect() for _ in loggers]
    sinks = []
    for logger, collect in zip(loggers, collects):
        logger.propagate = False
        logger.addHandler(collect)
        sinks.append(LoggingSink(logger))
        mgr.AddSink(sinks[-1])
    try:
        mgr.PostWarning("to all")
        helpers.Posters(2, 50).Join()
        for sink in sinks:
            sink.Flush()
    finally:
        for sink in sinks:
            mgr.RemoveSink(sink)
        for logger, collect in zip(loggers, collects):
            logger.removeHandler(collect)
    for collect in collects:
        assert collect.records[0].lqMessage == b"to all" and len(collect.records) == 101


def test_levels_that_the_logger_ignores_make_no_record(
    mgr: DiagnosticMgr, quiet: None, logger: logging.Logger
) -> None:
    collect = Collect()
    logger.addHandler(collect)
    logger.setLevel(logging.ERROR)
    sink = LoggingSink(logger)
    mgr.AddSink(sink)
    try:
        mgr.PostWarning("ignored")
        mgr.PostError("kept")
    finally:
        mgr.RemoveSink(sink)
    assert [r.lqMessage for r in collect.records] == [b"kept"]


CHILD_AFTER_FORK = r"""
import logging, os, sys, threading
import _lqtesthelpers as helpers
from lqtoolkit.foundation import DiagnosticMgr, LoggingSink

class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []
    def emit(self, record):
        if record.lqKind != "dropped":
            self.messages.append(record.lqMessage)

logger = logging.getLogger("fork")
logger.propagate = False
collect = Collect()
logger.addHandler(collect)
mgr = DiagnosticMgr.GetInstance()
mgr.RemoveSink(mgr.GetStderrSink())
sink = LoggingSink(logger, capacity=64)
mgr.AddSink(sink)
posters = helpers.Posters(2)          # post through the fork
changers = helpers.SinkChangers(2)    # and change sinks through it
for i in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        collect.messages.clear()
        mgr.PostWarning("child's own")
        helpers.Posters(1, 3).Join()  # a thread of the child's, through its queue
        sink.Flush()
        expected = [b"child's own"] + [b"poster 0: post %d" % n for n in range(3)]
        os._exit(0 if collect.messages == expected else 3)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.exit(f"child {i}: status {status}")
posters.Stop()
changers.Stop()
mgr.RemoveSink(sink)
print("forked", sys.argv[1])
"""


@pytest.mark.skipif(os.environ.get("LQ_SANITIZER") == "address",
                    reason="AddressSanitizer's allocator is not fork-safe (forkWhileAllocating.h)")
def test_a_forked_child_logs_its_own_posts() -> None:
    result = subprocess.run([sys.executable, "-c", CHILD_AFTER_FORK, "20"], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "forked 20"
