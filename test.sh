#!/usr/bin/env bash
# Installs what is missing of what the tests need (tools/setup.sh --test), builds the module
# and the native tests, and runs every stage: the native and the Python tests, the tests of
# the tooling, then the hardening (the suites under sanitizers, a short fuzzing run, the
# newest CPython, a free-threaded CPython) and the benchmarks build. Each stage runs even
# when an earlier one failed, so that one CI run shows every failure; the command fails when
# any stage fails.
# Each stage's output passes through tools/tally.py, which counts the tests the stage reports
# (a stage that reports none counts as one test); the last lines name each skipped test with
# its reason and say "N passed, N failed, N skipped" over all stages.
set -uo pipefail
cd "$(dirname "$0")"
tools/setup.sh --test || exit 1

counts="$(mktemp)"
trap 'rm -f "$counts"' EXIT
# pytest names each skipped test with its reason (-rs), in every stage that runs it.
export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-rs"
status=0
stage() {
    local name="$1" start=$SECONDS rc
    shift
    echo "== $name"
    "$@" 2>&1 | .venv/bin/python tools/tally.py read "$name" "$counts"
    rc=${PIPESTATUS[0]}
    .venv/bin/python tools/tally.py end "$name" "$rc" "$counts"
    [ "$rc" -eq 0 ] || status=1
    echo "== $name: $((SECONDS - start)) s$([ "$rc" -eq 0 ] || echo ", failed (exit status $rc)")"
}

stage "build" tools/build.sh build
stage "native tests" bash -c 'cd build && ../.venv/bin/ctest --output-on-failure --output-junit ctest-results.xml'
stage "Python tests" env PYTHONPATH="$PWD/build" .venv/bin/python -m pytest -q tests/python
stage "tooling tests" .venv/bin/python -m pytest -q -p no:cacheprovider tests/tools
# Hardening: the suites under sanitizers, a short fuzzing run, the newest CPython and a
# free-threaded one.
stage "sanitizers" tools/sanitize.sh
stage "call-stream fuzzer" tools/fuzz.sh "${VEZOR_FUZZ_SECONDS:-60}"
stage "newest CPython" tools/newest-python.sh
stage "free-threaded CPython" tools/free-threaded.sh
stage "benchmarks build" bench/run.sh --build-only
stage "installed wheel typing" tools/wheel-typing.sh

echo
.venv/bin/python tools/tally.py summary "$counts" || status=1
exit "$status"
