#!/usr/bin/env bash
# The first-level data cache's misses per interning hit and miss on a
# stream of texts (measureCacheLines.cpp), counted by cachegrind with the
# machine's own cache sizes: each case run with and without its operations,
# and the difference divided by their number.
#
#   measureCacheLines.sh PROGRAM [OPERATIONS]
set -euo pipefail
program=$1
operations=${2:-20000}
command -v valgrind >/dev/null || { echo "measureCacheLines: valgrind is not installed" >&2; exit 2; }

# D1 read misses, D1 write misses and data references of one run.
counts() {
    local out
    out=$(mktemp)
    valgrind --tool=cachegrind --cache-sim=yes --cachegrind-out-file="$out" "$@" >/dev/null 2>&1
    awk '/^summary:/ { print $0 }' "$out" >"$out.summary"
    # events: Ir I1mr ILmr Dr D1mr DLmr Dw D1mw DLmw (cachegrind's order)
    local events
    events=$(awk '/^events:/ { $1 = ""; print }' "$out")
    python3 - "$events" "$(cat "$out.summary")" <<'PY'
import sys
names = sys.argv[1].split()
values = dict(zip(names, map(int, sys.argv[2].split()[1:])))
print(values["Dr"] + values["Dw"], values["D1mr"], values["D1mw"])
PY
    rm -f "$out" "$out.summary"
}

printf '%-34s %10s %10s %10s\n' case "D refs/op" "D1 miss/op" "of which w"
for bytes in 0 256; do
    for mode in hit miss; do
        read -r r1 mr1 mw1 < <(counts "$program" "$mode" "$operations" "$bytes")
        read -r r0 mr0 mw0 < <(LQ_CACHE_LINES_BASELINE=1 counts "$program" "$mode" "$operations" "$bytes")
        label="$mode, stream of 5000, $([ "$bytes" = 0 ] && echo '4-24 bytes' || echo "$bytes bytes")"
        python3 -c "import sys; o=$operations; print('%-34s %10.1f %10.2f %10.2f' % ('$label', ($r1-$r0)/o, ($mr1+$mw1-$mr0-$mw0)/o, ($mw1-$mw0)/o))"
    done
done
