// The registry's table: the entries of the handles, and the operations that issue, look up,
// count and remove them.
#include <pthread.h>

#include <atomic>
#include <new>
#include <cstdint>
#include <string>

#include "gopyh/handle.h"
#include "gopyh/registry_lock.h"
#include "gopyh/trace.h"

namespace vezor::gopyh {

namespace {

// ---------------------------------------------------------------------------------------
// Entries.
//
// An entry is a state word and the registered value. The state word holds:
//   kLive  the entry is registered: its value is complete and may be read;
//   kBusy  a thread is copying the value out (set only while kLive is set);
//   count  the reference count, state >> kCountShift, never below 0.
//
// Invariants:
// - an entry goes through: empty (state 0, no value) -> registered (kLive, the value) ->
//   removed (state 0, no value), once; its handle is never issued again, so a removed
//   entry never comes back;
// - the value is written only while nobody else can read it: before the release store that
//   sets kLive (Register), and after the step that clears kLive, which only succeeds while
//   kBusy is clear (DecRef to 0); a reader copies the value only while it holds kBusy, so a
//   lookup never sees a half-made entry and never reads a value being taken away;
// - every change of a registered entry's state is one atomic step from a state that has
//   kLive (compare-exchange), so IncRef, DecRef and lookups racing on one handle each see
//   either the entry or its removal, never a mix; a DecRef that would go below 0 changes
//   nothing;
// - where no other thread can be inside the table (one thread in the process, or the
//   registry held exclusively), the same changes are made with plain loads and stores.
constexpr uint64_t kLive = 1;
constexpr uint64_t kBusy = 2;
constexpr int kCountShift = 2;
constexpr uint64_t kOne = uint64_t{1} << kCountShift;

struct Entry {
    std::atomic<uint64_t> state{0};
    Var var;
};
static_assert(sizeof(Entry) == 32, "memory per handle");

// ---------------------------------------------------------------------------------------
// The table: handle h lives at index i = h - 1 of a radix tree of fixed fan-out, 2^48
// entries in all: a top array in static storage, middle nodes, directories and pages of
// 1024 entries. A registration beyond the last index is refused as out of memory.
//
// Invariants:
// - nodes and pages are created zeroed when a handle in their range is issued, published
//   with a compare-exchange (a loser deletes its copy); a link, once set, changes only
//   back to null, when what it links can hold nothing more. Links are read and written
//   sequentially consistent (plain loads on x86), as the lock's grace period needs;
// - a page counts its removals; when the count reaches 1024, every handle of the page has
//   been issued and removed, so the page can hold nothing more, and registrations never
//   reach it again. The thread whose addition completes the count (exactly one) unlinks
//   the page while still inside and retires it to the lock, which deletes it once every
//   reader that could still hold it has left (at once when no other thread can be
//   inside); a directory or middle node whose children have all been unlinked goes with
//   it. So that threads removing handles of one page do not all write its counter, a
//   removal under the shared lock is first counted in its lock slot's batch (one page and
//   a count), which is added to the page when a removal of the slot falls in another
//   page: a page may stay until then (at most one page per slot);
// - handles issued close together (in-page indices less than 256 apart) lie in different
//   128-byte blocks, so threads registering neighbouring handles do not write the same
//   cache lines.
constexpr int kPageBits = 10;
constexpr int kDirBits = 11;
constexpr int kMidBits = 11;
constexpr int kTopBits = 16;
constexpr int kIndexBits = kPageBits + kDirBits + kMidBits + kTopBits;
constexpr uint64_t kCapacity = uint64_t{1} << kIndexBits;
constexpr uint32_t kPageSize = 1u << kPageBits;
constexpr uint32_t kPerBlock = 128 / sizeof(Entry);
constexpr uint32_t kBlocks = kPageSize / kPerBlock;

struct Page : RegistryLock::Retired {
    alignas(64) std::atomic<uint32_t> removed{0};
    alignas(64) Entry entries[kPageSize];

    // Handles issued close together lie on different 128-byte blocks of entries: the block
    // of in-page index k holds k, k + 256, k + 512 and k + 768.
    Entry& at(uint64_t i) {
        const uint32_t k = static_cast<uint32_t>(i & (kPageSize - 1));
        return entries[(k % kBlocks) * kPerBlock + k / kBlocks];
    }
};

template <class Child, int Bits>
struct Node : RegistryLock::Retired {
    static constexpr uint32_t kSize = 1u << Bits;
    std::atomic<Child*> children[kSize]{};
    std::atomic<uint32_t> unlinked{0};  // children unlinked for good
};
using Dir = Node<Page, kDirBits>;
using Mid = Node<Dir, kMidBits>;

inline uint32_t topOf(uint64_t i) { return static_cast<uint32_t>(i >> (kPageBits + kDirBits + kMidBits)); }
inline uint32_t midOf(uint64_t i) { return static_cast<uint32_t>(i >> (kPageBits + kDirBits)) & (Mid::kSize - 1); }
inline uint32_t dirOf(uint64_t i) { return static_cast<uint32_t>(i >> kPageBits) & (Dir::kSize - 1); }

// The child behind a link, created when missing. May throw std::bad_alloc.
template <class T>
T& child(std::atomic<T*>& link) {
    T* c = link.load(std::memory_order_seq_cst);
    if (c) return *c;
    T* fresh = new T();
    if (link.compare_exchange_strong(c, fresh, std::memory_order_seq_cst)) return *fresh;
    delete fresh;
    return *c;
}

// What an operation unlinked from the table. Deleted when the operation has left the
// registry, unless retired to the lock first.
struct Unlinked {
    Page* page = nullptr;
    Dir* dir = nullptr;
    Mid* mid = nullptr;

    template <class T>
    static void destroy(RegistryLock::Retired* r) {
        delete static_cast<T*>(r);
    }
    void retireTo(RegistryLock& lock) {
        if (page) lock.retire(page, destroy<Page>);
        if (dir) lock.retire(dir, destroy<Dir>);
        if (mid) lock.retire(mid, destroy<Mid>);
        page = nullptr;
        dir = nullptr;
        mid = nullptr;
    }
    ~Unlinked() {
        delete page;
        delete dir;
        delete mid;
    }
};

inline void add(std::atomic<int64_t>& a, int64_t d, bool plain) {
    if (plain) a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    else a.fetch_add(d, std::memory_order_relaxed);
}

// A slot's batch of removals: (page number + 1) << kBatchShift | count; 0 when empty.
constexpr int kBatchShift = 16;
constexpr uint64_t kBatchCount = (uint64_t{1} << kBatchShift) - 1;

// Registry state. Invariants besides those of the entries, the table and the lock:
// - `issued` is the last handle issued (handles are indices + 1); it only grows, by one
//   atomic step per registration, so every handle is the last one + 1 when it is issued and
//   none is issued twice;
// - the live handles are the handles issued less those gone: removals (counted in the lock
//   slots' batches until added to their page, then in the slots' `gone`) and handles taken
//   by a registration that failed (in `gone` at once). So a registration writes nothing but
//   the counter and its entry, and the count is exact whenever no call is in flight.
struct Registry {
    RegistryLock lock;
    alignas(kLine) std::atomic<uint64_t> issued{0};
    alignas(kLine) std::atomic<Mid*> top[1u << kTopBits]{};

    // The page that holds handle h, or null when there is none. Caller is inside.
    Page* pageOf(GoHandle h) {
        if (h < 1) return nullptr;
        const uint64_t i = static_cast<uint64_t>(h) - 1;
        if (i >= kCapacity) return nullptr;
        Mid* m = top[topOf(i)].load(std::memory_order_seq_cst);
        if (!m) return nullptr;
        Dir* d = m->children[midOf(i)].load(std::memory_order_seq_cst);
        if (!d) return nullptr;
        return d->children[dirOf(i)].load(std::memory_order_seq_cst);
    }

    // The entry of handle h, or null when its page does not exist. Caller is inside.
    Entry* find(GoHandle h) {
        Page* p = pageOf(h);
        return p ? &p->at(static_cast<uint64_t>(h) - 1) : nullptr;
    }

    // The page of index i, created when missing. Caller is inside.
    Page& pageFor(uint64_t i) {
        Dir& d = child(child(top[topOf(i)]).children[midOf(i)]);
        return child(d.children[dirOf(i)]);
    }

    // Unlinks the page of index i, which can hold nothing more, and the nodes above it that
    // are left with nothing. Caller is inside; what it unlinks may be deleted once no other
    // thread is inside or after a grace period.
    void unlinkPage(uint64_t i, Unlinked& out) {
        std::atomic<Mid*>& toMid = top[topOf(i)];
        Mid* m = toMid.load(std::memory_order_seq_cst);
        std::atomic<Dir*>& toDir = m->children[midOf(i)];
        Dir* d = toDir.load(std::memory_order_seq_cst);
        std::atomic<Page*>& toPage = d->children[dirOf(i)];
        out.page = toPage.load(std::memory_order_seq_cst);
        toPage.store(nullptr, std::memory_order_seq_cst);
        if (d->unlinked.fetch_add(1, std::memory_order_acq_rel) + 1 < Dir::kSize) return;
        out.dir = d;
        toDir.store(nullptr, std::memory_order_seq_cst);
        if (m->unlinked.fetch_add(1, std::memory_order_acq_rel) + 1 < Mid::kSize) return;
        out.mid = m;
        toMid.store(nullptr, std::memory_order_seq_cst);
    }

    // Counts `n` removals in the page of index i; true when that completes the page, which
    // the caller then unlinks.
    bool countRemovals(uint64_t i, uint32_t n) {
        Page* p = pageOf(static_cast<GoHandle>(i + 1));
        if (!p) return false;  // not reached: a page stays while it has removals to count
        return p->removed.fetch_add(n, std::memory_order_acq_rel) + n == kPageSize;
    }

    // Counts the removal of index i in the batch of `slot`; when the batch held another
    // page, adds that one's count to its page and to the slot's `gone`, and returns the
    // index of a page that this completed, or kCapacity.
    uint64_t batchRemoval(RegistryLock::Slot& slot, uint64_t i) {
        const uint64_t mine = ((i >> kPageBits) + 1) << kBatchShift;
        uint64_t b = slot.batch.load(std::memory_order_relaxed);
        for (;;) {
            if ((b >> kBatchShift << kBatchShift) == mine) {
                if (slot.batch.compare_exchange_weak(b, b + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                    return kCapacity;
            } else if (slot.batch.compare_exchange_weak(b, mine + 1, std::memory_order_acq_rel,
                                                        std::memory_order_relaxed)) {
                if (b == 0) return kCapacity;
                const uint64_t other = ((b >> kBatchShift) - 1) << kPageBits;
                const uint32_t n = static_cast<uint32_t>(b & kBatchCount);
                slot.gone.fetch_add(n, std::memory_order_release);
                return countRemovals(other, n) ? other : kCapacity;
            }
        }
    }

    // The handles gone are read first, and with acquire loads: every handle counted gone
    // was issued before `issued` is read, so that while calls are in flight the count may
    // be high but never misses a handle that stays registered throughout.
    int64_t live() {
        int64_t gone = 0;
        for (int k = 0; k < RegistryLock::kSlots; ++k) {
            RegistryLock::Slot& s = lock.slot(k);
            gone += s.gone.load(std::memory_order_acquire);
            gone += static_cast<int64_t>(s.batch.load(std::memory_order_acquire) & kBatchCount);
        }
        return static_cast<int64_t>(issued.load(std::memory_order_acquire)) - gone;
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

// fork() copies the registry as it is, but only the forking thread. So fork waits until
// the registry is free and holds it exclusively across the fork, together with the
// deletion of retired parts: no thread is inside or deleting then, and the child's lock is
// made free again. The lock has no other state that a thread could leave behind (its slots
// are not owned), so a child's threads simply take slots.
__attribute__((constructor)) void guardFork() {
    pthread_atfork([] { registry().lock.holdForFork(); }, [] { registry().lock.releaseAfterFork(); },
                   [] { registry().lock.resetInForkChild(); });
}

// The value of a registered entry, or an empty Var when it is not registered.
Var copyOut(Entry& e, bool plain) {
    uint64_t s = e.state.load(std::memory_order_acquire);
    if (plain) return (s & kLive) ? e.var : Var{};
    unsigned spins = 0;
    for (;;) {
        if (!(s & kLive)) return {};
        if (s & kBusy) {
            cpuRelax(spins);
            s = e.state.load(std::memory_order_relaxed);
        } else if (e.state.compare_exchange_weak(s, s | kBusy, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            break;
        }
    }
    Var v = e.var;
    e.state.fetch_and(~kBusy, std::memory_order_release);
    return v;
}

}  // namespace

GoHandle Register(const char* typeName, Var value) {
    if (IfaceIsNil(value)) return -1;
    Registry& r = registry();
    const bool trace = handleTrace;
    // What may fail (memory for the rendering or the table) comes before the handle is
    // taken, so that a failure leaves the registry as it was.
    std::string shown = trace ? Render(value) : std::string();
    RegistrySection section(r.lock, trace);
    uint64_t i;
    Page* page;
    if (section.plain()) {
        // Nobody else registers meanwhile: the page is made sure of before the handle is
        // taken, so that a failure leaves the registry as it was.
        i = r.issued.load(std::memory_order_relaxed);
        if (i >= kCapacity) raise(Fault::Memory, "gopy: all %llu handles have been issued", static_cast<unsigned long long>(i));
        page = r.pageOf(static_cast<GoHandle>(i + 1));
        if (!page) page = &r.pageFor(i);
        r.issued.store(i + 1, std::memory_order_relaxed);
    } else {
        // One step on the shared counter. The page of the handle exists but when threads
        // have registered faster than the next page was made; when its allocation then
        // fails, the handle is used up (and counted gone) and nothing is registered.
        i = r.issued.fetch_add(1, std::memory_order_relaxed);
        page = i < kCapacity ? r.pageOf(static_cast<GoHandle>(i + 1)) : nullptr;
        if (!page) {
            try {
                if (i >= kCapacity)
                    raise(Fault::Memory, "gopy: all %llu handles have been issued", static_cast<unsigned long long>(i));
                page = &r.pageFor(i);
            } catch (...) {
                section.ownSlot().gone.fetch_add(1, std::memory_order_release);
                throw;
            }
        }
        // Halfway through a page the next one is made, so that the threads that reach it
        // find it made rather than all making one.
        if ((i & (kPageSize - 1)) == kPageSize / 2 && i + kPageSize < kCapacity) {
            try {
                r.pageFor(i + kPageSize);
            } catch (const std::bad_alloc&) {
                // Made when it is reached, or the failure reported then.
            }
        }
    }
    Entry& e = page->at(i);
    e.var = std::move(value);
    e.state.store(kLive, std::memory_order_release);
    const GoHandle h = static_cast<GoHandle>(i + 1);
    if (trace) traceLine("gopy Registered: %s %s %lld\n", typeName, shown.c_str(), static_cast<long long>(h));
    return h;
}

void IncRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    const bool trace = handleTrace;
    RegistrySection section(r.lock, trace);
    Entry* e = r.find(handle);
    if (!e) return;
    uint64_t s = e->state.load(std::memory_order_relaxed);
    if (section.plain()) {
        if (!(s & kLive)) return;
        e->state.store(s + kOne, std::memory_order_relaxed);
    } else {
        do {
            if (!(s & kLive)) return;
        } while (!e->state.compare_exchange_weak(s, s + kOne, std::memory_order_relaxed));
    }
    if (trace) traceLine("gopy IncRef: %lld: %lld\n", handle, static_cast<long long>((s + kOne) >> kCountShift));
}

void DecRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    const bool trace = handleTrace;
    // Destroyed after the registry has been left: the removed value (a destructor may take
    // time, or free a large storage) and the table parts that can hold nothing more.
    Unlinked unlinked;
    Var released;
    bool refused = false;
    const uint64_t i = static_cast<uint64_t>(handle) - 1;
    {
        RegistrySection section(r.lock, trace);
        Page* page = r.pageOf(handle);
        if (!page) return;
        Entry* e = &page->at(i);
        const bool plain = section.plain();
        uint64_t s = e->state.load(std::memory_order_relaxed);
        unsigned spins = 0;
        for (;;) {
            if (!(s & kLive)) return;
            const uint64_t count = s >> kCountShift;
            if (count == 0) {
                // Below 0: nothing changes; the message shows the value.
                released = copyOut(*e, plain);
                refused = true;
                break;
            }
            if (count > 1) {
                if (plain) e->state.store(s - kOne, std::memory_order_relaxed);
                else if (!e->state.compare_exchange_weak(s, s - kOne, std::memory_order_relaxed)) continue;
                if (trace) traceLine("gopy DecRef: %lld: %lld\n", handle, static_cast<long long>(count - 1));
                return;
            }
            // The count comes to 0: the entry goes, once no reader is copying its value.
            if (plain) {
                e->state.store(0, std::memory_order_relaxed);
            } else if (s & kBusy) {
                cpuRelax(spins);
                s = e->state.load(std::memory_order_relaxed);
                continue;
            } else if (!e->state.compare_exchange_weak(s, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                continue;
            }
            released = std::move(e->var);
            if (trace) traceLine("gopy DecRef: %lld\n", handle);
            // The removal that completes a page's count unlinks the page, which is deleted
            // when no reader can hold it any more.
            if (plain) {
                add(section.ownSlot().gone, 1, true);
                const uint32_t n = page->removed.load(std::memory_order_relaxed) + 1;
                page->removed.store(n, std::memory_order_relaxed);
                if (n == kPageSize) r.unlinkPage(i, unlinked);
            } else {
                const uint64_t complete = r.batchRemoval(section.ownSlot(), i);
                if (complete != kCapacity) {
                    r.unlinkPage(complete, unlinked);
                    section.leave();
                    unlinked.retireTo(r.lock);
                }
            }
            break;
        }
    }
    if (refused)
        raise(Fault::Value, "gopy DecRef ref count %lld for handle: %lld, ifc %s", -1LL, handle,
              Render(released).c_str());
}

Var VarFromHandleTry(GoHandle handle, const char*, std::string* error) {
    if (handle < 1) {
        if (error) *error = "gopy: nil handle";
        return {};
    }
    Registry& r = registry();
    if (singleThreaded()) {
        // Alone in the process: no lock, and the value is copied straight out.
        Entry* e = r.find(handle);
        if (e && (e->state.load(std::memory_order_relaxed) & kLive)) return e->var;
    } else {
        RegistrySection section(r.lock, false);
        if (Entry* e = r.find(handle)) {
            Var v = copyOut(*e, section.plain());
            if (v) return v;
        }
    }
    if (error) *error = "gopy: variable handle not registered: " + std::to_string(handle);
    return {};
}

// Beside VarFromHandleTry, so that the lookup is inlined into it.
Var VarFromHandle(GoHandle handle, const char* typeName) {
    return VarFromHandleTry(handle, typeName, nullptr);
}

int64_t NumHandles() {
    Registry& r = registry();
    RegistrySection section(r.lock, false);
    return r.live();
}

namespace inspect {
int ReaderSlot() { return registry().lock.slotIndex(); }
int64_t ReadersInside() { return registry().lock.readersInside(); }
}  // namespace inspect

}  // namespace vezor::gopyh
