// Threads: lookup-heavy calls from several threads at once. Each thread makes its own
// sequence of 16 elements, then calls Slice_int64_len and Slice_int64_elem on it in turn
// for a fixed time. Prints one JSON line per thread count: the calls per second of all
// threads together, the best and the median of several runs. Other work on the machine
// only ever lowers a run's figure (on a virtual machine a CPU may share its core with a
// busy neighbour), so the best run shows what the threads can do. Each thread is pinned
// to a CPU of its own, so that the scheduler's moves do not enter the figures; each run
// starts at another CPU, so that one busy CPU does not spoil every run.
//   threads_bench SECONDS RUNS N1 N2 ...
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Calls per second of n threads together over `seconds`, the threads pinned to the
// allowed CPUs from the first-th on.
double run(int n, double seconds, size_t first) {
    static const std::vector<int> cpus = allowedCpus();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<double> rate(n);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            if (!cpus.empty()) pinTo(cpus[(first + t) % cpus.size()]);
            long long s = Slice_int64_CTor();
            for (int i = 0; i < 16; ++i) Slice_int64_append(s, i);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            long long calls = 0, sum = 0;
            auto t0 = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 1024; ++k) sum += Slice_int64_len(s) + Slice_int64_elem(s, k & 15);
                calls += 2048;
            }
            auto t1 = Clock::now();
            if (sum == 42) std::puts("");  // keeps the calls
            rate[t] = static_cast<double>(calls) / std::chrono::duration<double>(t1 - t0).count();
            IncRef(s);
            DecRef(s);
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : threads) th.join();
    double total = 0;
    for (double r : rate) total += r;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS RUNS N1 [N2 ...]\n", argv[0]);
        return 2;
    }
    // The main thread uses the registry first, so that every measured thread, the single
    // one included, takes the registry's lock the way concurrent threads do (the registry
    // gives a thread that has it to itself a faster way in, measured by native_bench).
    NumHandles();
    double seconds = std::atof(argv[1]);
    int runs = std::atoi(argv[2]);
    for (int a = 3; a < argc; ++a) {
        int n = std::atoi(argv[a]);
        std::vector<double> r;
        for (int i = 0; i < runs; ++i) r.push_back(run(n, seconds, static_cast<size_t>(i) * n));
        std::sort(r.begin(), r.end());
        std::printf("{\"threads\": %d, \"best\": %.0f, \"median\": %.0f}\n", n, r.back(), r[r.size() / 2]);
        std::fflush(stdout);
    }
    return 0;
}
