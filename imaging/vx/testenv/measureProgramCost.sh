#!/usr/bin/env bash
# Counts the instructions of the check program under callgrind, beside a
# program that loads the same libraries and only prints "OK", and prints what
# the check adds (registry start-up, token set creation and the check itself).
# Instruction counts are repeatable, unlike wall time.
#
# Usage: measureProgramCost.sh CHECK_PROGRAM FLOOR_PROGRAM
set -euo pipefail
check=$1
floor=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {
    valgrind --tool=callgrind --callgrind-out-file="$out/$2" "$1" >/dev/null 2>"$out/$2.log"
    sed -n 's/^summary: //p' "$out/$2"
}

checkCount=$(count "$check" check)
floorCount=$(count "$floor" floor)
awk -v c="$checkCount" -v f="$floorCount" 'BEGIN {
    printf "%-40s %12d instructions\n", "check program", c
    printf "%-40s %12d instructions\n", "floor (same libraries, prints OK)", f
    printf "%-40s %12d instructions (%+.2f%%, target at most +1%%)\n", "added by the check", c - f, 100 * (c - f) / f
}'
