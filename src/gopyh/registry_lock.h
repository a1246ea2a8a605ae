// The registry's reader-writer lock: a reader indicator spread over cache lines, and
// writers that queue.
//
// Every registry operation takes the lock shared while it touches the table: lookups and
// NumHandles, and also Register, IncRef and DecRef, whose entries change by atomic steps of
// their own. Only what removes table structure (a page of entries that can hold nothing
// more) and the traced operations, whose lines must come out in the order of their events,
// take it exclusively. So the exclusive side is rare, and the shared side must cost next to
// nothing and must not make threads write a common cache line.
//
// Shared side: kSlots counters, each on cache lines of its own. A thread reads through one
// of them, chosen round-robin on its first use and kept for the thread's life in a plain
// thread-local int. No slot is owned: a slot is only a counter that its threads raise on
// entry and lower on exit, so there is nothing to claim, nothing to give back when a thread
// ends (whatever cleanup made its first use), and nothing a forked child could inherit
// held. More threads than slots simply share counters.
//
// Invariants:
// - slot.readers is the number of threads between enterShared and leaveShared that read
//   through the slot (plus, for a moment, a thread that found a writer and is backing off);
// - a writer holds writers_ from lock to unlock, so writers queue on a mutex, not on a
//   spinning word; writer_ is 1 exactly while a writer holds or is taking the lock;
// - a reader raises its counter and then reads writer_, a writer sets writer_ and then reads
//   every counter, all sequentially consistent: of a reader and a writer that meet, at least
//   one sees the other, so a writer that has seen every counter at 0 is alone, and a reader
//   that has seen writer_ at 0 is not overlapped by any writer;
// - a reader that sees a writer lowers its counter again and waits until writer_ is 0, so
//   readers that keep coming cannot starve a writer.
//
// A process that has never started a second thread (most Python programs) needs no lock:
// nobody else can be in the registry, and only the calling thread could start one. The C
// library says so in __libc_single_threaded, which turns false with the first
// pthread_create; callers then skip the lock (RegistrySection does).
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
        std::atomic<uint32_t> readers{0};
        // A counter for the lock's user, written mostly by the threads of this slot (the
        // registry keeps its share of the live handle count here).
        std::atomic<int64_t> tally{0};
    };

    constexpr RegistryLock() = default;

    // The calling thread's slot.
    int slotIndex() {
        int i = tReaderSlot;
        if (i < 0) tReaderSlot = i = static_cast<int>(next_.fetch_add(1, std::memory_order_relaxed) % kSlots);
        return i;
    }

    // Takes the lock shared through the calling thread's slot; returns the slot.
    int enterShared() {
        const int i = slotIndex();
        std::atomic<uint32_t>& readers = slots_[i].readers;
        for (;;) {
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (writer_.load(std::memory_order_seq_cst) == 0) return i;
            readers.fetch_sub(1, std::memory_order_release);
            unsigned spins = 0;
            while (writer_.load(std::memory_order_acquire) != 0) cpuRelax(spins);
        }
    }

    void leaveShared(int i) { slots_[i].readers.fetch_sub(1, std::memory_order_release); }

    void lock() {
        writers_.lock();
        writer_.store(1, std::memory_order_seq_cst);
        unsigned spins = 0;
        for (Slot& s : slots_)
            while (s.readers.load(std::memory_order_seq_cst) != 0) cpuRelax(spins);
    }

    void unlock() {
        writer_.store(0, std::memory_order_release);
        writers_.unlock();
    }

    // In a child of fork, whose forking thread held the lock exclusively across the fork:
    // only that thread exists, so no reader is inside, whatever the counters caught of
    // readers that were backing off; the lock is made free.
    void resetInForkChild() {
        for (Slot& s : slots_) s.readers.store(0, std::memory_order_relaxed);
        unlock();
    }

    Slot& slot(int i) { return slots_[i]; }

    int64_t readersInside() {
        int64_t n = 0;
        for (Slot& s : slots_) n += s.readers.load(std::memory_order_relaxed);
        return n;
    }

private:
    alignas(kLine) std::atomic<uint32_t> writer_{0};
    std::atomic<uint32_t> next_{0};  // round-robin source of slot indices
    std::mutex writers_;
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
            slot_ = l.enterShared();
            mode_ = Shared;
        }
    }
    ~RegistrySection() { leave(); }
    RegistrySection(const RegistrySection&) = delete;
    RegistrySection& operator=(const RegistrySection&) = delete;

    // Releases the lock before the end of the scope.
    void leave() {
        if (mode_ == Shared) lock_.leaveShared(slot_);
        else if (mode_ == Exclusive) lock_.unlock();
        mode_ = Alone;
    }

    Mode mode() const { return mode_; }
    bool plain() const { return mode_ != Shared; }
    // The slot whose tally this operation may update: the reader's own slot; any slot when
    // no other thread is inside.
    RegistryLock::Slot& tallySlot() const { return lock_.slot(mode_ == Shared ? slot_ : 0); }

private:
    RegistryLock& lock_;
    int slot_ = 0;
    Mode mode_;
};

}  // namespace vezor::gopyh
