"""Eight Python threads at once on one shared record and one shared sequence, through both
modules (the flat functions of _vezor and the objects of vezor), beside values of their own.

With the GIL the threads take turns; on a free-threaded interpreter without it they run at
once, and the same invariants must hold: every append counted, a text read whole, a
sequence's length and elements agreeing, every element of a shared iterator handed out once,
and NumHandles back where it started. A hung thread fails the test by name after TIME_LIMIT
seconds; a hang inside the library (no thread returns to Python) is ended by faulthandler,
which prints every thread's stack.
"""
import faulthandler
import gc
import sys
import sysconfig
import threading

import pytest

import _vezor as v
import vezor
from vezor.base import ZelMaterial
from vezor.features import FeatureIdentifierDeclaration, FeatureTableBuildSpec

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 8
# Per thread, to the one shared sequence (fewer with the GIL, where the threads take turns).
APPENDS = 10_000 if FREE_THREADED else 2_500
TIME_LIMIT = 120  # seconds for the whole stress
# Texts of different lengths, each one letter repeated: a torn read mixes letters or lengths.
TEXTS = [ch * n for ch, n in zip("abcdefgh", (1, 17, 64, 250, 1000, 3, 4097, 40))]
FEATURES = 16  # elements of the shared table's Features


@pytest.fixture
def time_limit():
    faulthandler.dump_traceback_later(TIME_LIMIT + 30, exit=True)
    yield TIME_LIMIT
    faulthandler.cancel_dump_traceback_later()


def run_threads(work, time_limit):
    """Runs work(i) on THREADS threads started together; re-raises the first failure."""
    errors = []
    start = threading.Barrier(THREADS)

    def body(i):
        try:
            start.wait()
            work(i)
        except BaseException as e:  # noqa: BLE001 - reported below with its thread
            errors.append((i, e))

    threads = [threading.Thread(target=body, args=(i,), name=f"stress-{i}") for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(time_limit)
    hung = [t.name for t in threads if t.is_alive()]
    assert not hung, f"threads still running after {time_limit} s: {hung}"
    if errors:
        i, e = errors[0]
        raise AssertionError(f"thread {i} failed ({len(errors)} of {THREADS} did)") from e


def test_mixed_operations_on_shared_and_own_values(time_limit):
    gc.collect()
    before = v.NumHandles()
    shared = vezor.Slice_int64()  # every thread appends here, through both modules
    record = ZelMaterial(Name=TEXTS[0])  # every thread reads and writes its Name
    table = FeatureTableBuildSpec()  # every thread reads nested views of its elements
    for k in range(FEATURES):
        table.Features.append(FeatureIdentifierDeclaration(TableVar=TEXTS[k % len(TEXTS)]))
    handed = vezor.Slice_int64(range(APPENDS))  # one iterator shared by every thread
    shared_iter = iter(handed)
    taken = [[] for _ in range(THREADS)]
    texts = set(TEXTS)

    def work(i):
        sh, rh = shared.handle, record.handle
        own = ZelMaterial(Name=f"own-{i}")
        mine = vezor.Slice_int64()
        for k in range(APPENDS):
            x = i * APPENDS + k
            # Appends: flat and object in turn, to the shared sequence and to the thread's own.
            if k % 2:
                v.Slice_int64_append(sh, x)
            else:
                shared.append(x)
            mine.append(x)
            # The shared record's text: written whole, read whole (old or new).
            if k % 8 == 0:
                record.Name = TEXTS[(i + k) % len(TEXTS)]
            elif k % 8 == 4:
                v.base_ZelMaterial_Name_Set(rh, TEXTS[(i + k + 3) % len(TEXTS)])
            got = record.Name if k % 2 else v.base_ZelMaterial_Name_Get(rh)
            assert got in texts, f"torn text of {len(got)} characters: {got[:20]!r}..."
            # Length and elements agree: the last element of a length just read exists.
            n = len(shared) if k % 2 else v.Slice_int64_len(sh)
            assert n >= k + 1
            last = shared[n - 1] if k % 2 else v.Slice_int64_elem(sh, n - 1)
            assert 0 <= last < THREADS * APPENDS
            if k % 64 == 0:  # a sub-sequence over the shared storage, read while it grows
                window = shared[n // 2 : n]
                assert len(window) == n - n // 2
                assert all(0 <= e < THREADS * APPENDS for e in window)
            # A nested view of the shared table, registered and released each time.
            f = table.Features[k % FEATURES].TableVar
            assert f == TEXTS[(k % FEATURES) % len(TEXTS)]
            # The thread's own values: made, changed, read and dropped.
            if k % 16 == 0:
                m = ZelMaterial(Name=TEXTS[k % len(TEXTS)], SeqNo=k)
                assert (m.Name, m.SeqNo) == (TEXTS[k % len(TEXTS)], k)
                own.Name = m.Name
                h = v.base_ZelMaterial_CTor()
                v.IncRef(h)
                v.DecRef(h)
            # One element of the shared iterator, if any is left.
            e = next(shared_iter, None)
            if e is not None:
                taken[i].append(e)
        assert own.Name in texts and len(mine) == APPENDS and mine[APPENDS - 1] == x

    run_threads(work, time_limit)

    assert len(shared) == v.Slice_int64_len(shared.handle) == THREADS * APPENDS
    elements = list(shared)
    assert sorted(elements) == list(range(THREADS * APPENDS))  # no append lost or doubled
    for i in range(THREADS):  # each thread's appends in its own order
        own = [e for e in elements if e // APPENDS == i]
        assert own == sorted(own)
    assert record.Name in texts
    handed_out = sorted(e for t in taken for e in t)
    assert handed_out == list(range(APPENDS)), "the shared iterator lost or repeated elements"
    del shared, record, table, handed, shared_iter
    gc.collect()
    assert v.NumHandles() == before


def test_objects_made_on_one_thread_dropped_on_others(time_limit):
    # A thread makes objects and ends; then every thread drops every eighth of them at once,
    # so that objects made one after the other are dropped by different threads together.
    gc.collect()
    before = v.NumHandles()
    count = 20_000 if FREE_THREADED else 2_000
    for _ in range(3):
        made = []
        maker = threading.Thread(
            target=lambda: made.extend(
                ZelMaterial(SeqNo=k) if k % 2 else vezor.Slice_int64([k]) for k in range(count)))
        maker.start()
        maker.join()

        def work(i):
            for k in range(i, count, THREADS):
                made[k] = None
            ZelMaterial()  # and one of its own, made and dropped

        run_threads(work, time_limit)
        assert made == [None] * count
    gc.collect()
    assert v.NumHandles() == before


@pytest.mark.skipif(not FREE_THREADED, reason="only free-threaded interpreters can run without the GIL")
def test_importing_the_objects_keeps_the_gil_off(run_child):
    # An interpreter that started with the GIL off and imports a module that has not
    # declared that it runs without it turns the GIL on; with -v it names the module.
    r = run_child("import vezor", env={"PYTHON_GIL": None, "PYTHONVERBOSE": "1"})
    assert r.returncode == 0, r.stderr
    needing = [line for line in r.stderr.splitlines() if "which requires the GIL" in line]
    assert not [line for line in needing if "'vezor._objects'" in line], needing


@pytest.mark.skipif(not FREE_THREADED or sys.version_info >= (3, 14),
                    reason="CPython 3.13's free-threaded build counts references to a class on one shared line")
def test_objects_made_on_threads_leave_their_class_count_alone():
    # Each object counts a reference to its class; on many threads at once that count is the
    # one line they all write, unless the class is immortal as CPython makes its own classes.
    classes = [ZelMaterial, vezor.Slice_int64, type(iter(vezor.Slice_int64()))]
    counts = [sys.getrefcount(c) for c in classes]
    held = []
    t = threading.Thread(target=lambda: held.extend(
        [ZelMaterial(), vezor.Slice_int64(), iter(vezor.Slice_int64())] * 10))
    t.start()
    t.join()
    assert [sys.getrefcount(c) for c in classes] == counts
