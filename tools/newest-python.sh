#!/usr/bin/env bash
# Builds the module for the newest CPython that pyenv has installed (CPython 3.9 stays the
# target; this build shows deprecated or version-specific use of the C API early) and runs
# the whole Python suite on it, from its own virtual environment .venv-newest, in
# build-newest. Warnings are errors, so a deprecation warning of the newer headers fails.
# PYTHON_NEWEST=/path/to/python overrides the choice.
set -euo pipefail
cd "$(dirname "$0")/.."

py="${PYTHON_NEWEST:-}"
if [ -z "$py" ]; then
    # The highest X.Y.Z among pyenv's installed versions (plain CPython releases only).
    ver="$(pyenv versions --bare 2>/dev/null | grep -E '^[0-9]+\.[0-9]+\.[0-9]+$' | sort -V | tail -n 1 || true)"
    if [ -z "$ver" ]; then
        echo "newest-python: no CPython installed by pyenv" >&2
        exit 1
    fi
    py="$(pyenv root)/versions/$ver/bin/python${ver%.*}"
fi
[ -x "$py" ] || { echo "newest-python: $py not found" >&2; exit 1; }

venv=.venv-newest
if [ ! -x "$venv/bin/python" ] ||
   [ "$("$venv/bin/python" -c 'import sys; print(sys.version)')" != "$("$py" -c 'import sys; print(sys.version)')" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
fi
# (The machine's pip configuration may name local package folders that do not exist; pip's
# warnings about them say nothing about this project.)
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r tools/requirements.txt \
    2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
echo "== build for $("$venv/bin/python" -c 'import platform; print("CPython", platform.python_version())') (build-newest)"

dir=build-newest
mkdir -p "$dir"
if ! { "$venv/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$venv/bin/ninja" \
         -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DVEZOR_TESTS=ON -DVEZOR_WERROR=ON &&
       "$venv/bin/ninja" -C "$dir"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "newest-python: build failed (whole log: $dir/build.log)" >&2
    exit 1
fi

status=0
echo "== native tests (embedding the newest CPython)"
(cd "$dir" && "../$venv/bin/ctest" --output-on-failure --output-junit ctest-results.xml -j "$(nproc)") || status=$?
echo "== Python tests (newest CPython)"
PYTHONPATH="$PWD/$dir" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python || status=$?
exit "$status"
