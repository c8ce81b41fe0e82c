"""The foundation library of the rendering toolkit: tokens and diagnostics.

    from lqtoolkit.foundation import DiagnosticMgr, ErrorMark, LoggingSink, Token

    mgr = DiagnosticMgr.GetInstance()
    mgr.AddSink(LoggingSink())             # every report into logging
    mgr.RemoveSink(mgr.GetStderrSink())    # and none on standard error
    with ErrorMark() as mark:
        mgr.PostWarning("names differ")    # this line is the report's place
    assert mark.IsClean()                  # warnings are no errors

The operations keep their C++ names (LqToken::Find, LqErrorMark::IsClean,
LqDiagnosticMgr::AddSink...), so the C++ documentation reads across; the
types drop the library prefix, which the module name carries.
"""

from __future__ import annotations

import atexit
import logging
import os
import threading
from typing import Dict, Optional, Tuple, Union

from . import _foundation
from ._foundation import ErrorMark, Token

__all__ = [
    "DiagnosticMgr",
    "DiagnosticSink",
    "ErrorMark",
    "LOGGER_NAME",
    "LoggingSink",
    "Token",
    "Verify",
]

#: The library's logger: where a LoggingSink sends reports unless told
#: otherwise. It has a NullHandler, as libraries' loggers do.
LOGGER_NAME = "lqtoolkit"
logging.getLogger(LOGGER_NAME).addHandler(logging.NullHandler())

_Text = Union[str, bytes]

_KINDS = ("warning", "error", "failedVerification")
_LEVELS = (logging.WARNING, logging.ERROR, logging.ERROR)


class DiagnosticSink:
    """A receiver of reports (LqDiagnosticSink): the standard error sink, or a
    LoggingSink. Registered with DiagnosticMgr.AddSink."""

    __slots__ = ()


class _StderrSink(DiagnosticSink):
    """The sink that writes report lines to standard error."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<the standard error sink>"


_stderrSink = _StderrSink()


class LoggingSink(DiagnosticSink):
    """A sink that hands every report to a logging.Logger.

    Each report becomes a LogRecord of the logger, handled as logger.handle()
    handles it: level WARNING for a warning, ERROR for an error and a failed
    verification; pathname, lineno and funcName from the report's call
    context; thread and threadName of the posting thread (its system name);
    created when it was posted; the message as text (UTF-8, invalid bytes
    backslash-escaped), a failed verification's as the report line writes it
    ("Failed verification: 'condition' -- message"). The record also carries
    lqKind ("warning", "error", "failedVerification"), lqErrorSerial (None for
    a warning), lqCondition and lqMessage (the message's exact bytes).

    A post never waits for Python. What a call of these bindings posts on the
    calling thread is in logging when the call returns, handled on that
    thread; what other threads post (C++ threads above all) is queued, up to
    capacity reports, and handed to logging in posting order by the sink's own
    thread. A full queue drops reports; a WARNING record then says how many
    (lqKind "dropped", lqDropped the count), once there is room.
    """

    __slots__ = ("_logger", "_capacity", "_core", "_thread", "_droppedBefore")

    def __init__(self, logger: Optional[logging.Logger] = None, capacity: int = 4096) -> None:
        if capacity < 1:
            raise ValueError("a LoggingSink's capacity is at least 1")
        self._logger = logger if logger is not None else logging.getLogger(LOGGER_NAME)
        self._capacity = capacity
        self._core: Optional[_foundation._BridgeSink] = None
        self._thread: Optional[threading.Thread] = None
        self._droppedBefore = 0

    @property
    def logger(self) -> logging.Logger:
        """The logger that reports go to."""
        return self._logger

    def Flush(self) -> None:
        """Returns once every report queued before the call is in logging
        (the posts of other threads). Waits without the interpreter's lock;
        must not be called while holding a lock that a handler of the logger
        takes."""
        core = self._core
        if core is not None:
            core.Flush()

    def GetDroppedCount(self) -> int:
        """The number of reports dropped since the sink was made."""
        core = self._core
        return self._droppedBefore + (core.GetDroppedCount() if core is not None else 0)

    def __repr__(self) -> str:
        state = "added" if self._core is not None else "not added"
        return f"<LoggingSink to logger {self._logger.name!r}, {state}>"


# Sinks added, in order, and the lock that orders their changes. The lock is
# never held while waiting for a sink's thread.
_active: Dict[LoggingSink, None] = {}
_changeLock = threading.Lock()


def _StartConsumer(sink: LoggingSink, core: _foundation._BridgeSink) -> threading.Thread:
    core._PrepareConsumer()
    thread = threading.Thread(
        target=core._RunConsumer, name=f"lqtoolkit logging to {sink._logger.name}", daemon=True
    )
    try:
        thread.start()
    except BaseException:
        core._RequestStop()
        raise
    return thread


def _AddLoggingSink(sink: LoggingSink) -> None:
    with _changeLock:
        if sink._core is not None:
            return
        core = _foundation._BridgeSink(sink._logger, sink._capacity)
        thread = _StartConsumer(sink, core)
        try:
            _foundation._AddSink(core)
        except BaseException:
            core._RequestStop()
            thread.join()
            raise
        sink._core = core
        sink._thread = thread
        _active[sink] = None


def _RemoveLoggingSink(sink: LoggingSink) -> None:
    with _changeLock:
        core, thread = sink._core, sink._thread
        if core is None or thread is None:
            return
        _foundation._RemoveSink(core)
        sink._core = None
        sink._thread = None
        del _active[sink]
        core._RequestStop()
    if core._IsConsumerThread():
        # A handler of this sink removes it: what is left is handed on here,
        # and the sink's thread returns once the handler has.
        core.Flush()
    else:
        thread.join()
    sink._droppedBefore += core.GetDroppedCount()


class DiagnosticMgr:
    """The process-wide diagnostics manager (LqDiagnosticMgr).

    Reports posted here carry the Python caller's file, line and function
    (stacklevel=2 names the caller's caller, as in logging). The message is
    text as it is: str (encoded as UTF-8 with "surrogateescape") or bytes.
    Posting releases the interpreter's lock while the sinks are called.
    """

    __slots__ = ()
    _instance: Optional["DiagnosticMgr"] = None

    def __new__(cls) -> "DiagnosticMgr":
        raise TypeError("DiagnosticMgr is the process's one manager: use DiagnosticMgr.GetInstance()")

    @staticmethod
    def GetInstance() -> "DiagnosticMgr":
        """The manager."""
        instance = DiagnosticMgr._instance
        if instance is None:
            instance = object.__new__(DiagnosticMgr)
            DiagnosticMgr._instance = instance
        return instance

    def GetNextErrorSerial(self) -> int:
        """The serial that the next error posted will take."""
        return _foundation._GetNextErrorSerial()

    def PostWarning(self, message: _Text, *, stacklevel: int = 1) -> None:
        """Reports a warning; nothing is recorded."""
        _foundation._Post(0, message, None, stacklevel)

    def PostError(self, message: _Text, *, stacklevel: int = 1) -> None:
        """Reports an error and records it for this thread's error marks."""
        _foundation._Post(1, message, None, stacklevel)

    def PostFailedVerification(
        self, condition: _Text, message: Optional[_Text] = None, *, stacklevel: int = 1
    ) -> None:
        """Reports that condition did not hold, with message, and records it
        as an error."""
        _foundation._Post(2, message, condition, stacklevel)

    def AddSink(self, sink: DiagnosticSink) -> None:
        """Adds sink after the others; a sink added already is left as it is.
        A LoggingSink starts its thread here."""
        if isinstance(sink, LoggingSink):
            _AddLoggingSink(sink)
        elif isinstance(sink, _StderrSink):
            _foundation._AddSink(_foundation._stderrSink)
        else:
            raise TypeError(f"not a sink of this library: {sink!r}")

    def RemoveSink(self, sink: DiagnosticSink) -> None:
        """Removes sink, if it is registered. Once RemoveSink returns the sink
        gets no more reports, and a LoggingSink has handed every report it got
        to logging and stopped its thread. Waits without the interpreter's
        lock; must not be called while holding a lock that the sink's
        handlers take."""
        if isinstance(sink, LoggingSink):
            _RemoveLoggingSink(sink)
        elif isinstance(sink, _StderrSink):
            _foundation._RemoveSink(_foundation._stderrSink)
        else:
            raise TypeError(f"not a sink of this library: {sink!r}")

    def GetStderrSink(self) -> DiagnosticSink:
        """The sink that writes report lines to standard error: registered
        from the start; it can be removed and added again."""
        return _stderrSink


def Verify(ok: object, condition: _Text, message: Optional[_Text] = None, *, stacklevel: int = 1) -> bool:
    """ok as a bool; when it is false, reports that condition did not hold
    (LQ_VERIFY's report, with the caller's call context)."""
    if ok:
        return True
    _foundation._Post(2, message, condition, stacklevel)
    return False


def _EmitDropped(logger: logging.Logger, count: int) -> None:
    if logger.isEnabledFor(logging.WARNING):
        record = logger.makeRecord(
            logger.name,
            logging.WARNING,
            __file__,
            0,
            f"{count} report{'s' if count != 1 else ''} dropped: the logging bridge's queue was full",
            (),
            None,
            "LoggingSink",
            {"lqKind": "dropped", "lqDropped": count},
        )
        logger.handle(record)


_Report = Tuple[int, Optional[int], bytes, int, bytes, bytes, bytes, int, int, bytes, int, int, int]


def _Emit(logger: logging.Logger, report: _Report) -> None:
    """Hands one report to logger: called by the bridge, with the interpreter's
    lock, on the posting thread or the sink's own."""
    (kind, serial, path, line, function, condition, message,
     ident, nativeId, threadName, postedNs, droppedBefore, droppedAfter) = report
    if droppedBefore:
        _EmitDropped(logger, droppedBefore)
    if kind >= 0 and logger.isEnabledFor(_LEVELS[kind]):
        text = message.decode("utf-8", "backslashreplace")
        conditionText = condition.decode("utf-8", "backslashreplace")
        if kind == 2:
            text = f"Failed verification: '{conditionText}'" + (f" -- {text}" if text else "")
        record = logger.makeRecord(
            logger.name,
            _LEVELS[kind],
            os.fsdecode(path),
            line,
            text,
            (),
            None,
            function.decode("utf-8", "backslashreplace"),
            {
                "lqKind": _KINDS[kind],
                "lqErrorSerial": serial,
                "lqCondition": conditionText,
                "lqMessage": message,
            },
        )
        created = postedNs / 1e9
        record.relativeCreated += (created - record.created) * 1000.0
        record.created = created
        record.msecs = (postedNs % 1_000_000_000) / 1e6
        if ident != threading.get_ident():
            record.thread = ident
            record.threadName = threadName.decode("utf-8", "backslashreplace") or f"thread {nativeId}"
        logger.handle(record)
    if droppedAfter:
        _EmitDropped(logger, droppedAfter)


_foundation._SetEmitter(_Emit)


def _Shutdown() -> None:
    # Before the interpreter finalises (and before logging's own shutdown,
    # registered earlier): each sink is removed, hands what it holds to
    # logging and stops its thread. Posts after this never enter Python.
    mgr = DiagnosticMgr.GetInstance()
    for sink in list(_active):
        mgr.RemoveSink(sink)


atexit.register(_Shutdown)


def _AfterForkInChild() -> None:
    # The child has the sinks but not their threads (the C++ side emptied
    # their queues: those reports are the parent's). A sink whose own thread
    # forked keeps it.
    global _changeLock
    _changeLock = threading.Lock()
    for sink in _active:
        core, thread = sink._core, sink._thread
        if core is None or (thread is not None and thread.is_alive()):
            continue
        sink._thread = _StartConsumer(sink, core)


os.register_at_fork(after_in_child=_AfterForkInChild)
