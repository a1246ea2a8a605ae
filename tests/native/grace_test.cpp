// The interleavings that the grace periods and a sequence's window must survive, forced with
// the registry's hooks: a reader held between reading the epoch and raising its counter, the
// advancer held between its check and its store, a writer held in the middle of publishing a
// window. And the epoch moving on while threads keep looking up without pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gopyh/handle.h"
#include "support.h"
#include "zel/base/slice.h"

using namespace vezor;
using namespace vezor::gopyh;

namespace {

char probeId;
const Type probeType{"test.Probe", Type::Record, true, &probeId, nullptr, nullptr, nullptr, nullptr};

// A value that records its destruction.
struct Probe {
    static inline std::atomic<int> destroyed{0};
    long magic = 0x5eed;
    ~Probe() { destroyed.fetch_add(1); }
};

GoHandle registerProbe() { return Register("test.Probe", Var{std::make_shared<Probe>(), &probeType}); }

void release(GoHandle h) {
    IncRef(h);
    DecRef(h);
}

// No thread holds the registry alone: this thread has entered it, then another (which
// revokes the bias this thread took).
void shareRegistry() {
    NumHandles();
    std::thread([] { NumHandles(); }).join();
    ASSERT_FALSE(inspect::Biased());
}

// Waits until `done` holds, up to `seconds`; whether it came.
template <class Done>
bool within(double seconds, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Raises `step` to n; never lowers it.
void reach(std::atomic<int>& step, int n) {
    int v = step.load();
    while (v < n && !step.compare_exchange_weak(v, n)) {
    }
}

// Removes hooks at the end of a test, also a failed one.
struct ClearHooks {
    ~ClearHooks() {
        __atomic_store_n(&inspect::hooks.entering, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&inspect::hooks.advancing, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&inspect::hooks.publishing, nullptr, __ATOMIC_RELEASE);
    }
};

// A reader that read the epoch and was held before raising its counter goes in while an
// advancer moving the epoch from a to a + 1 (a + 1 of the parity the reader read) has checked
// that parity and not yet stored: the reader is then counted in the parity of the epoch being
// stored, and the advance from a + 1 to a + 2 does not wait for it. A value that it looks up
// then, and that another thread removes before that store (in epoch a), must stay until the
// reader has left, though the epoch reaches a + 2 and the remover, going on calling, reaps
// its removal of epoch a - 1 (made while the advance before was held).
TEST(RegistryGrace, ValueOfAReaderThatWentInDuringAnAdvanceStaysUntilItLeaves) {
    shareRegistry();
    ClearHooks clear;
    // 1: the reader has read the epoch; 2: the advance from a - 1 is held, the remover
    // removes `older`; 3: done; 4: the advance from a is held, the reader goes on; 5: the
    // reader holds the value; 6: the remover has removed it; 7: the reader may leave.
    static std::atomic<int> step;
    static std::atomic<uint64_t> readerEpoch, heldAt;
    static thread_local bool isReader = false;
    step = 0;
    Probe::destroyed = 0;
    const GoHandle h = registerProbe();
    IncRef(h);
    const GoHandle older = registerProbe();
    IncRef(older);
    // Each waits until the steps have come to its own, or beyond (a failed test lets all go).
    auto waitFor = [](int n) {
        while (step.load() < n) std::this_thread::yield();
    };

    __atomic_store_n(&inspect::hooks.entering, +[](uint64_t e) {
        if (!isReader || step.load() != 0) return;
        readerEpoch = e;
        reach(step, 1);
        while (step.load() < 4) std::this_thread::yield();
    }, __ATOMIC_RELEASE);
    __atomic_store_n(&inspect::hooks.advancing, +[](uint64_t e) {
        if (step.load() == 1 && e >= readerEpoch.load() && (e - readerEpoch.load()) % 2 == 0) {
            heldAt = e + 1;
            reach(step, 2);
            while (step.load() < 3) std::this_thread::yield();
        } else if (step.load() == 3 && e == heldAt.load()) {
            reach(step, 4);
            while (step.load() < 6) std::this_thread::yield();
        }
    }, __ATOMIC_RELEASE);

    std::atomic<bool> stop{false};
    std::thread remover([&] {
        waitFor(2);
        DecRef(older);
        reach(step, 3);
        waitFor(5);
        DecRef(h);
        reach(step, 6);
        // Goes on calling, so that it reaps what of its removals is past its grace period.
        while (!stop.load()) VarFromHandle(h, "");
    });
    std::atomic<long> seen{0};
    std::thread reader([&] {
        isReader = true;
        Scope inside;
        Ref r = Lookup(h);
        reach(step, 5);
        waitFor(7);
        seen = r ? static_cast<Probe*>(r.ptr)->magic : -1;
    });
    // The epoch moves on (here and in the reclaimer) until the reader's counter holds it.
    const bool held = within(10, [] {
        inspect::Collect();
        return step.load() == 6 && inspect::Epoch() >= heldAt.load() + 2;
    });
    EXPECT_TRUE(held) << "step " << step.load() << ", epoch " << inspect::Epoch() << " from " << heldAt.load();
    if (!held) reach(step, 100);
    for (int i = 0; held && i < 50; ++i) {
        inspect::Collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Probe::destroyed.load(), 1) << "the older removal is destroyed";
    EXPECT_EQ(inspect::Epoch(), heldAt.load() + 2) << "the reader holds the epoch";
    const int whileInside = Probe::destroyed.load();
    if (held) reach(step, 7);
    reader.join();
    stop = true;
    remover.join();
    EXPECT_EQ(whileInside, 1) << "a value was destroyed while a reader that looked it up was inside";
    EXPECT_EQ(seen.load(), 0x5eed);
    EXPECT_TRUE(within(10, [] {
        inspect::Collect();
        return Probe::destroyed.load() == 2;
    })) << "the value stayed after the reader left";
}

// A value released while 7 threads keep looking up, each inside nearly all the time, is
// destroyed within a bound: the readers' counters alternate between the epoch's two
// parities, so the parity that the epoch moves to drains.
TEST(RegistryGrace, ReleasedValueGoesWhileSevenThreadsKeepLookingUp) {
    shareRegistry();
    std::atomic<bool> stop{false};
    std::atomic<int> looking{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 7; ++t)
        lookers.emplace_back([&] {
            const GoHandle mine = registerProbe();
            IncRef(mine);
            looking.fetch_add(1);
            while (!stop.load()) {
                Scope inside;
                for (int i = 0; i < 200; ++i)
                    if (!Lookup(mine)) ADD_FAILURE() << "lost " << mine;
            }
            DecRef(mine);
        });
    ASSERT_TRUE(within(10, [&] { return looking.load() == 7; }));
    Probe::destroyed = 0;
    const uint64_t from = inspect::Epoch();
    release(registerProbe());
    const bool gone = within(10, [] { return Probe::destroyed.load() == 1; });
    const uint64_t to = inspect::Epoch();
    stop = true;
    for (auto& t : lookers) t.join();
    EXPECT_TRUE(gone) << "released value kept while others looked up; epoch " << from << " -> " << to;
}

// A reader never takes a window that a writer is halfway through publishing: held there,
// the writer has stored the new start and storage but not the length and capacity, and the
// reader waits; what it reads is a window that the sequence had.
TEST(SliceWindow, ReaderWaitsForAWindowHalfPublished) {
    shareRegistry();
    ClearHooks clear;
    static std::atomic<int> step;  // 1: the writer is held; 2: it may go on
    static thread_local bool isWriter = false;
    step = 0;
    Slice<int64_t> s;
    for (int64_t i = 0; i < 4; ++i) s.append(i);
    const Slice<int64_t>::Window before = s.window();
    ASSERT_EQ(before.len, before.cap) << "the next append moves the slice to a new storage";
    __atomic_store_n(&inspect::hooks.publishing, +[] {
        if (!isWriter) return;
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    }, __ATOMIC_RELEASE);
    std::thread writer([&] {
        isWriter = true;
        s.append(4);
    });
    ASSERT_TRUE(within(10, [] { return step.load() == 1; }));
    std::atomic<bool> read{false};
    Slice<int64_t>::Window w;
    std::thread reader([&] {
        w = s.window();
        read = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read.load()) << "a reader took a window while its writer was halfway";
    step = 2;
    writer.join();
    reader.join();
    const Slice<int64_t>::Window after = s.window();
    const bool wasBefore = w.first == before.first && w.store == before.store && w.len == before.len &&
                           w.cap == before.cap;
    const bool wasAfter = w.first == after.first && w.store == after.store && w.len == after.len &&
                          w.cap == after.cap;
    EXPECT_TRUE(wasBefore || wasAfter) << "a window that never was: len " << w.len << ", cap " << w.cap;
    EXPECT_EQ(after.len, 5);
}

// Memory follows the live set under churn: 8 threads register, set texts, append and release
// with 10 MiB alive, beside as many spinning processes as CPUs (threads held off the CPU
// inside the registry hold the grace periods back). Resident memory stays within 4x the
// live set plus 32 MiB throughout, and 1 s after the threads have ended it is within 20 MiB
// of where it began (bench/churn_threads.cpp; the benchmarks hold it to tighter bounds).
TEST(RegistryMemory, ResidentMemoryFollowsTheLiveSetUnderChurn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#endif
#endif
    const std::string busy = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    vtest::Outcome o = vtest::runProgram({VEZOR_CHURN_PATH, "--seconds", "3", "--threads", "8", "--live", "10",
                                          "--busy", busy, "--peak-bound", "4", "--after-bound", "20"});
    EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
}

}  // namespace
