"""Behaviour at the edges of a process: interpreter shutdown, sub-interpreters, exhausted
resources, fork. Each case runs in a child interpreter with a time limit."""
import signal
import textwrap

import pytest

FATAL = "_vezor: fatal error: "

# --- who holds the interpreter lock ---------------------------------------------------------

# A handle released in __del__ is the usual pattern; at shutdown the interpreter runs
# __del__ after it has started tearing down, and a caller error there must still be a
# Python exception, reported as ignored, with the program's files written.
SHUTDOWN = """
import _vezor
class Holder:
    def __init__(self):
        self.h = _vezor.base_ZelContext_CTor()
    def __del__(self):
        _vezor.DecRef(self.h)  # its count was never raised
keep = Holder()
out = open(RESULTS, "w")
out.write("written\\n")
"""

# Once a sub-interpreter has existed, a caller without the lock (ctypes.CDLL lets it go)
# must meet the fatal error, not a crash inside the interpreter.
AFTER_SUBINTERP_NO_LOCK = """
import ctypes, _testcapi, _vezor
_testcapi.run_in_subinterp("pass")
lib = ctypes.CDLL(_vezor.__file__)
lib.features_MacroDeclaration_Macro_Get.restype = ctypes.c_void_p
lib.features_MacroDeclaration_Macro_Get(ctypes.c_longlong(0))
print("returned")
"""

# A plain C thread without a thread state makes the call while this thread holds the lock
# (ctypes.PyDLL keeps it through pthread_join): the error must not land in this thread.
AFTER_SUBINTERP_OTHER_HOLDS_LOCK = """
import ctypes, _testcapi, _vezor
_testcapi.run_in_subinterp("pass")
lib = ctypes.CDLL(_vezor.__file__)
libc = ctypes.PyDLL(None)
fn = ctypes.cast(lib.features_MacroDeclaration_Macro_Get, ctypes.c_void_p)
tid = ctypes.c_ulong()
libc.pthread_create(ctypes.byref(tid), None, fn, None)
try:
    libc.pthread_join(tid, None)
except BaseException as e:
    print("hit:", type(e).__name__)
print("returned")
"""

# A caller that holds the lock inside a sub-interpreter gets its exception there.
IN_SUBINTERP = """
import os, _testcapi, _vezor
r, w = os.pipe()
code = '''
import os, _vezor
try:
    _vezor.DecRef(_vezor.base_ZelContext_CTor())
    os.write(%d, b"no error")
except ValueError:
    os.write(%d, b"ValueError")
''' % (w, w)
print(_testcapi.run_in_subinterp(code), os.read(r, 100).decode())
"""

LOCK_CASES = [
    ("shutdown_del", SHUTDOWN, 0),
    ("after_subinterp_no_lock", AFTER_SUBINTERP_NO_LOCK, -signal.SIGABRT),
    ("after_subinterp_other_thread_holds_lock", AFTER_SUBINTERP_OTHER_HOLDS_LOCK, -signal.SIGABRT),
    ("in_subinterp", IN_SUBINTERP, 0),
]


@pytest.mark.parametrize("case, code, status", LOCK_CASES, ids=[c[0] for c in LOCK_CASES])
def test_caller_errors_follow_the_callers_own_hold_of_the_lock(run_child, tmp_path, case, code, status):
    results = tmp_path / "results.txt"
    proc = run_child(f"RESULTS = {str(results)!r}\n" + code, timeout=60)
    assert proc.returncode == status, proc.stderr
    if status == -signal.SIGABRT:
        # one line, and nothing after it: the caller never came back
        assert proc.stderr.startswith(FATAL) and proc.stderr.count("\n") == 1, proc.stderr
        assert proc.stdout == ""
    elif case == "shutdown_del":
        assert "Exception ignored in" in proc.stderr
        assert "ValueError: gopy DecRef ref count -1" in proc.stderr
        assert results.read_text() == "written\n"
    else:
        assert (proc.stdout, proc.stderr) == ("0 ValueError\n", "")


# --- a compile in the background when no thread can be started ------------------------------

def test_background_compile_without_threads_to_be_had(run_child):
    # With the address space capped just above its current size no thread stack fits: the
    # compiles still return normally, without an exception, and later ones (the cap lifted)
    # go to the workers.
    code = textwrap.dedent(
        """
        import resource
        import _vezor as v
        p = v.zel_ZelProject_CTor()
        e = v.features_EntityFeaturesModel_CTor()
        ctx = v.base_ZelContext_CTor()
        n = v.NumHandles()
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 2 * 1024 * 1024, resource.RLIM_INFINITY))
        for _ in range(3):
            v.zel_ZelProject_Compile(p, True)
            v.features_EntityFeaturesModel_Compile(e, ctx, True)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        v.zel_ZelProject_Compile(p, True)
        print(v.NumHandles() == n, flush=True)
        """
    )
    proc = run_child(code, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")
