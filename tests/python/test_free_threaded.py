"""On a free-threaded CPython: importing the modules leaves the GIL off, without a warning,
and the threaded tests are held to running without it."""
import os
import shutil
import subprocess
import sys

import pytest

import _vezor
from conftest import FREE_THREADED

pytestmark = pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded CPython")


@pytest.mark.parametrize("module", ["_vezor", "vezor"])
def test_import_leaves_the_gil_off(run_child, module):
    # Warnings are errors: the interpreter warns when it turns the GIL on for a module.
    r = run_child(f"import sys; import {module}; print(sys._is_gil_enabled())",
                  env={"PYTHON_GIL": None, "PYTHONWARNINGS": "error"})
    assert (r.returncode, r.stdout, r.stderr) == (0, "False\n", "")


THREADED_TEST = """
import threading
import _vezor

def test_calls_from_two_threads():
    t = threading.Thread(target=_vezor.NumHandles)
    t.start(); t.join()
"""


@pytest.mark.parametrize("gil, passes", [("0", True), ("1", False)])
def test_threaded_tests_fail_when_the_gil_is_on(tmp_path, gil, passes):
    shutil.copy(os.path.join(os.path.dirname(__file__), "conftest.py"), tmp_path)
    (tmp_path / "test_threads_probe.py").write_text(THREADED_TEST)
    env = dict(os.environ, PYTHON_GIL=gil, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(_vezor.__file__)), os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        str(tmp_path)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode == 0) == passes, r.stdout + r.stderr
    if not passes:
        assert "the GIL was on during this threaded test from the start" in r.stdout
