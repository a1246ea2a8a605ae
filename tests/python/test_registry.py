"""The handle registry through the module: GoPyInit, IncRef, DecRef, NumHandles and tracing."""
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import _vezor as v

NEVER_ISSUED = 1 << 62


def released(h):
    """True when ``h`` names nothing: an accessor then reports an unknown handle."""
    try:
        v.features_MacroDeclaration_Macro_Get(h)
    except ValueError:
        return True
    except TypeError:  # registered, as something else
        return False
    return False


# --- fresh process: numbering and the trace ---------------------------------------------

FRESH = textwrap.dedent(
    """
    import os, _vezor as v
    def say(text):
        os.write(1, (text + "\\n").encode())
    say("start %d" % v.NumHandles())
    v.GoPyInit()
    for h in (0, -1, 7, -(1 << 63)):
        v.IncRef(h)
        v.DecRef(h)
    say("after no-ops %d" % v.NumHandles())
    r = v.features_MacroDeclaration_CTor()
    s = v.Slice_int64_CTor()
    z = v.base_ZelModel_CTor()
    say("handles %d %d %d count %d" % (r, s, z, v.NumHandles()))
    v.GoPyInit()
    for h in (0, -1, 99):
        v.IncRef(h)
        v.DecRef(h)
    v.IncRef(r); v.IncRef(r); v.DecRef(r)
    say("kept %d" % v.NumHandles())
    v.DecRef(r)
    v.IncRef(s); v.DecRef(s)
    say("end %d" % v.NumHandles())
    """
)

TRACE = (
    "gopy Registered: features.MacroDeclaration &{} 1\n"
    "gopy Registered: []int64 &[len=0 cap=0] 2\n"
    "gopy Registered: base.ZelModel &{} 3\n"
)
COUNTS = (
    "gopy IncRef: 1: 1\n"
    "gopy IncRef: 1: 2\n"
    "gopy DecRef: 1: 1\n"
)
ENDS = (
    "gopy DecRef: 1\n"
    "gopy IncRef: 2: 1\n"
    "gopy DecRef: 2\n"
)


def fresh_output(traced):
    return (
        "start 0\n"
        "after no-ops 0\n"
        + (TRACE if traced else "")
        + "handles 1 2 3 count 3\n"
        + (COUNTS if traced else "")
        + "kept 3\n"
        + (ENDS if traced else "")
        + "end 1\n"
    )


@pytest.mark.parametrize(
    "setting, traced",
    [(None, False), ("", False), ("1", True), ("0", True), ("off", True)],
    ids=["unset", "empty", "one", "zero-char", "word"],
)
def test_fresh_process_numbering_and_trace(run_child, setting, traced):
    # Any non-empty value turns tracing on ("0" included); GoPyInit and the ignored
    # IncRef/DecRef calls write nothing, also before the first registration.
    proc = run_child(FRESH, env={"GOPY_HANDLE_TRACE": setting})
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout == fresh_output(traced)


@pytest.mark.parametrize("before, after", [(None, "1"), ("1", None), ("1", "")])
def test_trace_switch_is_read_once_at_load(run_child, before, after):
    code = textwrap.dedent(
        """
        import os, _vezor as v
        v.NumHandles()  # start-up has finished once this returns
        if %r is None:
            os.environ.pop("GOPY_HANDLE_TRACE", None)
        else:
            os.environ["GOPY_HANDLE_TRACE"] = %r
        v.Slice_bool_CTor()
        """
    ) % (after, after)
    proc = run_child(code, env={"GOPY_HANDLE_TRACE": before})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ("gopy Registered: []bool &[len=0 cap=0] 1\n" if before else "")


def test_decref_below_zero_message_in_trace_order(run_child):
    # The error leaves the count at 0; the next IncRef starts again from 1.
    code = textwrap.dedent(
        """
        import os, _vezor as v
        r = v.identity_IdEdgeSignal_CTor()
        try:
            v.DecRef(r)
        except ValueError as e:
            os.write(1, (str(e) + "\\n").encode())
        v.IncRef(r)
        v.DecRef(r)
        """
    )
    proc = run_child(code, env={"GOPY_HANDLE_TRACE": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "gopy Registered: identity.IdEdgeSignal &{} 1\n"
        "gopy DecRef ref count -1 for handle: 1, ifc &{}\n"
        "gopy IncRef: 1: 1\n"
        "gopy DecRef: 1\n"
    )


# --- counts in this process --------------------------------------------------------------


def test_gopyinit_does_nothing():
    n = v.NumHandles()
    assert v.GoPyInit() is None
    assert v.NumHandles() == n


@pytest.mark.parametrize("h", [0, -1, -(1 << 63), NEVER_ISSUED, (1 << 63) - 1])
def test_incref_decref_of_unknown_handles_do_nothing(h):
    n = v.NumHandles()
    assert v.IncRef(h) is None
    assert v.DecRef(h) is None
    assert v.DecRef(h) is None
    assert v.NumHandles() == n


def test_incref_decref_of_removed_handle_do_nothing():
    r = v.features_MacroDeclaration_CTor()
    v.IncRef(r)
    v.DecRef(r)
    n = v.NumHandles()
    v.DecRef(r)  # would be below zero if the entry were still there
    v.IncRef(r)
    v.DecRef(r)
    assert v.NumHandles() == n
    assert released(r)


def test_raised_count_returning_to_zero_removes_the_entry():
    r = v.features_MacroDeclaration_CTor()
    v.features_MacroDeclaration_Macro_Set(r, "m")
    n = v.NumHandles()
    v.IncRef(r)
    v.DecRef(r)
    assert v.NumHandles() == n - 1
    assert released(r)


def test_count_above_zero_keeps_the_entry():
    r = v.features_MacroDeclaration_CTor()
    v.features_MacroDeclaration_Macro_Set(r, "kept")
    n = v.NumHandles()
    v.IncRef(r)
    v.IncRef(r)
    v.DecRef(r)
    assert v.NumHandles() == n
    assert v.features_MacroDeclaration_Macro_Get(r) == "kept"
    v.DecRef(r)
    assert v.NumHandles() == n - 1
    assert released(r)


def test_handle_never_raised_stays_registered():
    r = v.features_MacroDeclaration_CTor()
    v.features_MacroDeclaration_Macro_Set(r, "stays")
    others = [v.base_ZelContext_CTor() for _ in range(100)]
    for h in others:
        v.IncRef(h)
        v.DecRef(h)
    assert v.features_MacroDeclaration_Macro_Get(r) == "stays"


def test_decref_below_zero_raises_and_leaves_count_at_zero():
    r = v.features_MacroDeclaration_CTor()
    v.features_MacroDeclaration_Macro_Set(r, "x")
    n = v.NumHandles()
    with pytest.raises(ValueError) as info:
        v.DecRef(r)
    assert str(info.value).startswith("gopy DecRef ref count -1 for handle: %d, ifc " % r)
    # Still registered with count 0: one IncRef/DecRef pair removes it.
    assert v.NumHandles() == n
    assert v.features_MacroDeclaration_Macro_Get(r) == "x"
    v.IncRef(r)
    v.DecRef(r)
    assert v.NumHandles() == n - 1
    assert released(r)


def test_decref_below_zero_after_a_raised_count():
    s = v.Slice_int64_CTor()
    v.IncRef(s)
    v.IncRef(s)
    v.DecRef(s)
    v.DecRef(s)  # removed here
    assert v.Slice_int64_len(s) == 0
    t = v.Slice_int64_CTor()
    with pytest.raises(ValueError, match=re.escape("gopy DecRef ref count -1 for handle: %d, ifc " % t)):
        v.DecRef(t)


def test_two_handles_of_one_value_have_separate_counts():
    # Two Gets of one field register the same sequence variable twice.
    rec = v.identity_IdStitchingModel_CTor()
    a = v.identity_IdStitchingModel_Inputs_Get(rec)
    b = v.identity_IdStitchingModel_Inputs_Get(rec)
    assert a != b
    v.IncRef(a)
    v.DecRef(a)
    assert v.Slice_identity_IdStitchingModelInput_len(a) == 0  # a is gone
    v.Slice_identity_IdStitchingModelInput_append(b, v.identity_IdStitchingModelInput_CTor())
    assert v.Slice_identity_IdStitchingModelInput_len(b) == 1
    with pytest.raises(ValueError):
        v.DecRef(b)  # b's own count is still 0


def test_removed_numbers_are_never_issued_again():
    removed = []
    for _ in range(50):
        h = v.Slice_int64_CTor()
        v.IncRef(h)
        v.DecRef(h)
        removed.append(h)
    fresh = [v.Slice_int64_CTor() for _ in range(50)]
    assert min(fresh) > max(removed)
    assert fresh == sorted(fresh) and len(set(fresh)) == 50
    for h in removed:
        with pytest.raises(ValueError):
            v.Slice_int64_append(h, 1)


def test_numhandles_counts_each_registration():
    n = v.NumHandles()
    hs = [v.Slice_string_CTor(), v.zel_ZelProject_CTor(), v.Slice_string_CTor()]
    assert v.NumHandles() == n + 3
    assert hs[0] < hs[1] < hs[2]


@pytest.mark.parametrize(
    "arg, error",
    [("1", TypeError), (1.0, TypeError), (None, TypeError), (1 << 63, OverflowError), (-(1 << 63) - 1, OverflowError)],
)
def test_refcount_functions_parse_a_64_bit_handle(arg, error):
    n = v.NumHandles()
    for f in (v.IncRef, v.DecRef):
        with pytest.raises(error):
            f(arg)
    assert v.NumHandles() == n


# --- the process around the module: signals, loader ---------------------------------------


def _child(code, env=None, **kw):
    """Starts ``code`` in a fresh interpreter that finds the module under test."""
    full = dict(os.environ)
    full.pop("GOPY_HANDLE_TRACE", None)
    full["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(v.__file__))] + [p for p in full.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    full.update(env or {})
    return subprocess.Popen([sys.executable, "-c", code], env=full, **kw)


def test_trace_lines_whole_under_signals_and_a_slow_reader():
    # A 1 ms timer whose handler interrupts system calls, and standard output a pipe read
    # slowly, so that most trace writes block and many are interrupted.
    n = 40000
    code = textwrap.dedent(
        """
        import signal, _vezor as v
        signal.signal(signal.SIGALRM, lambda *a: None)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        for _ in range(%d):
            v.base_ZelModel_CTor()
        signal.setitimer(signal.ITIMER_REAL, 0)
        """
    ) % n
    proc = _child(code, env={"GOPY_HANDLE_TRACE": "1"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    chunks = []
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        chunk = os.read(proc.stdout.fileno(), 2048)
        if not chunk:
            break
        chunks.append(chunk)
        time.sleep(0.0002)
    else:
        proc.kill()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 0, err
    lines = b"".join(chunks).decode().splitlines()
    expected = ["gopy Registered: base.ZelModel &{} %d" % h for h in range(1, n + 1)]
    assert len(lines) == n
    assert lines == expected


def test_imports_after_a_library_that_took_the_static_tls_reserve(tmp_path):
    # A library loaded at run time whose thread-local data must be placed in the loader's
    # small static reserve takes most of it; the module must still import after it.
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler")
    src = tmp_path / "hog.c"
    src.write_text(
        'static __thread char hog[1700] __attribute__((tls_model("initial-exec")));\n'
        "char *hog_touch(void) { return hog; }\n"
    )
    lib = tmp_path / "libhog.so"
    # The compiler runs without what this process preloads (a sanitizer's runtime).
    env = {k: val for k, val in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(lib), str(src)], check=True, env=env)
    code = textwrap.dedent(
        """
        import ctypes, sys
        try:
            ctypes.CDLL(%r).hog_touch()
        except OSError:
            sys.exit(3)  # the interpreter itself left less of the reserve than the test takes
        import _vezor as v
        print(v.NumHandles(), v.Slice_int64_CTor())
        """
    ) % str(lib)
    proc = _child(code, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=120)
    if proc.returncode == 3:
        pytest.skip("this interpreter leaves too little static TLS for the test's library")
    assert proc.returncode == 0, err.decode()
    assert out == b"0 1\n"


# Threads each with their own block of the module's thread-local data, allocated on their
# first call at a different place in their allocation cache (a different number of small
# blocks taken before it), all alive while the leak checker walks every thread's blocks: under
# AddressSanitizer a block at the wrong offset in a page made its checker die. Elsewhere the
# check is not there and the threads simply run.
THREAD_LOCALS_SCANNED = textwrap.dedent(
    """
    import ctypes, threading
    import _vezor as v

    try:
        leak_check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        leak_check = None
    h = v.base_ZelMaterial_CTor()
    THREADS = 64
    inside = threading.Barrier(THREADS + 1)
    done = threading.Event()

    def worker(n):
        keep = [(i,) for i in range(n)]  # blocks of the allocator's size class of 64
        v.base_ZelMaterial_Name_Get(h)
        inside.wait()
        done.wait()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    inside.wait()
    if leak_check:
        leak_check()
    done.set()
    for t in threads:
        t.join()
    print("done")
    """
)


def test_leak_checker_walks_the_thread_local_data_of_live_threads(run_child):
    proc = run_child(THREAD_LOCALS_SCANNED)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "done\n"


def test_trace_from_native_threads_is_whole_and_in_event_order():
    # Four threads call the exported functions through ctypes, which lets the interpreter
    # lock go for each call, so that they meet inside the registry.
    code = textwrap.dedent(
        """
        import ctypes, threading, _vezor
        lib = ctypes.CDLL(_vezor.__file__)
        lib.Slice_int64_CTor.restype = ctypes.c_longlong
        lib.IncRef.argtypes = lib.DecRef.argtypes = [ctypes.c_longlong]
        def work():
            for _ in range(5000):
                h = lib.Slice_int64_CTor()
                lib.IncRef(h)
                lib.IncRef(h)
                lib.DecRef(h)
                lib.DecRef(h)
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        """
    )
    proc = _child(code, env={"GOPY_HANDLE_TRACE": "1"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err.decode()
    expected_next = {}  # handle -> the line its next event must write
    registered = []
    for line in out.decode().splitlines():
        m = re.fullmatch(r"gopy Registered: \[\]int64 &\[len=0 cap=0\] (\d+)", line)
        if m:
            h = int(m.group(1))
            registered.append(h)
            expected_next[h] = "gopy IncRef: %d: 1" % h
            continue
        m = re.fullmatch(r"gopy (?:IncRef|DecRef): (\d+)(?:: \d+)?", line)
        assert m, line
        h = int(m.group(1))
        assert line == expected_next.pop(h), line
        following = {
            "gopy IncRef: %d: 1" % h: "gopy IncRef: %d: 2" % h,
            "gopy IncRef: %d: 2" % h: "gopy DecRef: %d: 1" % h,
            "gopy DecRef: %d: 1" % h: "gopy DecRef: %d" % h,
        }.get(line)
        if following:
            expected_next[h] = following
    assert registered == list(range(1, 20001))
    assert expected_next == {}
