#!/usr/bin/env bash
# Sets up what is missing, installs _vezor into .venv with pip and runs an example session.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check .
.venv/bin/python examples/session.py
