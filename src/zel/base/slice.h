// Slice<T>: the growable sequence that core records hold and the handle layer hands out.
//
// A slice is a window on a storage: `first` is its element 0, `store` the storage it holds
// a share of, `len` counts its elements and `cap` the positions from element 0 to the end
// of the storage. Copies and sub-slices share the storage; an append within the capacity
// writes into it, an append at capacity moves only the appending slice to a new, larger
// storage. The nil slice has no storage and length and capacity 0.
//
// Elements of a type without fields take no room: a slice of such elements never allocates.
// Its storage is the shared empty location whatever its capacity, and every element lies
// there; length and capacity follow the same rules as for any other slice.
//
// Threads (see shared.h): any thread may read a slice while others write it or its
// storage.
// - The window (first, store, len, cap) is read whole by `window()`: a writer marks its
//   version odd while it changes more than the length, and a reader that saw the version
//   change reads again. Readers write nothing.
// - An element is written as one atomic word (numbers), by one atomic pointer store
//   (texts), or field by field (records), each field atomically; a record element is
//   written whole and copies of it are one version of it (whole.h).
// - Writers of a slice's window and of a storage's elements hold the lock of the storage
//   (for a nil slice, that of no storage), checked again once taken: a slice moves to
//   another storage only under the lock of the one it leaves. So appends through one slice,
//   or through slices that share a storage, are never lost, and a record element is
//   written whole before the next writer starts. A source that may share the storage (a
//   record copied in, a slice assigned) is read under that lock, when the write takes effect.
// - A storage counts the slices that refer to it. A slice that stops referring to one
//   (grown, or set to another) gives its share back through the registry's grace period, so
//   a reader that read the old window may still read the old storage; a slice destroyed
//   gives it back at once (nobody can reach it). Element handles share the storage through
//   `self`, the storage's own reference, which it keeps while slices refer to it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "zel/base/whole.h"

namespace vezor {

// The one process-wide location without content. Values without fields (records without
// fields, the elements of their slices) and the storage of new empty slices refer to it.
alignas(std::max_align_t) inline unsigned char emptyLocation[16];

// A reference to the empty location as a T; it owns nothing, so copying it costs nothing.
template <class T>
std::shared_ptr<T> atEmptyLocation() {
    return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(emptyLocation));
}

// Records some of whose fields are sequences: the writers of their sequences' storages take
// locks of level 0, as a record copied into such a storage takes the locks of its own
// sequences, of level 1. Specialised beside each such record.
template <class T>
inline constexpr bool holdsSequences = false;

// The elements of a storage and its counts. Made with make_shared: `self` is the storage's
// own reference, kept while slices refer to it.
template <class T>
struct Storage {
    std::atomic<int64_t> slices{1};  // the slices that refer to it
    std::shared_ptr<Storage> self;
    T* cells = nullptr;
    int64_t built = 0;  // cells constructed, from the first

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        for (int64_t i = 0; i < built; ++i) cells[i].~T();
        ::operator delete(cells);
    }
};

namespace cells {
// An element's value, read as one atomic step for numbers.
template <class T>
T load(const T& c) {
    if constexpr (std::is_scalar_v<T>) return std::atomic_ref<T>(const_cast<T&>(c)).load(std::memory_order_relaxed);
    else return c;
}
// Writes an element: numbers as one atomic step, texts and records by their own assignment.
template <class T>
void store(T& c, T&& v) {
    if constexpr (std::is_empty_v<T>) return;
    else if constexpr (std::is_scalar_v<T>) std::atomic_ref<T>(c).store(v, std::memory_order_relaxed);
    else c = std::move(v);
}
}  // namespace cells

template <class T>
class Slice {
public:
    static constexpr bool kNoRoom = std::is_empty_v<T>;  // elements without fields
    static constexpr int kLevel = holdsSequences<T> ? 0 : 1;

    // A window as read at one moment.
    struct Window {
        T* first = nullptr;
        Storage<T>* store = nullptr;
        int64_t len = 0;
        int64_t cap = 0;

        T& operator[](int64_t i) const {
            if constexpr (kNoRoom) return *first;
            else return first[i];
        }
        // A reference of its own to the storage (empty for the empty location or none), for
        // handles of the elements.
        std::shared_ptr<void> owner() const {
            if (!store) return {};
            return store->self;
        }
    };

    Slice() noexcept = default;
    // A new empty slice at the empty location (not nil: its start is somewhere).
    static Slice empty() noexcept {
        Slice s;
        s.first_.store(reinterpret_cast<T*>(emptyLocation), std::memory_order_relaxed);
        return s;
    }

    Slice(const Slice& o) : Slice(o.window(), true) {}
    Slice(Slice&& o) noexcept : Slice(o.take(), false) {}
    ~Slice() { release(store_.load(std::memory_order_relaxed)); }

    Slice& operator=(const Slice& o) {
        if (this != &o) *this = Slice(o);
        return *this;
    }
    // `o` is the writer's own.
    Slice& operator=(Slice&& o) {
        if (this != &o) {
            Window w = o.take();
            Storage<T>* old;
            {
                Guard g(*this);
                old = store_.load(std::memory_order_relaxed);
                publish(w, g.alone());
            }
            retire(old);
        }
        return *this;
    }

    // Becomes a copy of `src` (sharing its storage), read once this slice's writers are held
    // off: a source that is this slice, or shares its storage, is read as it is when the set
    // takes effect, so no write to it is lost.
    void assign(const Slice& src) {
        if (&src == this) return;
        Storage<T>* old;
        {
            Guard g(*this);
            const Window w = src.window();
            if (w.store) w.store->slices.fetch_add(1, std::memory_order_relaxed);
            old = store_.load(std::memory_order_relaxed);
            publish(w, g.alone());
        }
        retire(old);
    }

    int64_t length() const noexcept { return len_.load(std::memory_order_acquire); }
    int64_t capacity() const noexcept { return cap_.load(std::memory_order_acquire); }

    // The window as it is now, its parts consistent with each other.
    [[gnu::always_inline]] Window window() const noexcept {
        for (unsigned spins = 0;; ++spins) {
            const uint32_t v = version_.load(std::memory_order_acquire);
            if (!(v & 1)) {
                Window w{first_.load(std::memory_order_acquire), store_.load(std::memory_order_acquire),
                         len_.load(std::memory_order_acquire), cap_.load(std::memory_order_acquire)};
                std::atomic_thread_fence(std::memory_order_acquire);
                if (version_.load(std::memory_order_relaxed) == v) return w;
            }
            if (spins < 64) __builtin_ia32_pause();
            else std::this_thread::yield();
        }
    }

    // Elements [st, ed) of `w` with the capacity that remains; the caller has checked
    // 0 <= st <= ed <= w.cap. A window of capacity 0 keeps the parent's start, so that no
    // slice ever points past the end of its storage. Called inside the registry, while `w`'s
    // storage is still referred to.
    static Slice sub(const Window& w, int64_t st, int64_t ed) {
        const int64_t ncap = w.cap - st;
        T* first = (kNoRoom || ncap == 0) ? w.first : w.first + st;
        return Slice(Window{first, w.store, ed - st, ncap}, true);
    }

    // Adds `v` after the last element, growing the storage geometrically when it is full.
    // The positions past the new length hold T's zero value.
    void append(T v) {
        Storage<T>* old;
        {
            Guard g(*this);
            old = appendHeld(v, g.alone());
        }
        retire(old);
    }
    // Adds a copy of the record `src`, made once the writers of this slice are held off: a
    // source inside this slice's storage is copied as it is when the append takes effect.
    void appendCopy(const T& src) {
        Storage<T>* old;
        {
            Guard g(*this);
            T v = copyWhole(src, g.alone());
            old = appendHeld(v, g.alone());
        }
        retire(old);
    }

    // Writes element `idx` when it lies within the length; otherwise calls outOfRange(len),
    // which throws.
    template <class F>
    void put(int64_t idx, T v, F&& outOfRange) {
        Guard g(*this);
        const Window w = current();
        if (static_cast<uint64_t>(idx) >= static_cast<uint64_t>(w.len)) outOfRange(w.len);
        write(w[idx], std::move(v), g.alone());
    }
    // Writes a copy of the record `src` into element `idx`, as put does; the copy is made once
    // the writers of this slice are held off, and an element set to itself stays as it is.
    template <class F>
    void putCopy(int64_t idx, const T& src, F&& outOfRange) {
        Guard g(*this);
        const Window w = current();
        if (static_cast<uint64_t>(idx) >= static_cast<uint64_t>(w.len)) outOfRange(w.len);
        if (&w[idx] == &src) return;
        write(w[idx], copyWhole(src, g.alone()), g.alone());
    }

private:
    // Appends `v` for a writer that holds the lock (or is alone); returns the storage that the
    // slice left, if it moved.
    Storage<T>* appendHeld(T& v, bool alone) {
        const Window w = current();
        if (w.len == w.cap) {
            publish(grown(w, w.len + 1, &v, alone), alone);
            return w.store;
        }
        // A position past the length may lie within a longer slice of the storage.
        write(w[w.len], std::move(v), alone);
        len_.store(w.len + 1, std::memory_order_release);
        return nullptr;
    }

    // Writes an element; a record element as one whole write (whole.h).
    static void write(T& cell, T&& v, bool alone) {
        if constexpr (isWholeRecord<T>) {
            WholeWrite<T> whole(cell, alone);
            cells::store(cell, std::move(v));
        } else {
            cells::store(cell, std::move(v));
        }
    }

    // Holds the lock of the slice's storage (checked again once taken) for the scope; none
    // where the calling thread is alone in the registry. A writer that moves the slice to
    // another storage publishes the new one while it still holds the old one's lock, so the
    // new storage's lock alone does not keep it out: a writer also waits until no window is
    // being published (the version is even), else two publishes would interleave and leave
    // the version odd for good.
    class Guard {
    public:
        explicit Guard(const Slice& s) {
            if (writerAlone()) return;
            for (unsigned spins = 0;; ++spins) {
                Storage<T>* st = s.store_.load(std::memory_order_acquire);
                stripe_ = &WriterLocks::of<kLevel>(st);
                stripe_->lock();
                if (s.store_.load(std::memory_order_acquire) == st &&
                    !(s.version_.load(std::memory_order_acquire) & 1))
                    return;
                stripe_->unlock();
                if (spins < 64) __builtin_ia32_pause();
                else std::this_thread::yield();
            }
        }
        ~Guard() {
            if (stripe_) stripe_->unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool alone() const { return stripe_ == nullptr; }

    private:
        WriterLocks::Stripe* stripe_ = nullptr;
    };

    // A slice over `w`, taking a share of its storage when `share` is set (else the share
    // is handed over).
    Slice(const Window& w, bool share) noexcept
        : first_(w.first), store_(w.store), len_(w.len), cap_(w.cap) {
        if (share && w.store) w.store->slices.fetch_add(1, std::memory_order_relaxed);
    }

    // Empties this slice, which nobody else can reach, and hands over its window.
    Window take() noexcept {
        Window w{first_.load(std::memory_order_relaxed), store_.load(std::memory_order_relaxed),
                 len_.load(std::memory_order_relaxed), cap_.load(std::memory_order_relaxed)};
        first_.store(nullptr, std::memory_order_relaxed);
        store_.store(nullptr, std::memory_order_relaxed);
        len_.store(0, std::memory_order_relaxed);
        cap_.store(0, std::memory_order_relaxed);
        return w;
    }

    // The window, read by its writer (who holds its lock, or is alone).
    Window current() const noexcept {
        return Window{first_.load(std::memory_order_relaxed), store_.load(std::memory_order_relaxed),
                      len_.load(std::memory_order_relaxed), cap_.load(std::memory_order_relaxed)};
    }

    // Replaces the window; its writer holds its lock, or is alone (then no reader can look).
    void publish(const Window& w, bool alone) noexcept {
        const uint32_t v = version_.load(std::memory_order_relaxed);
        if (!alone) {
            version_.store(v + 1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
        }
        first_.store(w.first, std::memory_order_release);
        store_.store(w.store, std::memory_order_release);
        if (!alone) gopyh::inspect::hook(&gopyh::inspect::Hooks::publishing);
        cap_.store(w.cap, std::memory_order_release);
        len_.store(w.len, std::memory_order_release);
        if (!alone) version_.store(v + 2, std::memory_order_release);
    }

    // A new storage of at least `need` positions holding the elements of `w` and then `*v`;
    // the window over it, its share held. Numbers are copied in bulk where the caller is
    // alone (nobody writes the old storage meanwhile), else one atomic read at a time.
    static Window grown(const Window& w, int64_t need, T* v, bool alone) {
        const int64_t ncap = std::max<int64_t>({need, w.cap * 2, 4});
        if constexpr (kNoRoom) {
            return Window{reinterpret_cast<T*>(emptyLocation), nullptr, w.len + 1, ncap};
        } else {
            auto s = std::make_shared<Storage<T>>();
            s->cells = static_cast<T*>(::operator new(sizeof(T) * static_cast<size_t>(ncap)));
            if constexpr (std::is_scalar_v<T>) {
                if (alone) {
                    if (w.len) std::memcpy(s->cells, w.first, sizeof(T) * static_cast<size_t>(w.len));
                    s->cells[w.len] = *v;
                    std::memset(s->cells + w.len + 1, 0, sizeof(T) * static_cast<size_t>(ncap - w.len - 1));
                    s->built = ncap;
                }
            }
            for (; s->built < w.len; ++s->built) new (&s->cells[s->built]) T(cells::load(w.first[s->built]));
            if (s->built == w.len) new (&s->cells[s->built++]) T(std::move(*v));
            for (; s->built < ncap; ++s->built) new (&s->cells[s->built]) T();
            Storage<T>* raw = s.get();
            raw->self = std::move(s);
            return Window{raw->cells, raw, w.len + 1, ncap};
        }
    }

    // Gives a slice's share of a storage back; the last one lets the storage go (at once,
    // or once the element handles that share it are gone).
    static void release(Storage<T>* s) noexcept {
        if (s && s->slices.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::shared_ptr<Storage<T>> last = std::move(s->self);
        }
    }

    // Gives back the share of a slice that other threads could reach and no longer can, once
    // none of them can still be using it. Without memory for that, the share is kept.
    static void retire(Storage<T>* s) noexcept {
        if (!s) return;
        struct Share : gopyh::Deferred {
            Storage<T>* store;
        };
        auto* r = new (std::nothrow) Share;
        if (!r) return;
        r->store = s;
        r->destroy = [](gopyh::Deferred* d) {
            Share* r = static_cast<Share*>(d);
            Storage<T>* s = r->store;
            delete r;
            release(s);
        };
        gopyh::Defer(r);
    }

    std::atomic<uint32_t> version_{0};  // odd while a writer changes more than the length
    std::atomic<T*> first_{nullptr};
    std::atomic<Storage<T>*> store_{nullptr};
    std::atomic<int64_t> len_{0};
    std::atomic<int64_t> cap_{0};
};

}  // namespace vezor
