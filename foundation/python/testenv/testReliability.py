"""The reliability figures' cases (reliability.py) with CI's counts: the
script itself takes the full counts of docs/performance.md."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("reliability.py")

# AddressSanitizer's allocator is not fork-safe: a child forked while other
# threads allocate may wait for its lock for good (forkWhileAllocating.h).
FORKS_WHILE_ALLOCATING = os.environ.get("LQ_SANITIZER") != "address"


@pytest.mark.parametrize(
    "case, counts",
    [
        ("exit", ["--exit-runs", "10"]),
        ("remove", ["--remove-runs", "10"]),
        pytest.param("fork", ["--fork-runs", "2", "--forks", "40"],
                     marks=pytest.mark.skipif(not FORKS_WHILE_ALLOCATING,
                                              reason="the sanitizer's allocator is not fork-safe")),
        ("find", ["--find", "100000"]),
    ],
)
def test_every_run_ends_well_and_in_time(case: str, counts: list[str]) -> None:
    result = subprocess.run(
        [sys.executable, str(SCRIPT), "--only", case, "--deadline", "60", *counts],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("case") and len(lines) >= 2
    runs, ok, aborted, hung = lines[1].split()[-5:-1]
    assert runs == ok and aborted == hung == "0", result.stdout
