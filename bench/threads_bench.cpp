// Threads: the exported functions called from 1, 2, 4, ... native threads at once, without
// the interpreter, in eight workloads (each thread on a sequence of its own, 16 elements,
// but for shared_lookups and the writers):
//   lookups        Slice_int64_len and Slice_int64_elem;
//   shared_lookups the same on one sequence that every thread looks up;
//   registrations  a Slice_int64_subslice and a features_MacroDeclaration_CTor, each raised
//                  with IncRef and released with DecRef;
//   mix            nine lookups, then one registration (subslice and CTor in turn) raised
//                  and released;
//   text_sets      features_MacroDeclaration_Macro_Set of a 12-byte text, each thread on a
//                  record of its own;
//   appends        Slice_int64_append, each thread on a sequence of its own, renewed at
//                  64Ki elements.
//   shared_text_sets, shared_appends: the same on one record, one sequence, that every
//                  thread writes (also at four threads per CPU).
// First, the lookups of the main thread alone after a thread that did not use the registry
// has run (lookups_one_thread_after_another). Prints one JSON line per workload and thread
// count: the exported calls per second of all
// threads together, the best and the median of several runs. Other work on the machine only
// ever lowers a run's figure (on a virtual machine a CPU may share its core with a busy
// neighbour), so the best run shows what the threads can do. Each thread is pinned to a CPU
// of its own, so that the scheduler's moves do not enter the figures; each run starts at
// another CPU, so that one busy CPU does not spoil every run.
// Then the longest wait of a lookup while the other nproc - 1 threads register (one line:
// the smallest and the median over the runs of each run's longest lookup, in ns), and the
// mean time of a DecRef that removes a handle, with nproc - 1 threads looking that handle
// up meanwhile and with none (decref_ns, threads: the lookers; least, median and most of
// the runs' means); NumHandles calls per second of 1 and nproc threads together
// (numhandles), and the longest lookup while nproc - 1 threads call NumHandles. Last, the ms
// until a sequence of 32 MiB released by a thread that then makes no call is given back,
// with nproc - 1 threads looking up sequences of their own and with none (reclaim_ms,
// threads: the lookers).
//   threads_bench SECONDS RUNS N1 N2 ...
// Built twice: against the library's registry, and against a reference registry guarded by
// one std::shared_mutex (reference_registry.cpp), whose figures the report shows beside.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pyzel/exports.h"

using namespace vezor::pyzel;
using Clock = std::chrono::steady_clock;

namespace {

// The CPUs this process may run on.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

enum Workload { Lookups, SharedLookups, Registrations, Mix, TextSets, Appends, SharedTextSets, SharedAppends };
const char* const kNames[] = {"lookups",   "shared_lookups", "registrations",    "mix",
                              "text_sets", "appends",        "shared_text_sets", "shared_appends"};
char kText[] = "orders_total";  // a 12-byte text, as part 1 sets

long long sink;  // keeps the results of the calls

// One round of a workload on sequence s; returns the exported calls made.
long long round(Workload w, long long s, unsigned k) {
    long long sum = 0, calls = 0;
    auto lookups = [&](int n) {
        for (int j = 0; j < n; ++j, ++k) sum += (k & 1) ? Slice_int64_len(s) : Slice_int64_elem(s, k & 15);
        calls += n;
    };
    auto registration = [&](bool ctor) {
        long long h = ctor ? features_MacroDeclaration_CTor() : Slice_int64_subslice(s, 0, 8);
        IncRef(h);
        DecRef(h);
        calls += 3;
    };
    switch (w) {
        case Lookups:
        case SharedLookups:
            lookups(64);
            break;
        case Registrations:
            for (int j = 0; j < 8; ++j) {
                registration(false);
                registration(true);
            }
            break;
        case Mix:
            for (int j = 0; j < 8; ++j) {
                lookups(9);
                registration(j & 1);
            }
            break;
        case TextSets:  // s: a record of the thread's own, or the one every thread sets
        case SharedTextSets:
            for (int j = 0; j < 64; ++j) features_MacroDeclaration_Macro_Set(s, kText);
            calls += 64;
            break;
        case Appends:  // s: a sequence of the thread's own, that the caller renews, or the one
        case SharedAppends:  // that every thread appends to
            for (int j = 0; j < 64; ++j) Slice_int64_append(s, j);
            calls += 64;
            break;
    }
    sink += sum;
    return calls;
}

long long ownSequence() {
    long long s = Slice_int64_CTor();
    for (int i = 0; i < 16; ++i) Slice_int64_append(s, i);
    return s;
}

// Runs `body(thread index, stop flag)` on n threads pinned to the allowed CPUs from the
// first-th on, for `seconds`.
template <class Body>
void onThreads(int n, double seconds, size_t first, Body body) {
    static const std::vector<int> cpus = allowedCpus();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            if (!cpus.empty()) pinTo(cpus[(first + t) % cpus.size()]);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            body(t, stop);
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : threads) th.join();
}

// Calls per second of n threads together running workload w.
double throughput(Workload w, int n, double seconds, size_t first) {
    std::vector<double> rate(n);
    const long long shared = w == SharedLookups || w == SharedAppends ? ownSequence()
                             : w == SharedTextSets                   ? features_MacroDeclaration_CTor()
                                                                     : 0;
    onThreads(n, seconds, first, [&](int t, std::atomic<bool>& stop) {
        long long s = shared ? shared : w == TextSets ? features_MacroDeclaration_CTor() : ownSequence();
        long long calls = 0;
        unsigned k = 0;
        auto t0 = Clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            calls += round(w, s, k += 64);
            // Appends: the sequence starts again at 64Ki elements (growth included, as a
            // program building sequences sees it).
            if (w == Appends && (k & 0xffff) == 0) {
                IncRef(s);
                DecRef(s);
                s = ownSequence();
            }
        }
        auto t1 = Clock::now();
        rate[t] = static_cast<double>(calls) / std::chrono::duration<double>(t1 - t0).count();
        if (s != shared) {
            IncRef(s);
            DecRef(s);
        }
    });
    if (shared) {
        IncRef(shared);
        DecRef(shared);
    }
    double total = 0;
    for (double r : rate) total += r;
    return total;
}

// NumHandles calls per second of n threads together; with `lookups`, instead the longest
// single lookup (ns) of thread 0 while threads 1..n-1 keep calling NumHandles.
double numHandles(int n, double seconds, size_t first, bool lookups) {
    std::vector<double> rate(n);
    std::atomic<long long> longest{0};
    onThreads(n, seconds, first, [&](int t, std::atomic<bool>& stop) {
        if (lookups && t == 0) {
            long long s = ownSequence(), worst = 0;
            unsigned k = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                sink += Slice_int64_elem(s, ++k & 15);
                worst = std::max<long long>(worst, std::chrono::nanoseconds(Clock::now() - t0).count());
            }
            longest.store(worst);
            IncRef(s);
            DecRef(s);
            return;
        }
        long long calls = 0;
        auto t0 = Clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            sink += NumHandles();
            ++calls;
        }
        rate[t] = static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - t0).count();
    });
    if (lookups) return static_cast<double>(longest.load());
    double total = 0;
    for (double r : rate) total += r;
    return total;
}

// The mean ns of a DecRef that removes a fresh handle, made by thread 0 again and again,
// while threads 1..n-1 keep looking up the handle of the moment.
double decrefTime(int n, double seconds, size_t first) {
    std::atomic<long long> current{0};
    double mean = 0;
    onThreads(n, seconds, first, [&](int t, std::atomic<bool>& stop) {
        if (t != 0) {
            long long sum = 0;
            while (!stop.load(std::memory_order_relaxed)) sum += Slice_int64_len(current.load(std::memory_order_relaxed));
            sink += sum;
            return;
        }
        long long total = 0, count = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            long long h = ownSequence();
            IncRef(h);
            current.store(h, std::memory_order_relaxed);
            // The lookers have seen it.
            for (auto until = Clock::now() + std::chrono::microseconds(2); Clock::now() < until;) {
            }
            auto t0 = Clock::now();
            DecRef(h);
            auto t1 = Clock::now();
            total += std::chrono::nanoseconds(t1 - t0).count();
            ++count;
        }
        mean = static_cast<double>(total) / static_cast<double>(count ? count : 1);
    });
    return mean;
}

// The longest single lookup (ns) of thread 0 while threads 1..n-1 register.
double longestLookup(int n, double seconds, size_t first) {
    std::atomic<long long> longest{0};
    onThreads(n, seconds, first, [&](int t, std::atomic<bool>& stop) {
        long long s = ownSequence();
        unsigned k = 0;
        if (t == 0) {
            long long worst = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                sink += Slice_int64_elem(s, ++k & 15);
                auto t1 = Clock::now();
                worst = std::max<long long>(worst, std::chrono::nanoseconds(t1 - t0).count());
            }
            longest.store(worst);
        } else {
            while (!stop.load(std::memory_order_relaxed)) round(Registrations, s, k += 64);
        }
        IncRef(s);
        DecRef(s);
    });
    return static_cast<double>(longest.load());
}

// The ms from the DecRef that releases a sequence of 32 MiB until its storage is given back
// (the allocator's mapped bytes fall), while threads 1..n-1 keep looking up sequences of
// their own; thread 0 makes no further call meanwhile. -1 when it has not gone within 5 s.
double reclaimTime(int n, double seconds, size_t first) {
    std::atomic<int> phase{0};  // 1: the lookers run; 2: stop
    double ms = -1;
    onThreads(n, seconds, first, [&](int t, std::atomic<bool>&) {
        if (t != 0) {
            long long s = ownSequence(), sum = 0;
            unsigned k = 0;
            while (phase.load(std::memory_order_relaxed) < 2) sum += Slice_int64_elem(s, ++k & 15);
            sink += sum;
            IncRef(s);
            DecRef(s);
            return;
        }
        long long big = Slice_int64_CTor();
        for (long long i = 0; i < (4 << 20); ++i) Slice_int64_append(big, i);
        IncRef(big);
        phase = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the lookers are at work
        const size_t mapped = mallinfo2().hblkhd;
        const auto t0 = Clock::now();
        DecRef(big);
        while (mallinfo2().hblkhd + (16u << 20) > mapped) {
            if (Clock::now() - t0 > std::chrono::seconds(5)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (mallinfo2().hblkhd + (16u << 20) <= mapped)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        phase = 2;
    });
    return ms;
}

void report(const char* what, int n, std::vector<double> r) {
    std::sort(r.begin(), r.end());
    std::printf("{\"workload\": \"%s\", \"threads\": %d, \"best\": %.0f, \"median\": %.0f, \"least\": %.0f}\n", what,
                n, r.back(), r[r.size() / 2], r.front());
    std::fflush(stdout);
}

}  // namespace

// One thread alone, in the mode `how` names: "fresh", a process that has never had a second
// thread; "ran", one in which a thread that made no call has run (the calling thread then
// owns the registry's bias); "called", one in which the calling thread has used the registry
// and then another thread has called (revoking the bias); "first", one in which another
// thread, since ended, called before the calling thread ever did (it owned the bias). Prints
// one line per workload: the calls per second of each run. The report runs each mode in
// processes of its own, in turn, and compares them.
int lone(const char* how, double seconds, int runs) {
    if (std::strcmp(how, "fresh") != 0) std::thread([] {}).join();
    if (std::strcmp(how, "called") == 0) {
        NumHandles();
        std::thread([] { NumHandles(); }).join();
    }
    if (std::strcmp(how, "first") == 0) std::thread([] { NumHandles(); }).join();
    const char* only = std::getenv("THREADS_BENCH_ONLY");
    for (Workload w : {Lookups, Registrations, TextSets, Appends}) {
        if (only && std::strcmp(only, kNames[w]) != 0) continue;
        long long s = w == TextSets ? features_MacroDeclaration_CTor() : ownSequence();
        std::printf("{\"lone\": \"%s\", \"mode\": \"%s\", \"runs\": [", kNames[w], how);
        for (int i = 0; i < runs; ++i) {
            long long calls = 0;
            unsigned k = 0;
            const Clock::time_point t0 = Clock::now();
            const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            // THREADS_BENCH_CALLS=n: a fixed number of calls instead (for instruction counts).
            static const long long fixed = std::getenv("THREADS_BENCH_CALLS") ? std::atoll(std::getenv("THREADS_BENCH_CALLS")) : 0;
            while (fixed ? calls < fixed : Clock::now() < end) {
                calls += round(w, s, k += 64);
                if (w == Appends && (k & 0xffff) == 0) {
                    IncRef(s);
                    DecRef(s);
                    s = ownSequence();
                }
            }
            const double rate = static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("%s%.0f", i ? ", " : "", rate);
        }
        std::printf("]}\n");
        std::fflush(stdout);
        IncRef(s);
        DecRef(s);
    }
    return 0;
}

int main(int argc, char** argv) {
    // threads_bench --lone MODE SECONDS RUNS: one thread alone (see lone).
    if (argc == 5 && std::strcmp(argv[1], "--lone") == 0) return lone(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS RUNS N1 [N2 ...]\n", argv[0]);
        return 2;
    }
    double seconds = std::atof(argv[1]);
    int runs = std::atoi(argv[2]);
    // A second thread has existed, without using the registry: the main thread's lookups
    // are those of one thread in a process that has had another (the registry's owner).
    std::thread([] {}).join();
    {
        std::vector<double> r;
        long long s = ownSequence();
        for (int i = 0; i < runs; ++i) {
            long long calls = 0;
            unsigned k = 0;
            const Clock::time_point t0 = Clock::now();
            const Clock::time_point end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            while (Clock::now() < end) calls += round(Lookups, s, k += 64);
            r.push_back(static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - t0).count());
        }
        IncRef(s);
        DecRef(s);
        report("lookups_one_thread_after_another", 1, r);
    }
    // A second thread uses the registry: from then on every measured thread, the single one
    // included, takes the registry's lock the way concurrent threads do (a process that has
    // only ever had one thread takes a faster way in, measured by native_bench).
    std::thread([] { NumHandles(); }).join();
    NumHandles();
    std::vector<int> counts;
    for (int a = 3; a < argc; ++a) counts.push_back(std::atoi(argv[a]));
    // THREADS_BENCH_ONLY=name runs that workload alone and stops (for profiling); =reclaim
    // runs the reclaim_ms rows alone.
    const char* only = std::getenv("THREADS_BENCH_ONLY");
    for (Workload w : {Lookups, SharedLookups, Registrations, Mix, TextSets, Appends, SharedTextSets, SharedAppends}) {
        if (only && std::strcmp(only, kNames[w]) != 0) continue;
        // The writers of one value also with four threads to a CPU: no collapse.
        std::vector<int> ns = counts;
        if (w == SharedTextSets || w == SharedAppends) ns.push_back(4 * *std::max_element(counts.begin(), counts.end()));
        for (int n : ns) {
            std::vector<double> r;
            for (int i = 0; i < runs; ++i) r.push_back(throughput(w, n, seconds, static_cast<size_t>(i) * n));
            report(kNames[w], n, r);
        }
    }
    int most = *std::max_element(counts.begin(), counts.end());
    std::vector<double> r;
    if (only && std::strcmp(only, "reclaim") == 0) goto reclaim;
    if (only) return 0;
    for (int i = 0; i < runs; ++i) r.push_back(longestLookup(most, seconds, static_cast<size_t>(i) * most));
    // For the wait the least is the best run.
    report("lookup_wait_ns", most, r);
    for (int lookers : {most - 1, 0}) {
        r.clear();
        for (int i = 0; i < runs; ++i) r.push_back(decrefTime(lookers + 1, seconds, static_cast<size_t>(i) * most));
        report("decref_ns", lookers, r);
    }
    for (int n : {1, most}) {
        r.clear();
        for (int i = 0; i < runs; ++i) r.push_back(numHandles(n, seconds, static_cast<size_t>(i) * most, false));
        report("numhandles", n, r);
    }
    r.clear();
    for (int i = 0; i < runs; ++i) r.push_back(numHandles(most, seconds, static_cast<size_t>(i) * most, true));
    report("lookup_wait_numhandles_ns", most, r);
reclaim:
    for (int lookers : {most - 1, 0}) {
        r.clear();
        for (int i = 0; i < runs; ++i) r.push_back(reclaimTime(lookers + 1, 0, static_cast<size_t>(i) * most));
        report("reclaim_ms", lookers, r);
    }
    return 0;
}
