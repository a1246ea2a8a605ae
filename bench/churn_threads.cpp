// Churn under threads: resident memory while THREADS native threads register records and
// sequences, set texts, append and release, with about LIVE MiB alive at any time, and after
// they have ended. BUSY processes spin meanwhile (the CPUs oversubscribed), so that threads
// are descheduled inside the registry and hold its grace periods back.
//
// Each thread keeps a ring of items (a features.MacroDeclaration with three texts and a
// []string of eight texts, texts of 64 to 448 bytes); each step makes a new item, sets a
// text of a random item of the ring and releases the oldest one. The live set is what the
// allocator has in use for the full rings, measured before the churn with everything
// released settled. Resident memory is sampled every 5 ms.
//
//   churn_threads [--seconds S] [--threads N] [--live MiB] [--busy N] [--json]
//                 [--peak-bound X] [--after-bound MiB]
//
// Prints the resident memory at the start, its peak during the churn, the live set, and
// the resident memory 1 s after the threads ended with the time it took to come within
// 16 MiB of the start. With the bounds given, exits 1 when the peak is above X times the
// live set plus 32 MiB, or the memory 1 s after is more than the given MiB above the start.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pyzel/exports.h"

using namespace vezor::pyzel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1 << 20;

double rssBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

size_t inUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

struct Item {
    long long record = 0, texts = 0;
};

// One thread's texts: lengths of 64 to 448 bytes, from one buffer.
struct Texts {
    std::mt19937 rng;
    std::string buf = std::string(449, 'x');
    size_t end = 448;
    explicit Texts(unsigned seed) : rng(seed) { buf[end] = '\0'; }
    char* next() {
        buf[end] = 'x';
        end = 64 + rng() % 385;
        buf[end] = '\0';
        return buf.data();
    }
};

Item makeItem(Texts& t) {
    Item it{features_MacroDeclaration_CTor(), Slice_string_CTor()};
    IncRef(it.record);
    IncRef(it.texts);
    features_MacroDeclaration_Macro_Set(it.record, t.next());
    features_MacroDeclaration_Description_Set(it.record, t.next());
    features_MacroDeclaration_Value_Set(it.record, t.next());
    for (int k = 0; k < 8; ++k) Slice_string_append(it.texts, t.next());
    return it;
}

void dropItem(const Item& it) {
    DecRef(it.record);
    DecRef(it.texts);
}

double arg(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = arg(argc, argv, "--seconds", 20);
    const int threads = static_cast<int>(arg(argc, argv, "--threads", 8));
    const double liveMiB = arg(argc, argv, "--live", 10);
    const int busy = static_cast<int>(arg(argc, argv, "--busy", 0));
    const double peakBound = arg(argc, argv, "--peak-bound", 0);
    const double afterBound = arg(argc, argv, "--after-bound", 0);
    bool json = false;
    for (int i = 1; i < argc; ++i) json |= std::strcmp(argv[i], "--json") == 0;

    // The spinning processes, forked before any thread.
    std::vector<pid_t> spinners;
    for (int i = 0; i < busy; ++i) {
        pid_t p = fork();
        if (p == 0) {
            for (;;) asm volatile("" ::: "memory");
        }
        if (p > 0) spinners.push_back(p);
    }

    NumHandles();  // start-up
    const double rssStart = rssBytes();
    // The live set: the allocator's bytes in use for full rings, with nothing else pending.
    const size_t before = inUse();
    Texts probe(1);
    std::vector<Item> sample;
    for (int i = 0; i < 256; ++i) sample.push_back(makeItem(probe));
    const double perItem = static_cast<double>(inUse() - before) / 256;
    for (const Item& it : sample) dropItem(it);
    NumHandles();
    const int ring = std::max(1, static_cast<int>(liveMiB * kMiB / perItem / threads));
    const double live = perItem * ring * threads;

    std::atomic<bool> stop{false}, ended{false};
    std::atomic<long long> steps{0};
    double peak = rssStart, peakInUse = 0;
    std::thread monitor([&] {
        while (!ended.load()) {
            peak = std::max(peak, rssBytes());
            peakInUse = std::max(peakInUse, static_cast<double>(inUse()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Texts texts(100 + t);
            std::vector<Item> items;
            for (int i = 0; i < ring; ++i) items.push_back(makeItem(texts));
            long long n = 0;
            for (size_t at = 0; !stop.load(std::memory_order_relaxed); at = (at + 1) % items.size(), ++n) {
                features_MacroDeclaration_Description_Set(items[texts.rng() % items.size()].record, texts.next());
                dropItem(items[at]);
                items[at] = makeItem(texts);
            }
            for (const Item& it : items) dropItem(it);
            steps.fetch_add(n);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const auto end = Clock::now();
    ended = true;
    monitor.join();
    // Back near the start: within 16 MiB, and where it is 1 s after the end.
    double backMs = -1, after = 0;
    for (;;) {
        const double r = rssBytes();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - end).count();
        if (backMs < 0 && r <= rssStart + 16 * kMiB) backMs = ms;
        if (ms >= 1000) {
            after = r;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t p : spinners) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    const long long handles = NumHandles();

    bool ok = handles == 0;
    if (peakBound > 0) ok = ok && peak <= peakBound * live + 32 * kMiB;
    if (afterBound > 0) ok = ok && after <= rssStart + afterBound * kMiB;
    if (json) {
        std::printf("{\"threads\": %d, \"busy\": %d, \"seconds\": %g, \"steps\": %lld, \"live_mib\": %.1f, "
                    "\"rss_start_mib\": %.1f, \"rss_peak_mib\": %.1f, \"rss_after_1s_mib\": %.1f, "
                    "\"back_within_16mib_ms\": %.0f, \"in_use_peak_mib\": %.1f, \"handles_after\": %lld, "
                    "\"ok\": %s}\n",
                    threads, busy, seconds, steps.load(), live / kMiB, rssStart / kMiB, peak / kMiB, after / kMiB,
                    backMs, peakInUse / kMiB, handles, ok ? "true" : "false");
    } else {
        std::printf("churn_threads: %d threads, %d spinning, %.0f s, %lld steps, live %.1f MiB: RSS at the start "
                    "%.1f MiB, peak %.1f MiB (3x live + 32 MiB: %.1f), 1 s after the threads ended %.1f MiB "
                    "(%+.1f MiB), back within 16 MiB of the start after %.0f ms; handles left %lld; the "
                    "allocator's bytes in use at most %.1f MiB, %.1f MiB 1 s after\n",
                    threads, busy, seconds, steps.load(), live / kMiB, rssStart / kMiB, peak / kMiB,
                    (3 * live + 32 * kMiB) / kMiB, after / kMiB, (after - rssStart) / kMiB, backMs, handles,
                    peakInUse / kMiB, static_cast<double>(inUse()) / kMiB);
    }
    return ok ? 0 : 1;
}
