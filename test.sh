#!/usr/bin/env bash
# Sets up what is missing, builds the module and the native tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
tools/build.sh build
echo "== native tests"
(cd build && ../.venv/bin/ctest --output-on-failure)
echo "== Python tests"
PYTHONPATH="$PWD/build" .venv/bin/python -m pytest -q tests/python

# Hardening: the suites under sanitizers, a short fuzzing run, the newest CPython, the
# benchmarks' build and the typing of an installed wheel. Each stage runs even when an
# earlier one failed, so that one CI run shows every failure.
status=0
stage() {
    local name="$1" start=$SECONDS
    shift
    echo "== $name"
    "$@" || status=1
    echo "== $name: $((SECONDS - start)) s"
}
stage "sanitizers" tools/sanitize.sh
stage "call-stream fuzzer" tools/fuzz.sh "${VEZOR_FUZZ_SECONDS:-60}"
stage "newest CPython" tools/newest-python.sh
stage "benchmarks build" bench/run.sh --build-only
stage "installed wheel typing" tools/wheel-typing.sh
exit "$status"
