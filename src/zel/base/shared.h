// The building blocks of values that any thread may read and write at the same time: a text
// field, a reference field, a number field, and the writers' locks.
//
// Readers write nothing shared: a value that can change is reached through one pointer to
// storage that is never changed in place once published (a text's bytes, a reference's box),
// or is one machine word written and read atomically (a number, a sequence's element). A
// writer builds the new storage, publishes it with one store and hands the old one to the
// registry (gopyh::Defer), which destroys it once no thread that may have reached it is
// inside. A reader is always inside the registry while it holds what it reached: exported
// functions run inside from their first lookup to their end.
//
// What a writer replaces with one atomic step needs no lock. Writers whose change takes more
// than one step (a sequence's window, a record copied into an element or a nested record)
// serialise on a small table of spin locks chosen by the address of the storage they change.
// No writer holds a lock while it waits for anything but another lock of a lower level (see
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

#include "gopyh/handle.h"

namespace vezor {

// ---------------------------------------------------------------------------------------
// Writers' locks

// Two tables of spin locks: level 0 for the storages and records whose elements or fields
// hold sequences (a writer there copies records whose sequences it then locks), level 1 for
// all others. A thread holds at most one lock of each level, and takes level 0 before
// level 1, so no two writers wait for each other in a cycle. Locks are held only inside the
// registry, which fork() holds with nobody inside: a child never inherits a held lock.
class WriterLocks {
public:
    static constexpr int kStripes = 64;

    struct alignas(64) Stripe {
        std::atomic<uint32_t> held{0};
        void lock() {
            unsigned spins = 0;
            while (held.exchange(1, std::memory_order_acquire) != 0) {
                while (held.load(std::memory_order_relaxed) != 0) {
                    if (++spins < 64) __builtin_ia32_pause();
                    else std::this_thread::yield();
                }
            }
        }
        void unlock() { held.store(0, std::memory_order_release); }
    };

    template <int Level>
    static Stripe& of(const void* key) {
        static_assert(Level == 0 || Level == 1);
        const uint64_t k = reinterpret_cast<uintptr_t>(key) >> 4;
        return table<Level>[(k * 0x9E3779B97F4A7C15ull) >> 58];
    }

private:
    template <int Level>
    static inline Stripe table[kStripes];
};

// Holds the lock of `key` at Level for a scope; takes nothing where the calling thread is
// alone in the registry.
template <int Level>
class Locked {
public:
    explicit Locked(const void* key) {
        if (gopyh::InsideAlone()) return;
        stripe_ = &WriterLocks::of<Level>(key);
        stripe_->lock();
    }
    ~Locked() {
        if (stripe_) stripe_->unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    WriterLocks::Stripe* stripe_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Text: a text field or element. Its bytes lie in an immutable block behind one atomic
// pointer (null for the empty text); setting a text publishes a new block and retires the
// old one. Copies copy the bytes.
class Text {
public:
    Text() noexcept = default;
    Text(std::string_view s) : b_(make(s)) {}
    Text(const char* s) : Text(std::string_view(s)) {}
    Text(const std::string& s) : Text(std::string_view(s)) {}
    Text(const Text& o) : b_(make(o.view())) {}
    Text(Text&& o) noexcept : b_(o.b_.load(std::memory_order_relaxed)) {
        o.b_.store(nullptr, std::memory_order_relaxed);
    }
    ~Text() { std::free(b_.load(std::memory_order_relaxed)); }

    Text& operator=(const Text& o) {
        if (this != &o) publish(make(o.view()));
        return *this;
    }
    Text& operator=(Text&& o) noexcept {  // `o` is the writer's own
        if (this != &o) {
            Block* b = o.b_.load(std::memory_order_relaxed);
            o.b_.store(nullptr, std::memory_order_relaxed);
            publish(b);
        }
        return *this;
    }
    Text& operator=(std::string_view s) { return publish(make(s)), *this; }
    Text& operator=(const char* s) { return *this = std::string_view(s); }
    Text& operator=(const std::string& s) { return *this = std::string_view(s); }

    // The text as it is now: valid while the calling thread stays inside the registry (or
    // while nobody else can change it).
    std::string_view view() const noexcept {
        const Block* b = b_.load(std::memory_order_acquire);
        return b ? std::string_view(b->bytes, b->size) : std::string_view();
    }
    operator std::string() const { return std::string(view()); }
    bool operator==(std::string_view s) const noexcept { return view() == s; }

private:
    struct Block : gopyh::Deferred {
        size_t size;
        char bytes[1];
    };
    static Block* make(std::string_view s) {
        if (s.empty()) return nullptr;
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + s.size()));
        if (!b) throw std::bad_alloc();
        b->next = nullptr;
        b->destroy = nullptr;
        b->size = s.size();
        std::memcpy(b->bytes, s.data(), s.size());
        b->bytes[s.size()] = '\0';
        return b;
    }
    void publish(Block* b) noexcept {
        Block* old = b_.exchange(b, std::memory_order_acq_rel);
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
        Box* old = b_.exchange(b, std::memory_order_acq_rel);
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
