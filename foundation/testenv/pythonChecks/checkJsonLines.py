#!/usr/bin/python3
"""Posts reports with hostile texts through the JSON Lines sink and parses
every line it writes with Python's json module.

    checkJsonLines.py [EMULATOR...] PROGRAM

PROGRAM is postJsonLines (run under the emulator's words, if any). Each line
must be one JSON object with exactly the sink's members, in order, whose
texts are the posted bytes decoded as UTF-8 with each maximal ill-formed
subsequence replaced by U+FFFD (Python's errors="replace" is that rule).
Reports of limited sites (a warning that carries a count, summaries) have
"suppressed" after "message", and a summary "summary" after it.
"""

import json
import random
import struct
import subprocess
import sys
import unicodedata

MEMBERS = ["kind", "serial", "file", "line", "function", "condition", "message"]
# The kinds that postJsonLines takes: a warning, an error, a failed
# verification, a limited warning that carries a count, the summaries of a
# warning's and an error's limited site.
KINDS = ["warning", "error", "failedVerification", "warning", "warning", "error"]
LIMITED, SUMMARY_OF_WARNING, SUMMARY_OF_ERROR = 3, 4, 5


def utf8(code_point):
    return chr(code_point).encode("utf-8")


def hostile_texts():
    """Texts every report field is tried with: controls, quotes, every
    invisible code point class, invalid UTF-8 of each kind, and random
    bytes."""
    fixed = [
        b"",
        b"plain",
        b'"quoted" back\\slash /slash',
        bytes(range(1, 0x20)) + b"\x7f",
        "café € 😀 \U0010ffff".encode("utf-8"),
        b"".join(utf8(c) for c in range(0x80, 0xA0)),
        utf8(0x2028) + utf8(0x2029),
    ]
    format_chars = [c for c in range(0x110000)
                    if not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) == "Cf"]
    fixed.append(b"".join(utf8(c) for c in format_chars))
    fixed += [
        b"\x80\xbf\xc0\xaf\xc1\xbf\xf5\xff\xfe",        # never valid
        b"\xe0\x80\xaf\xf0\x80\x80\xaf\xed\xa0\x80",    # overlong, surrogate
        b"\xf4\x90\x80\x80\xe2\x82x\xf0\x9f\x98",       # beyond U+10FFFF, cut short
        b"a\xf1\x80\x80\xe1\x80\xc2b\x80c\x80\xbfd",     # the Unicode Standard's example
    ]
    rng = random.Random(20240917)
    for _ in range(300):
        length = rng.randrange(0, 40)
        # Bytes biased towards UTF-8's lead and continuation bytes.
        pool = list(range(0x80, 0x100)) * 3 + list(range(0x20, 0x7F))
        fixed.append(bytes(rng.choice(pool) for _ in range(length)))
    return fixed


def c_string(text):
    return text.replace(b"\0", b"")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    texts = hostile_texts()
    reports = []
    for index, text in enumerate(texts):
        other = texts[(index * 7 + 3) % len(texts)]
        kind = index % 6
        file = c_string(other)
        function = c_string(text) if index % 4 else b""
        signature = c_string(texts[(index * 5 + 1) % len(texts)])
        condition = c_string(text)
        # A warning's or error's message keeps its NULs; a verification's
        # message, a limited one's and a summary's format are C strings.
        message = text + b"\0" + other if kind < 2 else c_string(other)
        reports.append((kind, file, function, signature, condition, message))

    stdin = b""
    for kind, *fields in reports:
        stdin += bytes([kind])
        for field in fields:
            stdin += struct.pack("<I", len(field)) + field
    run = subprocess.run(sys.argv[1:], input=stdin, capture_output=True, check=False)
    if run.returncode != 0:
        sys.exit("postJsonLines failed (%d): %s" % (run.returncode, run.stderr.decode(errors="replace")))

    # JSON Lines: UTF-8, one object per line.
    lines = run.stdout.decode("utf-8").split("\n")
    if lines[-1] != "":
        sys.exit("the output does not end with a newline")
    lines.pop()
    if len(lines) != len(reports):
        sys.exit("%d lines for %d reports" % (len(lines), len(reports)))

    def text(raw):
        return raw.decode("utf-8", errors="replace")

    failures = 0
    serial = None
    for number, (line, report) in enumerate(zip(lines, reports)):
        kind, file, function, signature, condition, message = report
        try:
            got = json.loads(line)
        except json.JSONDecodeError as error:
            print("line %d is not JSON (%s): %r" % (number, error, line))
            failures += 1
            continue
        if kind in (0, LIMITED, SUMMARY_OF_WARNING, SUMMARY_OF_ERROR):
            expected_serial = None
        else:
            expected_serial = got["serial"] if serial is None else serial + 1
            serial = expected_serial
        expected = {
            "kind": KINDS[kind],
            "serial": expected_serial,
            "file": text(file),
            "line": 1000 + number,
            "function": text(function if function else signature),
            "condition": text(condition) if kind == 2 else None,
            "message": text(message),
        }
        members = list(MEMBERS)
        if kind == LIMITED:
            expected["suppressed"] = 1
            members.append("suppressed")
        elif kind in (SUMMARY_OF_WARNING, SUMMARY_OF_ERROR):
            expected["suppressed"] = (number % 7) * 1000 + 1
            expected["summary"] = True
            members += ["suppressed", "summary"]
        if list(got) != members or got != expected:
            print("line %d: got %r\n  expected %r" % (number, got, expected))
            failures += 1
        # The raw line shows no control and no invisible code point.
        for char in line:
            if ord(char) < 0x20 or 0x7F <= ord(char) <= 0x9F or char in "\u2028\u2029" \
                    or unicodedata.category(char) == "Cf":
                print("line %d holds U+%04X raw" % (number, ord(char)))
                failures += 1
                break
    if failures:
        sys.exit("%d of %d lines wrong" % (failures, len(lines)))
    print("%d JSON lines parsed and matched" % len(lines))


if __name__ == "__main__":
    main()
