// A registry guarded by a reader-writer lock with a claimed slot per reader thread
// (Register, IncRef and DecRef exclusive, lookups copying the value out; the library's own
// design before its epochs, at commit 35b1630), adapted to the library's present interface
// for the thread benchmark: the raise, trace, rendering and Embed parts are the library's
// own (handle.cpp), and the in-place lookups are served from copies (held_copies.h). It
// replaces the library's table, so that the benchmark runs the same calls against it beside
// the library's registry.
#include "gopyh/handle.h"
#include "gopyh/trace.h"
#include "held_copies.h"

#include <pthread.h>
#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vezor::gopyh {

namespace {

// ---------------------------------------------------------------------------------------
// The registry's reader-writer lock.
//
// Lookups far outnumber registrations and count changes, and come from many threads at
// once, so a reader must not write a cache line that other readers write too. Each thread
// claims a slot of its own on its first use and marks it while it reads; a writer announces
// itself in `writer_` and then waits until no claimed slot is marked. A reader that finds a
// writer announced clears its mark and waits, so a stream of readers cannot starve a
// writer. The mark is set with a sequentially consistent store and the announcement read
// after it (and the writer does the mirror image), so of a reader and a writer that meet,
// at least one sees the other. Threads that find every slot claimed share one counting
// slot. A thread gives its slot back when it exits.
//
// A process that has never started a second thread (most Python programs) needs no lock at
// all: nobody else can be in the registry, and only the calling thread could start one.
// The C library says so in __libc_single_threaded, which turns false for good with the
// first pthread_create; a lock taken while it was true is released the same way.

constexpr size_t kLine = 128;  // two cache lines: the hardware fetches lines in pairs
constexpr uint32_t kSlots = 64;

struct alignas(kLine) ReaderSlot {
    std::atomic<uint32_t> readers{0};  // 0 or 1 in a claimed slot; a count in the shared one
    std::atomic<bool> owned{false};
};

// The calling thread's slot, null until its first use of the lock.
thread_local ReaderSlot* tSlot __attribute__((tls_model("initial-exec"))) = nullptr;

inline bool singleThreaded() {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
}

inline void relax(unsigned& spins) {
    if (++spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

class RegistryLock {
public:
    constexpr RegistryLock() = default;

    // Takes the lock shared; returns what unlockShared needs (null: no lock was needed).
    ReaderSlot* lockShared() {
        if (singleThreaded()) return nullptr;
        ReaderSlot* s = slot();
        for (unsigned spins = 0;;) {
            if (s != &shared_) s->readers.store(1, std::memory_order_seq_cst);
            else s->readers.fetch_add(1, std::memory_order_seq_cst);
            if (writer_.load(std::memory_order_seq_cst) == 0) return s;
            leave(s);
            while (writer_.load(std::memory_order_relaxed) != 0) relax(spins);
        }
    }

    void unlockShared(ReaderSlot* s) {
        if (s) leave(s);
    }

    // Takes the lock exclusively; returns what unlock needs (false: no lock was needed).
    bool lock() {
        if (singleThreaded()) return false;
        unsigned spins = 0;
        while (writer_.exchange(1, std::memory_order_seq_cst) != 0) {
            while (writer_.load(std::memory_order_relaxed) != 0) relax(spins);
        }
        const uint32_t n = claimed_.load(std::memory_order_seq_cst);
        for (uint32_t i = 0; i < n; ++i) {
            while (slots_[i].readers.load(std::memory_order_seq_cst) != 0) relax(spins);
        }
        while (shared_.readers.load(std::memory_order_seq_cst) != 0) relax(spins);
        return true;
    }

    void unlock(bool held) {
        if (held) writer_.store(0, std::memory_order_release);
    }

private:
    ReaderSlot* slot() {
        ReaderSlot* s = tSlot;
        return s ? s : claim();
    }

    void leave(ReaderSlot* s) {
        if (s != &shared_) s->readers.store(0, std::memory_order_release);
        else s->readers.fetch_sub(1, std::memory_order_release);
    }

    ReaderSlot* claim() {
        std::lock_guard guard(claimLock_);
        ReaderSlot* s = &shared_;
        for (uint32_t i = 0; i < kSlots; ++i) {
            bool free = false;
            if (slots_[i].owned.load(std::memory_order_relaxed) ||
                !slots_[i].owned.compare_exchange_strong(free, true, std::memory_order_acq_rel))
                continue;
            // Writers scan the slots below `claimed_`: raise it before the first mark.
            if (claimed_.load(std::memory_order_relaxed) < i + 1) claimed_.store(i + 1, std::memory_order_seq_cst);
            s = &slots_[i];
            break;
        }
        tSlot = s;
        giveBack.lock = this;
        return s;
    }

    // Gives the thread's slot back when the thread exits. A use of the lock after that
    // (from another thread-local destructor) takes the counting slot.
    struct GiveBack {
        RegistryLock* lock = nullptr;
        ~GiveBack() {
            if (!lock) return;
            std::lock_guard guard(lock->claimLock_);
            if (tSlot != &lock->shared_) tSlot->owned.store(false, std::memory_order_release);
            tSlot = &lock->shared_;
        }
    };
    static thread_local GiveBack giveBack;

    alignas(kLine) std::atomic<uint32_t> writer_{0};
    std::atomic<uint32_t> claimed_{0};  // slots [0, claimed_) may be marked
    std::mutex claimLock_;
    ReaderSlot slots_[kSlots];
    ReaderSlot shared_;
};

thread_local RegistryLock::GiveBack RegistryLock::giveBack;

// RAII holders of the lock.
class SharedGuard {
public:
    explicit SharedGuard(RegistryLock& l) : lock_(l), slot_(l.lockShared()) {}
    ~SharedGuard() { lock_.unlockShared(slot_); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

private:
    RegistryLock& lock_;
    ReaderSlot* slot_;
};

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(RegistryLock& l) : lock_(l), held_(l.lock()) {}
    ~ExclusiveGuard() { lock_.unlock(held_); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

private:
    RegistryLock& lock_;
    bool held_;
};

// ---------------------------------------------------------------------------------------
// The table.

struct Entry {
    Var var;            // type null: free slot
    int64_t count = 0;
};

// Handles index a two-level table: directories of pages of entries. A page is released
// once every handle it can hold has been issued and removed, and a directory once all of
// its pages have gone, so memory follows the live handles, not the issued ones.
constexpr int kPageBits = 10;
constexpr int kDirBits = 10;
constexpr uint64_t kPageSize = uint64_t{1} << kPageBits;
constexpr uint64_t kDirSize = uint64_t{1} << kDirBits;

struct Page {
    Entry slots[kPageSize];
    int64_t live = 0;  // registered entries
};

struct Dir {
    std::unique_ptr<Page> pages[kDirSize];
    int64_t held = 0;  // pages allocated and not yet released
};

struct Registry {
    RegistryLock lock;
    alignas(kLine) std::vector<std::unique_ptr<Dir>> dirs;
    GoHandle lastHandle = 0;
    int64_t live = 0;

    // The entry of a registered handle, or null. Caller holds the lock.
    Entry* find(GoHandle h) {
        if (h < 1) return nullptr;
        uint64_t i = static_cast<uint64_t>(h - 1);
        uint64_t d = i >> (kPageBits + kDirBits);
        if (d >= dirs.size() || !dirs[d]) return nullptr;
        Page* p = dirs[d]->pages[(i >> kPageBits) & (kDirSize - 1)].get();
        if (!p) return nullptr;
        Entry& e = p->slots[i & (kPageSize - 1)];
        return e.var.type ? &e : nullptr;
    }

    // The slot of handle h, which is being issued now. Caller holds the lock exclusively.
    Entry& issue(GoHandle h) {
        uint64_t i = static_cast<uint64_t>(h - 1);
        uint64_t d = i >> (kPageBits + kDirBits);
        if (d >= dirs.size()) dirs.resize(d + 1);
        if (!dirs[d]) dirs[d] = std::make_unique<Dir>();
        Dir& dir = *dirs[d];
        std::unique_ptr<Page>& p = dir.pages[(i >> kPageBits) & (kDirSize - 1)];
        if (!p) {
            p = std::make_unique<Page>();
            ++dir.held;
        }
        ++p->live;
        ++live;
        return p->slots[i & (kPageSize - 1)];
    }

    // Takes the entry of handle h out of the table, with the page and directory that hold
    // it once they can hold nothing more. Caller holds the lock exclusively and destroys
    // what it is given after releasing the lock.
    void remove(GoHandle h, Entry& e, std::shared_ptr<void>& value, std::unique_ptr<Page>& page,
                std::unique_ptr<Dir>& dir) {
        value = std::move(e.var.ptr);
        e = Entry{};
        --live;
        uint64_t i = static_cast<uint64_t>(h - 1);
        uint64_t d = i >> (kPageBits + kDirBits);
        uint64_t pi = i >> kPageBits;
        std::unique_ptr<Page>& p = dirs[d]->pages[pi & (kDirSize - 1)];
        if (--p->live > 0 || static_cast<uint64_t>(lastHandle) < ((pi + 1) << kPageBits)) return;
        page = std::move(p);
        if (--dirs[d]->held > 0 || static_cast<uint64_t>(lastHandle) < ((d + 1) << (kPageBits + kDirBits)))
            return;
        dir = std::move(dirs[d]);
    }
};

// Never destroyed: handles outlive static destructors, and other threads may still call.
union Instance {
    Registry registry;
    constexpr Instance() : registry() {}
    ~Instance() {}
};
constinit Instance instance;

Registry& registry() { return instance.registry; }

// fork() copies the registry as it is, but only the forking thread. A thread that is inside
// the registry at that moment would leave the child's lock held for good, so fork waits
// for the registry to be free and holds it across the fork.
bool heldAcrossFork = false;
__attribute__((constructor)) void guardFork() {
    pthread_atfork([] { heldAcrossFork = registry().lock.lock(); },
                   [] { registry().lock.unlock(heldAcrossFork); },
                   [] { registry().lock.unlock(heldAcrossFork); });
}

// One line, formatted whole, written with one call to descriptor 1 (the caller holds the
}  // namespace

GoHandle Register(const char* typeName, Var value) {
    if (IfaceIsNil(value)) return -1;
    Registry& r = registry();
    ExclusiveGuard guard(r.lock);
    GoHandle h = r.lastHandle + 1;
    // Everything that may fail (memory for the rendering or the table) comes first, so
    // that a failure leaves the registry as it was.
    std::string shown = handleTrace ? Render(value) : std::string();
    Entry& e = r.issue(h);
    r.lastHandle = h;
    if (handleTrace) traceLine("gopy Registered: %s %s %lld\n", typeName, shown.c_str(), static_cast<long long>(h));
    e.var = std::move(value);
    e.count = 0;
    return h;
}

void IncRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    ExclusiveGuard guard(r.lock);
    Entry* e = r.find(handle);
    if (!e) return;
    ++e->count;
    if (handleTrace) traceLine("gopy IncRef: %lld: %lld\n", handle, static_cast<long long>(e->count));
}

void DecRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    // Destroyed after the lock is released, so that no value is destroyed while the
    // registry is held (a destructor may take time, or free a large storage).
    std::shared_ptr<void> released;
    std::unique_ptr<Page> emptyPage;
    std::unique_ptr<Dir> emptyDir;
    ExclusiveGuard guard(r.lock);
    Entry* e = r.find(handle);
    if (!e) return;
    int64_t c = e->count - 1;
    if (c < 0)
        raise(Fault::Value, "gopy DecRef ref count %lld for handle: %lld, ifc %s",
              static_cast<long long>(c), handle, Render(e->var).c_str());
    if (c > 0) {
        e->count = c;
        if (handleTrace) traceLine("gopy DecRef: %lld: %lld\n", handle, static_cast<long long>(c));
        return;
    }
    r.remove(handle, *e, released, emptyPage, emptyDir);
    if (handleTrace) traceLine("gopy DecRef: %lld\n", handle);
}

Var VarFromHandleTry(GoHandle handle, const char*, std::string* error) {
    if (handle < 1) {
        if (error) *error = "gopy: nil handle";
        return {};
    }
    Registry& r = registry();
    {
        SharedGuard guard(r.lock);
        if (Entry* e = r.find(handle)) return e->var;
    }
    if (error) *error = "gopy: variable handle not registered: " + std::to_string(handle);
    return {};
}

Var VarFromHandle(GoHandle handle, const char* typeName) {
    return VarFromHandleTry(handle, typeName, nullptr);
}

int64_t NumHandles() {
    Registry& r = registry();
    SharedGuard guard(r.lock);
    return r.live;
}

VZ_HELD_COPIES_INTERFACE

}  // namespace vezor::gopyh
