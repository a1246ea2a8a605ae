"""Churn soak: ten million register/release cycles with at most a thousand handles alive.

Each cycle registers one value (rotating through a record without fields, a record with
text fields, a new sequence and an element handle that keeps its sequence's storage alive),
raises its count, and releases the handle registered a thousand cycles before. At the end
the remaining handles are released. Checks that NumHandles is back where it started and
that resident memory after the warm-up stays within a small fixed bound: the registry's
memory follows the live handles, not the issued ones. Prints both; exit status 1 when
either check fails. Options: --cycles N, --json.
"""
import json
import os
import sys

import _vezor as v

CYCLES = 10_000_000
ALIVE = 1000
WARMUP = 1_000_000
BOUND = 1 << 20  # bytes of RSS growth allowed after the warm-up
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def main():
    cycles = CYCLES
    if "--cycles" in sys.argv:
        cycles = int(sys.argv[sys.argv.index("--cycles") + 1])
    warmup = min(WARMUP, cycles // 10)

    edges = v.Slice_identity_IdEdgeSignal_CTor()
    v.IncRef(edges)
    v.Slice_identity_IdEdgeSignal_append(edges, v.identity_IdEdgeSignal_CTor())
    start = v.NumHandles()

    def element():
        return v.Slice_identity_IdEdgeSignal_elem(edges, 0)

    makers = (v.base_ZelModel_CTor, v.features_MacroDeclaration_CTor, v.Slice_int64_CTor, element)
    inc, dec = v.IncRef, v.DecRef
    ring = [0] * ALIVE
    base = peak = 0
    done = 0
    while done < cycles:
        step = min(warmup if done < warmup else 100_000, cycles - done)
        for i in range(done, done + step):
            h = makers[i & 3]()
            inc(h)
            j = i % ALIVE
            old = ring[j]
            if old:
                dec(old)
            ring[j] = h
        done += step
        if done == warmup:
            base = peak = rss()
        elif done > warmup:
            peak = max(peak, rss())
    for h in ring:
        if h:
            dec(h)
    end = v.NumHandles()
    v.DecRef(edges)

    growth = peak - base
    ok = end == start and growth <= BOUND
    if "--json" in sys.argv:
        json.dump({"cycles": cycles, "handles_before": start, "handles_after": end,
                   "rss_after_warmup": base, "rss_peak": peak, "rss_growth": growth,
                   "bound": BOUND, "ok": ok}, sys.stdout)
        print()
    else:
        print(f"churn: {cycles} cycles, at most {ALIVE} alive: NumHandles {start} -> {end} "
              f"({'back where it started' if end == start else 'NOT back'}); RSS after warm-up "
              f"{base / 2**20:.1f} MiB, peak {peak / 2**20:.1f} MiB, growth {growth / 1024:.0f} KiB "
              f"(bound {BOUND // 1024} KiB): {'ok' if ok else 'FAILED'}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
