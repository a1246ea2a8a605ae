// The building blocks of values that any thread may read and write at the same time: a text
// field, a reference field, a number field, and the writers' locks.
//
// Readers write nothing shared: a value that can change is reached through one pointer to
// storage that is never changed in place once published (a text's bytes, a reference's box;
// only a writer alone in the registry, whom nobody can watch, writes a text over its block),
// or is one machine word written and read atomically (a number, a sequence's element). A
// writer builds the new storage, publishes it with one store and hands the old one to the
// registry (gopyh::Defer), which destroys it once no thread that may have reached it is
// inside. A reader is always inside the registry while it holds what it reached: exported
// functions run inside from their first lookup to their end.
//
// What a writer replaces with one atomic step needs no lock. Writers whose change takes more
// than one step (a sequence's window, a record copied into an element or a nested record)
// serialise on a small table of spin locks chosen by the address of the storage they change.
// A writer that holds a lock waits for nothing but, at most, one lock of the next level (see
// WriterLocks), so locks never form a cycle. Where no other thread can be inside the registry
// (gopyh::InsideAlone: a process with one thread, or the thread that holds the registry's
// bias), writers take no lock at all.
//
// The destructors of these types free at once: a value is destroyed only when nothing can
// reach it any more (its registry entry gone after its grace period, or a private copy).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include "gopyh/handle.h"

namespace vezor {

// ---------------------------------------------------------------------------------------
// Writers' locks

// A writers' lock, on a pair of cache lines of its own (the hardware fetches lines in
// pairs). Taken with one exchange when free. A writer that finds it held waits with
// exponential backoff: it looks at the lock word again only after a pause that doubles on
// every failed attempt (up to kMaxPause pauses of the processor), and from then on also
// gives its CPU up between looks. So the waiters leave the lock's line and the value's lines
// to the writer at work, which takes the lock again with its lines at hand and gets through
// a run of writes before a waiter comes in; waiters that spun on the word instead (each
// release sending the line to every spinner, the next acquire fetching it back) brought
// eight writers of one sequence down to a third of one writer's throughput. A waiter that
// finds the lock free between two writes takes it, so none waits for good, and none waits
// for a writer that is not running (more writers than CPUs).
struct alignas(128) WriterStripe {
    static constexpr unsigned kMaxPause = 4096;
    std::atomic<uint32_t> held{0};
    void lock() noexcept {
        if (held.exchange(1, std::memory_order_acquire) != 0) wait();
    }
    void unlock() noexcept { held.store(0, std::memory_order_release); }

private:
    __attribute__((noinline)) void wait() noexcept {
        unsigned pause = 64;
        for (;;) {
            for (unsigned i = 0; i < pause; ++i) __builtin_ia32_pause();
            if (pause < kMaxPause) pause *= 2;
            else std::this_thread::yield();
            if (held.load(std::memory_order_relaxed) == 0 && held.exchange(1, std::memory_order_acquire) == 0) return;
        }
    }
};

// The slot of a table of 2^Bits slots that the value at `key` uses: its address (16-byte
// granules) spread by Fibonacci hashing, so that neighbouring values fall on different slots.
template <int Bits>
inline size_t slotOf(const void* key) noexcept {
    const uint64_t k = reinterpret_cast<uintptr_t>(key) >> 4;
    return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - Bits));
}

// Two tables of spin locks: level 0 for the storages and records whose elements or fields
// hold sequences (a writer there copies records whose sequences it then locks), level 1 for
// all others. A thread holds at most one lock of each level, and takes level 0 before
// level 1, so no two writers wait for each other in a cycle. Locks are held only inside the
// registry, which fork() holds with nobody inside: a child never inherits a held lock.
class WriterLocks {
public:
    static constexpr int kStripes = 1 << 7;
    using Stripe = WriterStripe;

    template <int Level>
    static Stripe& of(const void* key) noexcept {
        static_assert(Level == 0 || Level == 1);
        return table<Level>[slotOf<7>(key)];
    }

private:
    template <int Level>
    static inline Stripe table[kStripes];
};

// Whether the calling thread, inside the registry, is alone there (gopyh::InsideAlone), with
// the common case of a process without threads decided here, without a call.
inline bool writerAlone() noexcept {
#if __has_include(<sys/single_threaded.h>)
    if (__libc_single_threaded) return true;
#endif
    return gopyh::InsideAlone();
}

// Holds the lock of `key` at Level for a scope; takes nothing where the calling thread is
// alone in the registry.
template <int Level>
class Locked {
public:
    explicit Locked(const void* key) {
        if (writerAlone()) return;
        stripe_ = &WriterLocks::of<Level>(key);
        stripe_->lock();
    }
    ~Locked() {
        if (stripe_) stripe_->unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    bool alone() const noexcept { return stripe_ == nullptr; }

private:
    WriterLocks::Stripe* stripe_ = nullptr;
};

// Publishes `p` in `at` and returns what was there; with one exchange where other writers
// may race, with a plain load and store where the caller is alone.
template <class P>
P* swap(std::atomic<P*>& at, P* p) noexcept {
    if (writerAlone()) {
        P* old = at.load(std::memory_order_relaxed);
        at.store(p, std::memory_order_release);
        return old;
    }
    return at.exchange(p, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------
// String: a text field or element. Its bytes lie in an immutable block behind one atomic
// pointer (null for the empty text); setting a text publishes a new block and retires the
// old one. Copies copy the bytes.
class String {
public:
    String() noexcept = default;
    String(std::string_view s) : b_(make(s)) {}
    String(const char* s) : String(std::string_view(s)) {}
    String(const std::string& s) : String(std::string_view(s)) {}
    String(const String& o) : b_(make(o.view())) {}
    String(String&& o) noexcept : b_(o.b_.load(std::memory_order_relaxed)) {
        o.b_.store(nullptr, std::memory_order_relaxed);
    }
    ~String() { std::free(b_.load(std::memory_order_relaxed)); }

    String& operator=(const String& o) {
        if (this != &o) publish(make(o.view()));
        return *this;
    }
    String& operator=(String&& o) noexcept {  // `o` is the writer's own
        if (this != &o) {
            Block* b = o.b_.load(std::memory_order_relaxed);
            o.b_.store(nullptr, std::memory_order_relaxed);
            publish(b);
        }
        return *this;
    }
    // Where the writer is alone in the registry, a text that fits in the current block is
    // written over it: no reader can be looking, and whoever enters later sees it whole.
    String& operator=(std::string_view s) {
        if (!s.empty() && writerAlone()) {
            Block* b = b_.load(std::memory_order_relaxed);
            if (b && s.size() <= b->cap) {
                std::memmove(b->bytes, s.data(), s.size());
                b->bytes[s.size()] = '\0';
                b->size = static_cast<uint32_t>(s.size());
                return *this;
            }
        }
        return publish(make(s)), *this;
    }
    String& operator=(const char* s) { return *this = std::string_view(s); }
    String& operator=(const std::string& s) { return *this = std::string_view(s); }

    // The text as it is now: valid while the calling thread stays inside the registry (or
    // while nobody else can change it).
    std::string_view view() const noexcept {
        const Block* b = b_.load(std::memory_order_acquire);
        return b ? std::string_view(b->bytes, b->size) : std::string_view();
    }
    operator std::string() const { return std::string(view()); }
    bool operator==(std::string_view s) const noexcept { return view() == s; }

private:
    // Texts are shorter than 2^30 bytes (the library refuses longer ones).
    struct Block : gopyh::Deferred {
        uint32_t size;
        uint32_t cap;  // the longest text the block can take
        char bytes[1];
    };
    static Block* make(std::string_view s) {
        if (s.empty()) return nullptr;
        const size_t total = (sizeof(Block) + s.size() + 15) & ~size_t{15};
        auto* b = static_cast<Block*>(std::malloc(total));
        if (!b) throw std::bad_alloc();
        b->next = nullptr;
        b->destroy = nullptr;
        b->size = static_cast<uint32_t>(s.size());
        b->cap = static_cast<uint32_t>(total - sizeof(Block));
        std::memcpy(b->bytes, s.data(), s.size());
        b->bytes[s.size()] = '\0';
        return b;
    }
    void publish(Block* b) noexcept {
        Block* old = swap(b_, b);
        if (!old) return;
        old->destroy = [](gopyh::Deferred* d) { std::free(static_cast<Block*>(d)); };
        gopyh::Defer(old);
    }

    std::atomic<Block*> b_{nullptr};
};

// ---------------------------------------------------------------------------------------
// Shared<T>: a reference field (a shared_ptr that any thread may read while another sets
// it). A non-empty reference lives in an immutable box behind one atomic pointer; the empty
// one is a null pointer, so reading or copying an empty field writes nothing.
template <class T>
class Shared {
public:
    Shared() noexcept = default;
    Shared(std::nullptr_t) noexcept {}
    template <class U>
    Shared(std::shared_ptr<U> p) : b_(box(std::move(p))) {}
    Shared(const Shared& o) : b_(box(o.load())) {}
    Shared(Shared&& o) noexcept : b_(o.b_.load(std::memory_order_relaxed)) {
        o.b_.store(nullptr, std::memory_order_relaxed);
    }
    ~Shared() { delete b_.load(std::memory_order_relaxed); }

    Shared& operator=(const Shared& o) {
        if (this != &o) publish(box(o.load()));
        return *this;
    }
    Shared& operator=(Shared&& o) noexcept {  // `o` is the writer's own
        if (this != &o) {
            Box* b = o.b_.load(std::memory_order_relaxed);
            o.b_.store(nullptr, std::memory_order_relaxed);
            publish(b);
        }
        return *this;
    }
    template <class U>
    Shared& operator=(std::shared_ptr<U> p) {
        return publish(box(std::move(p))), *this;
    }
    Shared& operator=(std::nullptr_t) noexcept { return publish(nullptr), *this; }

    // A reference of its own to what the field holds now.
    std::shared_ptr<T> load() const {
        const Box* b = b_.load(std::memory_order_acquire);
        return b ? b->value : nullptr;
    }
    explicit operator bool() const noexcept { return b_.load(std::memory_order_acquire) != nullptr; }

private:
    struct Box : gopyh::Deferred {
        explicit Box(std::shared_ptr<T> v) : value(std::move(v)) {}
        std::shared_ptr<T> value;
    };
    template <class U>
    static Box* box(std::shared_ptr<U> p) {
        return p ? new Box(std::move(p)) : nullptr;
    }
    void publish(Box* b) noexcept {
        Box* old = swap(b_, b);
        if (!old) return;
        old->destroy = [](gopyh::Deferred* d) { delete static_cast<Box*>(d); };
        gopyh::Defer(old);
    }

    std::atomic<Box*> b_{nullptr};
};

// ---------------------------------------------------------------------------------------
// Number<T>: a number field, read and written as one atomic word.
template <class T>
class Number {
public:
    constexpr Number(T v = T{}) noexcept : v_(v) {}
    Number(const Number& o) noexcept : v_(T(o)) {}
    Number& operator=(const Number& o) noexcept { return *this = T(o); }
    Number& operator=(T v) noexcept {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    operator T() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> v_;
};

}  // namespace vezor
