// The registry under threads: more threads than reader slots, short-lived threads and
// threads whose first registry use is their own cleanup, registrations, lookups and count
// changes side by side (each thread checking that its handles still name its own values),
// fork while threads come and go; parts and values taken out of the table while other
// threads are inside, the count while operations run, and registrations that find no memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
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

// The reader slots that kReaderSlots threads alive at once read through.
std::set<int> slotsOfLiveThreads() {
    constexpr int kReaderSlots = 64;
    std::vector<int> seen(kReaderSlots);
    std::atomic<int> arrived{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kReaderSlots; ++t)
        pool.emplace_back([&, t] {
            NumHandles();
            seen[t] = inspect::ReaderSlot();
            arrived.fetch_add(1);
            while (arrived.load() < kReaderSlots) std::this_thread::yield();
        });
    for (auto& t : pool) t.join();
    return {seen.begin(), seen.end()};
}

pthread_key_t cleanupKey;

// Exits after its thread's cleanup has made the thread's first registry calls.
void* firstUseInCleanup(void*) {
    pthread_setspecific(cleanupKey, reinterpret_cast<void*>(1));
    return nullptr;
}

// Threads that have ended leave every reader slot to the threads that come after them,
// however they used the registry: short runs, or a first use from a thread-specific data
// destructor (which runs after the thread's other thread-local cleanup).
TEST(RegistryThreads, SlotsOfExitedThreadsAreReused) {
    int64_t before = NumHandles();
    for (int r = 0; r < 100; ++r) runThreads(1, 50, 5000 + r);
    ASSERT_EQ(pthread_key_create(&cleanupKey,
                                 [](void*) {
                                     NumHandles();
                                     GoHandle h = Register("test.Int", Var{std::make_shared<long>(7), &testInt});
                                     IncRef(h);
                                     DecRef(h);
                                 }),
              0);
    for (int r = 0; r < 100; ++r) {
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, firstUseInCleanup, nullptr), 0);
        pthread_join(t, nullptr);
    }
    pthread_key_delete(cleanupKey);
    EXPECT_EQ(NumHandles(), before);
    EXPECT_EQ(inspect::ReadersInside(), 0);
    // 64 threads alive at once read through 64 different slots of the 64.
    std::set<int> slots = slotsOfLiveThreads();
    EXPECT_EQ(slots.size(), 64u);
    EXPECT_TRUE(*slots.begin() >= 0 && *slots.rbegin() < 64) << *slots.begin() << ".." << *slots.rbegin();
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

// Several threads take the same handles: one registers them, two raise and lower each
// count (either may remove the entry, and a count change may find it gone), and readers look
// them up meanwhile, also after removal and while the emptied pages are given back. A
// lookup finds the registered value or nothing; no count goes below 0; all entries go.
TEST(RegistryThreads, LookupsAndCountChangesRacingRemovals) {
    constexpr int kHandles = 200000, kReaders = 3;
    const int64_t before = NumHandles();
    std::vector<std::atomic<GoHandle>> ring(kHandles);
    std::atomic<int> published{0}, failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> pool;
    pool.emplace_back([&] {
        for (int k = 0; k < kHandles; ++k) {
            ring[k].store(Register("test.Int", Var{std::make_shared<long>(k), &testInt}));
            published.store(k + 1, std::memory_order_release);
        }
    });
    for (int t = 0; t < 2; ++t)
        pool.emplace_back([&] {
            for (int k = 0; k < kHandles; ++k) {
                while (published.load(std::memory_order_acquire) <= k) std::this_thread::yield();
                GoHandle h = ring[k].load();
                IncRef(h);
                try {
                    DecRef(h);
                } catch (const CallerError&) {
                    failures.fetch_add(1);
                }
            }
        });
    for (int t = 0; t < kReaders; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!done.load()) {
                int n = published.load(std::memory_order_acquire);
                if (n == 0) continue;
                int k = static_cast<int>(rng() % n);
                Var x = VarFromHandle(ring[k].load(), "");
                if (x && *static_cast<long*>(x.ptr.get()) != k) failures.fetch_add(1);
            }
        });
    for (int t = 0; t < 3; ++t) pool[t].join();
    done.store(true);
    for (size_t t = 3; t < pool.size(); ++t) pool[t].join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(NumHandles(), before);
    for (int k = 0; k < kHandles; k += 9973) EXPECT_FALSE(VarFromHandle(ring[k].load(), ""));
}

// Pages of handles that threads have emptied are given back while other threads go on
// reading and registering: the registry's memory follows the live handles.
TEST(RegistryThreads, MemoryFollowsLiveHandles) {
    constexpr int kThreads = 8, kEach = 64 * 1024;
    auto inUse = [] { return static_cast<long long>(mallinfo2().uordblks); };
    const int64_t n0 = NumHandles();
    const long long before = inUse();
    std::vector<std::vector<GoHandle>> handles(kThreads);
    auto onThreads = [&](auto body) {
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t) pool.emplace_back([&, t] { body(handles[t]); });
        for (auto& t : pool) t.join();
    };
    onThreads([](std::vector<GoHandle>& mine) {
        for (int i = 0; i < kEach; ++i) mine.push_back(Register("test.Int", Var{std::make_shared<long>(i), &testInt}));
    });
    const long long grown = inUse() - before;
    EXPECT_EQ(NumHandles(), n0 + kThreads * kEach);
    onThreads([](std::vector<GoHandle>& mine) {
        for (GoHandle h : mine) {
            IncRef(h);
            DecRef(h);
        }
        mine = {};
    });
    EXPECT_EQ(NumHandles(), n0);
    const long long left = inUse() - before;
    if (grown < kThreads * kEach * 8) GTEST_SKIP() << "the allocator's statistics do not show the registry";
    EXPECT_LT(left, grown / 8) << "grew by " << grown << " bytes; " << left << " bytes stay";
}

// The sanitizers' runtimes of this toolchain keep locks of their own (the allocator's, the
// thread registry's) that a child of a multi-threaded fork can inherit held: there, a new
// thread or exit() may hang inside the runtime.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// Runs `body` in a child process; its exit status, or -1 when it has not ended after
// `seconds` (it is then killed).
int inChild(int seconds, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void* numHandles(void*) {
    NumHandles();
    return nullptr;
}

// fork while six threads keep starting short threads that use the registry (a thread's
// first use and its end are when per-thread registry state is set up and taken down).
// Every child must be able to use the registry from a new thread, and to exit.
TEST(RegistryThreads, ForkWhileThreadsStartAndEnd) {
    if (kSanitizer) GTEST_SKIP() << "the sanitizer's runtime does not support threads after a multi-threaded fork";
    int status = inChild(120, [] {
        NumHandles();
        std::atomic<bool> stop{false};
        std::vector<std::thread> starters;
        // The short threads are plain pthreads: a child that calls exit() must not find
        // memory of a thread that was being started when it was forked.
        for (int t = 0; t < 6; ++t)
            starters.emplace_back([&] {
                while (!stop.load()) {
                    pthread_t shortLived;
                    if (pthread_create(&shortLived, nullptr, numHandles, nullptr) == 0) pthread_join(shortLived, nullptr);
                }
            });
        int stuck = 0;
        for (int k = 0; k < 25; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stuck += inChild(3, [k] {
                         if (k % 2 == 0) exit(0);
                         std::thread([] { NumHandles(); }).join();
                         return 0;
                     }) != 0;
        }
        stop.store(true);
        for (auto& t : starters) t.join();
        return stuck;
    });
    EXPECT_EQ(status, 0) << "children that did not finish";
}

// ---------------------------------------------------------------------------------------
// Parts and values taken out of the table while other threads are inside.

// Makes sure that the registry is shared: two threads have entered it, so no thread holds
// it alone (the bias of its first user once the process has threads is gone; its owner, this
// thread, takes it back only after many more calls, or once it has ended).
void shareRegistry() {
    NumHandles();
    std::thread([] { NumHandles(); }).join();
    ASSERT_FALSE(inspect::Biased());
}

GoHandle registerInt(long v) { return Register("test.Int", Var{std::make_shared<long>(v), &testInt}); }

void release(GoHandle h) {
    IncRef(h);
    DecRef(h);
}

constexpr GoHandle kPage = 1024;  // handles per page of the table
GoHandle pageOfHandle(GoHandle h) { return (h - 1) / kPage; }

// A registering thread is held at the point where it makes the next page in advance, while
// another thread uses up that page and takes it out of the table; going on, the held thread
// must not make the page again (it could never fill, so it would stay for good).
TEST(RegistryRetire, PageTakenOutWhileARegistrationWaitsToMakeItIsNotMadeAgain) {
    shareRegistry();
    const int64_t n0 = NumHandles();
    static std::atomic<int> step{0};  // 1: the holder is held; 2: it may go on
    static std::atomic<GoHandle> heldAt{0};
    static thread_local bool holder = false;
    step = 0;
    inspect::hooks.advance = [](GoHandle h) {
        if (!holder || step.load() != 0) return;
        heldAt = h;
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    };
    std::atomic<bool> stop{false};
    std::thread held([&] {
        holder = true;
        for (;;) {
            GoHandle h = registerInt(1);
            release(h);
            if (stop.load()) break;
        }
    });
    while (step.load() != 1) std::this_thread::yield();
    // Every handle of the next page is issued and removed, and one of the page after it,
    // whose removal adds the next page's removals to it: the page is taken out.
    const GoHandle next = pageOfHandle(heldAt) + 1;
    GoHandle h;
    do {
        h = registerInt(2);
        release(h);
    } while (pageOfHandle(h) <= next);
    // Counted as links made, not as parts alive: the reclaimer may delete retired parts
    // meanwhile.
    const int64_t linked = inspect::PartsLinked();
    stop = true;
    step = 2;
    held.join();
    inspect::hooks.advance = nullptr;
    EXPECT_EQ(inspect::PartsLinked(), linked) << "the page of handles " << next * kPage + 1 << ".." << (next + 1) * kPage
                                            << " was made again";
    EXPECT_EQ(NumHandles(), n0);
}

// Short-lived handles from more threads than CPUs, round after round: at rest, the table
// holds no more than the page being issued, the one made in advance and the nodes above
// them, whatever the preemptions of the round left behind.
TEST(RegistryRetire, TableAtRestHoldsOnlyThePagesInUse) {
    shareRegistry();
    const int threads = static_cast<int>(4 * std::max(2u, std::thread::hardware_concurrency()));
    const int64_t n0 = NumHandles();
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                GoHandle mine[4] = {};
                for (unsigned k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                    if (mine[k % 4]) release(mine[k % 4]);
                    mine[k % 4] = registerInt(k);
                }
                for (GoHandle h : mine) release(h);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
        for (auto& t : pool) t.join();
        ASSERT_EQ(NumHandles(), n0);  // settles every removal and deletes what it freed
        EXPECT_LE(inspect::TableParts(), 6) << "round " << round;
    }
}

// A value looked up in place stays while the thread that looked it up is inside, however
// its handle and its page go meanwhile; a removal does not wait for that thread. It goes
// once the thread has left.
TEST(RegistryRetire, ValueAndPageStayWhileALookupUsesThem) {
    shareRegistry();
    struct Probe {
        std::atomic<int>* released;
        long magic = 0x5eed;
        ~Probe() { released->fetch_add(1); }
    };
    static std::atomic<int> released{0};
    released = 0;
    GoHandle h = Register("test.Int", Var{std::make_shared<Probe>(Probe{&released}), &testInt});
    released = 0;  // the temporary
    IncRef(h);
    std::atomic<int> step{0};  // 1: looked up; 2: removed; 3: checked
    long seen = 0;
    std::thread reader([&] {
        Scope inside;
        Ref r = Lookup(h);
        step = 1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (step.load() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        seen = r ? static_cast<Probe*>(r.ptr)->magic : 0;
        step = 3;
        while (step.load() != 4) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    const int64_t parts = inspect::TableParts();
    DecRef(h);
    EXPECT_FALSE(VarFromHandle(h, "")) << "removed";
    // The rest of the page and one handle beyond it, each removed at once: the page is
    // taken out, and every removal gives the retired parts and values a chance to go.
    GoHandle k;
    do {
        k = registerInt(3);
        release(k);
    } while (pageOfHandle(k) <= pageOfHandle(h) + 1);
    for (int i = 0; i < 1000; ++i) release(registerInt(4));
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
    EXPECT_EQ(seen, 0x5eed);
    EXPECT_EQ(released.load(), 0) << "the value went while a lookup used it";
    EXPECT_GE(inspect::TableParts(), parts) << "the page went while a lookup used it";
    step = 4;
    reader.join();
    NumHandles();
    EXPECT_EQ(released.load(), 1) << "the value stays after the reader has left";
}

// ---------------------------------------------------------------------------------------
// The count while operations run: NumHandles gives a count that the registry really had.

// While only registrations run, every handle counted can be looked up.
TEST(RegistryCount, WhileRegistrationsRunEveryHandleCountedCanBeLookedUp) {
    shareRegistry();
    const int64_t n0 = NumHandles();
    const GoHandle first = registerInt(0);
    constexpr int kThreads = 4, kEach = 100000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    auto value = std::make_shared<long>(7);
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < kEach && !stop.load(std::memory_order_relaxed); ++i) Register("test.Int", Var{value, &testInt});
        });
    int reads = 0, missing = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < end && reads < 200000; ++reads) {
        const int64_t n = NumHandles();
        if (!VarFromHandle(first + (n - n0) - 1, "")) ++missing;
    }
    stop = true;
    for (auto& t : pool) t.join();
    EXPECT_EQ(missing, 0) << "of " << reads << " counts";
    const GoHandle last = first + (NumHandles() - n0) - 1;
    for (GoHandle h = first; h <= last; ++h) release(h);
    EXPECT_EQ(NumHandles(), n0);
}

// While only removals run, the count never rises.
TEST(RegistryCount, WhileRemovalsRunTheCountNeverRises) {
    shareRegistry();
    constexpr int kThreads = 4, kEach = 100000;
    std::vector<std::vector<GoHandle>> handles(kThreads);
    auto value = std::make_shared<long>(7);
    for (auto& mine : handles)
        for (int i = 0; i < kEach; ++i) {
            mine.push_back(Register("test.Int", Var{value, &testInt}));
            IncRef(mine.back());
        }
    const int64_t full = NumHandles();
    std::atomic<int> done{0};
    std::vector<std::thread> pool;
    for (auto& mine : handles)
        pool.emplace_back([&] {
            for (GoHandle h : mine) DecRef(h);
            done.fetch_add(1);
        });
    int rises = 0, reads = 0;
    for (int64_t last = full; done.load() < kThreads; ++reads) {
        const int64_t n = NumHandles();
        rises += n > last;
        last = n;
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(rises, 0) << "of " << reads << " counts";
    EXPECT_EQ(NumHandles(), full - kThreads * kEach);
}

// NumHandles has the registry to itself for a moment. A reader that backed off from one
// count goes in before the next count, also when the thread that counted counts again at
// once (and the reader is slow to notice): counts back to back cannot keep a reader out.
TEST(RegistryCount, AReaderThatBackedOffGoesInBeforeTheNextCount) {
    shareRegistry();
    static GoHandle h;
    h = registerInt(9);
    static std::atomic<int> phase{0};  // 1: the first count holds; 2: it may go on; 3: second count
    static std::atomic<bool> backedOff{false}, entered{false}, enteredBeforeSecond{false};
    phase = 0;
    backedOff = entered = enteredBeforeSecond = false;
    inspect::hooks.backoff = [] {
        if (backedOff.exchange(true)) return;
        while (phase.load() < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    inspect::hooks.counting = [] {
        if (phase.load() == 0) {
            phase = 1;
            while (phase.load() != 2) std::this_thread::yield();
        } else if (phase.load() == 2) {
            enteredBeforeSecond = entered.load();
            phase = 3;
        }
    };
    std::thread counter([] {
        NumHandles();
        NumHandles();
    });
    while (phase.load() != 1) std::this_thread::yield();
    std::thread reader([] {
        Scope inside;
        Lookup(h);
        entered = true;
    });
    while (!backedOff.load()) std::this_thread::yield();
    phase = 2;
    counter.join();
    reader.join();
    inspect::hooks.backoff = nullptr;
    inspect::hooks.counting = nullptr;
    EXPECT_TRUE(enteredBeforeSecond.load());
    release(h);
}

// ---------------------------------------------------------------------------------------
// Registrations that find no memory for their page.

// With another thread alive, a registration whose page cannot be made fails and uses up no
// number: the count is that of the registrations that went through, and the next one gets
// the number that the failed one would have had, as in a process with one thread.
TEST(RegistryMemory, RegistrationWithoutMemoryForItsPageUsesUpNoNumber) {
    shareRegistry();
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const int64_t n0 = NumHandles();
    std::vector<GoHandle> made{registerInt(0)};  // the page of the first handle is made
    inspect::hooks.allocate = [] { throw std::bad_alloc(); };
    bool failed = false;
    for (int k = 0; k < 3 * kPage && !failed; ++k) {
        try {
            made.push_back(registerInt(k));
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    inspect::hooks.allocate = nullptr;
    ASSERT_TRUE(failed) << "every registration found its page";
    EXPECT_EQ(NumHandles(), n0 + static_cast<int64_t>(made.size()));
    EXPECT_EQ(made.back() % kPage, 0) << "a registration failed before the end of its page";
    GoHandle after = registerInt(0);
    EXPECT_EQ(after, made.back() + 1);
    EXPECT_EQ(pageOfHandle(after), pageOfHandle(made.back()) + 1);
    made.push_back(after);
    for (GoHandle h : made) release(h);
    EXPECT_EQ(NumHandles(), n0);
    stop = true;
    other.join();
}

// Two registrations fail at once for want of their page, with other threads alive, one of
// them holding a number handed back before: each number goes back, the count is that of the
// registrations that went through, the next two registrations get those two numbers (their
// page still fills) and the one after goes on from there; once everything is released the
// table holds no more parts than before.
TEST(RegistryMemory, NumbersOfFailedRegistrationsAreTheNextRegistered) {
    shareRegistry();
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const int64_t n0 = NumHandles();
    std::vector<GoHandle> made{registerInt(0)};
    const int64_t parts = inspect::TableParts();
    static std::atomic<int> step{0};  // 1: the first failing registration is allocating; 2: it may fail
    static thread_local bool waits = false;
    step = 0;
    inspect::hooks.allocate = [] {
        if (waits && step.load() == 0) {
            step = 1;
            while (step.load() != 2) std::this_thread::yield();
        }
        throw std::bad_alloc();
    };
    for (bool failed = false; !failed;) {
        try {
            made.push_back(registerInt(1));
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    const GoHandle next = made.back() + 1;  // handed back by the failure
    std::atomic<int> failures{0};
    std::thread first([&] {
        waits = true;
        try {
            registerInt(2);
        } catch (const std::bad_alloc&) {
            ++failures;
        }
    });
    while (step.load() != 1) std::this_thread::yield();
    std::thread second([&] {
        try {
            registerInt(3);
        } catch (const std::bad_alloc&) {
            ++failures;
        }
    });
    second.join();
    step = 2;
    first.join();
    inspect::hooks.allocate = nullptr;
    ASSERT_EQ(failures.load(), 2);
    EXPECT_EQ(NumHandles(), n0 + static_cast<int64_t>(made.size()));
    std::set<GoHandle> again{registerInt(4), registerInt(5)};
    EXPECT_EQ(again, (std::set<GoHandle>{next, next + 1}));
    const GoHandle after = registerInt(6);
    EXPECT_EQ(after, next + 2);
    made.insert(made.end(), again.begin(), again.end());
    made.push_back(after);
    EXPECT_EQ(NumHandles(), n0 + static_cast<int64_t>(made.size()));
    for (GoHandle h : made) release(h);
    EXPECT_EQ(NumHandles(), n0);
    EXPECT_LE(inspect::TableParts(), parts);
    stop = true;
    other.join();
}

// ---------------------------------------------------------------------------------------
// fork while a reader backs off from a writer.

// The fork lands while a reader that found fork's hold on the registry still has its
// counter raised: the child starts with every counter at 0, and can use the registry.
// The reader comes only once the fork holds the registry (the writer has seen every counter
// at 0): a reader held at its back-off with a counter that the writer has not yet seen at 0
// would keep the fork waiting for good.
TEST(RegistryThreads, ForkChildStartsWithNoReaderInside) {
    if (kSanitizer) GTEST_SKIP() << "the sanitizer's runtime keeps threads waiting on its own locks across fork";
    shareRegistry();
    // 1: the fork holds the registry; 2: the reader backs off; 3: forked
    static std::atomic<int> step{0};
    step = 0;
    inspect::hooks.backoff = [] {
        if (step.load() != 1) return;
        step = 2;
        while (step.load() != 3) std::this_thread::yield();
    };
    inspect::hooks.forkPrepared = [] {
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    };
    GoHandle h = registerInt(5);
    std::atomic<bool> ready{false};
    std::thread reader([&] {
        VarFromHandle(h, "");  // the reader's slot is taken, and it is outside again
        ready = true;
        while (step.load() != 1) std::this_thread::yield();
        VarFromHandle(h, "");
    });
    while (!ready.load()) std::this_thread::yield();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        bool clean = inspect::ReadersInside() == 0;
        GoHandle again = registerInt(6);
        // A thread of the child takes the registry first, so that the next count waits
        // for every reader counter.
        std::thread([] { NumHandles(); }).join();
        release(again);
        _exit(clean && NumHandles() >= 1 ? 0 : 1);
    }
    step = 3;
    reader.join();
    inspect::hooks.backoff = nullptr;
    inspect::hooks.forkPrepared = nullptr;
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    release(h);
}

// ---------------------------------------------------------------------------------------
// The registry's first user once the process has threads holds it alone (the bias) until
// another thread comes; from then on every thread goes the shared way, but none goes in
// while the former owner may still be inside. The owner takes the bias back once the others
// have stayed away for a while, and a thread that keeps coming takes it once the owner has
// ended.
TEST(RegistryBias, NoThreadGoesInWhileTheOwnerIsInsideDuringItsRevocation) {
    GoHandle h = registerInt(8);
    std::atomic<int> step{0};  // 1: the owner is inside; 2: it may leave
    std::thread owner([&] {
        Scope inside;
        Lookup(h);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    if (!inspect::Biased()) {
        step = 2;
        owner.join();
        GTEST_SKIP() << "the registry was shared before the test (or membarrier is missing)";
    }
    // One thread revokes the bias and waits for the owner; meanwhile another comes.
    std::thread revoker([&] { VarFromHandle(h, ""); });
    while (inspect::Biased()) std::this_thread::yield();
    std::atomic<bool> looked{false};
    std::thread third([&] {
        VarFromHandle(h, "");
        looked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(looked.load()) << "a thread went in while the owner was inside";
    step = 2;
    owner.join();
    revoker.join();
    third.join();
    EXPECT_TRUE(looked.load());
    release(h);
}

// Lookups made on the calling thread until the bias is back, after a pause longer than the
// time an owner waits after a revocation; true when it came back.
bool biasComesBack(GoHandle h) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 8 * 1024 && !inspect::Biased(); ++i) VarFromHandle(h, "");
    return inspect::Biased();
}

// In a child (a process whose registry nobody owns yet): the calling thread takes the bias,
// another thread's call revokes it, and the owner, calling on alone, takes it back; the same
// when the first owner has ended and the calling thread keeps coming. Each time a thread
// that comes afterwards revokes it again and finds the values as they are.
TEST(RegistryBias, TheBiasComesBackToAThreadThatCallsAlone) {
    EXPECT_EQ(inChild(60, [] {
                  std::thread([] {}).join();
                  GoHandle h = registerInt(8);
                  if (!inspect::Biased()) return 0;  // membarrier is missing: no bias at all
                  int failed = 0;
                  std::thread([&] { failed += !VarFromHandle(h, ""); }).join();
                  failed += 10 * inspect::Biased();
                  failed += 100 * !biasComesBack(h);
                  std::thread([&] { failed += !VarFromHandle(h, ""); }).join();
                  failed += 10 * inspect::Biased();
                  return failed;
              }),
              0)
        << "1s: a lookup failed; 10s: the bias stayed; 100s: it did not come back to its owner";
    EXPECT_EQ(inChild(60, [] {
                  std::thread([] {}).join();
                  GoHandle h = 0;
                  std::thread([&] { h = registerInt(9); }).join();  // its first owner, ended
                  int failed = 0;
                  failed += !VarFromHandle(h, "");
                  failed += 100 * !biasComesBack(h);
                  std::thread([&] { failed += !VarFromHandle(h, ""); }).join();
                  failed += 10 * inspect::Biased();
                  return failed;
              }),
              0)
        << "once its owner has ended";
}

// The bias goes and comes back again and again while the owner registers, looks up and
// removes, and other threads come in bursts: every thread finds its own values, and the
// count comes back where it started.
TEST(RegistryBias, OwnerAndThreadsThatComeAndGoKeepTheirValues) {
    EXPECT_EQ(inChild(120, [] {
                  std::thread([] {}).join();
                  const int64_t before = NumHandles();
                  if (!inspect::Biased()) return 0;
                  std::atomic<bool> stop{false};
                  std::atomic<int> failures{0}, rebiased{0};
                  std::vector<std::thread> visitors;
                  for (int t = 0; t < 3; ++t)
                      visitors.emplace_back([&, t] {
                          for (unsigned k = 0; !stop.load(); ++k) {
                              failures += churn(1000 + t * 7919 + k, 200);
                              std::this_thread::sleep_for(std::chrono::milliseconds(3 + t));
                          }
                      });
                  while (inspect::Biased()) std::this_thread::yield();  // a visitor came
                  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
                  for (unsigned k = 0; std::chrono::steady_clock::now() < end; ++k) {
                      failures += churn(k, 256);
                      rebiased += inspect::Biased();
                  }
                  stop = true;
                  for (auto& t : visitors) t.join();
                  if (NumHandles() != before) return 1;
                  if (failures.load()) return 2;
                  return rebiased.load() == 0 ? 3 : 0;
              }),
              0)
        << "1: the count moved; 2: a value was lost; 3: the bias never came back";
}

// A page whose first removals went on another thread's list (their values wait for their
// grace period, linked through the page's entries) and whose last ones the owner makes once
// the bias is back: the page goes only after those values, not at once (else it is made
// again for new handles while the list still runs through it).
TEST(RegistryBias, PageCompletedByTheOwnerWaitsForRemovalsOfOthers) {
    EXPECT_EQ(inChild(60, [] {
                  std::thread([] {}).join();
                  std::vector<GoHandle> hs;
                  for (int i = 0; i < 3 * kPage; ++i) {
                      hs.push_back(registerInt(i));
                      IncRef(hs.back());
                  }
                  if (!inspect::Biased()) return 0;
                  const GoHandle first = (pageOfHandle(hs[0]) + 1) * kPage + 1;  // a page of ours
                  std::atomic<int> step{0};
                  std::thread other([&] {
                      for (GoHandle h = first; h < first + kPage / 2; ++h) DecRef(h);
                      DecRef(first + kPage);  // settles the count of the page
                      step = 1;
                      while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  });
                  while (step.load() != 1) std::this_thread::yield();
                  if (!biasComesBack(hs[0])) return 1;
                  for (GoHandle h = first + kPage / 2; h < first + kPage; ++h) DecRef(h);
                  std::vector<std::pair<GoHandle, long>> fresh;
                  for (long i = 0; i < 2 * kPage; ++i) {
                      fresh.push_back({registerInt(i), i});
                      IncRef(fresh.back().first);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reclaimer's passes
                  int lost = 0;
                  for (auto [h, v] : fresh) {
                      Var x = VarFromHandle(h, "");
                      lost += !(x && *static_cast<long*>(x.ptr.get()) == v);
                  }
                  step = 2;
                  other.join();
                  return lost ? 2 : 0;
              }),
              0)
        << "1: the bias did not come back; 2: handles registered afterwards were lost";
}

// ---------------------------------------------------------------------------------------
// Removed values and deferred storage go once no thread that could have reached them is
// inside, within a bounded time, destroyed where possible by the thread that removed them.

// A value of 32 MiB that records its destruction and the thread that destroyed it.
struct Big {
    static inline std::atomic<int> destroyed{0};
    static inline std::atomic<pthread_t> by{};
    std::vector<char> storage = std::vector<char>(32u << 20, 1);
    ~Big() {
        by = pthread_self();
        destroyed.fetch_add(1);
    }
};

GoHandle registerBig() { return Register("test.Int", Var{std::make_shared<Big>(), &testInt}); }

// Waits up to `seconds` for `done`; whether it came.
template <class Done>
bool within(double seconds, Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Other threads keep looking up handles of their own. A value released by a thread that
// goes on calling is destroyed by that thread; one released by a thread that then makes no
// call goes all the same, without any later removal.
TEST(RegistryReclaim, ReleasedValueGoesWhileOthersKeepLookingUp) {
    shareRegistry();
    std::atomic<bool> stop{false};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 3; ++t)
        lookers.emplace_back([&] {
            GoHandle mine = registerInt(1);
            while (!stop.load()) VarFromHandle(mine, "");
            release(mine);
        });
    GoHandle own = registerInt(2);
    Big::destroyed = 0;
    // However long this thread is kept from running, the reclaimer leaves its removals to it.
    __atomic_store_n(&inspect::hooks.reapLeft, +[] { return false; }, __ATOMIC_RELEASE);
    release(registerBig());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Big::destroyed.load() == 0 && std::chrono::steady_clock::now() < deadline) VarFromHandle(own, "");
    EXPECT_EQ(Big::destroyed.load(), 1) << "a released value stayed while its thread went on calling";
    EXPECT_TRUE(pthread_equal(Big::by.load(), pthread_self())) << "destroyed by another thread";
    __atomic_store_n(&inspect::hooks.reapLeft, nullptr, __ATOMIC_RELEASE);
    std::thread([] { release(registerBig()); }).join();
    EXPECT_TRUE(within(5, [] { return Big::destroyed.load() == 2; })) << "a released value stayed after its thread ended";
    stop = true;
    for (auto& t : lookers) t.join();
    release(own);
}

// Every other thread is quiet: the value released goes at the releasing thread's next calls,
// destroyed by that thread, or without any call.
TEST(RegistryReclaim, ReleasedValueGoesByTheNextCallWhenAllIsQuiet) {
    shareRegistry();
    GoHandle own = registerInt(2);
    Big::destroyed = 0;
    __atomic_store_n(&inspect::hooks.reapLeft, +[] { return false; }, __ATOMIC_RELEASE);
    release(registerBig());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(within(5, [&] {
        VarFromHandle(own, "");
        return Big::destroyed.load() == 1;
    })) << "the next calls left it";
    EXPECT_TRUE(pthread_equal(Big::by.load(), pthread_self())) << "destroyed by another thread";
    __atomic_store_n(&inspect::hooks.reapLeft, nullptr, __ATOMIC_RELEASE);
    release(registerBig());
    EXPECT_TRUE(within(5, [] { return Big::destroyed.load() == 2; })) << "a quiet registry kept it";
    release(own);
}

struct Item : Deferred {
    static inline std::atomic<int> destroyed{0};
    Item() {
        destroy = [](Deferred* d) {
            destroyed.fetch_add(1);
            delete static_cast<Item*>(d);
        };
    }
};

// Deferred storage stays while its caller's Scope lasts and while a thread that was inside at
// the call is inside, however other threads remove meanwhile; it goes once both have left.
TEST(RegistryReclaim, DeferredGoesOnceEveryThreadInsideAtTheCallHasLeft) {
    shareRegistry();
    GoHandle h = registerInt(1);
    Item::destroyed = 0;
    std::atomic<int> step{0};  // 1: the other thread is inside; 2: it may leave
    std::thread other([&] {
        Scope inside;
        Lookup(h);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    auto churn = [] {
        std::thread([] {
            for (int i = 0; i < 4096; ++i) release(registerInt(i));
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reclaimer's passes
    };
    {
        Scope inside;
        Lookup(h);
        Defer(new Item);
        EXPECT_FALSE(InsideAlone());
        churn();
        EXPECT_EQ(Item::destroyed.load(), 0) << "gone before the caller's Scope ended";
    }
    churn();
    EXPECT_EQ(Item::destroyed.load(), 0) << "gone while a thread inside at the call was inside";
    step = 2;
    other.join();
    EXPECT_TRUE(within(5, [] { return Item::destroyed.load() == 1; }));
    release(h);
}

// The thread that holds the bias (a thread has run, none other has called): what a call
// defers goes when its outermost Scope ends, not before, whether a lookup or the Defer itself
// entered, and outside any Scope at once; a Scope that a removal left keeps nothing behind.
TEST(RegistryBias, OwnerDeferredGoesWhenTheOutermostScopeEnds) {
    EXPECT_EQ(inChild(60, [] {
                  std::thread([] {}).join();
                  const GoHandle h = registerInt(3);
                  if (!inspect::Biased()) return 0;  // membarrier is missing: no bias at all
                  Item::destroyed = 0;
                  int failed = 0;
                  {
                      Scope outer;
                      {
                          Scope inner;
                          failed |= !Lookup(h);
                          Defer(new Item);
                      }
                      failed |= 2 * (Item::destroyed.load() != 0);
                      Defer(new Item);
                      failed |= 4 * !InsideAlone();
                  }
                  failed |= 8 * (Item::destroyed.load() != 2);
                  {
                      Scope s;
                      Defer(new Item);  // enters by itself
                  }
                  failed |= 8 * (Item::destroyed.load() != 3);
                  Defer(new Item);
                  failed |= 8 * (Item::destroyed.load() != 4);
                  {
                      Scope s;
                      failed |= !Lookup(h);
                      release(registerInt(4));  // leaves the registry
                      failed |= !Lookup(h);
                      Defer(new Item);
                  }
                  failed |= 8 * (Item::destroyed.load() != 5);
                  failed |= 16 * !inspect::Biased();
                  release(h);
                  return failed;
              }),
              0)
        << "bits: 1 a lookup failed, 2 gone before the outermost Scope ended, 4 not alone, 8 kept"
           " after it ended, 16 the bias went";
}

// Pages that their handles have all left are made again from those kept, not allocated anew.
TEST(RegistryRetire, EmptiedPagesAreReused) {
    shareRegistry();
    for (int i = 0; i < 4 * kPage; ++i) release(registerInt(i));
    NumHandles();
    const int64_t allocated = inspect::PagesAllocated();
    for (int i = 0; i < 32 * kPage; ++i) {
        release(registerInt(i));
        if (i % kPage == 0) NumHandles();
    }
    EXPECT_LE(inspect::PagesAllocated() - allocated, 2);
}

}  // namespace
