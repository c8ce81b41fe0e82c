"""The stubs and the package's annotations under Debian's mypy --strict, on a
small program that uses them (typingExample.py), which also runs."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).with_name("typingExample.py")


def test_mypy_strict_accepts_the_example_and_the_package(tmp_path: Path) -> None:
    pytest.importorskip("mypy", reason="Debian's python3-mypy is not installed")
    package = os.environ["PYTHONPATH"].split(os.pathsep)[0]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         str(EXAMPLE), os.path.join(package, "lqtoolkit")],
        capture_output=True, text=True, timeout=600, env={**os.environ, "MYPYPATH": package},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_wrong_use_is_refused(tmp_path: Path) -> None:
    pytest.importorskip("mypy", reason="Debian's python3-mypy is not installed")
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "from lqtoolkit.foundation import Token\n"
        "from lqtoolkit.vx import Instancer\n"
        "n: int = Token('x')\n"
        "Instancer.GetBuiltinPrimvarNames().append('not a token')\n"
        "Token(3)\n"
    )
    package = os.environ["PYTHONPATH"].split(os.pathsep)[0]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         str(wrong)],
        capture_output=True, text=True, timeout=600, env={**os.environ, "MYPYPATH": package},
    )
    assert result.returncode == 1
    assert result.stdout.count("error:") == 3, result.stdout


def test_the_example_runs() -> None:
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
