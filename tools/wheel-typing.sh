#!/usr/bin/env bash
# Checks the typing of an installed wheel (PEP 561): builds the wheel in build-run/, the build
# folder of ./run.sh, which builds the same (so after ./run.sh nothing is compiled again; the
# wheel goes to build-wheel/), installs it into a fresh virtual environment with only mypy and
# pytest (and pytest-timeout) beside it, and runs the typing tests there, against the
# installed module and its stub-only package, with no MYPYPATH and no build folder in sight.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-wheel
mkdir -p "$dir"
rm -rf "$dir/dist" "$dir/venv"
# (The machine's pip configuration may name local package folders that do not exist; pip's
# warnings about them say nothing about this project.)
quiet_pip() { "$@" 2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2); }
echo "== wheel build ($dir)"
if ! quiet_pip .venv/bin/python -m pip wheel -q --disable-pip-version-check --no-deps \
        --no-build-isolation -w "$dir/dist" --config-settings=build-dir=build-run . \
        >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "wheel-typing: wheel build failed (whole log: $dir/build.log)" >&2
    exit 1
fi
wheel="$(ls "$dir"/dist/*.whl)"
.venv/bin/python -m venv "$dir/venv"
quiet_pip "$dir/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" \
    $(grep -E '^(mypy|pytest)' tools/requirements.txt)
echo "== typing tests against $(basename "$wheel")"
env -u PYTHONPATH -u MYPYPATH "$dir/venv/bin/python" -m pytest -q -p no:cacheprovider \
    tests/python/test_typing.py
