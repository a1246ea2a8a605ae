// The registry's lock: a reader indicator spread over cache lines, writers that queue, and
// deferred deletion of what readers may still hold (epochs).
//
// Every registry operation takes the lock shared while it touches the table: lookups and
// NumHandles, and also Register, IncRef and DecRef, whose entries change by atomic steps of
// their own. Only the traced operations, whose lines must come out in the order of their
// events, and fork take it exclusively. Table parts that can hold nothing more are unlinked
// by a thread inside and handed to `retire`, which deletes them once every reader that
// could still hold them has left; nobody waits for that. So the shared side must cost next
// to nothing and must not make threads write a common cache line.
//
// Shared side: kSlots counters for each epoch parity, each slot on cache lines of its own.
// A thread reads through one slot, chosen round-robin on its first use and kept for the
// thread's life in a plain thread-local int. No slot is owned: a slot is only counters that
// its threads raise on entry and lower on exit, so there is nothing to claim, nothing to
// give back when a thread ends (whatever cleanup made its first use), and nothing a forked
// child could inherit held. More threads than slots simply share counters.
//
// Invariants:
// - readers[p] of a slot counts the threads inside that entered through the slot in an
//   epoch of parity p (plus, for a moment, a thread that found a writer and is backing
//   off); a reader reads the epoch before it raises the counter;
// - a writer holds writers_ from lock to unlock, so writers queue on a mutex, not on a
//   spinning word; writer_ is 1 exactly while a writer holds or is taking the lock;
// - a reader reads the epoch, raises its counter and then reads writer_; a writer sets
//   writer_ and then reads every counter; all sequentially consistent, so of a reader and a
//   writer that meet, at least one sees the other: a writer that has seen every counter at
//   0 is alone, and a reader that has seen writer_ at 0 is not overlapped by any writer. A
//   reader that sees a writer lowers its counter again and waits until writer_ is 0, so
//   readers that keep coming cannot starve a writer;
// - the epoch only grows, by one at a time, and only after every counter of the parity it
//   moves to has been seen at 0 (one thread tries that at a time, under graces_, and never
//   waits); new readers count in the current parity, so the other one drains;
// - a part retired in epoch g (read after it was unlinked, with a sequentially consistent
//   store, from the table) is deleted only once the epoch has reached g + 3: the two
//   advances after g + 1 each saw the counters of one parity at 0 after the unlink, so
//   every reader that entered before the unlink (and so could have reached what was
//   unlinked) has left, and readers that entered after it cannot find it.
//
// A process that has never started a second thread (most Python programs) needs no lock:
// nobody else can be in the registry, and only the calling thread could start one. The C
// library says so in __libc_single_threaded, which turns false with the first
// pthread_create; RegistrySection then skips the lock.
//
// This header is included by the registry's source file only: it defines the thread-local
// slot index, which must exist once.
#pragma once

#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vezor::gopyh {

inline bool singleThreaded() {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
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

namespace {
// The calling thread's reader slot, -1 until its first use. Constant-initialised and
// trivially destructible: nothing runs when a thread starts or ends, and the default TLS
// model keeps the module loadable after libraries that used up the static TLS reserve.
thread_local int tReaderSlot = -1;
}  // namespace

constexpr size_t kLine = 128;  // two cache lines: the hardware fetches lines in pairs

class RegistryLock {
public:
    static constexpr int kSlots = 64;

    struct alignas(kLine) Slot {
        std::atomic<uint32_t> readers[2]{};  // by epoch
        // Counters for the lock's user, written mostly by the threads of this slot (the
        // registry counts here the handles that are gone, and the removals it has not yet
        // added to their page).
        std::atomic<int64_t> gone{0};
        std::atomic<uint64_t> batch{0};
    };

    constexpr RegistryLock() = default;

    // The calling thread's slot.
    int slotIndex() {
        int i = tReaderSlot;
        if (i < 0) tReaderSlot = i = static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % kSlots);
        return i;
    }

    // Takes the lock shared through the calling thread's slot; returns what leaveShared
    // needs (the slot and the epoch).
    int enterShared() {
        const int i = slotIndex();
        for (;;) {
            const uint32_t e = static_cast<uint32_t>(epoch_.load(std::memory_order_seq_cst) & 1);
            std::atomic<uint32_t>& readers = slots_[i].readers[e];
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (writer_.load(std::memory_order_seq_cst) == 0) return 2 * i + static_cast<int>(e);
            readers.fetch_sub(1, std::memory_order_release);
            unsigned spins = 0;
            while (writer_.load(std::memory_order_acquire) != 0) cpuRelax(spins);
        }
    }

    void leaveShared(int token) {
        slots_[token / 2].readers[token % 2].fetch_sub(1, std::memory_order_release);
    }

    static int slotOf(int token) { return token / 2; }

    void lock() {
        writers_.lock();
        writer_.store(1, std::memory_order_seq_cst);
        drain(0);
        drain(1);
    }

    void unlock() {
        writer_.store(0, std::memory_order_release);
        writers_.unlock();
    }

    // Something unlinked from what readers reach, to be deleted by `destroy` once no reader
    // can hold it.
    struct Retired {
        Retired* next = nullptr;
        uint64_t epoch = 0;
        void (*destroy)(Retired*) = nullptr;
    };

    // Hands over a part that has just been unlinked; deletes what has become safe to delete.
    // Never waits. The caller may be inside.
    void retire(Retired* r, void (*destroy)(Retired*)) {
        r->destroy = destroy;
        r->epoch = epoch_.load(std::memory_order_seq_cst);
        r->next = incoming_.load(std::memory_order_relaxed);
        while (!incoming_.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
        }
        collect();
    }

    // Moves the epoch on as far as the readers allow and deletes the retired parts that no
    // reader can hold any more. Never waits: when another thread is at it, returns.
    void collect() {
        if (!graces_.try_lock()) return;
        for (Retired* in = incoming_.exchange(nullptr, std::memory_order_acquire); in;) {
            Retired* next = in->next;
            in->next = pending_;
            pending_ = in;
            in = next;
        }
        for (int k = 0; k < 3 && pending_ && advance(); ++k) {
        }
        const uint64_t now = epoch_.load(std::memory_order_relaxed);
        Retired* done = nullptr;
        for (Retired** at = &pending_; *at;) {
            Retired* r = *at;
            if (r->epoch + 3 <= now) {
                *at = r->next;
                r->next = done;
                done = r;
            } else {
                at = &r->next;
            }
        }
        graces_.unlock();
        while (done) {
            Retired* next = done->next;
            done->destroy(done);
            done = next;
        }
    }

    // fork: held across it, the lock and the grace periods, so that the child finds no
    // thread halfway through either.
    void holdForFork() {
        graces_.lock();
        lock();
    }
    void releaseAfterFork() {
        unlock();
        graces_.unlock();
    }
    // In the child only the forking thread exists, so no reader is inside, whatever the
    // counters caught of readers that were backing off; the lock is made free.
    void resetInForkChild() {
        for (Slot& s : slots_)
            for (auto& r : s.readers) r.store(0, std::memory_order_relaxed);
        releaseAfterFork();
    }

    Slot& slot(int i) { return slots_[i]; }

    int64_t readersInside() {
        int64_t n = 0;
        for (Slot& s : slots_)
            for (auto& r : s.readers) n += r.load(std::memory_order_relaxed);
        return n;
    }

private:
    // Waits until every counter of epoch e has been seen at 0.
    void drain(uint32_t e) {
        unsigned spins = 0;
        for (Slot& s : slots_)
            while (s.readers[e].load(std::memory_order_seq_cst) != 0) cpuRelax(spins);
    }

    // Moves the epoch on by one when no reader counts in the parity it moves to. Caller
    // holds graces_.
    bool advance() {
        const uint64_t e = epoch_.load(std::memory_order_seq_cst);
        const uint32_t to = static_cast<uint32_t>((e + 1) & 1);
        for (Slot& s : slots_)
            if (s.readers[to].load(std::memory_order_seq_cst) != 0) return false;
        epoch_.store(e + 1, std::memory_order_seq_cst);
        return true;
    }

    // Read by every reader on entry, written rarely: on a line of their own.
    alignas(kLine) std::atomic<uint32_t> writer_{0};
    std::atomic<uint64_t> epoch_{0};
    alignas(kLine) std::atomic<uint32_t> next_{0};  // round-robin source of slot indices
    std::atomic<Retired*> incoming_{nullptr};       // retired, not yet seen by collect
    Retired* pending_ = nullptr;                    // retired, waiting for the epoch; under graces_
    std::mutex writers_;
    std::mutex graces_;  // one thread collects at a time
    Slot slots_[kSlots];
};

// Holds the registry for one operation: shared, or exclusively, or not at all in a process
// with one thread. `plain()` tells the holder that no other thread can touch the table
// meanwhile (single thread or exclusive), so that it may update atomics with plain loads
// and stores instead of read-modify-write steps.
class RegistrySection {
public:
    enum Mode : uint8_t { Alone, Shared, Exclusive };

    RegistrySection(RegistryLock& l, bool exclusive) : lock_(l) {
        if (singleThreaded()) {
            mode_ = Alone;
        } else if (exclusive) {
            l.lock();
            mode_ = Exclusive;
        } else {
            token_ = l.enterShared();
            mode_ = Shared;
        }
    }
    ~RegistrySection() { leave(); }
    RegistrySection(const RegistrySection&) = delete;
    RegistrySection& operator=(const RegistrySection&) = delete;

    // Releases the lock before the end of the scope.
    void leave() {
        if (mode_ == Shared) lock_.leaveShared(token_);
        else if (mode_ == Exclusive) lock_.unlock();
        mode_ = Alone;
    }

    Mode mode() const { return mode_; }
    bool plain() const { return mode_ != Shared; }
    // The slot whose counters this operation may update: the reader's own slot; any slot when
    // no other thread is inside.
    RegistryLock::Slot& ownSlot() const { return lock_.slot(mode_ == Shared ? RegistryLock::slotOf(token_) : 0); }

private:
    RegistryLock& lock_;
    int token_ = 0;
    Mode mode_;
};

}  // namespace vezor::gopyh
