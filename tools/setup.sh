#!/usr/bin/env bash
# Installs what is missing of what building _vezor needs: a C++20 compiler, CPython with its
# headers (3.9, the reference; for ./run.sh without --test, the newest of 3.10 to 3.13 on the
# PATH when 3.9 is not found), and the virtual environment .venv with pip and the build tools
# (tools/requirements-build.txt). Debian packages are installed only when one of these is
# missing (tools/apt-install.sh: root or sudo then, waiting for a busy package lock).
#   tools/setup.sh          what ./run.sh needs
#   tools/setup.sh --test   also what the tests, the hardening stages and the benchmarks need:
#                           GoogleTest, Google Benchmark, clang-14 with its sanitizer runtimes
#                           and LLVM (Debian packages), the Python packages of
#                           tools/requirements.txt (pytest, Hypothesis, ...), and a
#                           free-threaded CPython 3.13, built once into a cache folder outside
#                           the checkout (tools/free-threaded-python.sh; a few minutes).
#   tools/setup.sh --bench  also the benchmarks' own Python packages (bench/requirements-bench.txt:
#                           pydantic, which part 6 measures against), beside the tests'.
#   --no-free-threaded      (after --test or --bench) all but the free-threaded CPython, which
#                           tools/free-threaded.sh builds when it is missing
# PY39=/path/to/python3.9 chooses CPython 3.9; CXX, the compiler (as for CMake).
set -euo pipefail
cd "$(dirname "$0")/.."
test_tools=0 bench_tools=0 free_threaded=1
for arg in "$@"; do
    case "$arg" in
        --test) test_tools=1 ;;
        --bench) test_tools=1 bench_tools=1 ;;
        --no-free-threaded) free_threaded=0 ;;
        *) echo "setup: unknown option $arg (--test, --bench, --no-free-threaded)" >&2; exit 2 ;;
    esac
done

# Whether compiler $1 compiles C++20.
cxx20() {
    command -v "$1" >/dev/null 2>&1 &&
        printf '#if __cplusplus < 202002L\n#error not C++20\n#endif\n' |
            "$1" -std=c++20 -x c++ -fsyntax-only - >/dev/null 2>&1
}
have_cxx=0
for cxx in ${CXX:-} c++ g++ clang++; do
    if cxx20 "$cxx"; then have_cxx=1; break; fi
done
[ "$have_cxx" -eq 1 ] || tools/apt-install.sh g++

# Whether Debian offers package $1.
offered() { command -v apt-cache >/dev/null && apt-cache show "$1" >/dev/null 2>&1; }

# The interpreter: CPython 3.9 when found, the reference for the tests; otherwise, for
# ./run.sh, the newest CPython 3.10 to 3.13 on the PATH (tools/find-python.sh).
if [ "$test_tools" -eq 1 ]; then
    PY="$(tools/find-python.sh --3.9)" || PY=""
else
    PY="$(tools/find-python.sh)" || PY=""
fi
if [ -z "$PY" ]; then
    if offered python3.9; then
        tools/apt-install.sh python3.9 python3.9-venv python3.9-dev
        PY="$(command -v python3.9)"
    elif [ "$test_tools" -eq 1 ]; then
        echo "setup: CPython 3.9, which the tests need, not found: install it (e.g. pyenv install 3.9) or set PY39=/path/to/python3.9" >&2
        exit 1
    else
        echo "setup: neither CPython 3.9 nor CPython 3.10 to 3.13 found: install one (e.g. pyenv install 3.9) or set PY39=/path/to/python3.9" >&2
        exit 1
    fi
fi
ver="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ "$ver" != 3.9 ]; then
    echo "setup: CPython 3.9 not found; using CPython $("$PY" -c 'import platform; print(platform.python_version())') ($PY), the newest of 3.10 to 3.13 on the PATH"
fi
# The headers (Python.h), for building the extension.
if ! "$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    if offered "python$ver-dev"; then
        tools/apt-install.sh "python$ver-dev"
    else
        echo "setup: $PY has no headers (Python.h): install its development files" >&2
        exit 1
    fi
fi

if [ ! -x .venv/bin/python ] ||
   [ "$(.venv/bin/python -c 'import sys; print(sys.version)' 2>/dev/null)" != "$("$PY" -c 'import sys; print(sys.version)')" ]; then
    rm -rf .venv
    if ! "$PY" -m venv .venv; then
        # Debian's own CPython keeps venv and ensurepip in a package of their own.
        rm -rf .venv
        offered "python$ver-venv" || { echo "setup: $PY cannot make a virtual environment" >&2; exit 1; }
        tools/apt-install.sh "python$ver-venv"
        "$PY" -m venv .venv
    fi
fi

# Installs the Python packages of requirements file $1 into .venv, unless that very file was
# installed there before (a copy of it is kept in .venv).
pip_install() {
    local req="$1" kept=".venv/installed-$(basename "$1")"
    cmp -s "$req" "$kept" && return 0
    # (The machine's pip configuration may name local package folders that do not exist; pip's
    # warnings about them say nothing about this project.)
    .venv/bin/python -m pip install -q --disable-pip-version-check -r "$req" \
        2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
    cp "$req" "$kept"
}
pip_install tools/requirements-build.txt

if [ "$test_tools" -eq 1 ]; then
    # (The libraries: for the free-threaded CPython that is built from source.)
    tools/apt-install.sh libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev llvm-14 \
        libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
    pip_install tools/requirements.txt
    [ "$free_threaded" -eq 0 ] || tools/free-threaded-python.sh >/dev/null
fi
[ "$bench_tools" -eq 0 ] || pip_install bench/requirements-bench.txt
