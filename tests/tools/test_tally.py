"""tools/tally.py: the counts of the test command's closing line, from the stages' output."""
import os
import subprocess
import sys
import textwrap

import pytest

TALLY = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "tally.py")

PYTEST_OUT = """\
....s..s.
SKIPPED [1] tests/python/test_registry.py:336: no C compiler
SKIPPED [2] tests/python/test_x.py:9: memory is held in ASan's quarantine
7 passed, 3 skipped in 2.51s
"""

CTEST_OUT = """\
Test project {dir}
1/4 Test #1: A.One ...............   Passed    0.00 sec
2/4 Test #2: A.Two ...............***Skipped   0.00 sec
3/4 Test #3: A.Three .............***Failed    0.00 sec
4/4 Test #4: c_caller ............   Passed    0.00 sec

50% tests passed, 1 tests failed out of 4

The following tests did not run:
\t  2 - A.Two (Skipped)

The following tests FAILED:
\t  3 - A.Three (Failed)
"""

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="4" failures="1" skipped="1">
 <testcase name="A.Two" classname="A.Two" status="notrun">
  <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
  <system-out>[ RUN      ] A.Two
edges_test.cpp:71: Skipped
needs its own operator new
[  SKIPPED ] A.Two (0 ms)
</system-out>
 </testcase>
</testsuite>
"""


def tally(tmp_path, *stages):
    """Feeds each (name, output, status) through tally.py; returns the summary's lines and
    exit status."""
    counts = tmp_path / "counts"
    for name, output, status in stages:
        r = subprocess.run([sys.executable, TALLY, "read", name, str(counts)], input=output,
                           capture_output=True, text=True, check=True)
        assert r.stdout == output  # the stage's output passes through unchanged
        subprocess.run([sys.executable, TALLY, "end", name, str(status), str(counts)], check=True)
    r = subprocess.run([sys.executable, TALLY, "summary", str(counts)], capture_output=True,
                       text=True)
    return r.stdout.splitlines(), r.returncode


@pytest.mark.parametrize("stages, closing, status", [
    # pytest: skipped tests counted as many as its closing line says.
    ([("py", PYTEST_OUT, 0)], "7 passed, 0 failed, 3 skipped", 0),
    # A stage that reports no tests counts as one, by its exit status.
    ([("build", "compiled\n", 0), ("fuzz", "crash\n", 77)], "1 passed, 1 failed, 0 skipped", 1),
    # Tests all passed, yet the stage failed (a sanitizer report found afterwards).
    ([("asan", "12 passed in 1.00s\n", 1)], "12 passed, 1 failed, 0 skipped", 1),
    # CTest counts a skipped test among the passed ones; it is taken off them.
    ([("native", CTEST_OUT.format(dir="/nowhere"), 8)], "2 passed, 1 failed, 1 skipped", 1),
    # Two suites in one stage, and several stages, are summed.
    ([("newest", "100% tests passed out of 53\n" + PYTEST_OUT, 0), ("py", PYTEST_OUT, 0)],
     "67 passed, 0 failed, 6 skipped", 0),
])
def test_closing_line_sums_the_stages(tmp_path, stages, closing, status):
    lines, rc = tally(tmp_path, *stages)
    assert lines[-1] == closing
    assert rc == status


def test_skipped_tests_are_named_with_their_reasons(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    (build / "ctest-results.xml").write_text(JUNIT)
    ctest = CTEST_OUT.format(dir=build).replace("1 tests failed", "0 tests failed")
    ctest = ctest.replace("50% tests passed", "100% tests passed")
    lines, _ = tally(tmp_path, ("native", ctest, 0), ("Python", PYTEST_OUT, 0))
    assert lines[:-1] == [
        "skipped:",
        "  native: build: A.Two: needs its own operator new",
        "  Python: tests/python/test_registry.py:336: no C compiler",
        "  Python: tests/python/test_x.py:9 (2 tests): memory is held in ASan's quarantine",
    ]
    assert lines[-1] == "10 passed, 0 failed, 4 skipped"


def test_a_junit_file_of_an_earlier_run_gives_no_reasons(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    junit = build / "ctest-results.xml"
    junit.write_text(JUNIT)
    os.utime(junit, (0, 0))
    lines, _ = tally(tmp_path, ("native", CTEST_OUT.format(dir=build), 8))
    assert "  native: build: A.Two: (no reason recorded)" in lines


def test_skips_of_several_native_runs_in_one_stage_are_told_apart(tmp_path):
    out = "".join(CTEST_OUT.format(dir=tmp_path / d) for d in ("build-asan", "build-tsan"))
    lines, _ = tally(tmp_path, ("sanitizers", out, 8))
    assert [l for l in lines if "A.Two" in l] == [
        "  sanitizers: build-asan: A.Two: (no reason recorded)",
        "  sanitizers: build-tsan: A.Two: (no reason recorded)",
    ]
    assert lines[-1] == "4 passed, 2 failed, 2 skipped"
