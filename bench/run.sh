#!/usr/bin/env bash
# Measures _vezor against its speed and memory goals: sets up what is missing (the tests'
# set-up, which has Google Benchmark, and the benchmarks' own packages: pydantic), builds a
# Release build in build-bench/ (the library, the floor module and the native benchmarks) and
# runs the six parts, printing one table and a summary line, and drawing the thread results
# into bench/threads.svg.
# --quick: shorter runs; --build-only: build and stop (the test command does this, so that
# the benchmarks keep building).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --bench
# The benchmarks' own packages import (so the test command's build-only run checks the set-up).
.venv/bin/python -c 'import pydantic' || { echo "bench: pydantic is not installed in .venv" >&2; exit 1; }
.venv/bin/cmake -S bench -B build-bench -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=Release >/dev/null
.venv/bin/ninja -C build-bench >build-bench/ninja.log 2>&1 || { tail -n 60 build-bench/ninja.log >&2; exit 1; }
[ "${1:-}" = "--build-only" ] && exit 0
exec .venv/bin/python bench/report.py build-bench "$@"
