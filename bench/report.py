"""Runs the four parts of the benchmark against a Release build and prints one table and a
final summary line. Called by bench/run.sh as: report.py BUILD_DIR [--quick].

1. Python layer: each module call against its floor (python_bench.py), goal <= 1.10x.
2. Exported C calls (native_bench, Google Benchmark): goal <= 15 ns for lookups and element
   reads, <= 25 ns for registrations.
3. Threads (threads_bench): N threads reach >= 0.75 x N times one thread's throughput
   (best of 5 runs each).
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
    print("== 3. Threads (len/elem on per-thread sequences, best of 5 runs)", flush=True)
    counts = sorted({1, 2, 4, nproc} - {n for n in (2, 4) if n > nproc})
    out = run([os.path.join(build, "threads_bench"), "0.2" if quick else "0.3",
               "3" if quick else "5", *map(str, counts)]).stdout
    tput = {}
    for line in out.splitlines():
        r = json.loads(line)
        tput[r["threads"]] = r["best"]
    one = tput[1]
    add(3, "1 thread", f"{one / 1e6:.1f} M calls/s", "", None)
    for n in counts[1:]:
        s = tput[n] / one
        add(3, f"{n} threads", f"{tput[n] / 1e6:.1f} M calls/s = {s:.2f}x one thread",
            f">= {0.75 * n:.2f}x", s >= 0.75 * n)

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
    print(f"part  {'measurement':<{w}}  {'figure':<{fw}}  {'goal':<11}  met")
    for part, what, figure, goal, met in rows:
        mark = "" if met is None else ("yes" if met else "NO")
        print(f"{part:<4}  {what:<{w}}  {figure:<{fw}}  {goal:<11}  {mark}")
    goals = [r for r in rows if r[4] is not None]
    missed = [f"{r[0]}:{r[1].split(' (')[0]}" for r in goals if not r[4]]
    print()
    print(f"summary: {len(goals) - len(missed)}/{len(goals)} goals met"
          + ("; all goals met" if not missed else "; not met: " + ", ".join(missed)))


if __name__ == "__main__":
    main()
