"""Python threads: each workload through the library and the same shape of work in plain
Python, on 1 to N threads of this interpreter, in the same run.

Workloads (each thread on values of its own unless the name says shared):
- lookups: Slice_int64_len and Slice_int64_elem on a sequence, against len and
  operator.getitem on a list;
- name_own, name_shared: m.Name of a ZelMaterial, against a __slots__ object's attribute;
- nested_view: t.Features[i].TableVar of a FeatureTableBuildSpec (a view registered and
  released each time), against an object holding a list of objects;
- make_drop: ZelMaterial() made and dropped, against a __slots__ class.

Every thread runs the same number of passes, started together; the figure is calls per
second of all threads together, the best of several runs, the runs of both sides and all
thread counts interleaved. Prints one JSON object per line: workload, side ("vezor" or
"python"), threads, best, and once the interpreter's facts (version, free-threaded, whether
the GIL is on). Usage: python_threads_bench.py [SECONDS RUNS [THREADS...]]
"""
import gc
import json
import operator
import sys
import sysconfig
import threading
from itertools import repeat
from time import perf_counter

import _vezor as v
from vezor.base import ZelMaterial
from vezor.features import FeatureIdentifierDeclaration, FeatureTableBuildSpec

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 0.3
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
COUNTS = [int(a) for a in sys.argv[3:]] or [1, 2, 4, 8]
TEXT = "orders_total"


class Slot:
    __slots__ = ("Name", "SeqNo")

    def __init__(self, Name="", SeqNo=0):
        self.Name, self.SeqNo = Name, SeqNo


class Decl:
    __slots__ = ("TableVar",)

    def __init__(self, TableVar=""):
        self.TableVar = TableVar


class Table:
    __slots__ = ("Features",)

    def __init__(self):
        self.Features = [Decl(TEXT) for _ in range(16)]


def loop(body, calls):
    """A function run(n, a, b, c) doing `body` n times; `calls` calls per pass."""
    src = ("def run(n, a, b, c):\n"
           "    for _ in repeat(None, n):\n"
           f"        {body}\n")
    scope = {"repeat": repeat}
    exec(src, scope)
    return scope["run"], calls


def table():
    t = FeatureTableBuildSpec()
    for _ in range(16):
        t.Features.append(FeatureIdentifierDeclaration(TableVar=TEXT))
    return t


def int64_seq():
    h = v.Slice_int64_CTor()
    v.IncRef(h)
    for i in range(16):
        v.Slice_int64_append(h, i)
    return h


SHARED = {"vezor": None, "python": None}

# workload: {side: (loop, per-thread arguments made on the thread (or None: shared))}
WORKLOADS = {
    "lookups": {
        "vezor": (loop("a(c); b(c, 5)", 2), lambda: (v.Slice_int64_len, v.Slice_int64_elem, int64_seq())),
        "python": (loop("a(c); b(c, 5)", 2), lambda: (len, operator.getitem, list(range(16)))),
    },
    "name_own": {
        "vezor": (loop("a.Name", 1), lambda: (ZelMaterial(Name=TEXT), 0, 0)),
        "python": (loop("a.Name", 1), lambda: (Slot(Name=TEXT), 0, 0)),
    },
    "name_shared": {
        "vezor": (loop("a.Name", 1), lambda: (SHARED["vezor"], 0, 0)),
        "python": (loop("a.Name", 1), lambda: (SHARED["python"], 0, 0)),
    },
    "nested_view": {
        "vezor": (loop("a.Features[b].TableVar", 1), lambda: (table(), 3, 0)),
        "python": (loop("a.Features[b].TableVar", 1), lambda: (Table(), 3, 0)),
    },
    "make_drop": {
        "vezor": (loop("a()", 1), lambda: (ZelMaterial, 0, 0)),
        "python": (loop("a()", 1), lambda: (Slot, 0, 0)),
    },
}


def release(args):
    for a in args:
        if isinstance(a, int) and a > 0 and a not in (3, 5):
            v.DecRef(a)


def timed(workload, side, threads, passes):
    """Seconds for `threads` threads each doing `passes` passes, started together."""
    (run, _), make = WORKLOADS[workload][side]
    ready = threading.Barrier(threads + 1)
    done = threading.Barrier(threads + 1)

    def body():
        args = make()
        run(100, *args)  # warm: the thread's first calls
        ready.wait()
        run(passes, *args)
        done.wait()
        if workload == "lookups" and side == "vezor":
            v.DecRef(args[2])

    ts = [threading.Thread(target=body) for _ in range(threads)]
    for t in ts:
        t.start()
    ready.wait()
    t0 = perf_counter()
    done.wait()
    elapsed = perf_counter() - t0
    for t in ts:
        t.join()
    return elapsed


def main():
    print(json.dumps({"python": sys.version.split()[0],
                      "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                      "gil": getattr(sys, "_is_gil_enabled", lambda: True)()}), flush=True)
    SHARED["vezor"], SHARED["python"] = ZelMaterial(Name=TEXT), Slot(Name=TEXT)
    before = v.NumHandles()
    # Passes per thread: about SECONDS for one thread.
    passes = {}
    for w, sides in WORKLOADS.items():
        for side in sides:
            n = 2000
            while True:
                t = timed(w, side, 1, n)
                if t > SECONDS / 4 or n > 1 << 26:
                    break
                n *= 4
            passes[(w, side)] = max(int(n * SECONDS / t), 1000)
    best = {}
    gc.disable()
    for _ in range(RUNS):
        for w, sides in WORKLOADS.items():
            for n in COUNTS:
                for side in sides:
                    p = passes[(w, side)]
                    rate = n * p * WORKLOADS[w][side][0][1] / timed(w, side, n, p)
                    best[(w, side, n)] = max(best.get((w, side, n), 0.0), rate)
            gc.collect()
    gc.enable()
    for (w, side, n), rate in best.items():
        print(json.dumps({"workload": w, "side": side, "threads": n, "best": rate}))
    assert v.NumHandles() == before, (before, v.NumHandles())


if __name__ == "__main__":
    main()
