"""Every native test has a time limit, so that a hang fails as the test it is in. (The
Python tests' limit is checked in tests/python/test_time_limits.py.)"""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_every_native_test_has_a_time_limit():
    build = os.path.join(ROOT, "build")
    if not os.path.exists(os.path.join(build, "CTestTestfile.cmake")):
        pytest.skip("no build folder: tools/build.sh build makes it")
    ctest = os.path.join(os.path.dirname(sys.executable), "ctest")
    r = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    tests = json.loads(r.stdout)["tests"]
    assert len(tests) > 10  # the GoogleTest cases, each its own test
    limits = {t["name"]: next((p["value"] for p in t.get("properties", [])
                               if p["name"] == "TIMEOUT"), 0) for t in tests}
    assert [name for name, limit in limits.items() if not limit > 0] == []
