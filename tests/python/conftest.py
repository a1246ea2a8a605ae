"""Shared fixtures of the Python tests of _vezor.

- ``run_child(code, env=None)``: runs ``code`` in a fresh interpreter, for behaviour that
  only a newly loaded module shows (handle numbers from 1, the trace switch read at load).
- ``unknown_handle``: one handle that names nothing, in each of its kinds (nil values,
  a number never issued, a handle removed by DecRef); tests using it run once per kind.
- ``no_new_handles``: checks that the test leaves NumHandles where it found it.

Every test has a time limit (pytest-timeout's, from the pytest configuration or the test's
``timeout`` mark). pytest-timeout fails an overrunning test from a signal handler, which runs
only between Python bytecodes: a test stuck inside the library never reaches it. So a
watchdog that needs no interpreter (faulthandler's own thread) also waits, 10 s longer, and
then prints every thread's stack, the stuck test's among them, and ends the run.

On a free-threaded CPython, the tests of the files named ``test_threads*.py`` must run with
the GIL off, as they found it: a test during which it was on fails.
"""
import faulthandler
import os
import subprocess
import sys
import sysconfig

import pytest

# A free-threaded build of CPython (python3.13t and later), which runs without the GIL
# unless a module that does not declare that it can turns it on.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# (Before this project's modules are loaded.)
_GIL_ON_AT_START = FREE_THREADED and sys._is_gil_enabled()

import _vezor  # noqa: E402

# Far beyond any count the process reaches, so never issued.
NEVER_ISSUED = 1 << 62


def _child_env(env):
    full = dict(os.environ)
    full.pop("GOPY_HANDLE_TRACE", None)
    # The child must find the very module under test, whatever put it on sys.path here.
    module_dir = os.path.dirname(os.path.abspath(_vezor.__file__))
    paths = [module_dir] + [p for p in full.get("PYTHONPATH", "").split(os.pathsep) if p]
    full["PYTHONPATH"] = os.pathsep.join(paths)
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    return full


def _run_child(code, env=None, timeout=120):
    """Runs ``code`` with ``sys.executable -c`` and returns the finished process.

    ``env`` adds variables to this process's environment (a value of None removes one);
    GOPY_HANDLE_TRACE is not inherited. stdout and stderr are str, decoded from UTF-8 with
    line ends kept exactly as written.
    """
    proc = subprocess.run(
        [sys.executable, "-c", code],
        env=_child_env(env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
    )
    return subprocess.CompletedProcess(
        proc.args, proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")
    )


@pytest.fixture
def run_child():
    return _run_child


def removed_handle():
    """A handle that was registered and then removed by IncRef and DecRef."""
    h = _vezor.base_ZelContext_CTor()
    _vezor.IncRef(h)
    _vezor.DecRef(h)
    return h


@pytest.fixture(params=["zero", "minus_one", "int64_min", "never_issued", "removed"])
def unknown_handle(request):
    return {
        "zero": lambda: 0,
        "minus_one": lambda: -1,
        "int64_min": lambda: -(1 << 63),
        "never_issued": lambda: NEVER_ISSUED,
        "removed": removed_handle,
    }[request.param]()


@pytest.fixture
def no_new_handles():
    before = _vezor.NumHandles()
    yield
    assert _vezor.NumHandles() == before


@pytest.fixture(autouse=True)
def gil_stays_off(request):
    if not FREE_THREADED or not request.module.__name__.startswith("test_threads"):
        yield
        return
    on_at_setup = sys._is_gil_enabled()
    yield
    if on_at_setup or sys._is_gil_enabled():
        pytest.fail("the GIL was on during this threaded test"
                    + (" from the start (PYTHON_GIL=1?)" if _GIL_ON_AT_START else ""),
                    pytrace=False)


_watchdog_fd = None


def pytest_configure(config):
    # The terminal's standard error, kept before the tests' output is captured.
    global _watchdog_fd
    _watchdog_fd = os.dup(2)


@pytest.fixture(autouse=True)
def hang_watchdog(request):
    mark = request.node.get_closest_marker("timeout")
    if mark is not None:
        limit = mark.kwargs.get("timeout", mark.args[0] if mark.args else 0)
    else:
        limit = request.config.getini("timeout")
    limit = float(limit or 0)
    if limit <= 0 or _watchdog_fd is None:
        yield
        return
    faulthandler.dump_traceback_later(limit + 10, exit=True, file=_watchdog_fd)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
