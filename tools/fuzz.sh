#!/usr/bin/env bash
# Builds the call-stream fuzzer (fuzz/: libFuzzer, clang-14, ASan + UBSan, CPython 3.9
# embedded) into build-fuzz and runs it, starting from the committed seed corpus fuzz/corpus.
# Usage: tools/fuzz.sh [SECONDS] [libFuzzer flags...]     (default: 60 seconds)
# New inputs go to build-fuzz/corpus (kept between local runs), never to fuzz/corpus; an
# input that fails a check is written to build-fuzz/artifacts/. See README.md, "Fuzzing".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

dir=build-fuzz
mkdir -p "$dir"
echo "== fuzzer build ($dir)"
if ! { .venv/bin/cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
         -DCMAKE_CXX_COMPILER=clang++-14 -DPython_EXECUTABLE="$PWD/.venv/bin/python" &&
       .venv/bin/ninja -C "$dir" calls_fuzzer; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "fuzz: build failed (whole log: $dir/build.log)" >&2
    exit 1
fi

mkdir -p "$dir/corpus" "$dir/artifacts"
echo "== fuzzing for ${seconds} s from fuzz/corpus ($(ls fuzz/corpus | wc -l) seeds)"
log="$dir/fuzz.log"
status=0
ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$dir/calls_fuzzer" -max_total_time="$seconds" -max_len=2048 -timeout=30 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$@" \
        "$dir/corpus" fuzz/corpus >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 200 "$log" | cut -c1-400
    echo "fuzz: failed (exit $status); whole log: $log; the input is in $dir/artifacts/" >&2
    exit "$status"
fi
grep -E '^(INFO: Seed:|#[0-9]+[[:space:]]+(INITED|DONE)|Done |stat::)' "$log" || tail -n 5 "$log"
