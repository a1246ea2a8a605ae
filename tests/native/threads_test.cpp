// Calls from many threads at once, without the interpreter lock: registrations, count
// changes beside lookups, sequences of each thread's own, and background compiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "gopyh/handle.h"
#include "pyzel/exports.h"
#include "support.h"

namespace {

using namespace vezor::pyzel;  // the exported functions
using vtest::coreThreads;

void release(long long h) {
    IncRef(h);
    DecRef(h);
}

// Runs body(t) on `n` threads that start together, and waits for all of them.
void together(unsigned n, const std::function<void(unsigned)>& body) {
    std::latch start(n);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    for (auto& th : threads) th.join();
}

TEST(Threads, ConcurrentRegistrationsGetUniqueHandles) {
    const unsigned n = coreThreads();
    constexpr int kEach = 4000;
    const long long n0 = NumHandles();
    std::vector<std::vector<long long>> got(n);
    together(n, [&](unsigned t) {
        auto& mine = got[t];
        mine.reserve(kEach);
        for (int i = 0; i < kEach; ++i)
            mine.push_back(i % 2 ? base_ZelContext_CTor() : Slice_int64_CTor());
    });
    EXPECT_EQ(NumHandles(), n0 + static_cast<long long>(n) * kEach);

    std::vector<long long> all;
    for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_GT(all.front(), 0);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle was issued twice";
    for (auto& v : got) EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "handles rise per thread";

    together(n, [&](unsigned t) {
        for (long long h : got[t]) release(h);
    });
    EXPECT_EQ(NumHandles(), n0);
}

// One handle whose count goes up and down on some threads while others look it up (and
// others register and remove handles of their own): the lookups always find it, and its
// count ends where it began.
TEST(Threads, CountChangesAndLookupsSideBySide) {
    const unsigned n = std::max(6u, coreThreads());
    constexpr int kRounds = 20000;
    const long long n0 = NumHandles();
    long long shared = Slice_int64_CTor();
    for (long long v : {10, 20, 30}) Slice_int64_append(shared, v);
    IncRef(shared);  // count 1 for the whole test

    std::atomic<int> misses{0};
    together(n, [&](unsigned t) {
        for (int i = 0; i < kRounds; ++i) {
            switch (t % 3) {
                case 0:
                    IncRef(shared);
                    DecRef(shared);
                    break;
                case 1:
                    if (Slice_int64_len(shared) != 3 || Slice_int64_elem(shared, 1) != 20 ||
                        !vezor::gopyh::VarFromHandle(shared, "[]int64"))
                        misses.fetch_add(1, std::memory_order_relaxed);
                    break;
                default:
                    release(base_ZelModel_CTor());
                    break;
            }
        }
    });
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(NumHandles(), n0 + 1);
    DecRef(shared);  // the count was 1: the entry goes
    EXPECT_EQ(NumHandles(), n0);
    EXPECT_EQ(Slice_int64_len(shared), 0);
}

TEST(Threads, SequencesOfTheirOwn) {
    const unsigned n = coreThreads();
    constexpr int kLen = 1000;
    const long long n0 = NumHandles();
    together(n, [&](unsigned t) {
        const long long base = static_cast<long long>(t) << 32;
        long long s = Slice_int64_CTor();
        long long text = Slice_string_CTor();
        for (int i = 0; i < kLen; ++i) {
            Slice_int64_append(s, base + i);
            if (i % 10 == 0) {
                std::string v = std::to_string(t) + ":" + std::to_string(i);
                Slice_string_append(text, v.data());
            }
        }
        EXPECT_EQ(Slice_int64_len(s), kLen);
        EXPECT_EQ(Slice_string_len(text), kLen / 10);
        int wrong = 0;
        for (int i = 0; i < kLen; ++i) wrong += Slice_int64_elem(s, i) != base + i;
        for (int i = 0; i < kLen / 10; ++i)
            wrong += vtest::take(Slice_string_elem(text, i)) !=
                     std::to_string(t) + ":" + std::to_string(i * 10);
        long long sub = Slice_int64_subslice(s, 100, 200);
        Slice_int64_set(sub, 0, -1);
        wrong += Slice_int64_len(sub) != 100 || Slice_int64_elem(s, 100) != -1;
        EXPECT_EQ(wrong, 0) << "thread " << t;
        for (long long h : {s, text, sub}) release(h);
    });
    EXPECT_EQ(NumHandles(), n0);
}

// Thousands of compiles run in the background, each record released right after the
// call: the process's threads stay few, and no handle is left behind.
TEST(Threads, BackgroundCompilesKeepThreadsBounded) {
    constexpr unsigned kCallers = 4;
    constexpr int kEach = 1500;  // compiles of each kind per calling thread
    const long long n0 = NumHandles();
    const int threads0 = vtest::processThreads();
    const int bound = threads0 + static_cast<int>(kCallers) +
                      static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency()));
    long long context = base_ZelContext_CTor();
    IncRef(context);
    std::atomic<int> peak{threads0};
    const char goRun[] = {1, 2, -1, static_cast<char>(0x80)};

    together(kCallers, [&](unsigned t) {
        for (int i = 0; i < kEach; ++i) {
            char run = goRun[(static_cast<unsigned>(i) + t) % std::size(goRun)];
            long long project = zel_LoadProject(nullptr);
            IncRef(project);
            zel_ZelProject_Compile(project, run);
            DecRef(project);

            long long model = features_EntityFeaturesModel_CTor();
            IncRef(model);
            if (i % 8 == 0) {  // a model whose copy shares a sequence's storage
                long long inputs = features_EntityFeaturesModel_Inputs_Get(model);
                long long input = identity_IdStitchingModelInput_CTor();
                std::string sql = "select id from t" + std::to_string(i);
                identity_IdStitchingModelInput_IdSql_Set(input, sql.data());
                Slice_identity_IdStitchingModelInput_append(inputs, input);
                release(input);
                release(inputs);
            }
            features_EntityFeaturesModel_Compile(model, context, run);
            DecRef(model);

            if (i % 64 == 0) {
                int now = vtest::processThreads();
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
            }
        }
    });
    EXPECT_LE(peak.load(), bound) << "threads at the start: " << threads0;
    EXPECT_LE(vtest::processThreads(), bound);
    DecRef(context);
    EXPECT_EQ(NumHandles(), n0);
}

}  // namespace
