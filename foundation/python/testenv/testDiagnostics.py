"""Diagnostics from Python: the caller's call context, error marks, and the
reports of a call in logging when it returns."""

from __future__ import annotations

import inspect
import logging
import os
import subprocess
import sys
import threading
import time
from typing import Callable, List

import pytest

import _lqtesthelpers as helpers
from lqtoolkit.foundation import LOGGER_NAME, DiagnosticMgr, ErrorMark, LoggingSink, Verify

Reports = Callable[[], List[logging.LogRecord]]


def Line() -> int:
    """The caller's line."""
    frame = inspect.currentframe()
    assert frame is not None and frame.f_back is not None
    return frame.f_back.f_lineno


def test_reports_carry_the_python_callers_context(
    mgr: DiagnosticMgr, bridge: LoggingSink, reports: Reports
) -> None:
    before = time.time()
    mgr.PostWarning("a warning"); warnLine = Line()  # noqa: E702
    mgr.PostError("an error"); errorLine = Line()  # noqa: E702
    mgr.PostFailedVerification("index < size", "index 4"); verifyLine = Line()  # noqa: E702
    mgr.PostFailedVerification(b"ok"); bareLine = Line()  # noqa: E702
    # In logging when each call returned: no flush needed.
    warning, error, verification, bare = reports()
    for record, line in [(warning, warnLine), (error, errorLine), (verification, verifyLine),
                         (bare, bareLine)]:
        assert record.pathname == __file__ and record.lineno == line
        assert record.funcName == "test_reports_carry_the_python_callers_context"
        assert record.thread == threading.get_ident() and record.process == os.getpid()
        assert before <= record.created <= time.time()
        assert record.name == LOGGER_NAME
    assert (warning.levelno, warning.getMessage(), warning.lqKind) == (logging.WARNING, "a warning", "warning")
    assert warning.lqErrorSerial is None
    assert (error.levelno, error.getMessage(), error.lqKind) == (logging.ERROR, "an error", "error")
    assert verification.getMessage() == "Failed verification: 'index < size' -- index 4"
    assert (verification.levelno, verification.lqKind, verification.lqCondition) == (
        logging.ERROR, "failedVerification", "index < size")
    assert bare.getMessage() == "Failed verification: 'ok'"
    assert error.lqErrorSerial + 1 == verification.lqErrorSerial == bare.lqErrorSerial - 1


def Outer(mgr: DiagnosticMgr) -> None:
    Inner(mgr)


def Inner(mgr: DiagnosticMgr) -> None:
    mgr.PostWarning("from Inner, on behalf of Outer", stacklevel=2)


def test_stacklevel_names_a_callers_caller(mgr: DiagnosticMgr, bridge: LoggingSink, reports: Reports) -> None:
    Outer(mgr)
    (record,) = reports()
    assert record.funcName == "Outer"
    assert record.lineno == inspect.getsourcelines(Outer)[1] + 1


def test_messages_are_kept_byte_for_byte(mgr: DiagnosticMgr, bridge: LoggingSink, reports: Reports) -> None:
    mgr.PostWarning(b"nul\0and \xff \xe2\x80\xae")
    mgr.PostWarning("escaped \udcff byte, \u00e4")
    mgr.PostWarning("100% %s %d, not a format")
    first, second, third = reports()
    assert first.lqMessage == b"nul\0and \xff \xe2\x80\xae"
    assert first.getMessage() == "nul\0and \\xff \u202e"
    assert second.lqMessage == b"escaped \xff byte, \xc3\xa4"
    assert third.getMessage() == "100% %s %d, not a format"


def test_reports_that_cxx_posts_in_a_call_are_in_logging_when_it_returns(
    bridge: LoggingSink, reports: Reports
) -> None:
    for i in range(50):
        helpers.PostInCall(i % 3, f"cxx {i}")
    records = reports()
    assert [r.lqMessage for r in records] == [f"cxx {i}".encode() for i in range(50)]
    assert {r.funcName for r in records} == {"PostHere"}
    assert all(r.pathname.endswith("testHelpersModule.cpp") and r.lineno > 0 for r in records)
    assert [r.lqKind for r in records[:3]] == ["warning", "error", "failedVerification"]
    assert records[2].lqCondition == "fromCxx"


def test_error_marks_see_this_threads_errors(mgr: DiagnosticMgr, quiet: None) -> None:
    with ErrorMark() as mark:
        mgr.PostWarning("warnings are no errors")
        assert mark.IsClean()
    assert mark.IsClean()
    with ErrorMark() as mark:
        mgr.PostError("python's error")
        assert not mark.IsClean()
    assert not mark.IsClean()
    with ErrorMark() as mark:
        helpers.PostInCall(1, "C++'s error")
    assert not mark.IsClean()
    with ErrorMark() as mark:
        helpers.PostOutsideCall(2, "C++'s failed verification")
    assert not mark.IsClean()
    with ErrorMark() as mark:
        assert Verify(1 + 1 == 2, "1 + 1 == 2")
        assert mark.IsClean()
        assert not Verify([], "[]")
    assert not mark.IsClean()


def test_error_marks_nest_and_ignore_other_threads(mgr: DiagnosticMgr, quiet: None) -> None:
    with ErrorMark() as outer:
        other = threading.Thread(target=mgr.PostError, args=("another thread's",))
        other.start()
        other.join()
        helpers.PostOnThreadsInCall(2, 2)  # warnings, and on other threads
        assert outer.IsClean()
        with ErrorMark() as inner:
            mgr.PostError("inner's")
        assert not inner.IsClean() and not outer.IsClean()
        with ErrorMark() as later:
            pass
        assert later.IsClean()
    assert not outer.IsClean()


def test_error_mark_misuse_raises(quiet: None) -> None:
    mark = ErrorMark()
    with pytest.raises(RuntimeError):
        mark.IsClean()
    with mark:
        with pytest.raises(RuntimeError):
            mark.__enter__()
        errors: List[BaseException] = []

        def Elsewhere() -> None:
            for call in (mark.IsClean, lambda: mark.__exit__(None, None, None)):
                try:
                    call()
                except RuntimeError as error:
                    errors.append(error)

        thread = threading.Thread(target=Elsewhere)
        thread.start()
        thread.join()
        assert len(errors) == 2
    with pytest.raises(RuntimeError):
        mark.__enter__()


def test_the_error_serial_counts_errors(mgr: DiagnosticMgr, quiet: None) -> None:
    serial = mgr.GetNextErrorSerial()
    mgr.PostWarning("no serial")
    mgr.PostError("one")
    mgr.PostFailedVerification("two")
    assert mgr.GetNextErrorSerial() == serial + 2
    with pytest.raises(TypeError):
        DiagnosticMgr()
    assert DiagnosticMgr.GetInstance() is mgr


def test_a_handler_may_post_remove_and_flush(mgr: DiagnosticMgr, quiet: None) -> None:
    # Re-entrant calls from a handler, on the posting thread and on the
    # sink's own thread: each ends, in order.
    logger = logging.getLogger("lqtoolkit.test.reentrant")
    logger.propagate = False
    seen: List[bytes] = []
    sink = LoggingSink(logger)

    class Reentrant(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            seen.append(record.lqMessage)
            if record.lqMessage == b"outer":
                mgr.PostWarning("nested")
                sink.Flush()
            if record.lqMessage == b"last":
                mgr.RemoveSink(sink)

    handler = Reentrant()
    logger.addHandler(handler)
    try:
        mgr.AddSink(sink)
        mgr.PostWarning("outer")
        assert seen == [b"outer", b"nested"]
        helpers.PostOutsideCall(0, "outer")  # through the queue, to the sink's thread
        helpers.PostOutsideCall(0, "last")
        sink.Flush()
        assert seen == [b"outer", b"nested", b"outer", b"nested", b"last"]
        # The handler of "last" removed the sink, on the sink's thread.
        assert "not added" in repr(sink)
        mgr.PostWarning("after removal")
        assert seen[-1] == b"last"
    finally:
        mgr.RemoveSink(sink)
        logger.removeHandler(handler)


def test_an_exception_from_logging_reaches_the_caller_after_every_report(
    mgr: DiagnosticMgr, bridge: LoggingSink, reports: Reports, caplog: pytest.LogCaptureFixture
) -> None:
    class Refuse(logging.Filter):
        def filter(self, record: logging.LogRecord) -> bool:
            if getattr(record, "lqMessage", b"") == b"refused":
                raise KeyError("refused")
            return True

    refuse = Refuse()
    logging.getLogger(LOGGER_NAME).addFilter(refuse)
    try:
        with pytest.raises(KeyError):
            helpers.PostInCall(0, "refused")
        mgr.PostWarning("after")
    finally:
        logging.getLogger(LOGGER_NAME).removeFilter(refuse)
    assert [r.lqMessage for r in reports()] == [b"after"]


def test_the_stderr_sink_can_be_removed_and_added(tmp_path: pytest.TempPathFactory) -> None:
    script = (
        "from lqtoolkit.foundation import DiagnosticMgr\n"
        "mgr = DiagnosticMgr.GetInstance()\n"
        "mgr.PostWarning('first')\n"
        "mgr.RemoveSink(mgr.GetStderrSink())\n"
        "mgr.PostWarning('hidden')\n"
        "mgr.AddSink(mgr.GetStderrSink())\n"
        "mgr.PostError('again')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        "<string>:3: warning: first (in <module>)",
        "<string>:7: error: again (in <module>)",
    ]
