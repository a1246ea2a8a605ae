#!/usr/bin/env bash
# Installs what is missing of what the tests need (tools/setup.sh), builds the module and the
# native tests, and runs every stage: the native and the Python tests, the tests of the
# tooling, then the hardening (the suites under sanitizers, a short fuzzing run, the newest
# CPython, a free-threaded CPython) and the benchmarks build. Each stage runs even when
# another one failed, so that one CI run shows every failure; the command fails when any
# stage fails.
# Stages that do not wait for one another run side by side, as many at a time as the
# machine's cores allow (VEZOR_TEST_STAGES=N sets how many). Each stage's output is kept
# apart and printed whole, in the order the stages are listed below, with its time.
# Each stage's output passes through tools/tally.py, which counts the tests the stage reports
# (a stage that reports none counts as one test); the last lines name each skipped test with
# its reason and say "N passed, N failed, N skipped" over all stages.
set -uo pipefail
cd "$(dirname "$0")"
# The free-threaded CPython, when it has to be built, is built by its own stage, beside the
# others.
tools/setup.sh --bench --no-free-threaded || exit 1

# pytest names each skipped test with its reason (-rs), in every stage that runs it.
export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-rs"
. tools/stages.sh

# One line a stage: its name, the stage whose results it uses ("-": none), the command.
stage "build"                  -             tools/build.sh build
stage "native tests"           build         bash -c 'cd build && ../.venv/bin/ctest --output-on-failure --output-junit ctest-results.xml'
stage "Python tests"           build         env PYTHONPATH="$PWD/build" .venv/bin/python -m pytest -q tests/python
stage "tooling tests"          build         .venv/bin/python -m pytest -q -p no:cacheprovider tests/tools
# Hardening: the suites under sanitizers, a short fuzzing run, the newest CPython and a
# free-threaded one.
stage "sanitizers"             -             tools/sanitize.sh
stage "call-stream fuzzer"     -             tools/fuzz.sh "${VEZOR_FUZZ_SECONDS:-60}"
stage "newest CPython"         -             tools/newest-python.sh
stage "free-threaded CPython"  -             tools/free-threaded.sh
stage "benchmarks build"       -             bench/run.sh --build-only
# The wheel is built in build-run, which ./run.sh (run by the tooling tests) has just built.
stage "installed wheel typing" "tooling tests" tools/wheel-typing.sh

run_stages
