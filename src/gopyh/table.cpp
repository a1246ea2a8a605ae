// The registry's table: the entries of the handles, and the operations that issue, look up,
// count and remove them.
#include <pthread.h>

#include <atomic>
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
//   with a compare-exchange (a loser deletes its copy), and read with acquire loads; a link,
//   once set, changes only under the exclusive lock, back to null;
// - a page counts the removals in each of its 16 groups of 64 entries, and the groups that
//   have had all their 64 removed; when the last group is complete, every handle of the
//   page has been issued and removed, so the page can hold nothing more. The thread whose
//   removal completes it (exactly one) unlinks it under the exclusive lock, which no reader
//   holds, and deletes it after; a directory or middle node whose children have all been
//   unlinked goes the same way. Registrations never reach such a page: its handles have all
//   been issued;
// - consecutive handles lie in different groups, whose entries are 2 KiB apart, so threads
//   registering neighbouring handles do not write the same cache line, and the group
//   counters sit on cache lines of their own.
constexpr int kPageBits = 10;
constexpr int kDirBits = 11;
constexpr int kMidBits = 11;
constexpr int kTopBits = 16;
constexpr int kIndexBits = kPageBits + kDirBits + kMidBits + kTopBits;
constexpr uint64_t kCapacity = uint64_t{1} << kIndexBits;
constexpr uint32_t kPageSize = 1u << kPageBits;
constexpr uint32_t kGroups = 16;
constexpr uint32_t kGroupSize = kPageSize / kGroups;

struct alignas(64) GroupCount {
    std::atomic<uint32_t> removed{0};
};

struct Page {
    GroupCount groups[kGroups];
    alignas(64) std::atomic<uint32_t> completeGroups{0};
    alignas(64) Entry entries[kPageSize];

    static uint32_t group(uint64_t i) { return static_cast<uint32_t>(i % kGroups); }
    Entry& at(uint64_t i) {
        const uint32_t k = static_cast<uint32_t>(i & (kPageSize - 1));
        return entries[(k % kGroups) * kGroupSize + k / kGroups];
    }
};

template <class Child, int Bits>
struct Node {
    static constexpr uint32_t kSize = 1u << Bits;
    std::atomic<Child*> children[kSize]{};
    uint32_t unlinked = 0;  // children unlinked for good; changed under the exclusive lock
};
using Dir = Node<Page, kDirBits>;
using Mid = Node<Dir, kMidBits>;

inline uint32_t topOf(uint64_t i) { return static_cast<uint32_t>(i >> (kPageBits + kDirBits + kMidBits)); }
inline uint32_t midOf(uint64_t i) { return static_cast<uint32_t>(i >> (kPageBits + kDirBits)) & (Mid::kSize - 1); }
inline uint32_t dirOf(uint64_t i) { return static_cast<uint32_t>(i >> kPageBits) & (Dir::kSize - 1); }

// The child behind a link, created when missing. May throw std::bad_alloc.
template <class T>
T& child(std::atomic<T*>& link) {
    T* c = link.load(std::memory_order_acquire);
    if (c) return *c;
    T* fresh = new T();
    if (link.compare_exchange_strong(c, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh;
    return *c;
}

// What an operation unlinked from the table, deleted when the operation has left the
// registry.
struct Unlinked {
    Page* page = nullptr;
    Dir* dir = nullptr;
    Mid* mid = nullptr;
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

inline uint32_t increment(std::atomic<uint32_t>& a, bool plain) {
    if (!plain) return a.fetch_add(1, std::memory_order_acq_rel) + 1;
    const uint32_t n = a.load(std::memory_order_relaxed) + 1;
    a.store(n, std::memory_order_relaxed);
    return n;
}

// Registry state. Invariants besides those of the entries, the table and the lock:
// - `issued` is the last handle issued (handles are indices + 1); it only grows, by one
//   atomic step per registration, so every handle is the last one + 1 when it is issued and
//   none is issued twice;
// - the live handles are the sum of the lock slots' tallies: a registration adds 1 to its
//   slot's tally and a removal takes 1 from its own, so the sum is exact whenever no call is
//   in flight (a single tally may go below 0).
struct Registry {
    RegistryLock lock;
    alignas(kLine) std::atomic<uint64_t> issued{0};
    alignas(kLine) std::atomic<Mid*> top[1u << kTopBits]{};

    // The page that holds handle h, or null when there is none. Caller is inside.
    Page* pageOf(GoHandle h) {
        if (h < 1) return nullptr;
        const uint64_t i = static_cast<uint64_t>(h) - 1;
        if (i >= kCapacity) return nullptr;
        Mid* m = top[topOf(i)].load(std::memory_order_acquire);
        if (!m) return nullptr;
        Dir* d = m->children[midOf(i)].load(std::memory_order_acquire);
        if (!d) return nullptr;
        return d->children[dirOf(i)].load(std::memory_order_acquire);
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
    // are left with nothing. Caller holds the registry exclusively or is alone.
    void unlinkPage(uint64_t i, Unlinked& out) {
        std::atomic<Mid*>& toMid = top[topOf(i)];
        Mid* m = toMid.load(std::memory_order_relaxed);
        std::atomic<Dir*>& toDir = m->children[midOf(i)];
        Dir* d = toDir.load(std::memory_order_relaxed);
        std::atomic<Page*>& toPage = d->children[dirOf(i)];
        out.page = toPage.load(std::memory_order_relaxed);
        toPage.store(nullptr, std::memory_order_relaxed);
        if (++d->unlinked < Dir::kSize) return;
        out.dir = d;
        toDir.store(nullptr, std::memory_order_relaxed);
        if (++m->unlinked < Mid::kSize) return;
        out.mid = m;
        toMid.store(nullptr, std::memory_order_relaxed);
    }

    int64_t live() {
        int64_t n = 0;
        for (int k = 0; k < RegistryLock::kSlots; ++k) n += lock.slot(k).tally.load(std::memory_order_relaxed);
        return n;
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
// the registry is free and holds it exclusively across the fork: no thread is inside then,
// and the child's lock is made free again. The lock has no other state that a thread could
// leave behind (its slots are not owned), so a child's threads simply take slots.
__attribute__((constructor)) void guardFork() {
    pthread_atfork([] { registry().lock.lock(); }, [] { registry().lock.unlock(); },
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
    uint64_t i = r.issued.load(std::memory_order_relaxed);
    if (i >= kCapacity) raise(Fault::Memory, "gopy: all %llu handles have been issued", static_cast<unsigned long long>(i));
    Page* page = &r.pageFor(i);
    if (section.plain()) {
        r.issued.store(i + 1, std::memory_order_relaxed);
    } else {
        const uint64_t got = r.issued.fetch_add(1, std::memory_order_relaxed);
        if (got != i) {
            // Other threads registered meanwhile. Only when they crossed into a page that
            // nobody has created yet can this allocation fail: the handle is then used up
            // and nothing is registered.
            if (got >= kCapacity)
                raise(Fault::Memory, "gopy: all %llu handles have been issued", static_cast<unsigned long long>(got));
            if ((got ^ i) >> kPageBits) page = &r.pageFor(got);
            i = got;
        }
    }
    Entry& e = page->at(i);
    e.var = std::move(value);
    e.state.store(kLive, std::memory_order_release);
    add(section.tallySlot().tally, 1, section.plain());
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
            add(section.tallySlot().tally, -1, plain);
            if (trace) traceLine("gopy DecRef: %lld\n", handle);
            // A complete group, and then a complete page, is seen by exactly one removal:
            // that one unlinks the page, holding the registry exclusively.
            if (increment(page->groups[Page::group(i)].removed, plain) == kGroupSize &&
                increment(page->completeGroups, plain) == kGroups) {
                if (section.mode() == RegistrySection::Shared) {
                    section.leave();
                    RegistrySection exclusive(r.lock, true);
                    r.unlinkPage(i, unlinked);
                } else {
                    r.unlinkPage(i, unlinked);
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
    {
        RegistrySection section(r.lock, false);
        if (Entry* e = r.find(handle)) {
            if (Var v = copyOut(*e, section.plain())) return v;
        }
    }
    if (error) *error = "gopy: variable handle not registered: " + std::to_string(handle);
    return {};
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
