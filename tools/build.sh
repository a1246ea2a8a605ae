#!/usr/bin/env bash
# Builds the module and the native tests into the folder given (default: build).
# Extra arguments go to CMake (e.g. -DVEZOR_SANITIZE=address,undefined).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"; shift || true
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
         -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DVEZOR_TESTS=ON -DVEZOR_WERROR=ON "$@" &&
       .venv/bin/ninja -C "$dir"; } >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  exit 1
fi
