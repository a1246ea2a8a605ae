"""tools/free-threaded-python.sh: a complete build in the cache folder is reused; otherwise
Debian's source package is fetched through a private apt set-up, and the python.org tarball
that stands in for it is refused unless it has the pinned checksum."""
import os
import stat
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "free-threaded-python.sh")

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


def run(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, body in FAKES.items():
        p = bin_dir / name
        p.write_text("#!/usr/bin/env bash\n" + body + "\n")
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "log"
    log.write_text("")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_LOG=str(log),
               VEZOR_CACHE=str(tmp_path / "cache"))
    env.pop("VEZOR_FT_SOURCE", None)
    r = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    return r, log.read_text()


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


def test_sources_are_fetched_privately_and_a_bad_tarball_is_refused(tmp_path):
    r, calls = run(tmp_path)
    assert r.returncode == 1
    assert "Debian's source package could not be fetched" in r.stderr
    assert "does not have the expected SHA-256" in r.stderr
    apt = calls.splitlines()[0]
    # Every place apt-get reads sources from or writes state to is inside the cache folder.
    private = str(tmp_path / "cache")
    for option in ("Dir::Etc::sourcelist", "Dir::Etc::sourceparts", "Dir::State::Lists",
                   "Dir::Cache"):
        assert f"-o {option}={private}/" in apt
    assert "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
           " http://deb.debian.org/debian trixie main" in calls
    assert not os.path.exists(tmp_path / "cache" / "python3.13t")
