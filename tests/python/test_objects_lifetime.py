"""Lifetime of vezor objects: one count per object, given back when Python drops it, from any
thread and at interpreter shutdown; weak references."""
import gc
import re
import threading
import weakref

import _vezor as v
import vezor
from vezor import base, features, identity


def test_each_object_holds_one_count_and_gives_it_back():
    before = v.NumHandles()
    m = base.ZelMaterial(Name="x")
    again = base.ZelMaterial.from_handle(m.handle)  # a second owner of the same handle
    v.IncRef(m.handle)
    v.DecRef(m.handle)  # the count is 2 here, so the handle stays
    assert v.base_ZelMaterial_Name_Get(m.handle) == "x"
    del m
    assert again.Name == "x" and v.NumHandles() == before + 1
    del again
    assert v.NumHandles() == before


def test_views_and_their_parents_in_any_order():
    before = v.NumHandles()
    model = features.EntityFeaturesModel()
    inputs, stitcher = model.Inputs, model.IdStitcher
    edges = stitcher.IdEdgeSignals
    edges.append(identity.IdEdgeSignal(IdSql1="e"))
    element = edges[0]
    del model, stitcher, edges
    assert element.IdSql1 == "e" and len(inputs) == 0
    del inputs, element
    assert v.NumHandles() == before


def test_a_count_taken_away_through_the_flat_functions_is_not_an_error():
    m = base.ZelMaterial()
    v.DecRef(m.handle)  # the object's own count: the handle is gone now
    del m  # lowering an unknown handle does nothing


def test_weak_references():
    before = v.NumHandles()
    s = vezor.Slice_int64([1])
    r = weakref.ref(s)
    assert r() is s
    del s
    assert r() is None and v.NumHandles() == before
    m = base.ZelMaterial()
    proxy = weakref.proxy(m)
    proxy.Name = "through a proxy"
    assert m.Name == "through a proxy"


def test_drops_and_makes_from_several_threads():
    before = v.NumHandles()
    made = [[base.ZelMaterial(Name=str(i)) for i in range(500)] for _ in range(8)]
    start = threading.Barrier(8)

    def work(objects):
        start.wait()
        for i in range(200):
            s = vezor.Slice_string(["a", "b"])
            objects.append(s[0:1])
            objects.pop(0)  # drops one made by the main thread, or by this one
        objects.clear()

    threads = [threading.Thread(target=work, args=(objs,)) for objs in made]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    del made
    gc.collect()
    assert v.NumHandles() == before


SHUTDOWN = r"""
import threading
import vezor
from vezor import base, features

kept = base.ZelMaterial(Name="module global")
view = features.EntityFeaturesModel().IdStitcher.Inputs
cycle = [vezor.Slice_int64([1, 2])]
cycle.append(cycle)                      # only the collector at shutdown frees this list

class Holder:
    value = vezor.Slice_string(["class attribute"])

def sleeper(obj):
    threading.Event().wait()             # a daemon thread still holding its object at exit

threading.Thread(target=sleeper, args=(base.ZelContext(),), daemon=True).start()
print("ready", flush=True)
"""


def test_objects_alive_at_shutdown_are_released(run_child):
    proc = run_child(SHUTDOWN, env={"GOPY_HANDLE_TRACE": "1"})
    assert proc.returncode == 0, proc.stderr
    raised = set(map(int, re.findall(r"^gopy IncRef: (\d+): 1$", proc.stdout, re.M)))
    removed = set(map(int, re.findall(r"^gopy DecRef: (\d+)$", proc.stdout, re.M)))
    registered = set(map(int, re.findall(r"^gopy Registered: .* (\d+)$", proc.stdout, re.M)))
    assert registered and raised == registered
    # Every handle is released, also those of the objects that the interpreter never drops
    # (with a daemon thread running at exit it leaves the program's globals alone).
    assert removed == registered, proc.stdout


def test_the_objects_example_ends_with_every_handle_released(run_child):
    import os
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "objects.py")
    with open(path) as f:
        proc = run_child(f.read())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.rstrip().endswith("handles: 0 left")
