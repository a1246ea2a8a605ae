#!/usr/bin/env bash
# Prints the path of the CPython to build the module for, and fails printing nothing when
# none is found.
#   tools/find-python.sh          CPython 3.9 when found; otherwise the newest CPython 3.10 to
#                                 3.13 on the PATH (what ./run.sh uses)
#   tools/find-python.sh --3.9    CPython 3.9 only (the test command's reference interpreter)
# CPython 3.9 is looked for as PY39 (when set), through pyenv, then as python3.9 on the PATH.
set -uo pipefail

# The "X.Y.Z" of interpreter $1 when it runs and is CPython, else nothing.
cpython_version() {
    "$1" -c 'import platform, sys
if platform.python_implementation() == "CPython": print("%d.%d.%d" % sys.version_info[:3])' \
        2>/dev/null
}

py39() {
    local p
    if [ -n "${PY39:-}" ]; then
        echo "$PY39"
        return
    fi
    if command -v pyenv >/dev/null && p="$(pyenv prefix 3.9 2>/dev/null)/bin/python3.9" && [ -x "$p" ]; then
        echo "$p"
        return
    fi
    command -v python3.9 || true
}

p="$(py39)"
if [ -n "$p" ] && [ -x "$p" ]; then
    echo "$p"
    exit 0
fi
[ "${1:-}" = "--3.9" ] && exit 1

best="" best_version=""
for name in python3.13 python3.12 python3.11 python3.10 python3; do
    p="$(command -v "$name")" || continue
    v="$(cpython_version "$p")"
    case "$v" in 3.10.* | 3.11.* | 3.12.* | 3.13.*) ;; *) continue ;; esac
    if [ -z "$best" ] || [ "$(printf '%s\n%s\n' "$best_version" "$v" | sort -V | tail -n 1)" != "$best_version" ]; then
        best="$p" best_version="$v"
    fi
done
[ -n "$best" ] || exit 1
echo "$best"
