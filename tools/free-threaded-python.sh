#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 (configured with --disable-gil --enable-shared) once,
# into $VEZOR_CACHE/python3.13t (VEZOR_CACHE defaults to ~/.cache/vezor, outside the
# checkout), and prints the path of its interpreter on standard output; progress goes to
# standard error. A complete build found there is reused, so a second call takes a moment.
#
# The source is Debian's source package of python3.13 for Debian 13 (trixie), fetched with
# `apt-get source` from the Debian archive that the machine's own apt sources name (the
# one-line lists, sources.list and sources.list.d/*.list, and the deb822 sources.list.d/*.sources,
# where apt-config says they are), through a sources list, a package-index folder and a cache
# folder of its own (the -o options below), so that the machine's apt configuration and state
# are read but never changed. apt-get checks the signature of the release file against
# Debian's archive keyring and every downloaded file against the signed checksums; the
# package's upstream tarball is built.
#   VEZOR_JOBS=N                  compile jobs (default: the number of CPUs)
#   VEZOR_DEBIAN_ARCHIVE=URL      the Debian archive to take the source package from, in place
#                                 of those of the machine's apt sources
#   VEZOR_FT_TARBALL=URL|FILE     CPython's own source tarball of the release, used when the
#                                 Debian package cannot be had (no apt-get, no Debian archive in
#                                 the sources, no trixie key, no network); it must have the
#                                 pinned SHA-256 below. Unset (the default): no tarball.
set -euo pipefail
cd "$(dirname "$0")/.."
# CPython's make takes its own -j: a jobserver of the caller's (the test command's, for
# ninja) is not one it can join.
unset MAKEFLAGS MFLAGS

version=3.13.5
tarball="${VEZOR_FT_TARBALL:-}"
tarball_sha256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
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

# The Debian archives that the machine's apt sources name, one URI a line: those of the
# entries (enabled, of type deb or deb-src) for a Debian release, its updates or backports;
# not the security archive, which is laid out apart. apt-config says where the sources are
# (APT_CONFIG and Dir::Etc move them); without it, /etc/apt.
debian_archives() {
    local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/ LIST PARTS
    if command -v apt-config >/dev/null &&
       eval "$(apt-config shell LIST Dir::Etc::sourcelist/f PARTS Dir::Etc::sourceparts/d 2>/dev/null)"; then
        list="${LIST:-$list}" parts="${PARTS:-$parts}"
    fi
    local files=() f
    [ -r "$list" ] && files+=("$list")
    for f in "$parts"/*.list "$parts"/*.sources; do [ -r "$f" ] && files+=("$f"); done
    [ ${#files[@]} -gt 0 ] || return 0
    awk '
        function debian(suite) {
            if (suite ~ /-security$/) return 0
            sub(/-(updates|backports|proposed-updates)$/, "", suite)
            return suite ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldoldstable|oldstable|stable|testing|unstable)$/
        }
        function keep(uris, suites,   u, s, nu, ns, i, j) {
            nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
            for (j = 1; j <= ns; j++) if (debian(s[j])) break
            if (j > ns) return
            for (i = 1; i <= nu; i++) {
                if (u[i] == "" || u[i] ~ /^cdrom:/) continue
                sub(/\/+$/, "", u[i])
                if (!(u[i] in seen)) { seen[u[i]] = 1; print u[i] }
            }
        }
        function stanza() {
            if (types ~ /(^|[ \t])deb(-src)?([ \t]|$)/ && tolower(enabled) != "no") keep(uris, suites)
            types = uris = suites = enabled = ""
        }
        FNR == 1 { stanza(); deb822 = FILENAME ~ /\.sources$/ }
        /^[ \t]*#/ { next }
        deb822 {
            if ($0 ~ /^[ \t]*$/) { stanza(); next }
            if ($0 ~ /^[ \t]/) next                  # a continuation line (a key, say)
            field = tolower($0); sub(/:.*/, "", field)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
            if (field == "types") types = value
            else if (field == "uris") uris = value
            else if (field == "suites") suites = value
            else if (field == "enabled") enabled = value
            next
        }
        $1 == "deb" || $1 == "deb-src" {
            line = $0; sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
            if (line ~ /^\[/) sub(/^\[[^]]*\][ \t]*/, "", line)
            split(line, w, /[ \t]+/)
            keep(w[1], w[2])
        }
        END { stanza() }
    ' "${files[@]}"
}

# Debian's source package, through a private apt set-up. Prints the unpacked folder.
fetch_debian() {
    command -v apt-get >/dev/null || { say "apt-get is missing"; return 1; }
    [ -r "$keyring" ] || { say "Debian's archive keyring $keyring is missing"; return 1; }
    local archives
    if [ -n "${VEZOR_DEBIAN_ARCHIVE:-}" ]; then
        archives="$VEZOR_DEBIAN_ARCHIVE"
    else
        archives="$(debian_archives)"
        [ -n "$archives" ] || {
            say "the machine's apt sources name no Debian archive (VEZOR_DEBIAN_ARCHIVE=URL names one)"
            return 1
        }
    fi
    local apt="$work/apt" orig="$work/debian/python3.13_$version.orig.tar.xz" uri
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/debian"
    for uri in $archives; do
        echo "deb-src [signed-by=$keyring] $uri trixie main"
    done >"$apt/sources.list"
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

# CPython's source tarball from VEZOR_FT_TARBALL (a URL or a file), checked against its
# pinned SHA-256. Prints the unpacked folder.
fetch_tarball() {
    local tar="$work/Python-$version.tar.xz"
    say "fetching $tarball"
    if [ -f "$tarball" ]; then
        cp "$tarball" "$tar"
    elif command -v curl >/dev/null; then
        curl -fsSL -o "$tar" "$tarball" >>"$log" 2>&1 || { say "download failed"; return 1; }
    else
        wget -q -O "$tar" "$tarball" >>"$log" 2>&1 || { say "download failed"; return 1; }
    fi
    if ! echo "$tarball_sha256  $tar" | sha256sum -c --status; then
        say "$tarball does not have the SHA-256 of Python-$version.tar.xz ($tarball_sha256): not used"
        return 1
    fi
    tar -xJf "$tar" -C "$work"
    echo "$work/Python-$version"
}

src="$(fetch_debian)" || src=""
if [ -z "$src" ]; then
    [ -n "$tarball" ] || failed "Debian's source package of python3.13 could not be fetched (VEZOR_DEBIAN_ARCHIVE=URL names a Debian archive; VEZOR_FT_TARBALL=URL or FILE, CPython's own Python-$version.tar.xz)"
    say "Debian's source package could not be fetched; using $tarball"
    src="$(fetch_tarball)" || failed "no source of CPython $version could be fetched"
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
