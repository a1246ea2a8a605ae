#!/usr/bin/env bash
# Builds both modules for a free-threaded CPython 3.13 (tools/free-threaded-python.sh builds
# that interpreter once into a cache folder) and runs the Python suite on it, from its own
# virtual environment .venv-ft, in build-ft. Warnings are errors in the build.
# The threaded tests (tests/python/test_threads*.py) then run each in a process of its own,
# with PYTHON_GIL unset: the GIL must stay off during them (tests/python/conftest.py checks;
# a module that does not yet declare that it runs without the GIL is named at the end).
# PYTHON_FT=/path/to/python3.13t overrides the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

py="${PYTHON_FT:-$(tools/free-threaded-python.sh)}"
"$py" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))' ||
    { echo "free-threaded: $py is not a free-threaded CPython" >&2; exit 1; }

venv=.venv-ft
if [ ! -x "$venv/bin/python" ] ||
   [ "$("$venv/bin/python" -c 'import sys; print(sys.version)')" != "$("$py" -c 'import sys; print(sys.version)')" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
fi
# Installed once per version of the requirements file (a copy is kept in the environment).
if ! cmp -s tools/requirements.txt "$venv/installed-requirements.txt"; then
    # Binary packages only: the newest release of a package (or of one it needs) may have
    # none yet for a free-threaded interpreter and need a build, a Rust one say; pip then
    # takes the newest release that has one.
    # (The machine's pip configuration may name local package folders that do not exist;
    # pip's warnings about them say nothing about this project.)
    (cd tools && "../$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: \
         -r requirements.txt) \
        2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
    cp tools/requirements.txt "$venv/installed-requirements.txt"
fi
echo "== build for $("$venv/bin/python" -c 'import platform; print("CPython", platform.python_version())') free-threaded (build-ft)"

dir=build-ft
mkdir -p "$dir"
if ! { "$venv/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$venv/bin/ninja" \
         -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DVEZOR_WERROR=ON &&
       "$venv/bin/ninja" -C "$dir"; } >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "free-threaded: build failed (whole log: $dir/build.log)" >&2
    exit 1
fi

status=0
export PYTHONPATH="$PWD/$dir"
echo "== Python tests (free-threaded CPython)"
"$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore-glob='*/test_threads*' tests/python ||
    status=$?
shopt -s nullglob
threaded=(tests/python/test_threads*.py)
for file in "${threaded[@]}"; do
    echo "== $(basename "$file") (free-threaded CPython, PYTHON_GIL unset)"
    env -u PYTHON_GIL "$venv/bin/python" -m pytest -q -p no:cacheprovider "$file" || status=$?
done
[ ${#threaded[@]} -gt 0 ] || echo "== no threaded tests (tests/python/test_threads*.py)"
exit "$status"
