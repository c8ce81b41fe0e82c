#!/usr/bin/env bash
# Fuzzes every target of a fuzz build at once for a time budget, each from
# its seed corpus (corpus/<target>, read only) and a working corpus in the
# build folder, and prints one line per target: executions, coverage, and
# whether it found a fault. A fault's input is kept in the build folder's
# fuzz-artifacts/ and the log in fuzz-logs/. Exits non-zero if any target
# failed.
#
# Usage: runFuzzers.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts
mkdir -p "$logs" "$artifacts"

declare -A pids
for target in "$@"; do
    binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
    if [ -z "$binary" ]; then
        echo "$target: not built in $build" >&2
        exit 1
    fi
    corpus=$build/fuzz-corpus/$target
    mkdir -p "$corpus"
    "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$artifacts/$target-" \
        "$corpus" "$here/corpus/$target" >"$logs/$target.log" 2>&1 &
    pids[$target]=$!
done

failed=0
for target in "$@"; do
    status=0
    wait "${pids[$target]}" || status=$?
    log=$logs/$target.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
    if [ "$status" -eq 0 ]; then
        printf '%-20s passed  %12s execs in %ss, %s\n' "$target" "${execs:-?}" "$seconds" "$cov"
    else
        printf '%-20s FAILED  (status %s; see %s and %s)\n' "$target" "$status" "$log" "$artifacts"
        failed=1
    fi
done
exit "$failed"
