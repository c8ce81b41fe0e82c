"""A small program on the bindings that mypy --strict checks (testTyping.py)."""

from __future__ import annotations

import logging
from typing import Dict, List

from lqtoolkit.foundation import DiagnosticMgr, ErrorMark, LoggingSink, Token, Verify
from lqtoolkit.vx import Instancer, InstancerTokens


def Check() -> bool:
    expected: List[Token] = [InstancerTokens.translate, InstancerTokens.rotate,
                             InstancerTokens.scale, InstancerTokens.instanceTransform]
    names = Instancer.GetBuiltinPrimvarNames()
    mgr = DiagnosticMgr.GetInstance()
    if len(names) != len(expected):
        mgr.PostWarning(f"expected {len(expected)}, got {len(names)}")
        return False
    for i, (want, got) in enumerate(zip(expected, names)):
        if want != got:
            mgr.PostWarning(f"names[{i}]: expected {want}, got {got}")
            return False
    return True


def main() -> int:
    mgr = DiagnosticMgr.GetInstance()
    sink = LoggingSink(logging.getLogger("example"), capacity=128)
    mgr.AddSink(sink)
    try:
        with ErrorMark() as mark:
            passed = Check()
            Verify(mark.IsClean(), "mark.IsClean()")
        byName: Dict[Token, str] = {Token(b"translate"): "t"}
        found: Token = Token.Find("translate")
        text: str = str(found) + found.GetText() + found.GetString()
        raw: bytes = bytes(found)
        return 0 if passed and mark.IsClean() and byName.get(found) == "t" and text and raw else 1
    finally:
        mgr.RemoveSink(sink)
        sink.Flush()


if __name__ == "__main__":
    raise SystemExit(main())
