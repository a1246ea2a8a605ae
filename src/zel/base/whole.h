// Records written and copied whole.
//
// A record is written whole by a setter of a nested record and by `set` or `append` of a
// record element; it is copied whole by those calls (their source) and by the compiles that
// work on a copy of their receiver. A copy is one version of its source: it never mixes two
// whole writes. Each field stays one atomic value (shared.h), so single-field reads and
// writes need nothing of this: a text set stays one exchange, and a field that another call
// sets alone while a copy is made comes out whole, as before or after that set.
//
// Whole writes count themselves in a small table per record type, chosen by the record's
// address: `begun` before the first field is written, `ended` after the last. A copy reads
// `begun`, finds `ended` equal to it (no whole write under way), copies, and reads `begun`
// again: unchanged, no whole write began meanwhile, and the copy is one version; otherwise it
// copies again. Copies write nothing shared, so copies of one hot record from many threads
// keep their speed; writers of records that share a slot of the table only make each
// other's copies try again. Where the calling thread is alone in the registry, nobody can
// write meanwhile and none of this is done.
//
// A whole writer copies its source before it counts itself begun, and once begun takes no
// lock but locks of the next level (WriterLocks): a copy that waits for a write under way,
// even while holding a lock, waits for a writer that can finish, and two writers that copy
// each other's targets never wait for each other. The tables are per record type
// for that reason: a copy of a record without sequences, made under a lock of level 1,
// never waits for a writer of a record with sequences (which takes locks of level 1 while
// it writes).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <type_traits>

#include "zel/base/shared.h"

namespace vezor {

// Records as values: plain structs with fields. Texts, references and other classes with
// constructors of their own are not records.
template <class T>
inline constexpr bool isWholeRecord = std::is_aggregate_v<T> && !std::is_empty_v<T>;

struct alignas(64) WholeCount {
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> ended{0};
};

// The whole writes of records of type R, by address.
template <class R>
struct WholeWrites {
    static constexpr int kSlots = 1 << 6;
    static WholeCount& of(const void* r) noexcept {
        return table[slotOf<6>(r)];
    }

private:
    static inline WholeCount table[kSlots];
};

// The parts of a record R that are written whole at their own address, which a copy of R
// checks: R itself, unless specialised (a record with a nested record that has a setter).
template <class R>
struct WholeParts {
    static constexpr int n = 1;
    static void of(const R& r, WholeCount** out) noexcept { out[0] = &WholeWrites<R>::of(&r); }
};

// Counts a whole write of `r` for its scope; nothing where the caller is alone.
template <class R>
class WholeWrite {
public:
    // `alone`: whether the caller is alone in the registry (writerAlone), as it has found.
    WholeWrite(const R& r, bool alone) noexcept {
        if (alone) return;
        count_ = &WholeWrites<R>::of(&r);
        count_->begun.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);  // before the fields' stores
    }
    ~WholeWrite() {
        if (count_) count_->ended.fetch_add(1, std::memory_order_release);
    }
    WholeWrite(const WholeWrite&) = delete;
    WholeWrite& operator=(const WholeWrite&) = delete;

private:
    WholeCount* count_ = nullptr;
};

// Runs `read` (which reads `r`, field by field) until it has read one version of `r`: no
// whole write of `r` under way or begun while it ran. `read` may run more than once.
template <class R, class Read>
void readWhole(const R& r, Read&& read) {
    constexpr int n = WholeParts<R>::n;
    WholeCount* parts[n];
    WholeParts<R>::of(r, parts);
    uint64_t begun[n];
    for (unsigned spins = 0;; ++spins) {
        bool quiet = true;
        for (int i = 0; i < n; ++i) {
            begun[i] = parts[i]->begun.load(std::memory_order_acquire);
            quiet = quiet && parts[i]->ended.load(std::memory_order_acquire) == begun[i];
        }
        if (quiet) {
            read();
            std::atomic_thread_fence(std::memory_order_acquire);  // after the fields' loads
            bool same = true;
            for (int i = 0; i < n; ++i)
                same = same && parts[i]->begun.load(std::memory_order_relaxed) == begun[i];
            if (same) return;
        }
        if (spins < 64) __builtin_ia32_pause();
        else std::this_thread::yield();
    }
}

// A copy of `r` that is one version of it; `alone` as for WholeWrite.
template <class R>
R copyWhole(const R& r, bool alone = writerAlone()) {
    if constexpr (!isWholeRecord<R>) {
        return R(r);
    } else {
        if (alone) return R(r);
        std::optional<R> copy;
        readWhole(r, [&] { copy.emplace(r); });
        return std::move(*copy);
    }
}

}  // namespace vezor
