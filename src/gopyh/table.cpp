// The registry's table: the entries of the handles, and the operations that issue, look up,
// count and remove them.
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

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
//   count  the reference count, state >> kCountShift, never below 0.
// Once removed, the state word has kLive clear for good: it is 0, or, while the entry
// waits for its value to be destroyed, the link to the next such entry (entries are
// 32-byte aligned, so a link never has kLive set).
//
// Invariants:
// - an entry goes through: empty (state 0, no value) -> registered (kLive, the value) ->
//   removed (kLive clear, the value until it is destroyed) -> destroyed (no value), once;
//   its handle is never issued again, so a removed entry never comes back;
// - the value is written only while nobody else can read it: before the release store that
//   sets kLive (Register), and when it is destroyed, after the step that cleared kLive
//   and once no thread that could have seen kLive is inside (at once where no other thread
//   can be inside; otherwise through the lock's epochs). A lookup reads kLive and then the
//   value, and writes nothing;
// - every change of a registered entry's state is one atomic step from a state that has
//   kLive (compare-exchange), so IncRef, DecRef and lookups racing on one handle each see
//   either the entry or its removal, never a mix; a DecRef that would go below 0 changes
//   nothing;
// - where no other thread can be inside the table (plain modes of the lock), the same
//   changes are made with plain loads and stores.
constexpr uint64_t kLive = 1;
constexpr int kCountShift = 1;
constexpr uint64_t kOne = uint64_t{1} << kCountShift;

struct Entry {
    std::atomic<uint64_t> state{0};
    Var var;
};
static_assert(sizeof(Entry) == 32, "memory per handle");

// Destroys the values of a list of removed entries, linked through their state words.
void dropEntries(uintptr_t list) {
    while (list) {
        Entry* e = reinterpret_cast<Entry*>(list);
        list = e->state.load(std::memory_order_relaxed);
        e->var = Var{};
        e->state.store(0, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------------------
// The table: handle h lives at index i = h - 1 of a radix tree of fixed fan-out, 2^48
// entries in all: a top array in static storage, middle nodes, directories and pages of
// 1024 entries. A registration beyond the last index is refused as out of memory.
//
// Invariants:
// - a link is null (never made), a node or page, or the tombstone (what it linked was
//   unlinked for good); it goes only null -> part (made when a handle in its range is about
//   to be issued, published with a compare-exchange; a loser deletes its copy) -> tombstone.
//   Lookups read a tombstone as absent, and nothing ever replaces one, so a part unlinked
//   for good is never made again. Links are read and written sequentially consistent (plain
//   loads on x86), as the lock's grace period needs;
// - a page counts its removals; when the count reaches 1024, every handle of the page has
//   been issued and removed, so the page can hold nothing more, and registrations never
//   reach it again. The thread whose addition completes the count (exactly one) unlinks
//   the page while still inside and retires it to the lock, which deletes it once every
//   reader that could still hold it has left (at once where no other thread can be
//   inside); a directory or middle node whose children have all been unlinked goes with
//   it. So that threads removing handles of one page do not all write its counter, a
//   removal under the shared lock is first counted in its lock slot's batch (one page and
//   a count), which is added to the page when a removal of the slot falls in another
//   page, or when NumHandles has the registry to itself;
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

template <class T>
T* tombstone() {
    return reinterpret_cast<T*>(uintptr_t{1});
}
// A link's part, or null when there is none (never made, or unlinked for good).
template <class T>
T* linked(const std::atomic<T*>& link) {
    T* c = link.load(std::memory_order_seq_cst);
    return reinterpret_cast<uintptr_t>(c) > 1 ? c : nullptr;
}

// The table's parts made and not yet deleted, for the tests; written only when a part is
// made or deleted.
alignas(kLine) std::atomic<int64_t> liveParts{0};

// Pages whose handles have all been removed and whose grace period is over, kept for the
// next pages rather than given back to malloc and asked for again (a page is 32 KiB: glibc
// would trim and grow its heap for it). A kept page is as a new one: every entry empty.
// fork holds the pool, so that a child finds it free.
struct PagePool {
    static constexpr uint32_t kKept = 4;
    std::atomic<uint32_t> busy{0};
    Page* head = nullptr;  // linked through `next`
    uint32_t count = 0;

    void lock() {
        unsigned spins = 0;
        while (busy.exchange(1, std::memory_order_acquire) != 0) cpuRelax(spins);
    }
    void unlock() { busy.store(0, std::memory_order_release); }
    Page* take() {
        lock();
        Page* p = head;
        if (p) {
            head = static_cast<Page*>(p->next);
            --count;
        }
        unlock();
        if (p) {
            p->next = nullptr;
            p->removed.store(0, std::memory_order_relaxed);
        }
        return p;
    }
    // False when the pool is full.
    bool keep(Page* p) {
        lock();
        const bool kept = count < kKept;
        if (kept) {
            p->next = head;
            head = p;
            ++count;
        }
        unlock();
        return kept;
    }
};
alignas(kLine) PagePool pagePool;

alignas(kLine) std::atomic<int64_t> pagesAllocated{0};  // for the tests
alignas(kLine) std::atomic<int64_t> partsLinked{0};     // for the tests: parts ever linked

template <class T>
T* makePart() {
    if constexpr (std::is_same_v<T, Page>) {
        if (Page* p = pagePool.take()) return p;
        T* p = new T();
        pagesAllocated.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    return new T();
}

// What a link leads to, made when the link is null; null at a tombstone. May throw
// std::bad_alloc.
template <class T>
T* child(std::atomic<T*>& link) {
    T* c = link.load(std::memory_order_seq_cst);
    if (c) return c == tombstone<T>() ? nullptr : c;
    if (inspect::hooks.allocate) inspect::hooks.allocate();
    T* fresh = makePart<T>();
    if (link.compare_exchange_strong(c, fresh, std::memory_order_seq_cst)) {
        liveParts.fetch_add(1, std::memory_order_relaxed);
        partsLinked.fetch_add(1, std::memory_order_relaxed);
        return fresh;
    }
    if constexpr (std::is_same_v<T, Page>) {
        if (pagePool.keep(fresh)) return c == tombstone<T>() ? nullptr : c;
    }
    delete fresh;
    return c == tombstone<T>() ? nullptr : c;
}

// What an operation unlinked from the table. Deleted when the operation has left the
// registry, unless retired to the lock first.
struct Unlinked {
    Page* page = nullptr;
    Dir* dir = nullptr;
    Mid* mid = nullptr;

    template <class T>
    static void destroy(RegistryLock::Retired* r) {
        drop(static_cast<T*>(r));
    }
    template <class T>
    static void drop(T* part) {
        if (!part) return;
        liveParts.fetch_sub(1, std::memory_order_relaxed);
        if constexpr (std::is_same_v<T, Page>) {
            if (pagePool.keep(part)) return;
        }
        delete part;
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
        drop(page);
        drop(dir);
        drop(mid);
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
// - `issued` is the last handle number taken (handles are indices + 1); it only grows, by
//   one fetch-add per registration under the shared lock (in the plain modes by a plain
//   store, once the page of the number exists), so no number is taken twice. Under the
//   shared lock a number is taken before its page is known to exist: the page is almost
//   always there (made in advance halfway through the page before), and is made otherwise. When it cannot be made (no memory), the number is
//   not lost: it goes back as a spare, into one of `spares` (index + 1; 0 for an empty
//   slot), and every registration takes a spare, when there is one, before it takes a new
//   number. So a registration that fails uses up no number and leaves nothing made for it
//   behind (what it made on the way, a node or a directory, is that of a number that is
//   issued later, so its page still fills and goes), and the numbers stay 1, 2, 3... in a
//   process with one thread. A spare's page is never retired (its number was never issued,
//   so the page cannot complete), so it can always be made again;
// - `spareCount` counts the spares, raised after a slot is filled and lowered after one is
//   emptied: only a hint that a registration reads to know whether to look at the slots
//   (it is on a line of its own, read by every registration, written only when a number
//   goes back or is taken back). The spare slots themselves are what counts;
// - more than kSpares numbers handed back at once (as many registrations failing for want
//   of memory at the same moment) find no slot: such a registration stays inside and keeps
//   trying to make its page or to find a slot, yielding in between, so its number is never
//   lost (NumHandles and fork wait for it meanwhile; with one traced registration at a time,
//   or in the plain modes, a slot is always free);
// - the live handles are the numbers taken (at most kCapacity: a number beyond is refused,
//   never registered) less the spares and less those gone: removals, counted in the lock
//   slots' batches until added to their page, then in the slots' `gone`. So a registration
//   writes nothing but the counter and its entry. The count is read with the registry to
//   the reader alone (no registration or removal halfway, so no number between taken and
//   registered or handed back), so it is exact;
// - a traced operation holds the lock's trace lock from before its change of the table to
//   after its line, so that the lines come out in the order of the events (one traced
//   registration at a time, so at most one spare goes back at a time then).
constexpr int kSpares = 64;

struct Registry {
    RegistryLock lock{&dropEntries};
    alignas(kLine) std::atomic<uint64_t> issued{0};
    alignas(kLine) std::atomic<int32_t> spareCount{0};
    alignas(kLine) std::atomic<uint64_t> spares[kSpares]{};
    alignas(kLine) std::atomic<Mid*> top[1u << kTopBits]{};

    // Takes a spare number back into `i`; false when there is none. Caller is inside.
    bool takeSpare(uint64_t& i) {
        if (spareCount.load(std::memory_order_relaxed) == 0) return false;
        for (std::atomic<uint64_t>& s : spares) {
            uint64_t v = s.load(std::memory_order_relaxed);
            if (v && s.compare_exchange_strong(v, 0, std::memory_order_relaxed)) {
                spareCount.fetch_sub(1, std::memory_order_relaxed);
                i = v - 1;
                return true;
            }
        }
        return false;
    }

    // Hands index i, taken but not registered, back as a spare; false when every slot is
    // full. Caller is inside.
    bool handBack(uint64_t i) {
        for (std::atomic<uint64_t>& s : spares) {
            uint64_t v = 0;
            if (s.load(std::memory_order_relaxed) == 0 &&
                s.compare_exchange_strong(v, i + 1, std::memory_order_relaxed)) {
                spareCount.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    // The page of index i, which was taken for a registration and is not issued yet, made
    // when missing. When it cannot be made, i goes back as a spare and std::bad_alloc
    // propagates. Caller is inside.
    Page* pageOfTaken(uint64_t i) {
        for (unsigned spins = 0;; cpuRelax(spins)) {
            try {
                // Never null: the page of a number not yet issued cannot have been retired.
                Page* p = pageFor(i);
                assert(p);
                return p;
            } catch (const std::bad_alloc&) {
                if (handBack(i)) throw;
            }
        }
    }

    // The page that holds handle h, or null when there is none. Caller is inside.
    Page* pageOf(GoHandle h) {
        if (h < 1) return nullptr;
        const uint64_t i = static_cast<uint64_t>(h) - 1;
        if (i >= kCapacity) return nullptr;
        Mid* m = linked(top[topOf(i)]);
        if (!m) return nullptr;
        Dir* d = linked(m->children[midOf(i)]);
        if (!d) return nullptr;
        return linked(d->children[dirOf(i)]);
    }

    // The entry of handle h, or null when its page does not exist. Caller is inside.
    Entry* find(GoHandle h) {
        Page* p = pageOf(h);
        return p ? &p->at(static_cast<uint64_t>(h) - 1) : nullptr;
    }

    // The page of index i, made when missing; null when a part on its way was unlinked for
    // good. Caller is inside.
    Page* pageFor(uint64_t i) {
        Mid* m = child(top[topOf(i)]);
        if (!m) return nullptr;
        Dir* d = child(m->children[midOf(i)]);
        if (!d) return nullptr;
        return child(d->children[dirOf(i)]);
    }

    // Unlinks the page of index i, which can hold nothing more, and the nodes above it that
    // are left with nothing. Caller is inside; what it unlinks may be deleted once no other
    // thread is inside or after a grace period.
    void unlinkPage(uint64_t i, Unlinked& out) {
        std::atomic<Mid*>& toMid = top[topOf(i)];
        Mid* m = linked(toMid);
        std::atomic<Dir*>& toDir = m->children[midOf(i)];
        Dir* d = linked(toDir);
        std::atomic<Page*>& toPage = d->children[dirOf(i)];
        out.page = linked(toPage);
        toPage.store(tombstone<Page>(), std::memory_order_seq_cst);
        if (d->unlinked.fetch_add(1, std::memory_order_acq_rel) + 1 < Dir::kSize) return;
        out.dir = d;
        toDir.store(tombstone<Dir>(), std::memory_order_seq_cst);
        if (m->unlinked.fetch_add(1, std::memory_order_acq_rel) + 1 < Mid::kSize) return;
        out.mid = m;
        toMid.store(tombstone<Mid>(), std::memory_order_seq_cst);
    }

    // Counts `n` removals in the page of index i; true when that completes the page, which
    // the caller then unlinks.
    bool countRemovals(uint64_t i, uint32_t n) {
        Page* p = pageOf(static_cast<GoHandle>(i + 1));
        if (!p) return false;  // not reached: a page stays while it has removals to count
        return p->removed.fetch_add(n, std::memory_order_acq_rel) + n == kPageSize;
    }

    // Adds a slot's batch `b` to its page and to the slot's `gone`; returns the index of a
    // page that this completed, or kCapacity.
    uint64_t settle(RegistryLock::Slot& slot, uint64_t b) {
        if (b == 0) return kCapacity;
        const uint64_t page = ((b >> kBatchShift) - 1) << kPageBits;
        const uint32_t n = static_cast<uint32_t>(b & kBatchCount);
        slot.gone.fetch_add(n, std::memory_order_release);
        return countRemovals(page, n) ? page : kCapacity;
    }

    // Counts the removal of index i in the batch of `slot`; when the batch held another
    // page, settles that one, and returns the index of a page that this completed, or
    // kCapacity.
    uint64_t batchRemoval(RegistryLock::Slot& slot, uint64_t i) {
        const uint64_t mine = ((i >> kPageBits) + 1) << kBatchShift;
        uint64_t b = slot.batch.load(std::memory_order_relaxed);
        for (;;) {
            if ((b >> kBatchShift << kBatchShift) == mine) {
                if (slot.batch.compare_exchange_weak(b, b + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                    return kCapacity;
            } else if (slot.batch.compare_exchange_weak(b, mine + 1, std::memory_order_acq_rel,
                                                        std::memory_order_relaxed)) {
                return settle(slot, b);
            }
        }
    }

    // The handles registered. Caller has the registry to itself (`plain`: no other thread
    // can be inside at all): every batch is settled first, so that the count is exact and
    // the pages that can hold nothing more go.
    int64_t live(bool plain) {
        int64_t gone = 0;
        for (int k = 0; k < RegistryLock::kSlots; ++k) {
            RegistryLock::Slot& s = lock.slot(k);
            const uint64_t complete = settle(s, s.batch.exchange(0, std::memory_order_relaxed));
            if (complete != kCapacity) {
                Unlinked out;
                unlinkPage(complete, out);
                // Retired entries of the page may wait for their grace period still.
                if (!plain || lock.removalsWait()) out.retireTo(lock);
            }
            gone += s.gone.load(std::memory_order_relaxed);
        }
        for (std::atomic<uint64_t>& s : spares) gone += s.load(std::memory_order_relaxed) != 0;
        const uint64_t taken = issued.load(std::memory_order_relaxed);
        return static_cast<int64_t>(taken < kCapacity ? taken : kCapacity) - gone;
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
// the registry is free and holds it across the fork, together with the bias, the deletion
// of retired parts and the trace lines: no thread is inside or halfway through any of them
// then, and the child's lock is made free again. The lock has no other state that a thread
// could leave behind (its slots are not owned), so a child's threads simply take slots.
__attribute__((constructor)) void startRegistry() {
    registry().lock.startUp();
    pthread_atfork(
        [] {
            registry().lock.holdForFork();
            pagePool.lock();
        },
        [] {
            pagePool.unlock();
            registry().lock.releaseAfterFork();
        },
        [] {
            pagePool.unlock();
            registry().lock.resetInForkChild();
        });
}

// The value of a registered entry in place, or an empty Ref. Caller is inside.
Ref view(Entry* e) {
    if (!e || !(e->state.load(std::memory_order_acquire) & kLive)) return {};
    return Ref{e->var.ptr.get(), e->var.type, &e->var.ptr};
}

// Holds the trace lock for a traced operation.
std::unique_lock<std::mutex> traceGuard(bool trace) {
    return trace ? std::unique_lock<std::mutex>(registry().lock.traceLock()) : std::unique_lock<std::mutex>();
}

// The shared way in for a lookup of a thread that does not own the registry: kept out of
// Lookup, so that a process without threads, and the owner, find their handle with little
// else to do.
__attribute__((noinline)) void enterSharedForLookup(RegistryLock& l) noexcept {
    if (tState.mode == Mode::Outside) l.enter();
}

}  // namespace

// A process without threads: the depth of its Scopes, and what was deferred meanwhile,
// destroyed when the outermost ends. Only its one thread touches them (a Scope begun alone
// is ended by the thread that began it, and no other thread begins one alone).
int detail::aloneDepth = 0;
Deferred* detail::aloneDeferred = nullptr;

void Scope::destroyAloneDeferred() noexcept {
    while (Deferred* d = detail::aloneDeferred) {
        detail::aloneDeferred = d->next;
        d->destroy(d);
    }
}

namespace {
// enterScope for a thread that does not own the bias (its state is thread-local): true when
// its Scope is the outermost.
__attribute__((noinline)) bool enterScopeOther() noexcept {
    ThreadState& t = tState;
    if (t.scopes) return false;
    t.scopes = 1;
    return true;
}
}  // namespace

int Scope::enterScope() noexcept {
    if (singleThreaded()) {
        ++detail::aloneDepth;
        return kAlone;
    }
    RegistryLock& l = registry().lock;
    if (l.isOwner()) {
        ThreadState& o = l.ownerState();
        if (o.scopes) return kNested;
        o.scopes = 1;
        return kOwner;
    }
    return enterScopeOther() ? kOuter : kNested;
}

// The end of a Scope that entered, or that began alone in a process that has had a thread
// since (the inline part in handle.h has counted its depth).
void Scope::leaveScope(int how) noexcept {
    RegistryLock& l = registry().lock;
    if (how == kOwner) return leaveOwner();
    ThreadState& t = l.state();
    if (how == kOuter) t.scopes = 0;
    if (t.mode != Mode::Outside) l.leave(t);
    if (how == kOuter && RegistryLock::backlogged(t)) l.throttle(t);
}

// The end of the owner's outermost Scope, apart from leaveScope so that its usual way out
// (inside by the bias, or outside already, nothing waiting) saves no registers. The owner of
// the bias stays the owner while it lives: its state is where it was.
__attribute__((noinline)) void Scope::leaveOwner() noexcept {
    RegistryLock& l = registry().lock;
    l.ownerState().scopes = 0;
    if (!l.leaveOwnedQuick()) leaveScope(kOuter);
}

void Leave() noexcept {
    if (singleThreaded()) return;
    RegistryLock& l = registry().lock;
    ThreadState& t = l.state();
    if (t.mode != Mode::Outside) l.leave(t);
}

GoHandle Register(const char* typeName, Var value) {
    if (IfaceIsNil(value)) return -1;
    Registry& r = registry();
    const bool trace = handleTrace;
    // What may fail leaves the registry as it was: the rendering is made before anything
    // is taken, and a number whose page cannot be made goes back as a spare (or, in the
    // plain modes, is stored as taken only once its page exists). A spare goes first;
    // otherwise a new number is taken with one fetch-add, and its page, almost always made
    // in advance, is looked up.
    std::string shown = trace ? Render(value) : std::string();
    Section section(r.lock);
    auto ordered = traceGuard(trace);
    const bool plain = section.plain();
    uint64_t i;
    Page* page;
    if (r.takeSpare(i)) {
        page = r.pageOf(static_cast<GoHandle>(i + 1));
        if (!page) page = r.pageOfTaken(i);
    } else if (plain) {
        i = r.issued.load(std::memory_order_relaxed);
        if (i >= kCapacity) raise(Fault::Memory, "gopy: all %llu handles have been issued", static_cast<unsigned long long>(i));
        page = r.pageOf(static_cast<GoHandle>(i + 1));
        if (!page) page = r.pageFor(i);  // may throw: no number is taken yet
        r.issued.store(i + 1, std::memory_order_relaxed);
    } else {
        i = r.issued.fetch_add(1, std::memory_order_relaxed);
        // Never registered: the count reads `issued` as kCapacity at most.
        if (i >= kCapacity)
            raise(Fault::Memory, "gopy: all %llu handles have been issued", static_cast<unsigned long long>(kCapacity));
        page = r.pageOf(static_cast<GoHandle>(i + 1));
        if (!page) page = r.pageOfTaken(i);
    }
    if (!plain && (i & (kPageSize - 1)) == kPageSize / 2 && i + kPageSize < kCapacity) {
        // Halfway through a page the next one is made, so that the threads that reach it
        // find it made rather than all making one. It may have been used up and retired
        // meanwhile: then nothing is made.
        if (inspect::hooks.advance) inspect::hooks.advance(static_cast<GoHandle>(i + 1));
        try {
            r.pageFor(i + kPageSize);
        } catch (const std::bad_alloc&) {
            // Made when it is reached, or the failure reported then.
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
    Section section(r.lock);
    Entry* e = r.find(handle);
    if (!e) return;
    auto ordered = traceGuard(trace);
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
    // Destroyed after the registry has been left: a removed value that no other thread can
    // hold (a destructor may take time, or free a large storage) and the table parts that
    // can hold nothing more.
    Unlinked unlinked;
    Var released;
    std::string refused;
    bool collect = false;
    bool plain = true;
    const uint64_t i = static_cast<uint64_t>(handle) - 1;
    {
        Section section(r.lock);
        Page* page = r.pageOf(handle);
        if (!page) return;
        Entry* e = &page->at(i);
        plain = section.plain();
        auto ordered = traceGuard(trace);
        uint64_t s = e->state.load(std::memory_order_relaxed);
        for (;;) {
            if (!(s & kLive)) return;
            const uint64_t count = s >> kCountShift;
            if (count == 0) {
                // Below 0: nothing changes; the message shows the value.
                refused = Render(e->var);
                break;
            }
            if (count > 1) {
                if (plain) e->state.store(s - kOne, std::memory_order_relaxed);
                else if (!e->state.compare_exchange_weak(s, s - kOne, std::memory_order_relaxed)) continue;
                if (trace) traceLine("gopy DecRef: %lld: %lld\n", handle, static_cast<long long>(count - 1));
                return;
            }
            // The count comes to 0: the entry goes. Its value stays until no thread that
            // may have looked it up is inside.
            if (plain) {
                e->state.store(0, std::memory_order_relaxed);
            } else if (!e->state.compare_exchange_weak(s, 0, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                continue;
            }
            if (trace) traceLine("gopy DecRef: %lld\n", handle);
            // The removal that completes a page's count unlinks the page.
            if (plain) {
                released = std::move(e->var);
                add(r.lock.slot(0).gone, 1, true);
                const uint32_t n = page->removed.load(std::memory_order_relaxed) + 1;
                page->removed.store(n, std::memory_order_relaxed);
                if (n == kPageSize) r.unlinkPage(i, unlinked);
            } else {
                collect = r.lock.retireEntry(section.state(), e->state);
                const uint64_t complete = r.batchRemoval(section.slot(), i);
                if (complete != kCapacity) r.unlinkPage(complete, unlinked);
            }
            break;
        }
    }
    // A removal leaves the registry even inside an exported function: it is the function's
    // last use of it.
    Leave();
    if (!refused.empty())
        raise(Fault::Value, "gopy DecRef ref count %lld for handle: %lld, ifc %s", -1LL, handle, refused.c_str());
    if (unlinked.page && (!plain || r.lock.removalsWait())) unlinked.retireTo(r.lock);
    else if (collect) r.lock.collect();
}

void Defer(Deferred* d) noexcept {
    if (singleThreaded()) {
        if (detail::aloneDepth == 0) {
            d->destroy(d);
        } else {
            d->next = detail::aloneDeferred;
            detail::aloneDeferred = d;
        }
        return;
    }
    RegistryLock& l = registry().lock;
    ThreadState* t = &l.state();
    const bool entered = t->mode == Mode::Outside;
    if (entered) t = &l.enter();
    l.defer(*t, d);
    // A caller outside any Scope is inside for the call only.
    if (entered && t->scopes == 0) l.leave(*t);
}

bool InsideAlone() noexcept {
    if (singleThreaded()) return true;
    const Mode m = registry().lock.state().mode;
    return m == Mode::Biased || m == Mode::Exclusive;
}

Ref Lookup(GoHandle handle) {
    if (handle < 1) return {};
    Registry& r = registry();
    if (!singleThreaded()) {
        RegistryLock& l = r.lock;
        if (!l.isOwner()) enterSharedForLookup(l);
        else if (l.ownerState().mode == Mode::Outside) l.enterOwned();
    }
    return view(r.find(handle));
}

Var VarFromHandleTry(GoHandle handle, const char*, std::string* error) {
    if (handle < 1) {
        if (error) *error = "gopy: nil handle";
        return {};
    }
    Registry& r = registry();
    {
        Section section(r.lock);
        if (Ref v = view(r.find(handle))) return Var{v.share(v.ptr), v.type};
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
    if (singleThreaded()) return r.live(true);
    Leave();
    r.lock.enterExclusive();
    if (inspect::hooks.counting) inspect::hooks.counting();
    const int64_t n = r.live(r.lock.state().mode != Mode::Exclusive);
    r.lock.leave();
    r.lock.settle();
    return n;
}

namespace inspect {
int ReaderSlot() { return registry().lock.slotIndex(registry().lock.state()); }
int64_t ReadersInside() { return registry().lock.readersInside(); }
int64_t TableParts() { return liveParts.load(std::memory_order_relaxed); }
int64_t PagesAllocated() { return pagesAllocated.load(std::memory_order_relaxed); }
int64_t PartsLinked() { return partsLinked.load(std::memory_order_relaxed); }
bool Biased() { return registry().lock.biased(); }
uint64_t Epoch() { return registry().lock.epoch(); }
void Collect() { registry().lock.collect(true); }
}  // namespace inspect


}  // namespace vezor::gopyh
