"""The lists of the objects that own a count (one per making thread on free-threaded builds,
each with its lock), changed by many threads: an object linked by the thread that makes it
while another thread unlinks one it dropped, churn across threads, and the release at exit.

A pause inside the unlinking (vezor._objects._pause_next_unlink) holds one thread halfway
through it, its list's lock held, while the thread that owns the list makes an object: with
the lock, that thread waits; without it (on either side) the two change the list at once,
and vezor._objects._live_objects(), which checks every link, finds the list broken.
"""
import sysconfig

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

LINK_WHILE_ANOTHER_UNLINKS = """
import threading, time
from vezor import _objects
from vezor.base import ZelMaterial

def until(ready):
    deadline = time.monotonic() + 30
    while not ready():
        assert time.monotonic() < deadline, "timed out"

before = _objects._live_objects()
box, kept = [], []
made, taken, shared = threading.Event(), threading.Event(), threading.Event()

def maker():
    kept.extend(ZelMaterial() for _ in range(3))
    box.append(ZelMaterial())  # the newest object of this thread's list
    made.set()
    until(taken.is_set)
    # Without a reference of this thread's own, the object is shared: the thread that drops
    # the last reference then frees it (else the maker would, for any thread).
    box.clear()
    shared.set()
    until(_objects._unlink_paused)
    kept.append(ZelMaterial())  # linked while the other thread unlinks the newest

def dropper():
    made.wait()
    newest = box[0]
    taken.set()
    shared.wait()
    _objects._pause_next_unlink(0.3)
    del newest  # the last reference: dropped here, on this thread

threads = [threading.Thread(target=maker), threading.Thread(target=dropper)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert _objects._live_objects() == before + 4
kept.clear()
assert _objects._live_objects() == before

# Churn: each thread makes objects that the next one drops, and some that live to the exit,
# whose release walks every list.
N, T = 20000, 4
queues = [[] for _ in range(T)]
at_exit = []
start = threading.Barrier(T)

def churn(i):
    start.wait()
    for k in range(N):
        queues[(i + 1) % T].append(ZelMaterial(SeqNo=k))
        if queues[i]:
            queues[i].pop()
    at_exit.extend(ZelMaterial() for _ in range(10))

threads = [threading.Thread(target=churn, args=(i,)) for i in range(T)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert _objects._live_objects() == before + sum(map(len, queues)) + len(at_exit)
for q in queues:
    q.clear()
assert _objects._live_objects() == before + len(at_exit)
# A daemon thread holds them at the exit, which then gives their counts back from the lists.
threading.Thread(target=lambda kept: threading.Event().wait(), args=(at_exit[:],), daemon=True).start()
del at_exit
print("ok")
"""


@pytest.mark.skipif(not FREE_THREADED, reason="with the GIL there is one list, which the GIL guards")
def test_lists_of_live_objects_change_under_their_locks(run_child):
    r = run_child(LINK_WHILE_ANOTHER_UNLINKS, env={"PYTHON_GIL": None})
    assert r.returncode == 0 and r.stdout == "ok\n", (r.returncode, r.stdout, r.stderr)

