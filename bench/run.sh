#!/usr/bin/env bash
# Measures _vezor against its speed and memory goals: sets up what is missing (the tests'
# set-up, which has Google Benchmark, and the benchmarks' own packages: pydantic), builds a
# Release build in build-bench/ (the library, the floor module and the native benchmarks) and
# runs the six parts, printing one table and a summary line, and drawing the thread results
# into bench/threads.svg. Where the free-threaded CPython is present, the modules are built
# for it too (build-bench-ft), for the Python threads without the GIL.
# --quick: shorter runs; --build-only: build and stop (the test command does this, so that
# the benchmarks keep building).
set -euo pipefail
cd "$(dirname "$0")/.."
# (Building only, the free-threaded CPython is not needed: it is not built for it.)
if [ "${1:-}" = "--build-only" ]; then tools/setup.sh --bench --no-free-threaded; else tools/setup.sh --bench; fi
# The benchmarks' own packages import (so the test command's build-only run checks the set-up).
.venv/bin/python -c 'import pydantic' || { echo "bench: pydantic is not installed in .venv" >&2; exit 1; }
.venv/bin/cmake -S bench -B build-bench -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=Release >/dev/null
.venv/bin/ninja -C build-bench >build-bench/ninja.log 2>&1 || { tail -n 60 build-bench/ninja.log >&2; exit 1; }
[ "${1:-}" = "--build-only" ] && exit 0
# Python threads without the GIL: both modules, Release, for the free-threaded CPython 3.13
# that tools/setup.sh --test builds (VEZOR_FT_PYTHON names another), in build-bench-ft from
# the virtual environment .venv-ft. Without it, report.py says so and measures the rest.
ft="${VEZOR_FT_PYTHON:-$HOME/.cache/vezor/python3.13t/bin/python3.13t}"
if [ -x "$ft" ]; then
  if [ ! -x .venv-ft/bin/python ] ||
     [ "$(.venv-ft/bin/python -c 'import sys; print(sys.version)')" != "$("$ft" -c 'import sys; print(sys.version)')" ]; then
    rm -rf .venv-ft
    "$ft" -m venv .venv-ft
  fi
  .venv-ft/bin/python -m pip install -q --disable-pip-version-check --only-binary :all: \
    -r tools/requirements-build.txt 2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
  mkdir -p build-bench-ft
  { .venv-ft/bin/cmake -S . -B build-bench-ft -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv-ft/bin/ninja" \
      -DPython_EXECUTABLE="$PWD/.venv-ft/bin/python" -DCMAKE_BUILD_TYPE=Release &&
    .venv-ft/bin/ninja -C build-bench-ft; } >build-bench-ft/ninja.log 2>&1 ||
    { tail -n 60 build-bench-ft/ninja.log >&2; exit 1; }
fi
exec .venv/bin/python bench/report.py build-bench "$@"
