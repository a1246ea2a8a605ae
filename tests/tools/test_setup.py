"""The set-up commands: Debian packages only when missing, a busy package lock waited for,
and the main command's second run reusing its build."""
import os
import re
import stat
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Stand-ins for the system's commands. Each appends its command line to $FAKE_LOG.
FAKES = {
    # Installed: the packages listed in $FAKE_INSTALLED.
    "dpkg-query": """
        echo "dpkg-query $*" >>"$FAKE_LOG"
        for p in $FAKE_INSTALLED; do
            [ "$p" = "${@: -1}" ] && { printf 'install ok installed'; exit 0; }
        done
        exit 1
    """,
    # Fails as apt-get does when another process holds the lock, $FAKE_LOCKED times.
    "apt-get": """
        echo "apt-get $*" >>"$FAKE_LOG"
        n=$(grep -c '^apt-get' "$FAKE_LOG")
        if [ "$n" -le "${FAKE_LOCKED:-0}" ]; then
            echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
            exit 100
        fi
    """,
    "id": """[ "$1" = "-u" ] && echo "${FAKE_UID:-0}" """,
    "sudo": """echo "sudo $*" >>"$FAKE_LOG"; "$@" """,
}


# The Debian packages that tools/setup.sh --test asks for.
TEST_PACKAGES = ["libgtest-dev", "libbenchmark-dev", "clang-14", "libclang-rt-14-dev", "llvm-14",
                 "libssl-dev", "zlib1g-dev", "libffi-dev", "libbz2-dev", "liblzma-dev"]


@pytest.fixture
def fakes(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in FAKES.items():
        p = bin_dir / name
        p.write_text("#!/usr/bin/env bash\n" + body + "\n")
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "log"
    log.write_text("")

    def run(cmd, **env):
        full = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_LOG=str(log),
                    VEZOR_APT_POLL="0.2")
        full.update({k: str(v) for k, v in env.items()})
        r = subprocess.run(cmd, cwd=ROOT, env=full, capture_output=True, text=True, timeout=600)
        calls = [l.split()[0] for l in log.read_text().splitlines()]
        return r, calls
    return run


def test_nothing_missing_needs_no_root(fakes):
    r, calls = fakes(["tools/apt-install.sh", "g++", "clang-14"], FAKE_INSTALLED="g++ clang-14",
                     FAKE_UID=1000)
    assert r.returncode == 0, r.stderr
    assert "apt-get" not in calls and "sudo" not in calls


def test_build_setup_asks_for_no_package_when_the_build_needs_are_there(fakes):
    # This machine has a compiler, CPython 3.9 and .venv: nothing for apt-get to do, and no
    # question about the test tools' packages either.
    r, calls = fakes(["tools/setup.sh"], FAKE_UID=1000)
    assert r.returncode == 0, r.stderr
    assert calls == []


@pytest.mark.parametrize("args, builds_free_threaded", [
    (["--test"], True), (["--test", "--no-free-threaded"], False),
    (["--bench", "--no-free-threaded"], False),
])
def test_the_free_threaded_cpython_is_left_out_on_request(fakes, tmp_path, args,
                                                          builds_free_threaded):
    # No interpreter in the cache folder: --test builds one (here its fetch fails, as the
    # fake apt-get fetches nothing); --no-free-threaded leaves it to its stage.
    r, calls = fakes(["tools/setup.sh", *args], VEZOR_CACHE=tmp_path / "cache",
                     FAKE_INSTALLED=" ".join(TEST_PACKAGES))
    assert ("free-threaded CPython:" in r.stderr) == builds_free_threaded
    assert r.returncode == (1 if builds_free_threaded else 0), r.stderr


def test_missing_packages_installed_as_root_or_through_sudo(fakes):
    r, calls = fakes(["tools/apt-install.sh", "g++", "llvm-14"], FAKE_INSTALLED="g++")
    assert r.returncode == 0, r.stderr
    assert calls[-2:] == ["apt-get", "apt-get"] and "sudo" not in calls
    r, calls = fakes(["tools/apt-install.sh", "llvm-14"], FAKE_UID=1000)
    assert "sudo" in calls


def test_a_busy_package_lock_is_waited_for(fakes):
    r, calls = fakes(["tools/apt-install.sh", "llvm-14"], FAKE_LOCKED=3, VEZOR_APT_WAIT=60)
    assert r.returncode == 0, r.stderr
    assert calls.count("apt-get") == 5  # three refused, then update and install
    assert "holds the package lock; waiting for it (at most 60 s)" in r.stderr


def test_waiting_for_the_lock_ends_at_the_time_limit(fakes):
    r, calls = fakes(["tools/apt-install.sh", "llvm-14"], FAKE_LOCKED=10**6, VEZOR_APT_WAIT=1)
    assert r.returncode != 0
    assert "still holds the package lock after 1 s" in r.stderr
    assert "install" not in " ".join(calls)


def test_other_apt_failures_are_not_waited_for(fakes, tmp_path):
    (tmp_path / "bin" / "apt-get").write_text(
        "#!/usr/bin/env bash\necho \"apt-get $*\" >>\"$FAKE_LOG\"\n"
        "echo 'E: Unable to locate package llvm-14' >&2; exit 100\n")
    r, calls = fakes(["tools/apt-install.sh", "llvm-14"], VEZOR_APT_WAIT=60)
    assert r.returncode == 100
    assert "Unable to locate package llvm-14" in r.stderr
    assert calls.count("apt-get") == 1


@pytest.mark.timeout(1800)
def test_second_run_reuses_the_build():
    def module_built():
        found = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(ROOT, "build-run"))
                 for f in fs if f.startswith("_vezor.") and f.endswith(".so")]
        assert len(found) == 1, found
        return os.stat(found[0]).st_mtime_ns

    # A source touched: the first run compiles it again, showing the build's steps as it goes.
    os.utime(os.path.join(ROOT, "src", "zel", "project.cpp"))
    first = subprocess.run(["./run.sh"], cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert first.returncode == 0, first.stderr
    assert re.search(r"^run: building _vezor and vezor for CPython 3\.\d+\.\d+ ", first.stderr, re.M)
    assert re.search(r"^run: \[\d+/\d+\] Building CXX object src/zel/project\.cpp\.o$",
                     first.stderr, re.M), first.stderr
    built = module_built()
    second = subprocess.run(["./run.sh"], cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert second.returncode == 0, second.stderr
    assert second.stdout == first.stdout
    assert module_built() == built  # nothing compiled or linked again


# tools/find-python.sh: CPython 3.9 when found, otherwise the newest CPython 3.10 to 3.13 on
# the PATH; --3.9 takes 3.9 only. Each case: the interpreters on the PATH (name: what it
# reports, "" for one that is not CPython), whether pyenv has 3.9, and the one chosen.
@pytest.mark.parametrize("found, pyenv39, args, chosen", [
    ({"python3.9": "3.9.18", "python3.13": "3.13.0"}, False, [], "python3.9"),
    ({"python3.13": "3.13.0"}, True, [], "pyenv/versions/3.9.18/bin/python3.9"),
    ({"python3.10": "3.10.13", "python3.12": "3.12.1", "python3": "3.11.2"}, False, [], "python3.12"),
    # python3 is looked at too; a PyPy, a 3.8 and a 3.14 are not taken.
    ({"python3.13": "", "python3": "3.11.2", "python3.10": "3.8.10"}, False, [], "python3"),
    ({"python3": "3.14.0"}, False, [], None),
    ({"python3.12": "3.12.1"}, False, ["--3.9"], None),
])
def test_the_interpreter_chosen(tmp_path, found, pyenv39, args, chosen):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "sort", "tail"):
        (bin_dir / tool).symlink_to(subprocess.run(["bash", "-c", f"command -v {tool}"],
                                                   capture_output=True, text=True).stdout.strip())

    def fake_python(path, version):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"#!/bin/sh\n[ -n '{version}' ] && echo '{version}'\nexit 0\n")
        path.chmod(0o755)
    for name, version in found.items():
        fake_python(bin_dir / name, version)
    py39 = tmp_path / "pyenv" / "versions" / "3.9.18"
    if pyenv39:
        fake_python(py39 / "bin" / "python3.9", "3.9.18")
    (bin_dir / "pyenv").write_text(
        f"#!/bin/sh\n[ '{int(pyenv39)}' = 1 ] && [ \"$1 $2\" = 'prefix 3.9' ] && echo '{py39}' && exit 0\nexit 1\n")
    (bin_dir / "pyenv").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "PY39"}
    env["PATH"] = str(bin_dir)
    r = subprocess.run([os.path.join(ROOT, "tools", "find-python.sh"), *args], env=env,
                       capture_output=True, text=True, timeout=60)
    if chosen is None:
        assert (r.returncode, r.stdout) == (1, "")
    else:
        assert r.returncode == 0, r.stderr
        assert r.stdout == str(tmp_path / ("bin/" + chosen if "/" not in chosen else chosen)) + "\n"
