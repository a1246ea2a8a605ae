#!/usr/bin/env bash
# Installs what is missing of what building needs (tools/setup.sh), builds _vezor and installs
# it into .venv with pip, and runs the example sessions (the flat functions, then the objects). The build folder build-run/ is kept:
# a second run compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build-run . \
    2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
.venv/bin/python examples/session.py
.venv/bin/python examples/objects.py
