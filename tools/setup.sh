#!/usr/bin/env bash
# Installs what is missing of what building _vezor needs: a C++20 compiler, CPython 3.9 with
# its headers, and the virtual environment .venv with pip and the build tools
# (tools/requirements-build.txt). Debian packages are installed only when one of these is
# missing (tools/apt-install.sh: root or sudo then, waiting for a busy package lock).
#   tools/setup.sh          what ./run.sh needs
#   tools/setup.sh --test   also what the tests, the hardening stages and the benchmarks need:
#                           GoogleTest, Google Benchmark, clang-14 with its sanitizer runtimes
#                           and LLVM (Debian packages), and the Python packages of
#                           tools/requirements.txt (pytest, Hypothesis, ...).
#   tools/setup.sh --bench  also the benchmarks' own Python packages (bench/requirements-bench.txt:
#                           pydantic, which part 6 measures against), beside the tests'.
# PY39=/path/to/python3.9 chooses the interpreter; CXX, the compiler (as for CMake).
set -euo pipefail
cd "$(dirname "$0")/.."
test_tools=0 bench_tools=0
[ "${1:-}" = "--test" ] && test_tools=1
[ "${1:-}" = "--bench" ] && test_tools=1 bench_tools=1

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

find_py39() {
    local p=""
    if [ -n "${PY39:-}" ]; then
        p="$PY39"
    elif command -v pyenv >/dev/null && [ -x "$(pyenv prefix 3.9 2>/dev/null)/bin/python3.9" ]; then
        p="$(pyenv prefix 3.9)/bin/python3.9"
    else
        p="$(command -v python3.9 || true)"
    fi
    echo "$p"
}
PY39="$(find_py39)"
if [ -z "$PY39" ] || [ ! -x "$PY39" ]; then
    if offered python3.9; then
        tools/apt-install.sh python3.9 python3.9-venv python3.9-dev
        PY39="$(command -v python3.9)"
    else
        echo "setup: CPython 3.9 not found: install it (e.g. pyenv install 3.9) or set PY39=/path/to/python3.9" >&2
        exit 1
    fi
fi
# The headers (Python.h), for building the extension.
if ! "$PY39" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    if offered python3.9-dev; then
        tools/apt-install.sh python3.9-dev
    else
        echo "setup: $PY39 has no headers (Python.h): install its development files" >&2
        exit 1
    fi
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 9)' 2>/dev/null; then
    rm -rf .venv
    if ! "$PY39" -m venv .venv; then
        # Debian's own CPython keeps venv and ensurepip in a package of their own.
        rm -rf .venv
        offered python3.9-venv || { echo "setup: $PY39 cannot make a virtual environment" >&2; exit 1; }
        tools/apt-install.sh python3.9-venv
        "$PY39" -m venv .venv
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
    tools/apt-install.sh libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev llvm-14
    pip_install tools/requirements.txt
fi
[ "$bench_tools" -eq 0 ] || pip_install bench/requirements-bench.txt
