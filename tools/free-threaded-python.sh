#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 (configured with --disable-gil --enable-shared) once,
# into $VEZOR_CACHE/python3.13t (VEZOR_CACHE defaults to ~/.cache/vezor, outside the
# checkout), and prints the path of its interpreter on standard output; progress goes to
# standard error. A complete build found there is reused, so a second call takes a moment.
#
# The source is Debian's source package of python3.13 for Debian 13 (trixie), fetched with
# `apt-get source` through a sources list, a package-index folder and a cache folder of its
# own (the -o options below), so that the machine's own apt configuration and state are
# neither read for sources nor changed. apt-get checks the signature of the release file
# against Debian's archive keyring and every downloaded file against the signed checksums;
# the package's upstream tarball is built. When that cannot be done (no apt-get, no trixie
# key, no network to deb.debian.org), the python.org source tarball of the same release (the
# same file) is fetched instead and checked against its pinned SHA-256.
#   VEZOR_JOBS=N                  compile jobs (default: the number of CPUs)
#   VEZOR_FT_SOURCE=python.org    skip Debian's package and use the python.org tarball
#   VEZOR_DEBIAN_MIRROR=URL       another Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail
cd "$(dirname "$0")/.."

version=3.13.5
tarball_url="https://www.python.org/ftp/python/$version/Python-$version.tar.xz"
tarball_sha256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
debian_mirror="${VEZOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

cache="${VEZOR_CACHE:-$HOME/.cache/vezor}"
prefix="$cache/python3.13t"
py="$prefix/bin/python3.13t"
jobs="${VEZOR_JOBS:-$(nproc)}"

say() { echo "free-threaded CPython: $*" >&2; }

# Whether a complete build is in place: the marker written last, and an interpreter that
# runs and is the free-threaded release wanted.
ready() {
    [ -f "$prefix/.complete" ] && [ -x "$py" ] &&
        "$py" -c "import sys, sysconfig
sys.exit(not (sysconfig.get_config_var('Py_GIL_DISABLED') and sys.version.startswith('$version ')))" \
            2>/dev/null
}

mkdir -p "$cache"
if ready; then echo "$py"; exit 0; fi
# One build at a time per cache folder; a second caller waits and then finds it done.
exec 9>"$cache/python3.13t.lock"
if command -v flock >/dev/null; then flock 9; fi
if ready; then echo "$py"; exit 0; fi

work="$(mktemp -d "$cache/python3.13t-build.XXXXXX")"
log="$cache/python3.13t-build.log"
: >"$log"
trap 'rm -rf "$work"' EXIT
failed() {
    tail -n 40 "$log" >&2
    say "$1 (whole log: $log)"
    exit 1
}

# Debian's source package, through a private apt set-up. Prints the unpacked folder.
fetch_debian() {
    command -v apt-get >/dev/null || { say "apt-get is missing"; return 1; }
    [ -r "$keyring" ] || { say "Debian's archive keyring $keyring is missing"; return 1; }
    local apt="$work/apt" orig="$work/debian/python3.13_$version.orig.tar.xz"
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/debian"
    echo "deb-src [signed-by=$keyring] $debian_mirror trixie main" >"$apt/sources.list"
    local opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    say "fetching Debian's source package python3.13 (trixie) with apt-get source"
    apt-get -q "${opts[@]}" update >>"$log" 2>&1 || { say "apt-get update of trixie's sources failed"; return 1; }
    (cd "$work/debian" && apt-get -q "${opts[@]}" source --download-only python3.13) >>"$log" 2>&1 ||
        { say "apt-get source python3.13 failed"; return 1; }
    [ -f "$orig" ] || { say "trixie's python3.13 is not $version"; return 1; }
    # The package's upstream tarball, unpacked without Debian's patches: those lay the
    # interpreter out for a system installation in /usr (their site.py, for one, looks for a
    # virtual environment's packages in lib/python3.13, where a free-threaded one has
    # lib/python3.13t), which this private one is not.
    tar -xJf "$orig" -C "$work/debian"
    echo "$work/debian/Python-$version"
}

# The python.org tarball, checked against its pinned SHA-256. Prints the unpacked folder.
fetch_python_org() {
    local tar="$work/Python-$version.tar.xz"
    say "fetching $tarball_url"
    if command -v curl >/dev/null; then
        curl -fsSL -o "$tar" "$tarball_url" >>"$log" 2>&1 || { say "download failed"; return 1; }
    else
        wget -q -O "$tar" "$tarball_url" >>"$log" 2>&1 || { say "download failed"; return 1; }
    fi
    if ! echo "$tarball_sha256  $tar" | sha256sum -c --status; then
        say "Python-$version.tar.xz does not have the expected SHA-256 $tarball_sha256: not used"
        return 1
    fi
    tar -xJf "$tar" -C "$work"
    echo "$work/Python-$version"
}

src=""
if [ "${VEZOR_FT_SOURCE:-debian}" != python.org ]; then
    src="$(fetch_debian)" || { say "Debian's source package could not be fetched; using python.org's tarball"; src=""; }
fi
if [ -z "$src" ]; then
    src="$(fetch_python_org)" || failed "no source of CPython $version could be fetched"
fi

say "building CPython $version with --disable-gil into $prefix ($jobs jobs; a few minutes)"
rm -rf "$prefix"
# The interpreter finds its own library through the run path, wherever it is started from.
# (LDFLAGS_NODIST: not passed on to the extension modules built for this interpreter.) pip
# is not installed into the interpreter itself (Debian's patches refuse that): each virtual
# environment made from it gets its own.
(cd "$src" && ./configure --prefix="$prefix" --disable-gil --enable-shared --with-ensurepip=no \
     LDFLAGS_NODIST="-Wl,-rpath,$prefix/lib") >>"$log" 2>&1 || failed "configure failed"
make -C "$src" -j "$jobs" >>"$log" 2>&1 || failed "the build failed"
make -C "$src" install >>"$log" 2>&1 || failed "the installation failed"
touch "$prefix/.complete"
ready || failed "the interpreter built does not run as a free-threaded CPython $version"
say "ready: $py"
echo "$py"
