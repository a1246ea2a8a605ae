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
