#!/usr/bin/env bash
# Installs what building and testing _vezor needs, where it is missing:
# Debian packages (compiler, GoogleTest, Google Benchmark, clang for sanitizers and
# fuzzing) and a CPython 3.9 virtual environment in .venv with the Python packages.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in g++ libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev llvm-14; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

PY39="${PY39:-$(pyenv prefix 3.9 2>/dev/null)/bin/python3.9}"
if [ ! -x "$PY39" ]; then
  PY39="$(command -v python3.9 || true)"
fi
if [ -z "$PY39" ] || [ ! -x "$PY39" ]; then
  echo "setup: CPython 3.9 not found (pyenv install 3.9, or set PY39)" >&2
  exit 1
fi
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 9)' 2>/dev/null; then
  rm -rf .venv
  "$PY39" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r tools/requirements.txt
