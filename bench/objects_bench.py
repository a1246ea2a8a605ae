"""The object layer (vezor) against the flat calls of _vezor that it replaces, interleaved.

Each case times the same loop twice, once with the object form and once with the flat form,
in rounds that also time an empty loop (subtracted from both) and alternate the order of the
two. The figure is the median ratio object / flat. Then a soak: make-and-drop cycles of a
record, with NumHandles and the resident memory before and after. Prints one JSON object.
Usage: objects_bench.py [CALLS ROUNDS [CYCLES]]
"""
import gc
import json
import resource
import statistics
import sys
from itertools import repeat
from time import perf_counter_ns

import _vezor as v
import vezor
from vezor.base import ZelMaterial

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 41
CYCLES = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000
TEXT = "orders_total"
ITER_LEN = 1000


def loop(body, setup=""):
    """A function that runs `body` n times with the names a, b, c, d bound; returns ns."""
    src = (
        "def run(n, a, b, c, d):\n"
        f"    {setup or 'pass'}\n"
        "    it = repeat(None, n)\n"
        "    t0 = now()\n"
        "    for _ in it:\n"
        f"        {body}\n"
        "    return now() - t0\n"
    )
    scope = {"repeat": repeat, "now": perf_counter_ns}
    exec(src, scope)
    return scope["run"]


def cases():
    m = ZelMaterial(Name=TEXT)
    s = vezor.Slice_int64(range(16))
    big = vezor.Slice_int64(range(ITER_LEN))
    h, sh, bh = m.handle, s.handle, big.handle
    return {
        # name: (object loop, its arguments, flat loop, its arguments, calls per loop pass)
        "m.Name read": (loop("a.Name"), (m, 0, 0, 0), loop("a(b)"), (v.base_ZelMaterial_Name_Get, h, 0, 0), 1),
        "m.Name write": (loop("a.Name = b"), (m, TEXT, 0, 0),
                         loop("a(b, c)"), (v.base_ZelMaterial_Name_Set, h, TEXT, 0), 1),
        "s[i] int64": (loop("a[b]"), (s, 7, 0, 0), loop("a(b, c)"), (v.Slice_int64_elem, sh, 7, 0), 1),
        "len(s) int64": (loop("len(a)"), (s, 0, 0, 0), loop("a(b)"), (v.Slice_int64_len, sh, 0, 0), 1),
        "make and drop a record": (loop("a()"), (ZelMaterial, 0, 0, 0),
                                   loop("x = a(); b(x); c(x)"),
                                   (v.base_ZelMaterial_CTor, v.IncRef, v.DecRef, 0), 1),
        f"iterate {ITER_LEN} int64": (loop("for x in a: pass"), (big, 0, 0, 0),
                                      loop("for i in b: a(c, i)"), (v.Slice_int64_elem, range(ITER_LEN), bh, 0),
                                      ITER_LEN),
    }, (m, s, big)


def measure():
    table, keep = cases()
    empty = loop("pass")
    out = {}
    for name, (obj, oargs, flat, fargs, per) in table.items():
        n = max(CALLS // per, 50)
        ratios, obj_ns, flat_ns = [], [], []
        for r in range(ROUNDS):
            gc.disable()
            base = empty(n, 0, 0, 0, 0)
            if r % 2:
                f = flat(n, *fargs)
                o = obj(n, *oargs)
            else:
                o = obj(n, *oargs)
                f = flat(n, *fargs)
            gc.enable()
            o, f = max(o - base, 1), max(f - base, 1)
            ratios.append(o / f)
            obj_ns.append(o / n / per)
            flat_ns.append(f / n / per)
        out[name] = {"ratio": statistics.median(ratios), "object_ns": statistics.median(obj_ns),
                     "flat_ns": statistics.median(flat_ns)}
    del keep
    return out


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def soak():
    make = ZelMaterial
    for _ in range(100_000):  # warm-up: the allocators reach their working size
        make()
    before, rss0 = v.NumHandles(), rss_kib()
    for _ in repeat(None, CYCLES):
        make()
    return {"cycles": CYCLES, "handles_before": before, "handles_after": v.NumHandles(),
            "rss_before_kib": rss0, "rss_after_kib": rss_kib()}


if __name__ == "__main__":
    print(json.dumps({"ratios": measure(), "soak": soak()}))
