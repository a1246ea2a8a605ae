// The registry's lock under load: more threads than reader slots, slots handed back and
// reused by short-lived threads, registrations, lookups and count changes side by side,
// each thread checking that its handles still name its own values.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "gopyh/handle.h"

using namespace vezor::gopyh;

namespace {

char testIntId;
const Type testInt{"test.Int", Type::Record, true, &testIntId, nullptr, nullptr, nullptr, nullptr};

// A random run of registry operations on this thread's own handles; returns the number of
// checks that failed.
int churn(unsigned seed, int iterations) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<GoHandle, long>> mine;
    int failures = 0;
    for (int i = 0; i < iterations; ++i) {
        switch (mine.size() < 4 ? 0 : rng() % 5) {
            case 0: {
                long v = static_cast<long>(rng());
                GoHandle h = Register("test.Int", Var{std::make_shared<long>(v), &testInt});
                IncRef(h);
                mine.push_back({h, v});
                break;
            }
            case 1: {
                size_t k = rng() % mine.size();
                DecRef(mine[k].first);
                failures += static_cast<bool>(VarFromHandle(mine[k].first, ""));
                mine[k] = mine.back();
                mine.pop_back();
                break;
            }
            case 2: {
                auto [h, v] = mine[rng() % mine.size()];
                Var x = VarFromHandle(h, "");
                failures += !(x && *static_cast<long*>(x.ptr.get()) == v);
                break;
            }
            case 3: {
                GoHandle h = mine[rng() % mine.size()].first;
                IncRef(h);
                DecRef(h);
                break;
            }
            default:
                failures += NumHandles() < static_cast<int64_t>(mine.size());
                failures += static_cast<bool>(VarFromHandle(int64_t{1} << 50, ""));
        }
    }
    for (auto [h, v] : mine) DecRef(h);
    return failures;
}

void runThreads(int threads, int iterations, unsigned seed) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { failures += churn(seed + t, iterations); });
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(RegistryThreads, MoreThreadsThanReaderSlots) {
    int64_t before = NumHandles();
    runThreads(100, 2000, 1000);
    EXPECT_EQ(NumHandles(), before);
}

TEST(RegistryThreads, SlotsOfExitedThreadsAreReused) {
    int64_t before = NumHandles();
    for (int r = 0; r < 300; ++r) runThreads(1, 50, 5000 + r);
    EXPECT_EQ(NumHandles(), before);
}

TEST(RegistryThreads, CallingThreadAmongWorkers) {
    int64_t before = NumHandles();
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back([&, t] { failures += churn(100 + t, 20000); });
    failures += churn(1, 40000);
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(NumHandles(), before);
}

}  // namespace
