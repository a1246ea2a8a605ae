#!/usr/bin/env bash
# Builds the module and the native tests into the folder given (default: build).
# Extra arguments go to CMake (e.g. -DVEZOR_SANITIZE=address,undefined).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"; shift || true
.venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DVEZOR_TESTS=ON -DVEZOR_WERROR=ON "$@" >/dev/null
.venv/bin/ninja -C "$dir" >/dev/null
