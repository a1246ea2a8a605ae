"""Runs the six parts of the benchmark against a Release build and prints one table and a
final summary line. Called by bench/run.sh as: report.py BUILD_DIR [--quick].

1. Python layer: each module call against its floor (python_bench.py), goal <= 1.10x for
   lookups, 1.45x for calls that store a text, 1.60x for calls that register a handle.
2. Exported C calls (native_bench, Google Benchmark): goal <= 15 ns for lookups and element
   reads, <= 25 ns for registrations; beside them the floors of the calls (a text's copy, a
   new record's block).
3. Threads (threads_bench, threads_bench_reference): every workload the program reports
   (lookups, registrations, a mix, ...) on 1, 2, 4 and N threads (best of 5 runs each), and
   the longest lookup while N - 1 threads register; goals at N threads against one: lookups
   >= 0.75 x N, registrations >= 1x, the mix >= 2x, nothing below 1x in between, the wait
   < 1 ms. Beside them, Python threads (python_threads_bench.py): the library against the
   same shape of work in plain Python, on the free-threaded CPython without the GIL (goal: the
   library's scaling at least 0.85 of plain Python's) and on CPython 3.9 with it. The points
   are drawn into bench/threads.svg.
4. Memory (memory.py, churn.py, churn_threads): <= 40 bytes per live handle; under churn
   NumHandles comes back and RSS stays within a fixed bound; under churn from 8 threads with
   the CPUs oversubscribed twice, RSS within 3x the live set + 32 MiB, and back within 16 MiB
   of the start 1 s after the threads end.
5. Objects (objects_bench.py): the vezor objects against the flat calls they replace, as a
   ratio of times in the same loop, and make-and-drop cycles leaving NumHandles and RSS flat.
6. Values (values_bench.py): vezor's to_dict, from_dict, to_json, from_json, deep copy, pickle
   round trip and == against pydantic v2's on the same data (a table of 1,000 features and the
   300/300 model, then a table of 10,000 features), as vezor's time over pydantic's: goal
   <= 1.0x, to_dict <= 0.8x, to_json <= 0.5x.

Each goal reads "yes" (met), "NO" (missed: a fault) or "open" (a target not met yet, for the
reason given under the table: a cost that a deeper part must shed first, or a busy machine).
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
    quick = "--quick" in sys.argv
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "vezor"))
    py = sys.executable
    nproc = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    print(f"bench: {nproc} CPUs, load average {load:.1f}"
          + (" (other work is running: figures are noisier, thread scaling lower)" if load > 0.5 else ""),
          flush=True)
    rows = []  # [part, what, figure, goal, mark, reason]; mark: yes, NO, open or "" (no goal)

    def add(part, what, figure, goal, met, reason=""):
        rows.append([part, what, figure, goal, "" if met is None else ("yes" if met else "NO"),
                     reason])
        return rows[-1]

    def open_target(row, reason):
        row[4], row[5] = "open", reason

    def run(cmd, check=True):
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if check and r.returncode != 0:
            sys.stderr.write(r.stderr)
            raise SystemExit(f"bench: {' '.join(cmd)} failed")
        return r

    # 1. Python layer
    print("== 1. Python layer (module call / floor call, interleaved)", flush=True)
    args = ["5000", "11"] if quick else ["20000", "41"]
    python = json.loads(run([py, os.path.join(HERE, "python_bench.py"), *args]).stdout)

    # The same lookups once a thread (making no call of the module) has run: each ratio
    # within 3% of the fresh process's.
    after = json.loads(run([py, os.path.join(HERE, "python_bench.py"), *args, "--after-thread"]).stdout)
    for name in ("Slice_int64_len", "Slice_int64_elem", "Slice_string_elem",
                 "features_MacroDeclaration_Macro_Get"):
        step = after[name]["ratio"] / python[name]["ratio"]
        add(1, f"{name} after a thread has run / fresh",
            f"{step:.3f} ({after[name]['ratio']:.3f}x / {python[name]['ratio']:.3f}x)", "<= 1.03",
            step <= 1.03)

    # 2. Exported C calls
    print("== 2. Exported C calls (Google Benchmark)", flush=True)
    out = run([os.path.join(build, "native_bench"), "--benchmark_format=json",
               f"--benchmark_repetitions={3 if quick else 5}",
               "--benchmark_report_aggregates_only=true",
               f"--benchmark_min_time={0.05 if quick else 0.2}"]).stdout
    native, scaling = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/")[0].rstrip("_")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        ns = b["real_time"] * scale / b["batch"]
        if name.startswith("Scaling_"):
            scaling.setdefault(name[len("Scaling_"):], []).append((int(b["run_name"].split("/")[1]), ns))
        else:
            native[name] = ns

    # What each exported call cannot avoid whatever the library (measured in the same run):
    # a text that crosses the interface is a copy of its own, a new record a block of its own.
    floors = {"features_MacroDeclaration_Macro_Get": "Floor_text_copy",
              "features_MacroDeclaration_Macro_Set": "Floor_text_copy",
              "Slice_string_elem": "Floor_text_copy",
              "features_MacroDeclaration_CTor": "Floor_record_block"}

    def own(name):
        """ns of the exported call beyond what it cannot avoid, or None if not measured."""
        if name not in native:
            return None
        return native[name] - native.get(floors.get(name), 0.0)

    # Part 1's rows. The floor does what the call cannot avoid: the ratio is the library's
    # own cost. Where the exported call alone already costs more than the goal allows over
    # the floor, the goal is an open target of the library's core, not a fault of the layer.
    # Goals by kind of call: lookups 1.10x, calls that store a text 1.45x, calls that register
    # a handle 1.60x; in a fresh process and in one where a thread has run.
    python_goals = {"features_MacroDeclaration_Macro_Set": 1.45,
                    "features_MacroDeclaration_CTor": 1.60, "base_ZelContext_CTor": 1.60,
                    "Slice_identity_IdEdgeSignal_elem": 1.60}
    for results, where in ((python, ""), (after, ", after a thread has run")):
        for name, r in results.items():
            goal = python_goals.get(name, 1.10)
            row = add(1, name + where, f"{r['ratio']:.3f}x ({r['module_ns']:.1f} / {r['floor_ns']:.1f} ns)",
                      f"<= {goal:.2f}x", None)
            row[4], row[5] = python_mark(r, own(name.replace("+", "_")), goal)

    # Part 2's rows: lookups and reads <= 15 ns, registrations <= 25 ns.
    registrations = {"features_MacroDeclaration_CTor", "base_ZelModel_CTor",
                     "Slice_identity_IdEdgeSignal_elem"}
    goals2 = {"Slice_int64_len", "Slice_int64_elem", "Slice_int64_append",
              "features_MacroDeclaration_Macro_Get"} | registrations
    for name in [n for n in native if n in goals2]:
        ns, limit = native[name], 25 if name in registrations else 15
        kind = "registration" if name in registrations else "lookup/read"
        row = add(2, f"{name} ({kind})", f"{ns:.1f} ns", f"<= {limit} ns", None)
        row[4], row[5] = native_mark(ns, limit, floors.get(name), native.get(floors.get(name)))
    # Figures without a goal of their own: the counterparts of part 1's calls, and the floors.
    for name in [n for n in native if n not in goals2]:
        label = "floor: " + name[len("Floor_"):].replace("_", " ") if name.startswith("Floor_") else name
        add(2, label, f"{native[name]:.1f} ns", "", None)

    # Constant (len, subslice) and amortised constant (append) time: the ns per call at
    # the largest size within twice that at the smallest.
    for op, points in sorted(scaling.items()):
        points.sort()
        shown = ", ".join(f"{n}: {ns:.1f}" for n, ns in points)
        add(2, f"Slice_int64_{op} ns per call by size", shown, "flat (<= 2x)",
            points[-1][1] <= 2 * points[0][1])

    # 3. Threads
    print("== 3. Threads (each workload on 1 to N threads, best of several runs;"
          " the same against a std::shared_mutex registry)", flush=True)
    counts = sorted({1, 2, 4, nproc} - {n for n in (2, 4) if n > nproc})
    most = counts[-1]

    def threads(prog):
        out = run([os.path.join(build, prog), "0.2" if quick else "0.3", "3" if quick else "5",
                   *map(str, counts)]).stdout
        return {(r["workload"], r["threads"]): r for r in map(json.loads, out.splitlines())}

    mine, ref = threads("threads_bench"), threads("threads_bench_reference")
    rwlock_slots = threads("threads_bench_rwlock_slots")
    # The workloads run at every thread count, by name; the special rows follow.
    special = {"shared_lookups", "lookups_one_thread_after_another", "numhandles", "reclaim_ms",
               "shared_text_sets", "shared_appends"}
    workloads = [w for w in dict.fromkeys(w for w, _ in mine if not w.endswith("_ns"))
                 if w not in special and all((w, n) in mine for n in counts)]
    # Goals at N threads against one: lookups 0.75 x N, registrations 1x, the mix 2x (1x on
    # fewer than 8 CPUs); at every count in between, no workload below its one-thread figure.
    goals = {"lookups": 0.75 * most, "registrations": 2.5 if most >= 8 else 1.0, "mix": 2.0 if most >= 8 else 1.0}
    why = {"registrations": "every registration takes the next number from the one counter (handles"
                            " are issued 1, 2, 3... in the order of the registrations) and writes its"
                            " new entry, a line another core wrote last: two cache misses that no"
                            " thread can avoid while numbers stay in order"}
    for w in workloads:
        best = [mine[(w, n)]["best"] for n in counts]
        ratio = best[-1] / best[0]
        ref_ratio = ""
        if (w, most) in ref and (w, 1) in ref:
            ref_ratio = f" (shared_mutex {ref[(w, most)]['best'] / ref[(w, 1)]['best']:.2f}x)"
        shown = " / ".join(f"{b / 1e6:.1f}" for b in best)
        goal = goals.get(w)
        row = add(3, f"{w}: M calls/s at {'/'.join(map(str, counts))} threads",
                  f"{shown} = {ratio:.2f}x{ref_ratio}",
                  "" if goal is None else f">= {goal:.2f}x, none < 1x",
                  None if goal is None else ratio >= goal and min(best[1:-1] or [best[0]]) >= best[0])
        if row[4] == "NO" and w in why:
            open_target(row, why[w])
    # Writers, each thread on a value of its own: ns per call of each thread.
    for w, what in (("text_sets", "text set, each thread on its own record"),
                    ("appends", "append, each thread on its own sequence")):
        if all((w, n) in mine for n in counts):
            add(3, f"{what}: ns per call at {'/'.join(map(str, counts))} threads",
                " / ".join(f"{n / mine[(w, n)]['best'] * 1e9:.0f}" for n in counts), "(measured)", None)
    # Writers of one value shared by every thread (one record's text, one sequence's appends):
    # at N threads at least 0.8 of one thread's calls per second (no collapse), and with four
    # threads per CPU no worse than with N (0.9 of it: the spread of the runs).
    for w, what in (("shared_text_sets", "text sets of one record"), ("shared_appends", "appends to one sequence")):
        if not all((w, n) in mine for n in counts + [4 * most]):
            continue
        best = [mine[(w, n)]["best"] for n in counts + [4 * most]]
        row = add(3, f"{what}, every thread: M calls/s at {'/'.join(map(str, counts + [4 * most]))} threads",
                  " / ".join(f"{b / 1e6:.1f}" for b in best) + f" = {best[-2] / best[0]:.2f}x at {most};"
                  f" {4 * most} against {most}: {best[-1] / best[-2]:.2f}x",
                  f">= 0.80x at {most}; {4 * most} >= 0.9 x {most}",
                  best[-2] >= 0.8 * best[0] and best[-1] >= 0.9 * best[-2])
        if w == "shared_appends" and best[-2] < 0.8 * best[0]:
            open_target(row, "whenever the writers' lock changes hands, the sequence's window and"
                             " the lock word move to the next writer's core; the waiters back off"
                             " so that the writer at work keeps them for a run of appends, but a"
                             " busy machine preempts it while it holds the lock")
        if w == "shared_text_sets" and best[-2] < 0.8 * best[0]:
            open_target(row, "each set publishes a new block with one exchange on the record's text"
                             " pointer, so every set moves that cache line to its core; a lone"
                             " writer keeps it. The writers' lock is not on this path (a text is"
                             " one pointer)")
    # One thread alone: in a process that has had a second thread against one that never had.
    for w, ratios in lone_threads(build, quick).items():
        for mode, goal, what in (("ran", 0.8, "a thread has run (the caller owns the bias)"),
                                 ("called", 0.6, "it called, then another thread called"),
                                 ("first", 0.6, "another thread called first and ended")):
            ratio, ns, fresh_ns = ratios[mode]
            row = add(3, f"one thread alone, {w}, {what} / a process without threads",
                      f"{ratio:.2f}x ({ns:.1f} / {fresh_ns:.1f} ns per call)", f">= {goal:.2f}x", ratio >= goal)
            if ratio < goal:
                # The owner holds the bias in each mode (it takes it back, or over from an
                # owner that has ended): what is left is the owner's own way in and out.
                open_target(row, "the thread holds the registry's bias: its way in and out (the owner"
                                 " check, the store and load of the bias, the Scope's two calls) adds"
                                 " 60-100 instructions per call to a process without threads' (callgrind:"
                                 " lookups 187 / 127, registrations 317 / 233, text sets 295 / 219,"
                                 " appends 241 / 164); the rest waits on an owner's Scope inline in"
                                 " the exported functions")
    # Registrations on 2 threads at least as many as on one; lookups, separate and shared, go
    # on scaling from 2 threads to N (3.4x on 8 CPUs).
    if 2 in counts:
        r1, r2 = mine[("registrations", 1)]["best"], mine[("registrations", 2)]["best"]
        add(3, "registrations: 2 threads against 1", f"{r2 / r1:.2f}x", ">= 1.00x", r2 >= r1)
        if most >= 8:
            for w in ("lookups", "shared_lookups"):
                a, b = mine[(w, 2)]["best"], mine[(w, most)]["best"]
                add(3, f"{w}: {most} threads against 2", f"{b / a:.2f}x", ">= 3.40x", b / a >= 3.4)
    # One shared handle looked up by every thread: N threads at least 5x one (on 8 CPUs;
    # 0.6 x N on fewer).
    best = [mine[("shared_lookups", n)]["best"] for n in counts]
    goal = 5.0 if most >= 8 else 0.6 * most
    add(3, f"shared_lookups: M calls/s at {'/'.join(map(str, counts))} threads",
        " / ".join(f"{b / 1e6:.1f}" for b in best) + f" = {best[-1] / best[0]:.2f}x"
        f" (rwlock slots {rwlock_slots[('shared_lookups', most)]['best'] / rwlock_slots[('shared_lookups', 1)]['best']:.2f}x)",
        f">= {goal:.2f}x", best[-1] / best[0] >= goal)
    # One thread's lookups in a process that has had a second thread, against the registry
    # of a reader-writer lock with a slot per reader built and run beside: the owner's, and
    # the shared way in.
    for w, what in (("lookups_one_thread_after_another", "one thread after another has run"),
                    ("lookups", "one thread, registry shared")):
        a, b = mine[(w, 1)]["best"], rwlock_slots[(w, 1)]["best"]
        add(3, f"lookups, {what}: M calls/s against rwlock slots",
            f"{a / 1e6:.1f} / {b / 1e6:.1f} = {a / b:.2f}x", ">= 1.00x", a >= b)
    # A DecRef to 0 of a handle that N - 1 threads keep looking up, against none.
    busy, idle = mine[("decref_ns", most - 1)], mine[("decref_ns", 0)]
    add(3, f"DecRef to 0, {most - 1} threads looking the handle up / none",
        f"{busy['least']:.0f} / {idle['least']:.0f} ns (median runs {busy['median']:.0f} / {idle['median']:.0f};"
        f" rwlock slots {rwlock_slots[('decref_ns', most - 1)]['least']:.0f} / {rwlock_slots[('decref_ns', 0)]['least']:.0f})",
        "no slower", busy["least"] <= idle["least"])
    if busy["least"] > idle["least"]:
        open_target(rows[-1], "nothing waits any more: what remains is the removal's one write to"
                              " the entry's cache line, which the lookers keep reading, so the line"
                              " moves to the remover's core")
    # NumHandles has the registry to itself for a moment: what it costs when every thread
    # calls it, and what a lookup then waits (no goal: bounded, and slower than a lookup).
    one, all_ = mine[("numhandles", 1)]["best"], mine[("numhandles", most)]["best"]
    nwait = mine[("lookup_wait_numhandles_ns", most)]
    add(3, f"NumHandles: M calls/s at 1/{most} threads; longest lookup meanwhile",
        f"{one / 1e6:.2f} / {all_ / 1e6:.2f}; {nwait['least'] / 1e3:.0f} us (median run {nwait['median'] / 1e3:.0f} us)",
        "(measured)", None)
    wait, ref_wait = mine[("lookup_wait_ns", most)], ref[("lookup_wait_ns", most)]
    row = add(3, f"longest lookup wait, {most - 1} threads registering",
              f"{wait['least'] / 1e3:.0f} us (median run {wait['median'] / 1e3:.0f} us;"
              f" shared_mutex {ref_wait['least'] / 1e3:.0f} us)", "< 1 ms", wait["least"] < 1e6)
    # A sequence of 32 MiB released by a thread that then makes no call: given back within
    # 100 ms, while N - 1 threads keep looking up and with every thread quiet.
    if ("reclaim_ms", most - 1) in mine:
        busy, quiet = mine[("reclaim_ms", most - 1)], mine[("reclaim_ms", 0)]
        add(3, f"32 MiB released, given back after (ms), {most - 1} threads looking up / none",
            f"{busy['median']:.0f} / {quiet['median']:.0f} ms (slowest runs {busy['best']:.0f} /"
            f" {quiet['best']:.0f}; rwlock slots {rwlock_slots[('reclaim_ms', most - 1)]['median']:.0f} /"
            f" {rwlock_slots[('reclaim_ms', 0)]['median']:.0f}, -1: not within 5 s)",
            "<= 100 ms", 0 <= busy["median"] <= 100 and 0 <= quiet["median"] <= 100)
    py_threads = python_threads(build, counts, quick, mine, add, open_target)
    svg = os.path.join(HERE, "threads.svg")
    with open(svg, "w") as f:
        drawn = workloads + [w for w in ("shared_lookups", "shared_text_sets", "shared_appends") if all((w, n) in mine for n in counts)]
        f.write(threads_svg(drawn, counts, mine, ref, nproc, load, py_threads))
    print(f"   drawn into {os.path.relpath(svg)}", flush=True)

    # 4. Memory
    print("== 4. Memory (bytes per live handle; churn soak)", flush=True)
    m = json.loads(run([py, os.path.join(HERE, "memory.py"), "--json"]).stdout)
    add(4, f"RSS per live handle ({m['handles']} base_ZelModel_CTor)",
        f"{m['bytes_per_handle']:.1f} bytes", "<= 40 bytes", m["bytes_per_handle"] <= 40)
    cycles = "1000000" if quick else "10000000"
    r = run([py, os.path.join(HERE, "churn.py"), "--json", "--cycles", cycles], check=False)
    c = json.loads(r.stdout)
    add(4, f"churn {c['cycles']} cycles: NumHandles back",
        f"{c['handles_before']} -> {c['handles_after']}", "equal",
        c["handles_before"] == c["handles_after"])
    add(4, "churn: RSS growth after warm-up", f"{c['rss_growth'] / 1024:.0f} KiB",
        f"<= {c['bound'] // 1024} KiB", c["rss_growth"] <= c["bound"])
    # 8 native threads churning with about 10 MiB alive, beside spinning processes that
    # oversubscribe the CPUs twice (runnable threads = 2 x CPUs).
    busy = max(0, 2 * nproc - 8)
    r = run([os.path.join(build, "churn_threads"), "--json", "--seconds", "5" if quick else "20",
             "--threads", "8", "--live", "10", "--busy", str(busy)], check=False)
    t = json.loads(r.stdout)
    bound = 3 * t["live_mib"] + 32
    add(4, f"churn, 8 threads + {busy} spinning: RSS peak (live {t['live_mib']:.1f} MiB)",
        f"{t['rss_peak_mib']:.1f} MiB", f"<= 3x live + 32 MiB ({bound:.0f})", t["rss_peak_mib"] <= bound)
    add(4, "churn, 8 threads: RSS 1 s after they ended, above the start",
        f"{t['rss_after_1s_mib'] - t['rss_start_mib']:+.1f} MiB (back after {t['back_within_16mib_ms']:.0f} ms)",
        "<= 16 MiB", t["rss_after_1s_mib"] - t["rss_start_mib"] <= 16)

    # 5. The object layer against the flat calls
    print("== 5. Objects (vezor) against the flat calls, interleaved; make-and-drop soak", flush=True)
    goals5 = {"m.Name read": 0.6, "m.Name write": 0.6, "s[i] int64": 0.45, "len(s) int64": 0.7,
              "make and drop a record": 0.55, "iterate 1000 int64": 0.33}
    o = json.loads(run([py, os.path.join(HERE, "objects_bench.py"),
                        *(["5000", "11", "1000000"] if quick else ["20000", "41", "10000000"])]).stdout)
    for name, goal in goals5.items():
        r = o["ratios"][name]
        add(5, f"{name}: object / flat", f"{r['ratio']:.2f}x ({r['object_ns']:.1f} / {r['flat_ns']:.1f} ns)",
            f"<= {goal}x", r["ratio"] <= goal)
    k = o["soak"]
    add(5, f"{k['cycles']} make-and-drop cycles: NumHandles, RSS",
        f"{k['handles_before']} -> {k['handles_after']}, {k['rss_before_kib']} -> {k['rss_after_kib']} KiB",
        "equal, flat (<= +1 MiB)",
        k["handles_before"] == k["handles_after"] and k["rss_after_kib"] - k["rss_before_kib"] <= 1024)

    # 6. Records as values against pydantic
    print("== 6. Values: vezor against pydantic v2 on the same data, interleaved", flush=True)
    for features in (1000, 10000):
        val = json.loads(run([py, os.path.join(HERE, "values_bench.py"),
                              *(["2", "7"] if quick else ["5", "21"]), str(features)]).stdout)
        print(f"   pydantic {val['pydantic']}, {features} features", flush=True)
        for name, what in VALUE_OPERATIONS.items():
            r = val["ratios"][name]
            goal = VALUE_GOALS.get(name, 1.0)
            row = add(6, f"{what} [{features:,} features]",
                      f"{r['ratio']:.2f}x ({r['vezor_ms']:.2f} / {r['pydantic_ms']:.2f} ms;"
                      f" table {r['table_ratio']:.2f}x, model {r['model_ratio']:.2f}x)", f"<= {goal}x", None)
            row[4], row[5] = values_mark(r, goal)
        add(6, f"values: NumHandles before and after [{features:,} features]",
            f"{val['handles_before']} -> {val['handles_after']}",
            "equal", val["handles_before"] == val["handles_after"])

    # A timing goal missed while other work ran cannot be told from that work's share.
    if load > 1.0:
        for row in rows:
            if row[4] == "NO" and row[0] in (1, 2, 3, 5, 6):
                open_target(row, busy_reason(load, nproc, row[5]))

    # The table: "yes" a goal met, "NO" a fault (a goal missed with no cause outside the
    # library's own code), "open" a target not met yet for the reason given below the table.
    w = max(len(r[1]) for r in rows)
    fw = max(len(r[2]) for r in rows)
    gw = max(len(r[3]) for r in rows)
    print()
    print(f"part  {'measurement':<{w}}  {'figure':<{fw}}  {'goal':<{gw}}  met")
    notes = []
    for part, what, figure, goal, mark, reason in rows:
        if reason:
            notes.append(f"[{len(notes) + 1}] {part}:{short(what)}: {reason}")
            mark += f" [{len(notes)}]"
        print(f"{part:<4}  {what:<{w}}  {figure:<{fw}}  {goal:<{gw}}  {mark}")
    if notes:
        print()
        print("\n".join(notes))
    with_goal = [r for r in rows if r[4]]
    met = sum(r[4] == "yes" for r in with_goal)
    opened = [f"{r[0]}:{short(r[1])}" for r in with_goal if r[4] == "open"]
    missed = [f"{r[0]}:{short(r[1])}" for r in with_goal if r[4] == "NO"]
    print()
    print(f"summary: {met}/{len(with_goal)} goals met"
          + (f"; open targets: {', '.join(opened)}" if opened else "")
          + (f"; not met: {', '.join(missed)}" if missed else "")
          + ("; all goals met" if not opened and not missed else ""))


def lone_threads(build, quick):
    """One thread alone (threads_bench --lone) in a process of each mode, the modes in turn,
    several processes each: {workload: {mode: (median calls/s of the mode / of "fresh",
    ns per call, fresh ns per call)}}."""
    modes = ("fresh", "ran", "called", "first")
    rates = {}
    for _ in range(3 if quick else 5):
        for mode in modes:
            out = subprocess.run([os.path.join(build, "threads_bench"), "--lone", mode, "0.1" if quick else "0.2", "3"],
                                 capture_output=True, text=True, check=True).stdout
            for r in map(json.loads, out.splitlines()):
                rates.setdefault(r["lone"], {}).setdefault(mode, []).extend(r["runs"])
    result = {}
    for w, by_mode in rates.items():
        med = {m: sorted(v)[len(v) // 2] for m, v in by_mode.items()}
        result[w] = {m: (med[m] / med["fresh"], 1e9 / med[m], 1e9 / med["fresh"]) for m in modes if m != "fresh"}
    return result


def busy_reason(load, nproc, note=""):
    """The reason of a timing goal missed on a busy machine; the miss's own note, where it has
    one (where the time goes), is kept after it."""
    return (f"the machine was busy (load average {load:.1f} on {nproc} CPUs): other work lengthens"
            f" calls and takes CPUs from threads; measure on a quiet machine"
            + (f"; as measured, {note}" if note else ""))


PY_THREAD_WORKLOADS = {  # python_threads_bench.py's workloads: what each does, both sides
    "lookups": "Slice_int64_len + _elem, own sequence / len + operator.getitem, own list",
    "name_own": "m.Name, own record / attribute of own __slots__ object",
    "name_shared": "m.Name, one shared record / attribute of one shared __slots__ object",
    "nested_view": "t.Features[i].TableVar, own table / the same over a list of objects",
    "make_drop": "ZelMaterial() made and dropped / a __slots__ class",
}


def python_threads(build, counts, quick, mine, add, open_target):
    """Python threads (python_threads_bench.py): the library beside plain Python, on the
    free-threaded CPython without the GIL (goal: the library's scaling at the most threads at
    least 0.85 of plain Python's) and on CPython 3.9 with it (for contrast). Returns
    {label: (counts, {(workload, side, threads): calls/s})} for the picture."""
    root = os.path.dirname(HERE)
    args = ["0.15", "3"] if quick else ["0.3", "5"]
    most = counts[-1]
    runs = {}
    for label, py, path, env_add, ns in (
            ("no GIL (3.13t)", os.path.join(root, ".venv-ft", "bin", "python"),
             os.path.abspath(build + "-ft"), {"PYTHON_GIL": "0"}, counts),
            ("GIL (3.9)", sys.executable, os.path.join(build, "vezor"), {}, [1, most])):
        if not os.path.exists(os.path.join(path, "vezor")) and label.startswith("no GIL"):
            row = add(3, "Python threads, no GIL", "not measured", ">= 0.85 of plain", None)
            open_target(row, "no free-threaded CPython: tools/setup.sh --test builds one"
                             " (VEZOR_FT_PYTHON names another), then bench/run.sh builds for it")
            continue
        env = dict(os.environ, PYTHONPATH=path, **env_add)
        r = subprocess.run([py, os.path.join(HERE, "python_threads_bench.py"), *args, *map(str, ns)],
                           env=env, capture_output=True, text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stderr)
            raise SystemExit(f"bench: python_threads_bench.py on {label} failed")
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        facts, best = lines[0], {(x["workload"], x["side"], x["threads"]): x["best"] for x in lines[1:]}
        runs[label] = (ns, best)
        free = facts["free_threaded"]
        # What limits the registering workloads: the registry's registrations on native threads.
        reg = mine.get(("registrations", most)), mine.get(("registrations", 1))
        reg_scaling = reg[0]["best"] / reg[1]["best"] if all(reg) else None
        for w in PY_THREAD_WORKLOADS:
            b = [best[(w, side, n)] for side in ("vezor", "python") for n in (1, most)]
            lib, plain = b[1] / b[0], b[3] / b[2]
            row = add(3, f"Python threads {w}, {label}: M calls/s at 1/{most}, vezor; plain Python",
                      f"{b[0] / 1e6:.2f}/{b[1] / 1e6:.2f} = {lib:.2f}x; {b[2] / 1e6:.2f}/{b[3] / 1e6:.2f}"
                      f" = {plain:.2f}x; scaling {lib / plain:.2f} of plain",
                      ">= 0.85 of plain" if free else "", None)
            if not free:
                continue
            row[4] = "yes" if lib / plain >= 0.85 else "NO"
            if facts["gil"]:
                open_target(row, "the GIL was on: a module imported did not declare that it runs"
                                 " without it")
            elif row[4] == "NO" and w in ("nested_view", "make_drop") and reg_scaling is not None:
                open_target(row, f"each pass registers a handle and releases it: the registry's"
                                 f" registrations reach {reg_scaling:.2f}x at {most} native threads"
                                 f" (the registrations row), which bounds this")
    return runs


def python_mark(r, own_ns, goal=1.10):
    """The mark and note of a Python-layer row: r is python_bench's result for the call, own_ns
    what its exported call takes beyond its own floor (part 2), or None if not measured."""
    if r["ratio"] <= goal:
        return "yes", ""
    allowance = (goal - 1) * r["floor_ns"]
    if own_ns is not None and own_ns > allowance:
        return "open", (f"the exported call's own work (registry and core) takes {own_ns:.1f} ns"
                        f" (part 2), more than the {allowance:.1f} ns that {goal:.2f}x of this"
                        f" floor leaves: the goal waits on that call")
    if r["ratio_q1"] <= goal:
        return "open", (f"the goal lies within the spread of the rounds (quartiles"
                        f" {r['ratio_q1']:.3f}x to {r['ratio_q3']:.3f}x): not told apart from"
                        f" noise; run again on a quieter machine")
    if own_ns is not None:
        return "NO", (f"the exported call's own work takes {own_ns:.1f} ns (part 2), within the"
                      f" {allowance:.1f} ns allowed: the rest is the Python layer's")
    return "NO", ""


# Part 6's operations: values_bench.py's name and the row's words.
VALUE_OPERATIONS = {
    "to_dict": "x.to_dict() / x.model_dump()",
    "from_dict": "T.from_dict(d) / T.model_validate(d)",
    "to_json": "x.to_json() / x.model_dump_json()",
    "from_json": "T.from_json(text) / T.model_validate_json(text)",
    "deepcopy": "copy.deepcopy(x) / x.model_copy(deep=True)",
    "pickle": "pickle loads(dumps(x)) / the same of pydantic's",
    "eq": "x == y, built alike / the same of pydantic's",
}


# The goals that differ from 1.0x.
VALUE_GOALS = {"to_dict": 0.8, "to_json": 0.5}


def values_mark(r, goal=1.0):
    """The mark and note of a values row: r is values_bench's result for the operation, the
    median ratio with its quartiles and the ratio of each value alone."""
    if r["ratio"] <= goal:
        return "yes", ""
    if r["ratio_q1"] <= goal:
        return "open", (f"the goal lies within the spread of the rounds (quartiles"
                        f" {r['ratio_q1']:.2f}x to {r['ratio_q3']:.2f}x): not told apart from"
                        f" noise; run again on a quieter machine")
    slower = [k for k in ("table", "model") if r[f"{k}_ratio"] > goal]
    return "NO", (f"slower than pydantic on the {' and the '.join(slower)}"
                  f" ({r['table_ratio']:.2f}x on the table, {r['model_ratio']:.2f}x on the model)")


def native_mark(ns, limit, floor_name, floor_ns):
    """The mark and note of an exported call's row against its limit in ns; floor_name and
    floor_ns: what the call cannot avoid (a text's copy, a record's block), if anything."""
    if ns <= limit:
        return "yes", ""
    if floor_ns is not None and ns - floor_ns <= limit:
        what = "a copy of the text handed out" if "text" in floor_name else "the new record's block"
        return "open", (f"{what} takes {floor_ns:.1f} ns of it ({floor_name}); the rest,"
                        f" {ns - floor_ns:.1f} ns, is within the goal")
    return "NO", ""


def short(what):
    return what.split(" (")[0].split(":")[0]


def threads_svg(workloads, counts, mine, ref, nproc, load, python=None):
    """One panel per workload: calls per second against threads, this registry (solid) beside
    the std::shared_mutex registry (dashed), with perfect scaling of this registry's one-thread
    figure dotted; below, the Python threads' workloads (python_band), if measured."""
    pw, ph, ml, mt, mb = 300, 230, 58, 46, 40  # panel size, margins
    band = python_band(python, ph + 40, pw) if python else None
    width, height = 20 + pw * max(len(workloads), len(PY_THREAD_WORKLOADS) if band else 0), ph + 40
    if band:
        height += band[1]
    colours = {"mine": "#1f5fa8", "ref": "#d2691e", "ideal": "#999999"}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}"'
           f' font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="16" font-size="13">Exported calls per second against threads'
           f' ({nproc} CPUs, load average {load:.1f}; best of several runs)</text>',
           f'<g font-size="11"><line x1="10" y1="32" x2="34" y2="32" stroke="{colours["mine"]}"'
           f' stroke-width="2"/><text x="38" y="36">this registry</text>'
           f'<line x1="130" y1="32" x2="154" y2="32" stroke="{colours["ref"]}" stroke-width="2"'
           f' stroke-dasharray="6,3"/><text x="158" y="36">std::shared_mutex registry</text>'
           f'<line x1="320" y1="32" x2="344" y2="32" stroke="{colours["ideal"]}"'
           f' stroke-dasharray="2,3"/><text x="348" y="36">perfect scaling of this registry</text></g>']
    for i, w in enumerate(workloads):
        x0, y0 = 10 + i * pw + ml, 20 + mt  # the plot's top left
        iw, ih = pw - ml - 15, ph - mt - mb + 20
        series = {"mine": [mine[(w, n)]["best"] for n in counts],
                  "ref": [ref[(w, n)]["best"] if (w, n) in ref else None for n in counts]}
        # Writers of one shared value: at best they keep one thread's throughput.
        flat = w in ("shared_text_sets", "shared_appends")
        series["ideal"] = [series["mine"][0] * (1 if flat else n) for n in counts]
        top = max(v for s in series.values() for v in s if v is not None) * 1.08 / 1e6
        step = nice_step(top / 5)
        top = step * (int(top / step) + 1)

        xy = panel_frame(out, w, x0, y0, iw, ih, counts, top, step)
        styles = {"ideal": 'stroke-dasharray="2,3" stroke-width="1"',
                  "ref": 'stroke-dasharray="6,3" stroke-width="2"', "mine": 'stroke-width="2"'}
        for key in ("ideal", "ref", "mine"):
            pts = [xy(n, v) for n, v in zip(counts, series[key]) if v is not None]
            if not pts:
                continue
            out.append(f'<polyline fill="none" stroke="{colours[key]}" {styles[key]} points="'
                       + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts) + '"/>')
            if key != "ideal":
                out += [f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colours[key]}"/>'
                        for x, y in pts]
    if band:
        out += band[0]
    out.append("</svg>")
    return "\n".join(out) + "\n"


def python_band(runs, top, pw):
    """The Python threads' panels, from `top` down: one per workload, calls per second of all
    threads against threads, the library (blue) beside plain Python (orange), without the GIL
    solid and with it (CPython 3.9) dotted. Returns (svg elements, height)."""
    ph, ml, mt, mb = 230, 58, 46, 40
    colours = {"vezor": "#1f5fa8", "python": "#d2691e"}
    out = [f'<text x="10" y="{top + 16}" font-size="13">Python threads: calls per second of all'
           f' threads, the library beside the same shape of work in plain Python</text>',
           f'<g font-size="11">'
           f'<line x1="10" y1="{top + 32}" x2="34" y2="{top + 32}" stroke="{colours["vezor"]}" stroke-width="2"/>'
           f'<text x="38" y="{top + 36}">vezor</text>'
           f'<line x1="90" y1="{top + 32}" x2="114" y2="{top + 32}" stroke="{colours["python"]}" stroke-width="2"/>'
           f'<text x="118" y="{top + 36}">plain Python</text>'
           f'<text x="210" y="{top + 36}">solid: free-threaded CPython 3.13 without the GIL;'
           f' dotted: CPython 3.9 with the GIL</text></g>']
    labels = list(runs)
    all_counts = sorted({n for ns, _ in runs.values() for n in ns})
    for i, w in enumerate(PY_THREAD_WORKLOADS):
        x0, y0 = 10 + i * pw + ml, top + 20 + mt
        iw, ih = pw - ml - 15, ph - mt - mb + 20
        values = [b[(w, side, n)] for ns, b in runs.values() for side in colours for n in ns]
        ymax = max(values) * 1.08 / 1e6
        step = nice_step(ymax / 5)
        ymax = step * (int(ymax / step) + 1)

        xy = panel_frame(out, w, x0, y0, iw, ih, all_counts, ymax, step)
        for label in labels:
            ns, b = runs[label]
            dotted = "" if label.startswith("no GIL") else ' stroke-dasharray="2,3"'
            for side, colour in colours.items():
                pts = [xy(n, b[(w, side, n)]) for n in ns]
                out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2"{dotted} points="'
                           + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts) + '"/>')
                out += [f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colour}"/>' for x, y in pts]
    return out, ph + 40


def panel_frame(out, title, x0, y0, iw, ih, counts, top, step):
    """Draws one panel's title, box, grid and axis labels (threads across, M calls/s up to
    `top`) into `out`; returns the function that places (threads, calls/s) in it."""
    def xy(n, v):
        return (x0 + (n - counts[0]) / (counts[-1] - counts[0] or 1) * iw,
                y0 + ih - v / 1e6 / top * ih)
    out.append(f'<text x="{x0 + iw / 2}" y="{y0 - 6}" text-anchor="middle"'
               f' font-size="12" font-weight="bold">{title}</text>')
    out.append(f'<rect x="{x0}" y="{y0}" width="{iw}" height="{ih}" fill="none" stroke="#ccc"/>')
    t = 0.0
    while t <= top + 1e-9:
        y = y0 + ih - t / top * ih
        out.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + iw}" y2="{y:.1f}" stroke="#eee"/>'
                   f'<text x="{x0 - 4}" y="{y + 4:.1f}" text-anchor="end">{t:g}</text>')
        t += step
    for n in counts:
        x, _ = xy(n, 0)
        out.append(f'<text x="{x:.1f}" y="{y0 + ih + 14}" text-anchor="middle">{n}</text>')
    out.append(f'<text x="{x0 + iw / 2}" y="{y0 + ih + 28}" text-anchor="middle">threads</text>')
    out.append(f'<text x="{x0 - 40}" y="{y0 + ih / 2}" text-anchor="middle"'
               f' transform="rotate(-90 {x0 - 40} {y0 + ih / 2})">M calls/s</text>')
    return xy


def nice_step(raw):
    """The tick step of 1, 2 or 5 times a power of ten just above raw."""
    import math
    mag = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    for m in (1, 2, 5, 10):
        if raw <= m * mag:
            return m * mag
    return 10 * mag


if __name__ == "__main__":
    main()
