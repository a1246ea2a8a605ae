#!/usr/bin/env bash
# Runs the tests against sanitizer builds of the library (clang-14):
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer in build-asan: the native tests, then
#         the whole Python suite on CPython 3.9 with the ASan runtime preloaded and leak
#         checking on.
#   tsan  ThreadSanitizer in build-tsan: the native tests (threads calling the exported
#         functions without the interpreter lock).
# Usage: tools/sanitize.sh [asan|tsan]...   (default: both)
# The two run side by side. Any sanitizer report fails the run. Reports are written to files
# (log_path), so that a report in a child process (a death test, a fresh interpreter started
# by a test) is not lost in output that the test itself captures; they are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan)

CXX=clang++-14
jobs="$(nproc)"

# Builds the module and the native tests into folder $1 with the sanitizers $2; on failure
# shows the compiler's messages, which tools/build.sh keeps quiet.
build() {
    tools/build.sh "$1" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVEZOR_SANITIZE="$2" && return 0
    .venv/bin/ninja -C "$1" 2>&1 | tail -n 60
    echo "sanitize: build in $1 failed" >&2
    return 1
}

# Prints and counts the reports in folder $1; fails when there is one.
check_reports() {
    local dir="$1" what="$2" found=0 f
    for f in "$dir"/*; do
        [ -e "$f" ] || continue
        found=$((found + 1))
        echo "---- $f"
        # The first 150 lines say what and where; the file keeps the rest.
        head -n 150 "$f" | cut -c1-400
    done
    if [ "$found" -gt 0 ]; then
        echo "sanitize: $what: $found sanitizer report(s)" >&2
        return 1
    fi
    echo "sanitize: $what: no sanitizer reports"
}

run_asan() {
    local dir=build-asan
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer build ($dir)"
    build "$dir" address,undefined || return 1
    local reports="$PWD/$dir/sanitizer-reports"
    rm -rf "$reports" && mkdir -p "$reports"
    local supp="$PWD/tools/lsan.supp"
    local common="log_path=$reports/report:print_summary=1"
    # detect_leaks: LeakSanitizer runs at every process exit. The other checks are off by
    # default and cost little here. The quarantine of freed blocks is 32 MB instead of 256,
    # so that the tests which watch the process's memory stay meaningful.
    export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:strict_string_checks=1:quarantine_size_mb=32"
    export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
    export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"

    # PYTHONMALLOC=malloc sends every Python object through malloc, in the native tests'
    # embedded interpreter as in the Python suite: with CPython's small-object allocator,
    # objects live in arenas that LeakSanitizer does not scan, so blocks held only by Python
    # objects would look leaked (and blocks owned by the library could hide among them).
    export PYTHONMALLOC=malloc

    echo "== native tests (ASan+UBSan)"
    local status=0
    (cd "$dir" && ../.venv/bin/ctest --output-on-failure --output-junit ctest-results.xml -j "$jobs") || status=$?

    echo "== Python tests (ASan+UBSan, CPython 3.9)"
    # CPython is not built with ASan: the runtime is preloaded so that it is the first
    # library of the process, as ASan requires.
    local rt
    rt="$("$(command -v clang-14)" -print-file-name=libclang_rt.asan-x86_64.so)"
    LD_PRELOAD="$rt" PYTHONPATH="$PWD/$dir" \
        .venv/bin/python -m pytest -q -p no:cacheprovider tests/python || status=$?
    unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC
    check_reports "$reports" "ASan+UBSan" || status=1
    return "$status"
}

run_tsan() {
    local dir=build-tsan
    echo "== ThreadSanitizer build ($dir)"
    build "$dir" thread || return 1
    local reports="$PWD/$dir/sanitizer-reports"
    rm -rf "$reports" && mkdir -p "$reports"
    echo "== native tests (TSan)"
    local status=0
    TSAN_OPTIONS="log_path=$reports/report:halt_on_error=1:second_deadlock_stack=1" \
        bash -c "cd '$dir' && ../.venv/bin/ctest --output-on-failure --output-junit ctest-results.xml -j '$jobs'" || status=$?
    check_reports "$reports" "TSan" || status=1
    return "$status"
}

for stage in "${stages[@]}"; do
    case "$stage" in
        asan | tsan) ;;
        *) echo "sanitize: unknown stage '$stage' (asan, tsan)" >&2; exit 2 ;;
    esac
done
# The stages run side by side, each with its output kept apart and printed whole, in the
# order asked for.
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for i in "${!stages[@]}"; do
    ( "run_${stages[$i]}" || exit 1 ) >"$out/$i" 2>&1 &
    pids[$i]=$!
done
status=0
for i in "${!stages[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$out/$i"
done
exit "$status"
