"""Fixtures of the foundation bindings' tests: a LoggingSink into the
library's logger, which propagates to pytest's caplog, with the standard
error sink out of the way."""

from __future__ import annotations

import logging
from typing import Callable, Iterator, List

import pytest

from lqtoolkit.foundation import LOGGER_NAME, DiagnosticMgr, LoggingSink


@pytest.fixture
def mgr() -> DiagnosticMgr:
    return DiagnosticMgr.GetInstance()


@pytest.fixture
def quiet(mgr: DiagnosticMgr) -> Iterator[None]:
    """No report lines on standard error while the test runs."""
    mgr.RemoveSink(mgr.GetStderrSink())
    try:
        yield
    finally:
        mgr.AddSink(mgr.GetStderrSink())


@pytest.fixture
def bridge(mgr: DiagnosticMgr, quiet: None, caplog: pytest.LogCaptureFixture) -> Iterator[LoggingSink]:
    """A LoggingSink into the library's logger, seen by caplog."""
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    sink = LoggingSink()
    mgr.AddSink(sink)
    try:
        yield sink
    finally:
        mgr.RemoveSink(sink)


@pytest.fixture
def reports(caplog: pytest.LogCaptureFixture) -> Callable[[], List[logging.LogRecord]]:
    """The records so far that came through a bridge (dropped counts aside)."""

    def Reports() -> List[logging.LogRecord]:
        return [r for r in caplog.records if getattr(r, "lqKind", None) not in (None, "dropped")]

    return Reports
