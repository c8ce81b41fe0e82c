#!/usr/bin/python3
"""Checks the escaped code points of report lines and JSON strings, over the
whole code space, against this machine's Unicode database.

    checkFormatCharacters.py [EMULATOR...] PROGRAM

PROGRAM is printEscapedCodePoints (run under the emulator's words, if any).
A report line must escape exactly: the C0 controls, the backslash and DEL;
beyond ASCII the C1 controls, U+2028, U+2029 and every code point of general
category Cf. A JSON string escapes the same, and the quote. Surrogates,
which have no UTF-8 form, count as neither.
"""

import subprocess
import sys
import unicodedata


def ranges_to_set(ranges):
    points = set()
    for first, last in ranges:
        points.update(range(first, last + 1))
    return points


def describe(points):
    """The points as ranges with their names, for a failure message."""
    out = []
    for point in sorted(points)[:20]:
        out.append("U+%04X %s (%s)" % (point, unicodedata.name(chr(point), "<unnamed>"),
                                      unicodedata.category(chr(point))))
    if len(points) > 20:
        out.append("... %d in all" % len(points))
    return "\n    ".join(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    run = subprocess.run(sys.argv[1:], capture_output=True, text=True, check=True)
    printed = {"line": [], "json": []}
    for line in run.stdout.splitlines():
        kind, first, last = line.split()
        printed[kind].append((int(first, 16), int(last, 16)))

    surrogates = set(range(0xD800, 0xE000))
    beyond_ascii = set(range(0x80, 0xA0)) | {0x2028, 0x2029}
    beyond_ascii |= {c for c in range(0x110000)
                     if c not in surrogates and unicodedata.category(chr(c)) == "Cf"}
    expected = {
        "line": set(range(0x20)) | {0x5C, 0x7F} | beyond_ascii,
        "json": set(range(0x20)) | {0x22, 0x5C, 0x7F} | beyond_ascii,
    }
    failed = False
    for kind in ("line", "json"):
        got = ranges_to_set(printed[kind])
        missing = expected[kind] - got
        extra = got - expected[kind]
        if missing:
            print("%s: not escaped, but should be:\n    %s" % (kind, describe(missing)))
            failed = True
        if extra:
            print("%s: escaped, but should not be:\n    %s" % (kind, describe(extra)))
            failed = True
    if failed:
        print("(Unicode %s on this machine)" % unicodedata.unidata_version)
        sys.exit(1)
    print("line and JSON escaping match Unicode %s: %d code points beyond ASCII escaped"
          % (unicodedata.unidata_version, len(beyond_ascii)))


if __name__ == "__main__":
    main()
