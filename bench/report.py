"""Runs the four parts of the benchmark against a Release build and prints one table and a
final summary line. Called by bench/run.sh as: report.py BUILD_DIR [--quick].

1. Python layer: each module call against its floor (python_bench.py), goal <= 1.10x.
2. Exported C calls (native_bench, Google Benchmark): goal <= 15 ns for lookups and element
   reads, <= 25 ns for registrations.
3. Threads (threads_bench, threads_bench_reference): lookups, registrations and a mix on 1,
   2, 4 and N threads (best of 5 runs each), and the longest lookup while N - 1 threads
   register; goals at N threads against one: lookups >= 0.75 x N, registrations >= 1x, the
   mix >= 2x, nothing below 1x in between, the wait < 1 ms.
4. Memory (memory.py, churn.py): <= 40 bytes per live handle; under churn NumHandles comes
   back and RSS stays within a fixed bound.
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
    rows = []  # (part, what, figure, goal, met)

    def add(part, what, figure, goal, met):
        rows.append((part, what, figure, goal, met))

    def run(cmd, check=True):
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if check and r.returncode != 0:
            sys.stderr.write(r.stderr)
            raise SystemExit(f"bench: {' '.join(cmd)} failed")
        return r

    # 1. Python layer
    print("== 1. Python layer (module call / floor call, interleaved)", flush=True)
    args = ["5000", "11"] if quick else ["20000", "41"]
    res = json.loads(run([py, os.path.join(HERE, "python_bench.py"), *args]).stdout)
    for name, r in res.items():
        add(1, name, f"{r['ratio']:.3f}x ({r['module_ns']:.1f} / {r['floor_ns']:.1f} ns)",
            "<= 1.10x", r["ratio"] <= 1.10)

    # The same lookups once a thread (making no call of the module) has run: each ratio
    # within 3% of the fresh process's.
    after = json.loads(run([py, os.path.join(HERE, "python_bench.py"), *args, "--after-thread"]).stdout)
    for name in ("Slice_int64_len", "Slice_int64_elem", "Slice_string_elem",
                 "features_MacroDeclaration_Macro_Get"):
        step = after[name]["ratio"] / res[name]["ratio"]
        add(1, f"{name} after a thread has run / fresh",
            f"{step:.3f} ({after[name]['ratio']:.3f}x / {res[name]['ratio']:.3f}x)", "<= 1.03",
            step <= 1.03)

    # 2. Exported C calls
    print("== 2. Exported C calls (Google Benchmark)", flush=True)
    out = run([os.path.join(build, "native_bench"), "--benchmark_format=json",
               f"--benchmark_repetitions={3 if quick else 5}",
               "--benchmark_report_aggregates_only=true",
               f"--benchmark_min_time={0.05 if quick else 0.2}"]).stdout
    registrations = {"features_MacroDeclaration_CTor", "base_ZelModel_CTor",
                     "Slice_identity_IdEdgeSignal_elem"}
    scaling = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/")[0].rstrip("_")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        ns = b["real_time"] * scale / b["batch"]
        if name.startswith("Scaling_"):
            size = int(b["run_name"].split("/")[1])
            scaling.setdefault(name[len("Scaling_"):], []).append((size, ns))
            continue
        limit = 25 if name in registrations else 15
        kind = "registration" if name in registrations else "lookup/read"
        add(2, f"{name} ({kind})", f"{ns:.1f} ns", f"<= {limit} ns", ns <= limit)

    # Constant (len, subslice) and amortised constant (append) time: the ns per call at
    # the largest size within twice that at the smallest.
    for op, points in sorted(scaling.items()):
        points.sort()
        shown = ", ".join(f"{n}: {ns:.1f}" for n, ns in points)
        add(2, f"Slice_int64_{op} ns per call by size", shown, "flat (<= 2x)",
            points[-1][1] <= 2 * points[0][1])

    # 3. Threads
    print("== 3. Threads (lookups, registrations and a mix on 1 to N threads, best of several runs;"
          " the same against a std::shared_mutex registry)", flush=True)
    counts = sorted({1, 2, 4, nproc} - {n for n in (2, 4) if n > nproc})
    most = counts[-1]

    def threads(prog):
        out = run([os.path.join(build, prog), "0.2" if quick else "0.3", "3" if quick else "5",
                   *map(str, counts)]).stdout
        return {(r["workload"], r["threads"]): r for r in map(json.loads, out.splitlines())}

    mine, ref = threads("threads_bench"), threads("threads_bench_reference")
    turn2 = threads("threads_bench_turn2")
    # Goals at N threads against one: lookups 0.75 x N, registrations 1x, the mix 2x (1x on
    # fewer than 8 CPUs); at every count in between, no workload below its one-thread figure.
    goals = {"lookups": 0.75 * most, "registrations": 1.0, "mix": 2.0 if most >= 8 else 1.0}
    for w, goal in goals.items():
        best = [mine[(w, n)]["best"] for n in counts]
        ratio = best[-1] / best[0]
        ref_ratio = ref[(w, most)]["best"] / ref[(w, 1)]["best"]
        shown = " / ".join(f"{b / 1e6:.1f}" for b in best)
        add(3, f"{w}: M calls/s at {'/'.join(map(str, counts))} threads",
            f"{shown} = {ratio:.2f}x (shared_mutex {ref_ratio:.2f}x)",
            f">= {goal:.2f}x, none < 1x", ratio >= goal and min(best[1:-1] or [best[0]]) >= best[0])
    # One shared handle looked up by every thread: N threads at least 5x one (on 8 CPUs;
    # 0.6 x N on fewer).
    best = [mine[("shared_lookups", n)]["best"] for n in counts]
    goal = 5.0 if most >= 8 else 0.6 * most
    add(3, f"shared_lookups: M calls/s at {'/'.join(map(str, counts))} threads",
        " / ".join(f"{b / 1e6:.1f}" for b in best) + f" = {best[-1] / best[0]:.2f}x"
        f" (commit 35b1630 {turn2[('shared_lookups', most)]['best'] / turn2[('shared_lookups', 1)]['best']:.2f}x)",
        f">= {goal:.2f}x", best[-1] / best[0] >= goal)
    # One thread's lookups in a process that has had a second thread, against the registry
    # of commit 35b1630 built and run beside: the owner's, and the shared way in.
    for w, what in (("lookups_one_thread_after_another", "one thread after another has run"),
                    ("lookups", "one thread, registry shared")):
        a, b = mine[(w, 1)]["best"], turn2[(w, 1)]["best"]
        add(3, f"lookups, {what}: M calls/s against commit 35b1630",
            f"{a / 1e6:.1f} / {b / 1e6:.1f} = {a / b:.2f}x", ">= 1.00x", a >= b)
    # A DecRef to 0 of a handle that N - 1 threads keep looking up, against none.
    busy, idle = mine[("decref_ns", most - 1)], mine[("decref_ns", 0)]
    add(3, f"DecRef to 0, {most - 1} threads looking the handle up / none",
        f"{busy['least']:.0f} / {idle['least']:.0f} ns (median runs {busy['median']:.0f} / {idle['median']:.0f};"
        f" commit 35b1630 {turn2[('decref_ns', most - 1)]['least']:.0f} / {turn2[('decref_ns', 0)]['least']:.0f})",
        "no slower", busy["least"] <= idle["least"])
    # NumHandles has the registry to itself for a moment: what it costs when every thread
    # calls it, and what a lookup then waits (no goal: bounded, and slower than a lookup).
    one, all_ = mine[("numhandles", 1)]["best"], mine[("numhandles", most)]["best"]
    nwait = mine[("lookup_wait_numhandles_ns", most)]
    add(3, f"NumHandles: M calls/s at 1/{most} threads; longest lookup meanwhile",
        f"{one / 1e6:.2f} / {all_ / 1e6:.2f}; {nwait['least'] / 1e3:.0f} us (median run {nwait['median'] / 1e3:.0f} us)",
        "(measured)", None)
    wait, ref_wait = mine[("lookup_wait_ns", most)], ref[("lookup_wait_ns", most)]
    add(3, f"longest lookup wait, {most - 1} threads registering",
        f"{wait['least'] / 1e3:.0f} us (median run {wait['median'] / 1e3:.0f} us;"
        f" shared_mutex {ref_wait['least'] / 1e3:.0f} us)", "< 1 ms", wait["least"] < 1e6)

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

    # The table
    w = max(len(r[1]) for r in rows)
    fw = max(len(r[2]) for r in rows)
    print()
    gw = max(len(r[3]) for r in rows)
    print(f"part  {'measurement':<{w}}  {'figure':<{fw}}  {'goal':<{gw}}  met")
    for part, what, figure, goal, met in rows:
        mark = "" if met is None else ("yes" if met else "NO")
        print(f"{part:<4}  {what:<{w}}  {figure:<{fw}}  {goal:<{gw}}  {mark}")
    goals = [r for r in rows if r[4] is not None]
    missed = [f"{r[0]}:{r[1].split(' (')[0].split(':')[0]}" for r in goals if not r[4]]
    print()
    print(f"summary: {len(goals) - len(missed)}/{len(goals)} goals met"
          + ("; all goals met" if not missed else "; not met: " + ", ".join(missed)))


if __name__ == "__main__":
    main()
