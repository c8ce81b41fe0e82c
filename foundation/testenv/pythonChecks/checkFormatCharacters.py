#!/usr/bin/python3
"""Checks the escaped code points of report lines and JSON strings, over the
whole code space, against the Unicode Character Database file of the version
that the library's table of format characters was generated from.

    checkFormatCharacters.py DATABASE TABLE [EMULATOR...] PROGRAM

DATABASE is DerivedGeneralCategory.txt (Debian's unicode-data package), TABLE
foundation/internal/formatCharacters.inc, whose first line names its Unicode
version: the database must be of that version. PROGRAM is
printEscapedCodePoints (run under the emulator's words, if any). A report
line must escape exactly: the C0 controls, the backslash and DEL; beyond
ASCII the C1 controls, U+2028, U+2029 and every code point of general
category Cf. A JSON string escapes the same, and the quote. Surrogates,
which have no UTF-8 form, count as neither. Python's own unicodedata, whose
version follows the interpreter's, plays no part.
"""

import re
import subprocess
import sys

RANGE = re.compile(r"^([0-9A-F]{4,6})(?:\.\.([0-9A-F]{4,6}))?\s*;\s*(\w+)\s*#\s*(?:\[\d+\]\s*)?(.*)$")


def read_database(path):
    """The file's version, and each listed code point's (category, names)."""
    with open(path, encoding="utf-8") as database:
        lines = database.read().splitlines()
    version = re.match(r"^# DerivedGeneralCategory-(\d+\.\d+\.\d+)\.txt$", lines[0] if lines else "")
    if not version:
        sys.exit("%s: not a DerivedGeneralCategory file (its first line names no version)" % path)
    points = {}
    for line in lines:
        match = RANGE.match(line)
        if match:
            first = int(match.group(1), 16)
            last = int(match.group(2) or match.group(1), 16)
            for point in range(first, last + 1):
                points[point] = (match.group(3), match.group(4).strip())
    return version.group(1), points


def table_version(path):
    with open(path, encoding="utf-8") as table:
        match = re.search(r"\bof Unicode (\d+\.\d+\.\d+)\b", table.readline())
    if not match:
        sys.exit("%s: its first line names no Unicode version" % path)
    return match.group(1)


def ranges_to_set(ranges):
    points = set()
    for first, last in ranges:
        points.update(range(first, last + 1))
    return points


def describe(points, database):
    """The first points with the database's category and names, for a failure message."""
    out = []
    for point in sorted(points)[:20]:
        category, names = database.get(point, ("Cn", "unlisted"))
        out.append("U+%04X %s (%s)" % (point, names, category))
    if len(points) > 20:
        out.append("... %d in all" % len(points))
    return "\n    ".join(out)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    database_path, table_path = sys.argv[1:3]
    version, database = read_database(database_path)
    table = table_version(table_path)
    if version != table:
        sys.exit("%s is Unicode %s's, but the table %s is Unicode %s's: check against the "
                 "database of the table's version, or regenerate the table with "
                 "generateFormatCharacters.py" % (database_path, version, table_path, table))

    run = subprocess.run(sys.argv[3:], capture_output=True, text=True, check=True)
    printed = {"line": [], "json": []}
    for line in run.stdout.splitlines():
        kind, first, last = line.split()
        printed[kind].append((int(first, 16), int(last, 16)))

    beyond_ascii = set(range(0x80, 0xA0)) | {0x2028, 0x2029}
    beyond_ascii |= {point for point, (category, _) in database.items() if category == "Cf"}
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
            print("%s: not escaped, but should be:\n    %s" % (kind, describe(missing, database)))
            failed = True
        if extra:
            print("%s: escaped, but should not be:\n    %s" % (kind, describe(extra, database)))
            failed = True
    if failed:
        print("(against %s, Unicode %s)" % (database_path, version))
        sys.exit(1)
    print("line and JSON escaping match Unicode %s: %d code points beyond ASCII escaped"
          % (version, len(beyond_ascii)))


if __name__ == "__main__":
    main()
