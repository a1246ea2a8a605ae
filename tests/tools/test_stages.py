"""tools/stages.sh, the test command's runner: stages side by side, a stage that waits for
another, each stage's output whole and in the listed order, the closing lines of
tools/tally.py over all stages, a failing exit status when one failed, and the builds'
jobserver."""
import os
import re
import subprocess
import textwrap

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(tmp_path, stages, slots=4):
    script = textwrap.dedent("""
        set -uo pipefail
        cd "$ROOT"
        . tools/stages.sh
        """) + textwrap.dedent(stages) + "run_stages\n"
    (tmp_path / "wait").write_text("#!/bin/sh\n" + WAIT + "\n")
    (tmp_path / "wait").chmod(0o755)
    env = dict(os.environ, ROOT=ROOT, T=str(tmp_path), VEZOR_TEST_STAGES=str(slots))
    env.pop("MAKEFLAGS", None)
    return subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True,
                          timeout=120)


# "$T/wait NAME [SECONDS]" waits (up to 20 s) for file $T/NAME to appear.
WAIT = 'for _ in $(seq $((${2:-20} * 10))); do [ -e "$T/$1" ] && exit 0; sleep 0.1; done; exit 1'


def blocks(out):
    """The stages' blocks: (name, lines between "== NAME" and "== NAME: N s...")."""
    found, lines = [], out.splitlines()
    i = 0
    while i < len(lines) and lines[i].startswith("== "):
        name = lines[i][3:]
        j = i + 1
        while not re.match(re.escape(f"== {name}: ") + r"\d+ s", lines[j]):
            j += 1
        found.append((name, lines[i + 1:j], lines[j]))
        i = j + 1
    return found, lines[i:]


def test_stages_run_side_by_side_and_print_whole_in_the_listed_order(tmp_path):
    # "slow" can end only once "fast" (listed after it) has run beside it, and "after" only
    # once "slow" has ended; each prints lines around its wait.
    r = run(tmp_path, """
        stage slow   -    bash -c 'echo slow 1; "$T/wait" fast && echo slow 2'
        stage fast   -    bash -c 'echo fast 1; touch "$T/fast"; echo fast 2'
        stage after  slow bash -c '[ -e "$T/fast" ] && echo after'
        stage tests  -    bash -c 'printf "%s\\n" "SKIPPED [1] t.py:3: no disk" "2 passed, 1 skipped in 0.1s"'
    """)
    assert r.returncode == 0, r.stdout + r.stderr
    found, rest = blocks(r.stdout)
    assert [(name, body) for name, body, _ in found] == [
        ("slow", ["slow 1", "slow 2"]), ("fast", ["fast 1", "fast 2"]), ("after", ["after"]),
        ("tests", ["SKIPPED [1] t.py:3: no disk", "2 passed, 1 skipped in 0.1s"])]
    assert rest == ["", "skipped:", "  tests: t.py:3: no disk", "5 passed, 0 failed, 1 skipped"]


def test_a_failing_stage_fails_the_run_and_the_others_still_run(tmp_path):
    r = run(tmp_path, """
        stage build  -     bash -c 'echo broken; exit 3'
        stage tests  build bash -c 'echo "1 failed, 4 passed in 0.2s"; exit 1'
        stage other  -     true
    """, slots=1)
    assert r.returncode == 1
    found, rest = blocks(r.stdout)
    assert [(name, re.sub(r"\d+ s", "N s", end)) for name, _, end in found] == [
        ("build", "== build: N s, failed (exit status 3)"),
        ("tests", "== tests: N s, failed (exit status 1)"), ("other", "== other: N s")]
    assert rest[-2:] == ["failed stages: build (1 failed, exit status 3); tests (1 failed, exit status 1)",
                         "5 passed, 2 failed, 0 skipped"]


def test_one_slot_runs_the_stages_one_after_another(tmp_path):
    # With one slot, "first" never sees "second" run: its wait fails.
    r = run(tmp_path, """
        stage first  - "$T/wait" second 1
        stage second - touch "$T/second"
    """, slots=1)
    assert r.returncode == 1
    assert re.search(r"^== first: \d+ s, failed \(exit status 1\)$", r.stdout, re.M)
    assert re.search(r"^== second: \d+ s$", r.stdout, re.M)


def test_builds_share_the_cores_through_a_jobserver(tmp_path):
    # A stage sees a fifo jobserver in MAKEFLAGS holding one token per core but one.
    r = run(tmp_path, """
        stage probe - bash -c 'f="${MAKEFLAGS##*fifo:}"; [ -p "$f" ] && exec 3<>"$f" &&
                               timeout 1 dd bs=1 count=1000 iflag=nonblock <&3 2>/dev/null | wc -c; true'
    """)
    assert r.returncode == 0, r.stdout + r.stderr
    found, _ = blocks(r.stdout)
    assert found[0][1] == [str(len(os.sched_getaffinity(0)) - 1)]


def test_a_stage_waiting_for_an_unknown_one_is_refused(tmp_path):
    r = run(tmp_path, "stage tests nothing true\n")
    assert r.returncode == 1
    assert "stage 'tests' waits for an unknown stage 'nothing'" in r.stderr
