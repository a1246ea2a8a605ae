// The registry's lock: who may be inside the registry's table, and when what was taken out
// of it may be deleted.
//
// A thread is inside the registry while it reads or changes the table, and, when it runs
// an exported function, for the whole of that function once its first lookup has entered:
// a lookup hands out the registered value in place (no copy of its reference, nothing
// written), valid while the thread stays inside. Entering is reentrant: a thread already
// inside does not enter again, so a registration or a count change made by an exported
// function never waits for a writer that waits for the function. Nothing inside calls
// into Python, and no thread is started from inside.
//
// Modes, decided when a thread enters:
// - Alone: a process that has never started a second thread (most Python programs) needs
//   no lock: nobody else can be inside, and only the calling thread could start one. The C
//   library says so in __libc_single_threaded, which turns false with the first
//   pthread_create.
// - Biased: the first thread to enter once the process has more threads owns the registry.
//   It enters with a plain store of `ownerInside_`, a compiler barrier and a plain load of
//   `revoked_`, and leaves with a release store: no read-modify-write step and no fence. Any
//   other thread that wants in revokes the bias: under `biasLock_` it sets
//   `revoked_`, makes every running thread of the process execute a full memory barrier
//   (membarrier, private expedited, registered at start-up), waits until `ownerInside_` is
//   0 and only then sets `gone_`; threads other than the owner go the shared way only once
//   they have seen `gone_` (or `revoked_` under `biasLock_`), never while the owner may
//   still be inside. Of the owner's store-then-load and the revoker's store-barrier-load
//   at least one sees the other, so an owner that read `revoked_` as 0 is seen inside and
//   waited for. Where membarrier is not available, nobody ever takes the bias. The bias
//   comes back (rebias): its owner, once no other thread has come for a while, takes the
//   writer side without waiting and, finding every reader counter at 0, clears `revoked_`
//   and `gone_`; a thread on its way in shared reads `gone_` after raising its counter and
//   goes back to revoke the bias again when it finds it cleared. An owner that ends lets the
//   bias go (a thread-exit key): held, the next thread to come takes it; revoked, a thread
//   that keeps coming takes it the same way as a rebias.
// - Shared: after the bias is gone (or never was) threads take the reader side below.
// - Exclusive: NumHandles and fork, which must see no operation halfway, take the writer
//   side (after revoking the bias, unless the caller is its owner, which is then alone).
// Alone, Biased and Exclusive are `plain`: the holder changes the table with plain loads and
// stores instead of read-modify-write steps. What Alone takes out is deleted at once; what
// Biased takes out too, unless removals made while the registry was shared still wait in
// the epochs (a table page goes only after the values of its entries); what the exclusive
// holder takes out is retired like the rest.
//
// A thread's state (its mode, its reader slot, whether an exported function keeps it
// inside) is thread-local, but the owner's, which lies beside the bias, so that the owner's
// way in and out makes no thread-local access; Alone records nothing at all. The owner is
// known by its thread pointer, and forgotten when it ends (before a later thread can get
// its thread block). A fork
// child starts without owner, readers or waiting entries.
//
// Reader side: kSlots counters for each epoch parity, each slot on cache lines of its own.
// A thread reads through one slot, chosen round-robin on its first use and kept for the
// thread's life in its state. No slot is owned: a slot is only counters that
// its threads raise on entry and lower on exit, so there is nothing to claim, nothing to
// give back when a thread ends, and nothing a forked child could inherit held. More threads
// than slots simply share counters.
//
// Invariants:
// - readers[p] of a slot counts the threads inside that entered through the slot in an
//   epoch of parity p (plus, for a moment, a thread that found a writer and is backing
//   off); a reader reads the epoch before it raises the counter;
// - a writer holds writers_ from lock to unlock, so writers queue on a mutex, not on a
//   spinning word; writer_ is 1 exactly while a writer holds or is taking the lock. Before
//   it sets writer_, a writer lets the readers that backed off from an earlier writer in
//   (`waiting_` counts them), so that writers in a row cannot keep a reader out;
// - a reader reads the epoch, raises its counter and then reads writer_; a writer sets
//   writer_ and then reads every counter; all sequentially consistent, so of a reader and a
//   writer that meet, at least one sees the other. A reader that sees a writer lowers its
//   counter again and waits until writer_ is 0, so readers cannot starve a writer;
// - the epoch only grows, by one at a time, and only after every counter of the parity it
//   moves to has been seen at 0 (one thread tries that at a time, under graces_, and never
//   waits); new readers count in the current parity, so the other one drains. A reader
//   inside since epoch e holds the epoch at e + 1 at most;
// - a table part retired in epoch g (read after it was unlinked, with a sequentially
//   consistent store) is deleted only once the epoch has reached g + 3: the two advances
//   after g + 1 each saw the counters of one parity at 0 after the unlink, so every reader
//   that entered before the unlink (and so could have reached what was unlinked) has left;
// - an entry removed in epoch g (and storage deferred in epoch g) goes on its remover's own
//   record (Limbo), on the list of g mod 3 tagged g, while the remover is still inside, so
//   that the epoch cannot pass g + 1 before it is there. Once the epoch has reached g + 3
//   every reader that could hold it has left: the list is then doomed, and destroyed by
//   its own thread when it next leaves the registry (no cross-thread free), or by the
//   reclaimer when that thread has ended or has left it for kStale, or by NumHandles, which
//   settles everything at rest. A record's `oldest` is lowered before an item goes on it and
//   raised only after its items are destroyed, so a page retired in epoch g is deleted only
//   once no record holds anything of an epoch up to g: its entries' values always go before
//   it. Pages deleted go to a small pool and are made again from there;
// - the epoch moves on when a thread has made kCollectEvery removals, when a part is
//   retired, at NumHandles, and every kReclaimPause while anything waits, from the reclaimer
//   (a thread started by the first removal that must wait, so never in a process with one
//   thread; it sleeps while nothing waits, and a fork child starts its own when it needs
//   one). So a removed value goes within a few passes of the reclaimer (milliseconds), and
//   at the latest kStale after its thread has gone quiet, not after a count of removals;
// - a thread with kBacklog removals not yet destroyed pauses at the end of its exported
//   function until fewer wait (throttle), so that what waits stays bounded while threads
//   held off the CPU inside hold the epoch back; and the reclaimer, once nothing waits,
//   gives the C library's free memory back to the system.
//
// This header is included by the registry's source file only: it defines the thread-local
// state, which must exist once.
#pragma once

#include <linux/futex.h>
#include <malloc.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "gopyh/handle.h"

namespace vezor::gopyh {

inline bool singleThreaded() {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
}

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline void cpuRelax(unsigned& spins) {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

// The calling thread's identity, unique among the threads alive.
inline uintptr_t threadId() {
#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define VZ_THREAD_POINTER 1
#endif
#endif
#ifdef VZ_THREAD_POINTER
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<uintptr_t>(pthread_self());
#endif
}

enum class Mode : uint8_t { Outside, Alone, Biased, Shared, Exclusive };

// A value read and written with plain loads and stores, as an atomic: the state beside the
// bias passes from its owner to a thread that later has the same identity (an exited
// owner's thread block reused for a new thread); nothing orders their accesses but the
// thread library's own hand-over.
template <class T>
struct Relaxed {
    std::atomic<T> v;
    constexpr Relaxed(T x) : v(x) {}
    Relaxed(const Relaxed& o) : v(o.v.load(std::memory_order_relaxed)) {}
    Relaxed& operator=(const Relaxed& o) { return *this = static_cast<T>(o); }
    Relaxed& operator=(T x) {
        v.store(x, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return v.load(std::memory_order_relaxed); }
};

constexpr size_t kLine = 128;  // two cache lines: the hardware fetches lines in pairs
constexpr uint64_t kNever = ~uint64_t{0};

// What one thread has removed while other threads could be inside, waiting for its grace
// period: entries (linked through their state words) and deferred storage, in three lists
// by the epoch of their removal mod 3, each list tagged with that epoch. A list whose tag
// is 3 or more behind the epoch is past its grace period; its removals are then `doomed`
// and destroyed by their thread once it has left the registry. Records are made on a
// thread's first such removal, kept in one list for good, and passed on to a later thread
// once their thread has ended; every list is changed under `busy` only, so that the
// reclaimer (below) can take what a thread that went quiet or ended has left.
struct alignas(kLine) Limbo {
    std::atomic<uint32_t> busy{0};
    std::atomic<uint32_t> owned{1};      // a live thread removes through the record
    std::atomic<uint64_t> oldest{kNever};  // the smallest tag of what it holds
    uint64_t tag[3]{};
    uintptr_t entries[3]{};
    Deferred* deferred[3]{};
    uintptr_t doomedEntries = 0;
    Deferred* doomedDeferred = nullptr;
    int64_t staleSince = 0;   // when the reclaimer found doomed removals left (ns), 0 for none
    uint32_t removals = 0;    // since the thread's last attempt to move the epoch on
    uint32_t count[3]{};      // the removals of each list
    uint32_t doomedCount = 0;
    std::atomic<uint32_t> pending{0};     // removals not destroyed yet, read without `busy`
    std::atomic<uint64_t> destroyed{0};   // removals destroyed so far, read without `busy`
    Limbo* next = nullptr;    // every record
};

// A thread's state in the registry.
struct ThreadState {
    Relaxed<int32_t> slot{-1};  // reader slot, -1 until its first use
    Relaxed<int32_t> token{0};  // the slot and epoch parity of a Shared entry
    Relaxed<Mode> mode{Mode::Outside};
    Relaxed<uint8_t> scopes{0};  // an exported function runs on the thread (see Scope)
    Relaxed<uint8_t> waiting{0};  // its record may hold removals
    Relaxed<Limbo*> limbo{nullptr};
    Relaxed<Deferred*> atLeave{nullptr};  // deferred in a plain mode: destroyed on leaving
    uint32_t sharedEntries = 0;  // shared entries, counted while a rebias may be due
};

namespace {
// The calling thread's state. Constant-initialised and trivially destructible: nothing runs
// when a thread starts or ends, and the default TLS model keeps the module loadable after
// libraries that used up the static TLS reserve.
//
// Aligned beyond malloc's 16 bytes: the C library then places each thread's block of this
// module's thread-locals at a multiple of 64 inside a larger allocation, never 16 bytes past
// a page boundary. AddressSanitizer's runtime (clang 14) takes a block that begins there for
// one with an older C library's header in front of it and reads its bounds from the 16 bytes
// before it, which are then its own allocation header: LeakSanitizer scans the bogus range
// at exit and dies (its tracer takes a SIGSEGV). With malloc's alignment, a 40-byte block
// starts there in one allocation of 64.
alignas(64) thread_local ThreadState tState;
}  // namespace

class RegistryLock {
public:
    static constexpr int kSlots = 64;
    // A thread that keeps removing tries to move the epoch on every kCollectEvery removals
    // (the reclaimer does so every kReclaimPause ns while anything waits). The reclaimer
    // destroys the removals of a live thread that has left them past their grace period for
    // kStale ns (a thread that goes on calling destroys its own long before).
    static constexpr uint32_t kCollectEvery = 1024;
    static constexpr long kReclaimPause = 1'000'000;
    static constexpr int64_t kStale = 10'000'000;
    // A thread with kBacklog removals waiting for their grace period waits at the end of its
    // exported function until fewer wait, kThrottleMax ns at most (throttle).
    static constexpr uint32_t kBacklog = 2 * kCollectEvery;
    static constexpr int64_t kThrottleMax = 10'000'000;
    // The reclaimer gives free memory back to the system at most every kTrimPause ns.
    static constexpr int64_t kTrimPause = 100'000'000;
    // The owner of a revoked bias tries to take it back every kRebiasEvery entries, once
    // kRebiasHoldoff ns (doubled up to kRebiasHoldoffMax for a bias that went soon) have
    // passed since the revocation.
    static constexpr uint32_t kRebiasEvery = 1024;
    static constexpr int64_t kRebiasHoldoff = 1'000'000;
    static constexpr int64_t kRebiasHoldoffMax = 1'000'000'000;

    struct alignas(kLine) Slot {
        std::atomic<uint32_t> readers[2]{};  // by epoch
        // Counters for the lock's user, written mostly by the threads of this slot (the
        // registry counts here the handles that are gone, and the removals it has not yet
        // added to their page).
        std::atomic<int64_t> gone{0};
        std::atomic<uint64_t> batch{0};
    };

    // `drop` destroys a list of retired entries.
    constexpr explicit RegistryLock(void (*drop)(uintptr_t)) : drop_(drop) {}

    // The state of the calling thread: the owner of the bias keeps its own beside the bias
    // (no thread-local access on its way in and out), every other thread a thread-local one.
    ThreadState& state() { return owner_.load(std::memory_order_relaxed) == threadId() ? ownerState_ : tState; }

    // A thread's reader slot.
    int slotIndex(ThreadState& t) {
        int i = t.slot;
        if (i < 0) t.slot = i = static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % kSlots);
        return i;
    }

    // The owner's way in, kept short: whether the calling thread owns the bias, its state,
    // and its entry (biased while the bias holds, else shared). The owner is outside.
    bool isOwner() const { return owner_.load(std::memory_order_relaxed) == threadId(); }
    ThreadState& ownerState() { return ownerState_; }
    void enterOwned() {
        ownerInside_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!revoked_.load(std::memory_order_relaxed)) {
            ownerState_.mode = Mode::Biased;
            return;
        }
        enterOwnedShared();
    }

    // The owner's way out when it is inside by the bias, or outside already, with nothing
    // deferred or removed waiting: what leave() would do then, without its dispatch; false
    // when there is more to do.
    bool leaveOwnedQuick() {
        ThreadState& t = ownerState_;
        const Mode m = t.mode;
        if ((m != Mode::Biased && m != Mode::Outside) || t.waiting || t.atLeave) return false;
        if (m == Mode::Biased) {
            ownerInside_.store(0, std::memory_order_release);
            t.mode = Mode::Outside;
        }
        return true;
    }

    // Enters for the calling thread, which is outside, in a process that has had threads;
    // returns the thread's state, which stays where it is while the thread is inside.
    ThreadState& enter() {
        if (isOwner()) {
            enterOwned();
            return ownerState_;
        }
        return enterOther();
    }

private:
    // enter() for a thread that does not own the bias, out of line so that the owner's way
    // in stays short enough to be inlined.
    __attribute__((noinline)) ThreadState& enterOther() {
        for (;;) {
            if (enterAsOwner()) return ownerState_;
            // The owner has ended with the bias gone: a thread that keeps coming in takes it.
            if (owner_.load(std::memory_order_relaxed) == 0 && ++tState.sharedEntries % kRebiasEvery == 0 &&
                rebias(threadId())) {
                enterOwned();
                return ownerState_;
            }
            const int token = enterShared(tState, true);
            if (token >= 0) {
                tState.token = token;
                tState.mode = Mode::Shared;
                return tState;
            }
        }
    }

public:

    // Enters alone: no other thread inside until `leave`. The caller is outside, in a process
    // that has had threads. The writer side excludes the shared readers only, so a thread
    // other than the owner takes it once the bias is gone, and keeps it only if the bias has
    // not come back meanwhile (the owner takes it back holding the writer side).
    void enterExclusive() {
        for (;;) {
            if (enterAsOwner(false)) return;
            lock();
            if (isOwner() || gone_.load(std::memory_order_relaxed)) break;
            unlock();
        }
        state().mode = Mode::Exclusive;
    }

    void leave() { leave(state()); }
    void leave(ThreadState& t) {
        switch (t.mode) {
            case Mode::Biased: ownerInside_.store(0, std::memory_order_release); break;
            case Mode::Shared: leaveShared(t.token); break;
            case Mode::Exclusive: unlock(); break;
            default: break;
        }
        t.mode = Mode::Outside;
        if (t.waiting || t.atLeave) afterLeave(t);
    }

    // The slot whose counters the calling thread, inside, may update: its reader slot; any
    // slot when no other thread is inside.
    Slot& ownSlot() {
        const ThreadState& t = state();
        return slots_[t.mode == Mode::Shared ? t.token / 2 : 0];
    }

    // Puts a removed entry, linked through its state word, on the calling thread's list of
    // the current epoch; true when it is time to try to move the epoch on. The caller is
    // inside (Shared).
    bool retireEntry(ThreadState& t, std::atomic<uint64_t>& state) {
        Limbo& l = limboOf(t);
        const uint64_t g = epoch_.load(std::memory_order_seq_cst);
        lockLimbo(l);
        const bool first = l.oldest.load(std::memory_order_relaxed) == kNever;
        const int k = place(l, g);
        state.store(l.entries[k], std::memory_order_relaxed);
        l.entries[k] = reinterpret_cast<uintptr_t>(&state);
        added(l, k);
        const bool collectNow = ++l.removals % kCollectEvery == 0;
        unlockLimbo(l);
        if (first) wake();
        return collectNow;
    }

    // Defer (handle.h) for the calling thread, which is inside.
    void defer(ThreadState& t, Deferred* d) {
        if (t.mode != Mode::Shared) {
            // No other thread is inside: destroyed when the thread leaves.
            d->next = t.atLeave;
            t.atLeave = d;
            return;
        }
        Limbo& l = limboOf(t);
        const uint64_t g = epoch_.load(std::memory_order_seq_cst);
        lockLimbo(l);
        const bool first = l.oldest.load(std::memory_order_relaxed) == kNever;
        const int k = place(l, g);
        d->next = l.deferred[k];
        l.deferred[k] = d;
        added(l, k);
        unlockLimbo(l);
        if (first) wake();
    }

    // After the calling thread has left: destroys what it deferred in a plain mode, and its
    // removals that are past their grace period (the reclaimer moves the epoch on; where
    // there is none, the thread tries itself). Starts the reclaimer when there is none.
    __attribute__((noinline)) void afterLeave(ThreadState& t) {
        if (Deferred* d = t.atLeave) {
            t.atLeave = nullptr;
            destroyDeferred(d);
        }
        Limbo* l = t.limbo;
        if (!t.waiting || !l) return;
        if (!reclaimerStarted_.load(std::memory_order_relaxed)) startReclaimer();
        const uint64_t oldest = l->oldest.load(std::memory_order_relaxed);
        if (oldest == kNever) {
            t.waiting = 0;
            return;
        }
        uint64_t now = epoch_.load(std::memory_order_seq_cst);
        if (oldest + 3 > now) {
            if (reclaimerStarted_.load(std::memory_order_relaxed) == 2) return;
            collect();
            now = epoch_.load(std::memory_order_seq_cst);
            if (oldest + 3 > now) return;
        }
        lockLimbo(*l);
        reap(*l, now);
        if (l->oldest.load(std::memory_order_relaxed) == kNever) t.waiting = 0;
        unlockLimbo(*l);
    }

    // Whether the calling thread, outside, has so many removals waiting for their grace
    // period that it should wait for some of them to go (throttle).
    static bool backlogged(const ThreadState& t) {
        const Limbo* l = t.limbo;
        return l && l->pending.load(std::memory_order_relaxed) >= kBacklog;
    }
    // A thread held off the CPU inside the registry holds the epoch back, and whatever the
    // others remove meanwhile waits: on a loaded machine, for tens of milliseconds, while a
    // thread that keeps removing piles up garbage without bound. So a thread with kBacklog
    // removals waiting, at the end of an exported function (outside, holding no lock of the
    // library), moves the epoch on and destroys its removals past their grace period, and
    // pauses (giving the CPU to the threads that hold the epoch) until fewer than kBacklog
    // wait, for kThrottleMax at most: a thread stopped inside for good slows the others
    // down, it does not stop them.
    __attribute__((noinline)) void throttle(ThreadState& t) {
        Limbo* l = t.limbo;
        if (!l) return;
        const int64_t start = monotonicNs();
        long pause = 20'000;
        int spins = 0;
        while (l->pending.load(std::memory_order_relaxed) >= kBacklog) {
            const uint64_t before = epoch_.load(std::memory_order_seq_cst);
            collect();
            const uint64_t now = epoch_.load(std::memory_order_seq_cst);
            if (l->oldest.load(std::memory_order_relaxed) + 3 <= now) {
                lockLimbo(*l);
                reap(*l, now);
                unlockLimbo(*l);
            }
            if (now != before) continue;  // the epoch moves: no pause
            // The readers that hold the epoch leave within microseconds unless one of them
            // is off the CPU: a short spin first, then pauses that give the CPU away.
            if (++spins < 32) {
                for (int i = 0; i < 64; ++i) cpuPause();
                continue;
            }
            if (monotonicNs() - start >= kThrottleMax) return;
            timespec ts{0, pause};
            nanosleep(&ts, nullptr);
            pause = std::min(pause * 2, 1'000'000L);
        }
    }
    static int64_t monotonicNs() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * int64_t{1'000'000'000} + ts.tv_nsec;
    }

    // Something unlinked from what readers reach, to be deleted by `destroy` once no reader
    // can hold it.
    struct Retired {
        Retired* next = nullptr;
        uint64_t epoch = 0;
        void (*destroy)(Retired*) = nullptr;
    };

    // Hands over a part that has just been unlinked; deletes what has become safe to delete.
    // Never waits.
    void retire(Retired* r, void (*destroy)(Retired*)) {
        r->destroy = destroy;
        r->epoch = epoch_.load(std::memory_order_seq_cst);
        r->next = incoming_.load(std::memory_order_relaxed);
        while (!incoming_.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
        }
        collect();
    }

    // Moves the epoch on as far as the readers allow and deletes the retired parts that no
    // reader can hold any more (and whose entries' values are destroyed). Never waits for a
    // reader; when another thread is at it, returns, or with `wait` waits for it (the caller
    // is outside and wants the epoch moved on).
    void collect(bool wait = false) {
        if (wait) graces_.lock();
        else if (!graces_.try_lock()) return;
        for (Retired* in = incoming_.exchange(nullptr, std::memory_order_acquire); in;) {
            Retired* next = in->next;
            in->next = pending_;
            pending_ = in;
            in = next;
        }
        for (int k = 0; k < 3 && advance(); ++k) {
        }
        // Deleted under graces_, so that a collection that waits for graces_ (settle) finds
        // every part that can go gone.
        destroyAll(takeDone(epoch_.load(std::memory_order_relaxed), oldestRemoval()));
        graces_.unlock();
    }

    // At rest (NumHandles): moves the epoch on, destroys every thread's removals that are
    // past their grace period, whoever removed them, and then the parts they held back.
    void settle() {
        collect(true);
        const uint64_t now = epoch_.load(std::memory_order_seq_cst);
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l; l = l->next) {
            if (l->oldest.load(std::memory_order_acquire) + 3 > now) continue;
            lockLimbo(*l);
            reap(*l, now);
            unlockLimbo(*l);
        }
        collect(true);
    }

    // fork: held across it, the bias, the lock, the grace periods and the trace lines, so
    // that the child finds no thread halfway through any of them.
    void holdForFork() {
        biasLock_.lock();
        const uintptr_t owner = owner_.load(std::memory_order_relaxed);
        if (!revoked_.load(std::memory_order_relaxed) && owner != 0 && owner != threadId()) revokeHeld();
        graces_.lock();
        lock();
        trace_.lock();
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l; l = l->next) lockLimbo(*l);
        if (inspect::hooks.forkPrepared) inspect::hooks.forkPrepared();
    }
    void releaseAfterFork() {
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l; l = l->next) unlockLimbo(*l);
        trace_.unlock();
        unlock();
        graces_.unlock();
        biasLock_.unlock();
    }
    // In the child only the forking thread exists, so no reader is inside, whatever the
    // counters caught of readers that were backing off; nobody holds the bias; and whatever
    // waits for a grace period can go now.
    void resetInForkChild() {
        for (Slot& s : slots_)
            for (auto& r : s.readers) r.store(0, std::memory_order_relaxed);
        waiting_.store(0, std::memory_order_relaxed);
        owner_.store(0, std::memory_order_relaxed);
        ownerInside_.store(0, std::memory_order_relaxed);
        ownerState_ = ThreadState{};
        const uint32_t none = registerMembarrier() ? 0 : 1;
        revoked_.store(none, std::memory_order_relaxed);
        gone_.store(none, std::memory_order_relaxed);
        // Every removal is past its grace period; the records of the threads that are gone
        // pass to the child's threads. The reclaimer is not in the child.
        Limbo* mine = state().limbo;
        for (Limbo* l = limbos_.load(std::memory_order_relaxed); l; l = l->next) {
            reap(*l, kNever - 3);
            if (l != mine) l->owned.store(0, std::memory_order_relaxed);
        }
        reclaimerStarted_.store(0, std::memory_order_relaxed);
        idle_.store(0, std::memory_order_relaxed);
        for (Retired* in = incoming_.exchange(nullptr, std::memory_order_relaxed); in;) {
            Retired* next = in->next;
            in->next = pending_;
            pending_ = in;
            in = next;
        }
        Retired* done = takeDone(kNever - 3, kNever);
        releaseAfterFork();
        destroyAll(done);
    }

    // Registers the process for membarrier; false when the system has none. The bias is
    // taken only where it works.
    static bool registerMembarrier() {
        return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
    }
    void startUp() {
        // A thread that ends gives its record back, and forgets it: a later thread with the
        // same identity may take over the state beside the bias (see state()).
        self_ = this;
        pthread_key_create(&limboKey_, [](void* p) {
            auto* l = static_cast<Limbo*>(p);
            ThreadState& t = self_->state();
            if (t.limbo == l) {
                t.limbo = nullptr;
                t.waiting = 0;
            }
            l->owned.store(0, std::memory_order_release);
        });
        // The owner that ends lets the bias go: the next thread to come in takes it (at once
        // while the bias holds; with it revoked, as a rebias). It is outside by then.
        pthread_key_create(&ownerKey_, [](void* p) {
            auto* l = static_cast<RegistryLock*>(p);
            std::lock_guard guard(l->biasLock_);
            if (l->owner_.load(std::memory_order_relaxed) == threadId()) {
                l->ownerState_ = ThreadState{};
                l->owner_.store(0, std::memory_order_relaxed);
            }
        });
        if (registerMembarrier()) return;
        revoked_.store(1, std::memory_order_relaxed);
        gone_.store(1, std::memory_order_relaxed);
    }

    // Orders the traced operations: held around the state change and its line.
    std::mutex& traceLock() { return trace_; }

    Slot& slot(int i) { return slots_[i]; }
    uint64_t epoch() const { return epoch_.load(std::memory_order_seq_cst); }

    int64_t readersInside() {
        int64_t n = 0;
        for (Slot& s : slots_)
            for (auto& r : s.readers) n += r.load(std::memory_order_relaxed);
        return n;
    }
    bool biased() { return owner_.load(std::memory_order_relaxed) != 0 && !revoked_.load(std::memory_order_relaxed); }

    // Whether some removal still waits for its grace period. What a thread that holds the
    // registry alone takes out of the table is deleted at once only when nothing does: since
    // the bias can come back after the registry was shared, removed entries of a page may
    // still be on a thread's list, linked through the page.
    bool removalsWait() { return oldestRemoval() != kNever; }

private:
    // Enters as the bias's owner when the calling thread is (or becomes) the owner and the
    // bias holds; else makes sure the bias is gone and returns false, having entered shared
    // when the caller is the owner and `shared` is set.
    bool enterAsOwner(bool shared = true) {
        const uintptr_t me = threadId();
        if (owner_.load(std::memory_order_relaxed) != me) {
            if (gone_.load(std::memory_order_acquire) || !claimOrRevoke(me)) return false;
        }
        ownerInside_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!revoked_.load(std::memory_order_relaxed)) {
            ownerState_.mode = Mode::Biased;
            return true;
        }
        ownerInside_.store(0, std::memory_order_release);
        if (!shared) return false;
        ownerState_.token = enterShared(ownerState_, false);
        ownerState_.mode = Mode::Shared;
        return true;
    }

    // The owner's entry once the bias is gone. Every kRebiasEvery such entries, once
    // rebiasHoldoff_ has passed since the revocation, the owner tries to take the bias back
    // (rebias): a thread that used the registry once (a pool's worker, say) then costs the
    // owner the shared way in for a moment only, not for good.
    __attribute__((noinline)) void enterOwnedShared() {
        ownerInside_.store(0, std::memory_order_release);
        if (++ownerState_.sharedEntries % kRebiasEvery == 0 && rebias(threadId())) {
            enterOwned();
            return;
        }
        ownerState_.token = enterShared(ownerState_, false);
        ownerState_.mode = Mode::Shared;
    }

    static int64_t nowNs() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * int64_t{1'000'000'000} + ts.tv_nsec;
    }

    // The owner, outside, takes the bias back when no other thread is inside or on its way
    // in shared: under biasLock_ (no revocation or fork meanwhile) it takes the writer side
    // without waiting, and only if every reader counter is 0 does it clear `revoked_` and
    // `gone_` before it lets go of the writer side. A thread on its way in shared raises its
    // counter and then reads `writer_` and `gone_` (enterShared): either its counter is seen
    // here and the bias stays gone, or it sees the writer, or it sees `gone_` cleared, and in
    // both cases goes back to revoke the bias again. Never waits for anybody. Once the owner
    // has ended (owner_ 0), the calling thread `me` takes the bias the same way, its state
    // moving beside the bias as at a first claim.
    bool rebias(uintptr_t me) {
        if (nowNs() - revokedAt_.load(std::memory_order_relaxed) < rebiasHoldoff_.load(std::memory_order_relaxed))
            return false;
        if (!biasLock_.try_lock()) return false;
        bool taken = false;
        if (gone_.load(std::memory_order_relaxed) && writers_.try_lock()) {
            if (waiting_.load(std::memory_order_relaxed) == 0) {
                writer_.store(1, std::memory_order_seq_cst);
                taken = true;
                for (Slot& s : slots_)
                    if (s.readers[0].load(std::memory_order_seq_cst) != 0 ||
                        s.readers[1].load(std::memory_order_seq_cst) != 0)
                        taken = false;
                const uintptr_t owner = owner_.load(std::memory_order_relaxed);
                if (owner != me && owner != 0) taken = false;
                if (taken && owner == 0) {
                    ownerState_ = tState;
                    tState = ThreadState{};
                    owner_.store(me, std::memory_order_relaxed);
                    pthread_setspecific(ownerKey_, this);
                }
                if (taken) {
                    biasedAt_ = nowNs();
                    revoked_.store(0, std::memory_order_relaxed);
                    gone_.store(0, std::memory_order_relaxed);
                }
                writer_.store(0, std::memory_order_release);
            }
            writers_.unlock();
        }
        biasLock_.unlock();
        return taken;
    }

    // Takes the bias when nobody holds it (the thread's state moves beside the bias), else
    // revokes it; true when the calling thread now owns it.
    bool claimOrRevoke(uintptr_t me) {
        std::lock_guard guard(biasLock_);
        if (revoked_.load(std::memory_order_relaxed)) return false;
        if (owner_.load(std::memory_order_relaxed) == 0) {
            // No revoker can run meanwhile: it needs biasLock_.
            ownerState_ = tState;
            tState = ThreadState{};
            owner_.store(me, std::memory_order_relaxed);
            pthread_setspecific(ownerKey_, this);
            biasedAt_ = nowNs();
            return true;
        }
        revokeHeld();
        return false;
    }

    // Ends the bias, until its owner takes it back (rebias). Caller holds biasLock_ and is
    // not the owner. A bias revoked within kRebiasHoldoffMax of being taken doubles the time
    // before the owner may take it back (threads that keep coming pay a revocation at most
    // that often); one that lasted longer starts again from kRebiasHoldoff.
    void revokeHeld() {
        revoked_.store(1, std::memory_order_seq_cst);
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
        unsigned spins = 0;
        while (ownerInside_.load(std::memory_order_acquire) != 0) cpuRelax(spins);
        const int64_t now = nowNs();
        const int64_t holdoff = rebiasHoldoff_.load(std::memory_order_relaxed);
        rebiasHoldoff_.store(now - biasedAt_ < kRebiasHoldoffMax ? std::min(2 * holdoff, kRebiasHoldoffMax) : kRebiasHoldoff,
                             std::memory_order_relaxed);
        revokedAt_.store(now, std::memory_order_relaxed);
        gone_.store(1, std::memory_order_release);
    }

    // Takes the lock shared through the calling thread's slot; returns what leaveShared
    // needs (the slot and the epoch). A thread other than the owner (`other`) that finds the
    // bias back (rebias) goes out again and returns -1: it must revoke it first.
    int enterShared(ThreadState& t, bool other) {
        const int i = slotIndex(t);
        bool waited = false;
        for (;;) {
            const uint64_t epoch = epoch_.load(std::memory_order_seq_cst);
            inspect::hook(&inspect::Hooks::entering, epoch);
            const uint32_t e = static_cast<uint32_t>(epoch & 1);
            std::atomic<uint32_t>& readers = slots_[i].readers[e];
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (writer_.load(std::memory_order_seq_cst) == 0) {
                if (waited) waiting_.fetch_sub(1, std::memory_order_relaxed);
                if (other && !gone_.load(std::memory_order_relaxed)) {
                    readers.fetch_sub(1, std::memory_order_release);
                    return -1;
                }
                return 2 * i + static_cast<int>(e);
            }
            if (!waited) waiting_.fetch_add(1, std::memory_order_relaxed);
            waited = true;
            if (inspect::hooks.backoff) inspect::hooks.backoff();
            readers.fetch_sub(1, std::memory_order_release);
            unsigned spins = 0;
            while (writer_.load(std::memory_order_acquire) != 0) cpuRelax(spins);
        }
    }

    void leaveShared(int token) {
        slots_[token / 2].readers[token % 2].fetch_sub(1, std::memory_order_release);
    }

    void lock() {
        writers_.lock();
        // Readers that backed off from the writer before go in first, so that writers that
        // follow each other cannot keep a reader out.
        unsigned spins = 0;
        while (waiting_.load(std::memory_order_relaxed) != 0) cpuRelax(spins);
        writer_.store(1, std::memory_order_seq_cst);
        drain(0);
        drain(1);
    }

    void unlock() {
        writer_.store(0, std::memory_order_release);
        writers_.unlock();
    }

    // Waits until every counter of epoch e has been seen at 0.
    void drain(uint32_t e) {
        unsigned spins = 0;
        for (Slot& s : slots_)
            while (s.readers[e].load(std::memory_order_seq_cst) != 0) cpuRelax(spins);
    }

    // Moves the epoch on by one when no reader counts in the parity it moves to, first
    // destroying the values of the entries retired three epochs before the new one. Caller
    // holds graces_.
    bool advance() {
        const uint64_t e = epoch_.load(std::memory_order_seq_cst);
        const uint32_t to = static_cast<uint32_t>((e + 1) & 1);
        for (Slot& s : slots_)
            if (s.readers[to].load(std::memory_order_seq_cst) != 0) return false;
        inspect::hook(&inspect::Hooks::advancing, e);
        epoch_.store(e + 1, std::memory_order_seq_cst);
        return true;
    }

    // Unhooks the pending parts retired three epochs before `now`, and before `oldest`, the
    // epoch of the oldest removal not yet destroyed (the values of a page's entries go before
    // the page). Caller holds graces_.
    Retired* takeDone(uint64_t now, uint64_t oldest) {
        Retired* done = nullptr;
        for (Retired** at = &pending_; *at;) {
            Retired* r = *at;
            if (r->epoch + 3 <= now && r->epoch < oldest) {
                *at = r->next;
                r->next = done;
                done = r;
            } else {
                at = &r->next;
            }
        }
        return done;
    }

    static void destroyAll(Retired* done) {
        while (done) {
            Retired* next = done->next;
            done->destroy(done);
            done = next;
        }
    }

    // The calling thread's record: its own, or one that a thread that has ended left, or a
    // new one; a record that cannot be made is shared with other threads (every change of a
    // record is under its `busy`).
    Limbo& limboOf(ThreadState& t) {
        if (Limbo* l = t.limbo) {
            t.waiting = 1;
            return *l;
        }
        return claimLimbo(t);
    }
    __attribute__((noinline)) Limbo& claimLimbo(ThreadState& t) {
        Limbo* mine = nullptr;
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l && !mine; l = l->next) {
            uint32_t free = 0;
            if (l->owned.load(std::memory_order_relaxed) == 0 &&
                l->owned.compare_exchange_strong(free, 1, std::memory_order_acquire))
                mine = l;
        }
        if (!mine) {
            mine = new (std::nothrow) Limbo();
            if (mine) {
                mine->next = limbos_.load(std::memory_order_relaxed);
                while (!limbos_.compare_exchange_weak(mine->next, mine, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
                }
            } else {
                mine = &shared_;
            }
        }
        if (mine != &shared_) pthread_setspecific(limboKey_, mine);
        t.limbo = mine;
        t.waiting = 1;
        return *mine;
    }

    static void lockLimbo(Limbo& l) {
        unsigned spins = 0;
        while (l.busy.exchange(1, std::memory_order_acquire) != 0) cpuRelax(spins);
    }
    static void unlockLimbo(Limbo& l) { l.busy.store(0, std::memory_order_release); }

    // The list of epoch g of a record, whose lock the caller holds: a list of an earlier
    // epoch there is past its grace period and doomed first.
    static int place(Limbo& l, uint64_t g) {
        const int k = static_cast<int>(g % 3);
        if (l.tag[k] != g) {
            doom(l, k);
            l.tag[k] = g;
        }
        if (l.oldest.load(std::memory_order_relaxed) > g) l.oldest.store(g, std::memory_order_relaxed);
        return k;
    }
    static void doom(Limbo& l, int k) {
        if (!l.entries[k] && !l.deferred[k]) return;
        l.doomedEntries = join(l.doomedEntries, l.entries[k]);
        l.doomedDeferred = joinDeferred(l.doomedDeferred, l.deferred[k]);
        l.entries[k] = 0;
        l.deferred[k] = nullptr;
        l.doomedCount += l.count[k];
        l.count[k] = 0;
    }
    static void added(Limbo& l, int k) {
        ++l.count[k];
        l.pending.store(l.pending.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Destroys what of a record is past its grace period at epoch `now`, and only then says
    // that it holds nothing older than what is left (a page's values go before the page).
    // Caller holds the record's lock.
    void reap(Limbo& l, uint64_t now) {
        for (int k = 0; k < 3; ++k)
            if (l.tag[k] + 3 <= now) doom(l, k);
        drop_(l.doomedEntries);
        destroyDeferred(l.doomedDeferred);
        l.doomedEntries = 0;
        l.doomedDeferred = nullptr;
        l.staleSince = 0;
        l.destroyed.store(l.destroyed.load(std::memory_order_relaxed) + l.doomedCount, std::memory_order_relaxed);
        l.doomedCount = 0;
        l.pending.store(l.count[0] + l.count[1] + l.count[2], std::memory_order_relaxed);
        uint64_t oldest = kNever;
        for (int k = 0; k < 3; ++k)
            if ((l.entries[k] || l.deferred[k]) && l.tag[k] < oldest) oldest = l.tag[k];
        l.oldest.store(oldest, std::memory_order_release);
    }
    static uintptr_t join(uintptr_t a, uintptr_t b) {
        if (!a) return b;
        if (!b) return a;
        uintptr_t tail = b;
        for (;;) {
            auto* st = reinterpret_cast<std::atomic<uint64_t>*>(tail);
            const uintptr_t n = st->load(std::memory_order_relaxed);
            if (!n) {
                st->store(a, std::memory_order_relaxed);
                return b;
            }
            tail = n;
        }
    }
    static Deferred* joinDeferred(Deferred* a, Deferred* b) {
        if (!a) return b;
        if (!b) return a;
        Deferred* tail = b;
        while (tail->next) tail = tail->next;
        tail->next = a;
        return b;
    }
    static void destroyDeferred(Deferred* d) {
        while (d) {
            Deferred* next = d->next;
            d->destroy(d);
            d = next;
        }
    }

    // The epoch of the oldest removal that is not destroyed yet, kNever for none.
    uint64_t oldestRemoval() {
        uint64_t oldest = kNever;
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l; l = l->next) {
            const uint64_t o = l->oldest.load(std::memory_order_acquire);
            if (o < oldest) oldest = o;
        }
        return oldest;
    }

    // The reclaimer: a thread, started once some thread has removals waiting (so never in a
    // process that has only one thread), that every kReclaimPause moves the epoch on and
    // destroys the doomed removals of threads that have ended or have left theirs for
    // kStale; with nothing waiting anywhere it sleeps until a removal wakes it.
    // fork holds every record, and a child starts its own when it needs one.
    void startReclaimer() {
        uint32_t no = 0;
        if (!reclaimerStarted_.compare_exchange_strong(no, 1, std::memory_order_relaxed)) return;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t id;
        // Where it cannot be started, the threads move the epoch on themselves.
        if (pthread_create(&id, &attr, [](void* self) -> void* {
                static_cast<RegistryLock*>(self)->reclaim();
                return nullptr;
            }, this) == 0)
            reclaimerStarted_.store(2, std::memory_order_relaxed);
        pthread_attr_destroy(&attr);
    }
    void reclaim() {
        for (;;) {
            timespec pause{0, kReclaimPause};
            nanosleep(&pause, nullptr);
            collect(true);
            if (reclaimPass()) continue;
            // Nothing waits: sleep until a removal comes (see wake), looking once more after
            // saying so.
            idle_.store(1, std::memory_order_seq_cst);
            if (reclaimPass()) {
                idle_.store(0, std::memory_order_relaxed);
                continue;
            }
            trimAfterFrees();
            while (idle_.load(std::memory_order_seq_cst) == 1)
                syscall(SYS_futex, &idle_, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    // The reclaimer, with nothing left waiting: gives the C library's free memory back to
    // the system when removals were destroyed since it last did (at most every kTrimPause,
    // waiting out the rest of the pause unless a removal comes first). The C library keeps
    // what is freed in its arenas, one per thread that allocates at the same time as
    // another, and gives back only what lies at the top of each: after a burst of removals,
    // or once threads that allocated have ended, most of it would stay resident for good.
    void trimAfterFrees() {
        uint64_t destroyed = 0;
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l; l = l->next)
            destroyed += l->destroyed.load(std::memory_order_relaxed);
        if (destroyed == trimmedAt_) return;
        const int64_t wait = lastTrim_ + kTrimPause - monotonicNs();
        if (wait > 0) {
            timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
            syscall(SYS_futex, &idle_, FUTEX_WAIT_PRIVATE, 1, &ts, nullptr, 0);
            if (idle_.load(std::memory_order_seq_cst) != 1) return;  // a removal came first
        }
        trimmedAt_ = destroyed;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        lastTrim_ = monotonicNs();
    }
    // One pass over the records; true when something still waits.
    bool reclaimPass() {
        bool waits = false;
        const uint64_t now = epoch_.load(std::memory_order_seq_cst);
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t ns = ts.tv_sec * int64_t{1'000'000'000} + ts.tv_nsec;
        for (Limbo* l = limbos_.load(std::memory_order_acquire); l; l = l->next) {
            if (l->oldest.load(std::memory_order_acquire) == kNever) continue;
            waits = true;
            if (l->busy.exchange(1, std::memory_order_acquire) != 0) continue;
            for (int k = 0; k < 3; ++k)
                if (l->tag[k] + 3 <= now) doom(*l, k);
            if (l->doomedEntries || l->doomedDeferred) {
                if (l->staleSince == 0) l->staleSince = ns;
                // The hook is set while the reclaimer runs: read atomically.
                bool (*const hold)() = __atomic_load_n(&inspect::hooks.reapLeft, __ATOMIC_ACQUIRE);
                if (l->owned.load(std::memory_order_acquire) == 0 || (ns - l->staleSince >= kStale && (!hold || hold())))
                    reap(*l, now);
            }
            unlockLimbo(*l);
        }
        return waits;
    }

public:
    // Wakes the reclaimer when it sleeps for want of removals; a thread calls it after its
    // first removal since its record was empty.
    void wake() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (idle_.load(std::memory_order_relaxed) == 0) return;
        idle_.store(0, std::memory_order_seq_cst);
        syscall(SYS_futex, &idle_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    void (*const drop_)(uintptr_t);
    // Read by every reader on entry, written rarely: on a line of their own.
    alignas(kLine) std::atomic<uint32_t> writer_{0};
    std::atomic<uint64_t> epoch_{0};
    std::atomic<uintptr_t> owner_{0};    // the thread that holds the bias, 0 for none yet
    std::atomic<uint32_t> revoked_{0};   // the owner may no longer use the bias
    std::atomic<uint32_t> gone_{0};      // ... and has left: everybody enters shared
    // Written by the owner only.
    alignas(kLine) std::atomic<uint32_t> ownerInside_{0};
    ThreadState ownerState_;
    // When the bias was last revoked, and how long after that its owner waits before it may
    // take it back (rebias), in ns; when it was last taken, under biasLock_.
    std::atomic<int64_t> revokedAt_{0};
    std::atomic<int64_t> rebiasHoldoff_{kRebiasHoldoff};
    int64_t biasedAt_ = 0;
    alignas(kLine) std::atomic<uint32_t> next_{0};  // round-robin source of slot indices
    std::atomic<Retired*> incoming_{nullptr};       // retired, not yet seen by collect
    std::atomic<uint32_t> waiting_{0};              // readers that backed off from a writer
    Retired* pending_ = nullptr;                    // retired, waiting for the epoch; under graces_
    std::mutex writers_;
    std::mutex graces_;    // one thread collects at a time
    std::mutex biasLock_;  // claims and revocations of the bias
    std::mutex trace_;
    alignas(kLine) std::atomic<Limbo*> limbos_{nullptr};               // every record
    std::atomic<uint32_t> reclaimerStarted_{0};  // 1: being started; 2: runs
    std::atomic<uint32_t> idle_{0};                     // the reclaimer sleeps for want of removals
    uint64_t trimmedAt_ = 0;  // removals destroyed when the reclaimer last trimmed; its own
    int64_t lastTrim_ = 0;    // when it did (ns)
    pthread_key_t limboKey_{};
    pthread_key_t ownerKey_{};  // set on the owner: its end lets the bias go
    static inline RegistryLock* self_ = nullptr;        // the registry's lock, for limboKey_                          // gives a record back when its thread ends
    Limbo shared_;                                      // for threads whose record could not be made
    Slot slots_[kSlots];
};

// Keeps the calling thread inside the registry for one operation: enters unless the thread
// is inside already, and leaves at the end unless it entered before or an exported function
// keeps it inside (Scope). In a process that has never had threads, nothing: no other
// thread can be inside, and nothing is recorded.
class Section {
public:
    explicit Section(RegistryLock& l) : lock_(l) {
        if (singleThreaded()) return;
        ThreadState* t = &l.state();
        if (t->mode == Mode::Outside) {
            t = &l.enter();
            entered_ = t;
        }
        state_ = t;
        plain_ = t->mode != Mode::Shared;
    }
    ~Section() {
        if (entered_ && entered_->scopes == 0 && entered_->mode != Mode::Outside) lock_.leave(*entered_);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // No other thread can touch the table meanwhile.
    bool plain() const { return plain_; }
    // The calling thread's state; only when the process has had threads.
    ThreadState& state() const { return *state_; }
    // The slot whose counters the calling thread, inside, may update (see ownSlot).
    RegistryLock::Slot& slot() const {
        return lock_.slot(state_ && state_->mode == Mode::Shared ? state_->token / 2 : 0);
    }

private:
    RegistryLock& lock_;
    ThreadState* entered_ = nullptr;  // the thread's state when this section entered
    ThreadState* state_ = nullptr;    // the thread's state; null in a process without threads
    bool plain_ = true;
};

}  // namespace vezor::gopyh
