"""Counts the tests that the stages of the test command report, and prints the closing lines.

    <stage> 2>&1 | tally.py read STAGE FILE   passes the stage's output through unchanged and
                                              appends what it counted to FILE
    tally.py end STAGE STATUS FILE            appends the stage's exit status
    tally.py summary FILE                     names each skipped test with its reason, then
                                              prints "N passed, N failed, N skipped"; exits 1
                                              when anything failed

Recognised in a stage's output: pytest's closing line ("3 passed, 1 skipped in 2.1s") with its
"SKIPPED [1] file:line: reason" lines (pytest -rs), and CTest's ("100% tests passed, 0 tests
failed out of 53") with its list of tests that did not run; the reason of a skipped CTest test
is read from the JUnit file ctest-results.xml that ctest --output-junit writes into its build
folder. A stage whose output reports no tests (a build, the fuzzer) counts as one test, passed
when its exit status is 0. A stage that reports tests but exits non-zero with none of them
failed (sanitizer reports found after the tests passed, say) counts one failure more.
"""
import json
import os
import re
import sys
import time
import xml.etree.ElementTree as ET

PYTEST_END = re.compile(r"^=*\s*((?:\d+ \w+)(?:, \d+ \w+)*) in [\d.]+s\b.*?=*$")
PYTEST_SKIP = re.compile(r"^SKIPPED \[(\d+)\] (.*)$")
CTEST_PROJECT = re.compile(r"^Test project (.+)$")
CTEST_END = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)$")
CTEST_ALL_PASSED = re.compile(r"^100% tests passed out of (\d+)$")
CTEST_NOT_RUN = re.compile(r"^\s*\d+ - (.+?) \((Skipped|Disabled|Not Run)\)$")


def ctest_reasons(build_dir, since):
    """Skip reasons by test name from build_dir/ctest-results.xml, if this run wrote it."""
    path = os.path.join(build_dir, "ctest-results.xml")
    try:
        if os.path.getmtime(path) < since - 2:  # (file times are coarser than the clock)
            return {}
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return {}
    reasons = {}
    for case in root.iter("testcase"):
        if case.get("status") != "notrun":
            continue
        out = (case.findtext("system-out") or "").splitlines()
        # GoogleTest prints "file:line: Skipped", the message, then "[  SKIPPED ] Name".
        text = []
        for i, line in enumerate(out):
            if line.endswith(": Skipped"):
                text = [l for l in out[i + 1:] if not l.startswith("[")]
                break
        reasons[case.get("name")] = " ".join(l.strip() for l in text if l.strip())
    return reasons


def flush_ctest(build_dir, names, since, skipped):
    """Adds one CTest run's skipped tests to skipped; returns how many. CTest counts them as
    passed, and lists them after its closing line."""
    if names:
        reasons = ctest_reasons(build_dir, since) if build_dir else {}
        # Named with the build folder: one stage may run the native tests in several.
        where = os.path.basename(build_dir.rstrip("/")) + ": " if build_dir else ""
        for name in names:
            skipped.append([where + name, reasons.get(name) or "(no reason recorded)", 1])
    return len(names)


def read(stage, counts_file):
    start = time.time()
    passed = failed = 0
    skipped = []            # [name, reason, how many tests]
    pytest_skips = []       # this pytest run's skip lines, until its closing line
    recognised = False
    ctest_dir, ctest_skips = None, []
    for line in iter(sys.stdin.readline, ""):
        sys.stdout.write(line)
        sys.stdout.flush()
        line = line.rstrip("\n")
        m = PYTEST_END.match(line)
        if m:
            recognised = True
            n_skipped = 0
            for part in m.group(1).split(", "):
                n, what = part.split(" ", 1)
                if what == "passed":
                    passed += int(n)
                elif what in ("failed", "error", "errors", "xpassed"):
                    failed += int(n)
                elif what == "skipped":
                    n_skipped = int(n)
            # Without -rs pytest names no skipped test: they are counted all the same.
            unnamed = n_skipped - sum(t[2] for t in pytest_skips)
            if unnamed > 0:
                pytest_skips.append([f"{unnamed} test(s)", "(pytest ran without -rs)", unnamed])
            skipped += pytest_skips
            pytest_skips = []
            continue
        m = PYTEST_SKIP.match(line)
        if m:
            where, _, reason = m.group(2).partition(": ")
            n = int(m.group(1))
            pytest_skips.append([where + (f" ({n} tests)" if n > 1 else ""), reason, n])
            continue
        m = CTEST_PROJECT.match(line)
        if m:
            passed -= flush_ctest(ctest_dir, ctest_skips, start, skipped)
            ctest_dir, ctest_skips = m.group(1).strip(), []
            continue
        m = CTEST_NOT_RUN.match(line)
        if m:
            ctest_skips.append(m.group(1))
            continue
        m = CTEST_END.match(line) or CTEST_ALL_PASSED.match(line)
        if m:
            recognised = True
            if m.re is CTEST_ALL_PASSED:
                bad, total = 0, int(m.group(1))
            else:
                bad, total = int(m.group(1)), int(m.group(2))
            failed += bad
            # CTest counts a skipped test as passed; its list of those follows this line.
            passed += total - bad
            continue
    passed -= flush_ctest(ctest_dir, ctest_skips, start, skipped)
    with open(counts_file, "a") as f:
        f.write(json.dumps({"stage": stage, "passed": passed, "failed": failed,
                            "skipped": skipped, "recognised": recognised}) + "\n")


def end(stage, status, counts_file):
    with open(counts_file, "a") as f:
        f.write(json.dumps({"stage": stage, "status": int(status)}) + "\n")


def summary(counts_file):
    stages = {}
    with open(counts_file) as f:
        for line in f:
            rec = json.loads(line)
            s = stages.setdefault(rec["stage"], {"passed": 0, "failed": 0, "skipped": [],
                                                 "recognised": False, "status": 0})
            if "status" in rec:
                s["status"] = rec["status"]
            else:
                s["passed"] += rec["passed"]
                s["failed"] += rec["failed"]
                s["skipped"] += rec["skipped"]
                s["recognised"] |= rec["recognised"]
    passed = failed = 0
    skipped, failing = [], []
    for name, s in stages.items():
        if not s["recognised"]:
            s["passed" if s["status"] == 0 else "failed"] += 1
        elif s["status"] != 0 and s["failed"] == 0:
            s["failed"] += 1
        passed += s["passed"]
        failed += s["failed"]
        skipped += [(name, *t) for t in s["skipped"]]
        if s["failed"]:
            failing.append(f"{name} ({s['failed']} failed, exit status {s['status']})")
    if skipped:
        print("skipped:")
        for stage, test, reason, _ in skipped:
            print(f"  {stage}: {test}: {reason}")
    if failing:
        print("failed stages: " + "; ".join(failing))
    print(f"{passed} passed, {failed} failed, {sum(t[3] for t in skipped)} skipped")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "read":
        read(argv[1], argv[2])
        return 0
    if len(argv) == 4 and argv[0] == "end":
        end(argv[1], argv[2], argv[3])
        return 0
    if len(argv) == 2 and argv[0] == "summary":
        return summary(argv[1])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
