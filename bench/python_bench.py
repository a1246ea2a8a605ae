"""Python layer: each _vezor call against its floor in _vezor_floor, interleaved.

For every case the loop body is the same call, once to the _vezor wrapper and once to its
floor in _vezor_floor (floor.c): a function with the same flags, keywords, parse format and
result unit that does only what the call cannot avoid whatever the library (a new number for
a new handle, a kept block for a new record, a copy for a text kept or handed out). Each round
times an empty loop, the module loop and the floor loop back to back (the order of the last
two alternating), and takes the ratio of the calls alone (loop time subtracted). Prints one
JSON object: per case the median ratio and the median ns per call of both. With
--after-thread as third argument, a thread that makes no call of the module has run (and
ended) before the measurements, as in most programs at some point.
"""
import gc
import json
import statistics
import sys
import threading
from itertools import repeat
from time import perf_counter_ns

import _vezor as v
import _vezor_floor as f

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 41
TEXT = "orders_total"
BIG = 1 << 40


def loop(body, nargs):
    """A function that runs `body` n times with the names a, b, c bound and returns ns."""
    params = ", ".join("abc"[:nargs])
    src = (
        f"def run(n, fn, gn, {params}):\n"
        f"    it = repeat(None, n)\n"
        f"    t0 = now()\n"
        f"    for _ in it:\n"
        f"        {body}\n"
        f"    return now() - t0\n"
    )
    scope = {"repeat": repeat, "now": perf_counter_ns}
    exec(src, scope)
    return scope["run"]


def release(first, last):
    for h in range(first, last + 1):
        v.IncRef(h)
        v.DecRef(h)


def int64_seq():
    s = v.Slice_int64_CTor()
    for i in range(16):
        v.Slice_int64_append(s, BIG + i)
    return s


def string_seq():
    s = v.Slice_string_CTor()
    v.Slice_string_append(s, TEXT)
    return s


def edge_seq():
    s = v.Slice_identity_IdEdgeSignal_CTor()
    for _ in range(16):
        v.Slice_identity_IdEdgeSignal_append(s, v.identity_IdEdgeSignal_CTor())
    return s


def macro():
    m = v.features_MacroDeclaration_CTor()
    v.features_MacroDeclaration_Macro_Set(m, TEXT)
    return m


class Case:
    """name; loop body; module and floor functions; how to get the arguments for one batch
    and what to release after it."""

    def __init__(self, name, body, mod, flo, args, registers=False, fresh=None):
        self.name, self.mod, self.flo, self.args = name, mod, flo, args
        self.registers, self.fresh = registers, fresh
        self.run = loop(body, len(args))
        self.empty = loop("pass", len(args))
        self.ratios, self.mod_ns, self.flo_ns = [], [], []

    def time_module(self):
        args = self.args
        if self.fresh:  # a fresh sequence per batch, released after it
            args = (self.fresh(),) + args[1:]
        if self.registers:
            first = self.mod[0](*args) if len(self.mod) == 1 else None
        t = self.run(CALLS, *self.mod, *([None] * (2 - len(self.mod))), *args)
        if self.registers:
            last = self.mod[0](*args)
            release(first, last)
        if self.fresh:
            v.IncRef(args[0])
            v.DecRef(args[0])
        return t

    def time_floor(self):
        t = self.run(CALLS, *self.flo, *([None] * (2 - len(self.flo))), *self.args)
        f.release_blocks()  # the new records' blocks, as the module's handles are released
        return t

    def round(self, odd):
        e = self.empty(CALLS, None, None, *self.args)
        if odd:
            m, fl = self.time_module(), self.time_floor()
        else:
            fl, m = self.time_floor(), self.time_module()
        self.ratios.append((m - e) / (fl - e))
        self.mod_ns.append((m - e) / CALLS)
        self.flo_ns.append((fl - e) / CALLS)


def main():
    if "--after-thread" in sys.argv[3:]:
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()
    s64, sstr, sedge, rec = int64_seq(), string_seq(), edge_seq(), macro()
    cases = [
        Case("Slice_int64_len", "fn(a)", (v.Slice_int64_len,), (f.len,), (s64,)),
        Case("Slice_int64_elem", "fn(a, b)", (v.Slice_int64_elem,), (f.elem_int64,), (s64, 5)),
        Case("Slice_int64_append", "fn(a, b)", (v.Slice_int64_append,), (f.append_int64,),
             (s64, BIG), fresh=v.Slice_int64_CTor),
        Case("Slice_string_elem", "fn(a, b)", (v.Slice_string_elem,), (f.elem_string,), (sstr, 0)),
        Case("features_MacroDeclaration_Macro_Get", "fn(a)",
             (v.features_MacroDeclaration_Macro_Get,), (f.text_get,), (rec,)),
        Case("features_MacroDeclaration_Macro_Set", "fn(a, b)",
             (v.features_MacroDeclaration_Macro_Set,), (f.text_set,), (rec, TEXT)),
        Case("features_MacroDeclaration_CTor", "fn()", (v.features_MacroDeclaration_CTor,),
             (f.ctor,), (), registers=True),
        Case("base_ZelContext_CTor", "fn()", (v.base_ZelContext_CTor,), (f.ctor_empty,), (),
             registers=True),
        Case("Slice_identity_IdEdgeSignal_elem", "fn(a, b)",
             (v.Slice_identity_IdEdgeSignal_elem,), (f.elem_record,), (sedge, 3), registers=True),
        Case("IncRef+DecRef", "fn(a); gn(a)", (v.IncRef, v.DecRef), (f.inc_ref, f.dec_ref), (s64,)),
    ]
    v.IncRef(s64)  # IncRef+DecRef then moves the count between 1 and 2, never to removal
    for c in cases:  # warm up
        c.round(True)
        c.ratios.clear(), c.mod_ns.clear(), c.flo_ns.clear()
    gc.disable()
    for r in range(ROUNDS):
        for c in cases:
            c.round(r % 2 == 1)
    gc.enable()
    out = {}
    for c in cases:
        q = statistics.quantiles(c.ratios, n=4)
        out[c.name] = {
            "ratio": statistics.median(c.ratios),
            "ratio_q1": q[0],
            "ratio_q3": q[2],
            "module_ns": statistics.median(c.mod_ns),
            "floor_ns": statistics.median(c.flo_ns),
        }
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
