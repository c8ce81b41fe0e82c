#!/usr/bin/env bash
# Line coverage of the foundation library's sources when each fuzz target
# replays its seed corpus and the working corpus that `make fuzz` grew, from
# a coverage-instrumented fuzz build (llvm-cov).
#
# Usage: coverage.sh FUZZ_BUILD_DIR TARGET...
set -euo pipefail
fuzzBuild=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../../.." && pwd)
build=$fuzzBuild-coverage

cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DLQ_BUILD_FUZZERS=ON -DLQ_BUILD_TESTS=OFF \
    -DLQ_BUILD_BENCHMARKS=OFF -DLQ_BUILD_CHECK_PROGRAM=OFF \
    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
cmake --build "$build" >/dev/null

library=$(find "$build/foundation" -maxdepth 1 -name 'liblqFoundation.so.*.*' | head -n 1)
for target in "$@"; do
    binary=$build/foundation/testenv/fuzzing/$target
    rm -f "$build/$target".profraw
    dirs=("$here/corpus/$target")
    [ -d "$fuzzBuild/fuzz-corpus/$target" ] && dirs+=("$fuzzBuild/fuzz-corpus/$target")
    LLVM_PROFILE_FILE="$build/$target.profraw" "$binary" -runs=0 "${dirs[@]}" >/dev/null 2>&1
    llvm-profdata merge -sparse "$build/$target.profraw" -o "$build/$target.profdata"
    echo "== $target"
    llvm-cov report "$binary" -object "$library" -instr-profile="$build/$target.profdata" \
        "$source/foundation" -ignore-filename-regex='testenv' | sed 's|'"$source"'/||'
done
