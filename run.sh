#!/usr/bin/env bash
# Installs what is missing of what building needs (tools/setup.sh), builds _vezor and installs
# it into .venv with pip, and runs the example sessions (the flat functions, then the objects).
# The build's steps are shown on standard error as they go ("run: [12/40] Building ...").
# The build folder build-run/ is kept: a second run compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
mkdir -p build-run
log=build-run/pip.log
echo "run: building _vezor and vezor for CPython $(.venv/bin/python -c 'import platform; print(platform.python_version())')" \
     "in build-run/ (a first build takes a minute or two; the whole output goes to $log)" >&2
# pip -v passes the build's output on; of it, the build backend's stages ("*** Building
# project with Ninja...") and Ninja's steps are shown.
status=0
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build-run . 2>&1 | tee "$log" |
    awk '/^[[:space:]]*\*\*\* / || /^[[:space:]]*\[[0-9]+\/[0-9]+\] / {
             sub(/^[[:space:]]+/, ""); gsub(/CMakeFiles\/[^ ]*\.dir\//, ""); print "run: " $0; fflush()
         }' >&2 || status=$?
if [ "$status" -ne 0 ]; then
    grep -v 'is ignored: it is neither a file nor a directory' "$log" | tail -n 60 >&2
    echo "run: the build failed (whole output: $log)" >&2
    exit "$status"
fi
.venv/bin/python examples/session.py
.venv/bin/python examples/objects.py
