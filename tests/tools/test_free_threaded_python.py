"""tools/free-threaded-python.sh: a complete build in the cache folder is reused; otherwise
Debian's source package is fetched through a private apt set-up from the Debian archives that
the machine's own apt sources name (or VEZOR_DEBIAN_ARCHIVE), and a source tarball is used
only when VEZOR_FT_TARBALL names one, and only with the pinned checksum."""
import os
import shutil
import stat
import subprocess
import textwrap

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "free-threaded-python.sh")

pytestmark = pytest.mark.skipif(shutil.which("apt-config") is None,
                                reason="apt-config (which places the apt sources) is missing")

FAKES = {
    # Logs its command line and the sources list it was given, then fails as without network.
    "apt-get": """
        echo "apt-get $*" >>"$FAKE_LOG"
        for a in "$@"; do
            case "$a" in Dir::Etc::sourcelist=*) cat "${a#*=}" >>"$FAKE_LOG" ;; esac
        done
        echo "E: Failed to fetch" >&2; exit 100
    """,
    # Writes something that is not the release's tarball where -o says.
    "curl": """
        echo "curl $*" >>"$FAKE_LOG"
        while [ $# -gt 0 ]; do [ "$1" = -o ] && { echo tampered >"$2"; }; shift; done
    """,
}

# The machine's apt sources, in both formats: Debian archives (a release, its updates or
# backports; a URI named twice is taken once) among entries that are not (the security
# archive, another vendor's suite, a disabled or commented entry, a CD).
SOURCES = {
    "sources.list": """
        # deb file:/srv/commented bookworm main
        deb [arch=amd64 signed-by=/k.gpg] file:/srv/one/ bookworm main contrib
        deb-src file:/srv/one bookworm main
        deb file:/srv/security bookworm-security main
        deb file:/srv/vendor nodistro main
        deb cdrom:[Debian]/ bookworm main
    """,
    "sources.list.d/debian.sources": """
        Types: deb deb-src
        URIs: file:/srv/two file:/srv/three
        Suites: trixie trixie-updates
        Signed-By:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         URIs: file:/srv/in-a-key

        Types: deb
        URIs: file:/srv/disabled
        Suites: bookworm
        Enabled: no

        types: deb
        uris: file:/srv/four
        suites: bullseye-backports
    """,
    "sources.list.d/other.list": "deb file:/srv/five sid main\n",
    "sources.list.d/old.list.save": "deb file:/srv/not-a-list bookworm main\n",
}
ARCHIVES = ["file:/srv/one", "file:/srv/five", "file:/srv/two", "file:/srv/three",
            "file:/srv/four"]


def run(tmp_path, sources=SOURCES, **env_vars):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, body in FAKES.items():
        p = bin_dir / name
        p.write_text("#!/usr/bin/env bash\n" + body + "\n")
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    etc = tmp_path / "etc"
    (etc / "sources.list.d").mkdir(parents=True, exist_ok=True)
    (etc / "apt.conf.d").mkdir(exist_ok=True)
    for name, text in sources.items():
        (etc / name).write_text(textwrap.dedent(text).lstrip("\n"))
    (tmp_path / "apt.conf").write_text(f'Dir::Etc "{etc}/";\n')
    log = tmp_path / "log"
    log.write_text("")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_LOG=str(log),
               VEZOR_CACHE=str(tmp_path / "cache"), APT_CONFIG=str(tmp_path / "apt.conf"))
    for name in ("VEZOR_DEBIAN_ARCHIVE", "VEZOR_FT_TARBALL"):
        env.pop(name, None)
    env.update(env_vars)
    r = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    return r, log.read_text()


def private_sources(calls):
    return [l.split()[2] for l in calls.splitlines() if l.startswith("deb-src ")]


def test_a_complete_build_is_reused(tmp_path):
    py = tmp_path / "cache" / "python3.13t" / "bin" / "python3.13t"
    py.parent.mkdir(parents=True)
    py.write_text("#!/bin/sh\nexit 0\n")  # answers the release check
    py.chmod(0o755)
    r, calls = run(tmp_path)
    assert r.returncode == 1 and calls != ""  # no marker of a finished build: built again
    (tmp_path / "cache" / "python3.13t" / ".complete").write_text("")
    r, calls = run(tmp_path)
    assert (r.returncode, r.stdout, calls) == (0, f"{py}\n", "")


def test_the_source_package_comes_privately_from_the_machines_debian_archives(tmp_path):
    r, calls = run(tmp_path)
    assert r.returncode == 1
    apt = calls.splitlines()[0]
    # Every place apt-get reads sources from or writes state to is inside the cache folder.
    private = str(tmp_path / "cache")
    for option in ("Dir::Etc::sourcelist", "Dir::Etc::sourceparts", "Dir::State::Lists",
                   "Dir::Cache"):
        assert f"-o {option}={private}/" in apt
    lines = [l for l in calls.splitlines() if l.startswith("deb-src ")]
    assert lines == [f"deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
                     f" {uri} trixie main" for uri in ARCHIVES]
    # Without VEZOR_FT_TARBALL nothing else is fetched; the message says what to set.
    assert "curl" not in calls
    assert "VEZOR_DEBIAN_ARCHIVE=URL" in r.stderr and "VEZOR_FT_TARBALL" in r.stderr
    assert not os.path.exists(tmp_path / "cache" / "python3.13t")


@pytest.mark.parametrize("sources, archive, expected", [
    (SOURCES, "file:/srv/chosen", ["file:/srv/chosen"]),  # the setting wins over the sources
    ({"sources.list": "deb file:/srv/vendor nodistro main\n"}, None, []),
    ({}, None, []),
])
def test_the_archive_setting_and_sources_without_a_debian_archive(tmp_path, sources, archive,
                                                                  expected):
    r, calls = run(tmp_path, sources, **({"VEZOR_DEBIAN_ARCHIVE": archive} if archive else {}))
    assert r.returncode == 1
    assert private_sources(calls) == expected
    if not expected:  # apt-get is not even asked
        assert calls == ""
        assert "apt sources name no Debian archive (VEZOR_DEBIAN_ARCHIVE=URL" in r.stderr


def test_a_tarball_is_used_only_with_the_pinned_checksum(tmp_path):
    bad = tmp_path / "Python-3.13.5.tar.xz"
    bad.write_text("not the release\n")
    for tarball in (str(bad), "file:/srv/Python-3.13.5.tar.xz"):
        r, calls = run(tmp_path, VEZOR_FT_TARBALL=tarball)
        assert r.returncode == 1
        assert f"using {tarball}" in r.stderr
        assert f"{tarball} does not have the SHA-256 of Python-3.13.5.tar.xz" in r.stderr
        assert ("curl" in calls) == tarball.startswith("file:")
    assert not os.path.exists(tmp_path / "cache" / "python3.13t")
