"""Every test has a time limit, and a test that overruns it fails by name, even one stuck
inside native code."""
import os
import shutil
import subprocess
import sys
import time

import _vezor

STUCK = """
import pytest

@pytest.mark.timeout(1)
def test_stuck_in_native_code():
    sum(range(1 << 62))   # a loop in C that never returns to Python bytecode
"""


def test_every_test_has_a_time_limit(pytestconfig):
    assert float(pytestconfig.getini("timeout")) > 0


def test_a_test_stuck_in_native_code_ends_the_run_naming_it(tmp_path):
    shutil.copy(os.path.join(os.path.dirname(__file__), "conftest.py"), tmp_path)
    (tmp_path / "test_stuck.py").write_text(STUCK)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(_vezor.__file__)), os.environ.get("PYTHONPATH", "")]))
    start = time.monotonic()
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        str(tmp_path)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode != 0
    assert "in test_stuck_in_native_code" in r.stdout + r.stderr
    assert time.monotonic() - start < 60
