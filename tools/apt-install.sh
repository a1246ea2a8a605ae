#!/usr/bin/env bash
# Installs those of the Debian packages named that are not installed yet, with apt-get.
# Root (or sudo) is needed only when one is missing. When another apt-get or dpkg holds the
# package lock, waits for it (checking every VEZOR_APT_POLL seconds, default 5) for up to
# VEZOR_APT_WAIT seconds (default 600), then stops with a message that says so.
# Usage: tools/apt-install.sh PACKAGE...
set -euo pipefail

need=()
for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
[ ${#need[@]} -gt 0 ] || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "setup: the Debian packages ${need[*]} are missing; installing them needs root (run as root, or install sudo)" >&2
        exit 1
    fi
    as_root=(sudo)
fi

limit="${VEZOR_APT_WAIT:-600}"
poll="${VEZOR_APT_POLL:-5}"
deadline=$((SECONDS + limit))
err="$(mktemp)"
trap 'rm -f "$err"' EXIT

# Runs apt-get with the arguments given; while another process holds the package lock (apt-get
# fails at once with "Could not get lock"), tries again until the deadline.
apt_get() {
    local rc waiting=0
    while :; do
        rc=0
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$err" || rc=$?
        if [ "$rc" -eq 0 ]; then
            return 0
        fi
        if ! grep -qiE 'could not get lock|unable to acquire the dpkg frontend lock|unable to lock' "$err"; then
            cat "$err" >&2
            return "$rc"
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "setup: another apt-get or dpkg still holds the package lock after ${limit} s; run this again when it has finished (VEZOR_APT_WAIT=SECONDS waits longer)" >&2
            return 1
        fi
        if [ "$waiting" -eq 0 ]; then
            echo "setup: another apt-get or dpkg holds the package lock; waiting for it (at most ${limit} s)" >&2
            waiting=1
        fi
        sleep "$poll"
    done
}

echo "setup: installing the Debian packages ${need[*]}"
apt_get update -qq
apt_get install -y -qq "${need[@]}" >/dev/null
