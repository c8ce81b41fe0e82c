"""The check program's check, through the bindings: the builtin primvar names
are members 11 to 14 of the instancer token set, in order, by identity, and
no error is posted meanwhile. Run as a script it is the program itself
(OK/FAILED and the status; the reasons as report lines on standard error),
against the real library or, given a test double's build of lqtoolkit.vx._vx,
against that double; the tests below run it for each scenario of the C++
program's and expect what the program gives."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from typing import List, Optional, Tuple

import pytest


def TestDeprecatedPrimvarNames() -> bool:
    from lqtoolkit.foundation import DiagnosticMgr
    from lqtoolkit.vx import Instancer, InstancerTokens

    expected = [InstancerTokens.translate, InstancerTokens.rotate, InstancerTokens.scale,
                InstancerTokens.instanceTransform]
    names = Instancer.GetBuiltinPrimvarNames()
    mgr = DiagnosticMgr.GetInstance()
    if len(names) != len(expected):
        mgr.PostWarning("Unexpected response size from GetBuiltinPrimvarNames; "
                        f"expected {len(expected)}, got {len(names)}")
        return False
    for i, (want, got) in enumerate(zip(expected, names)):
        if got != want:  # identity of the records
            mgr.PostWarning(f"names[{i}]: expected {want.GetText()}, got {got.GetText()}")
            return False
    return True


def main(scenarioModule: Optional[str]) -> int:
    if scenarioModule:
        # The double's build takes the place of the real module.
        location = importlib.util.spec_from_file_location("lqtoolkit.vx._vx", scenarioModule)
        assert location is not None and location.loader is not None
        module = importlib.util.module_from_spec(location)
        sys.modules[location.name] = module
        location.loader.exec_module(module)
    from lqtoolkit.foundation import DiagnosticMgr, ErrorMark

    with ErrorMark() as mark:
        passed = TestDeprecatedPrimvarNames()
        if not mark.IsClean():
            DiagnosticMgr.GetInstance().PostFailedVerification("mark.IsClean()")
    ok = passed and mark.IsClean()
    print("OK" if ok else "FAILED", flush=True)
    return 0 if ok else 1


REPORT_LINE = re.compile(r"^.*:\d+: (warning|error): (.*) \(in (\w+)\)$")
SIZE = "Unexpected response size from GetBuiltinPrimvarNames; expected 4, got {}"
DOUBLE_ERROR = ("error", "builtin primvar names of the test double are incomplete",
                "GetBuiltinPrimvarNames")
MARK = ("error", "Failed verification: 'mark.IsClean()'", "main")


def Warning(message: str) -> Tuple[str, str, str]:
    return ("warning", message, "TestDeprecatedPrimvarNames")


# scenario: the verdict line (None: none), the status, the report lines
SCENARIOS = {
    "Match": ("OK", 0, []),
    "Empty": ("FAILED", 1, [Warning(SIZE.format(0))]),
    "Five": ("FAILED", 1, [Warning(SIZE.format(5))]),
    "Swapped": ("FAILED", 1, [Warning("names[1]: expected rotate, got scale")]),
    "FourthWrong": ("FAILED", 1, [Warning("names[3]: expected instanceTransform, got instancer")]),
    "EmptyToken": ("FAILED", 1, [Warning("names[1]: expected rotate, got")]),
    "ErrorPosted": ("FAILED", 1, [DOUBLE_ERROR, MARK]),
    "WrongAndError": ("FAILED", 1, [DOUBLE_ERROR, Warning("names[1]: expected rotate, got scale"),
                                    MARK]),
}


def Scenarios() -> dict[str, str]:
    pairs = [p.split("=", 1) for p in os.environ.get("VX_PY_SCENARIO_MODULES", "").split(",") if p]
    return dict(pairs)


def RunCheck(scenarioModule: Optional[str]) -> Tuple[List[str], int, List[Tuple[str, ...]], str]:
    result = subprocess.run([sys.executable, __file__] + ([scenarioModule] if scenarioModule else []),
                            capture_output=True, text=True, timeout=60)
    reports = [m.groups() for m in map(REPORT_LINE.match, result.stderr.splitlines()) if m]
    return result.stdout.splitlines(), result.returncode, reports, result.stderr


def test_the_check_passes_against_the_real_library() -> None:
    assert TestDeprecatedPrimvarNames()
    assert RunCheck(None)[:3] == (["OK"], 0, [])


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_each_double_fails_as_the_program_does(scenario: str) -> None:
    modules = Scenarios()
    if scenario not in modules:
        pytest.skip("the check program's scenarios are not built")
    verdict, status, reports = SCENARIOS[scenario]
    stdout, returncode, seen, stderr = RunCheck(modules[scenario])
    assert (stdout, returncode) == ([verdict], status), stderr
    # "got " of an empty token loses its blank at the line's end.
    assert [(k, m.rstrip(), f) for k, m, f in seen] == reports, stderr


def test_a_set_that_cannot_be_built_raises() -> None:
    modules = Scenarios()
    if "ConstructorThrows" not in modules:
        pytest.skip("the check program's scenarios are not built")
    stdout, returncode, _, stderr = RunCheck(modules["ConstructorThrows"])
    # No verdict: the exception ends the program, as it does the C++ one.
    assert stdout == [] and returncode == 1
    assert "RuntimeError: instancer token set unavailable" in stderr


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else None))
