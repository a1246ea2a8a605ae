// Slice<T>: the growable sequence that core records hold and the handle layer hands out.
//
// A slice is a window on a storage: `data` points at its element 0 and owns the storage
// (an aliasing shared_ptr), `len` counts its elements and `cap` the positions from element 0
// to the end of the storage. Copies and sub-slices share the storage; an append within the
// capacity writes into it, an append at capacity moves only the appending slice to a new,
// larger storage. The nil slice has no storage and length and capacity 0.
//
// Elements of a type without fields take no room: a slice of such elements never allocates.
// Its storage is the shared empty location whatever its capacity, and every element lies
// there; length and capacity follow the same rules as for any other slice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace vezor {

// The one process-wide location without content. Values without fields (records without
// fields, the elements of their slices) and the storage of new empty slices refer to it.
alignas(std::max_align_t) inline unsigned char emptyLocation[16];

// A reference to the empty location as a T; it owns nothing, so copying it costs nothing.
template <class T>
std::shared_ptr<T> atEmptyLocation() {
    return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(emptyLocation));
}

template <class T>
struct Slice {
    static constexpr bool kNoRoom = std::is_empty_v<T>;  // elements without fields

    std::shared_ptr<T> data;  // element 0; owns (a share of) the storage
    int64_t len = 0;
    int64_t cap = 0;

    T& operator[](int64_t i) const {
        if constexpr (kNoRoom) return *data.get();
        else return data.get()[i];
    }

    // Elements [st, ed) with the capacity that remains; the caller has checked
    // 0 <= st <= ed <= cap. A window of capacity 0 keeps the parent's start, so that no
    // slice ever points past the end of its storage.
    Slice sub(int64_t st, int64_t ed) const {
        int64_t ncap = cap - st;
        if (kNoRoom || ncap == 0) return Slice{data, ed - st, ncap};
        return Slice{std::shared_ptr<T>(data, data.get() + st), ed - st, ncap};
    }

    // Adds `v` after the last element, growing the storage geometrically when it is full.
    // The positions past the new length hold T's zero value.
    void append(T v) {
        if (len == cap) grow(len + 1);
        if constexpr (!kNoRoom) data.get()[len] = std::move(v);
        ++len;
    }

    // Moves this slice alone to a new storage of at least `need` positions, the elements
    // copied to its front; everyone else keeps the old storage.
    void grow(int64_t need) {
        int64_t ncap = std::max<int64_t>({need, cap * 2, 4});
        if constexpr (kNoRoom) {
            data = atEmptyLocation<T>();
        } else {
            std::shared_ptr<T[]> store = std::make_shared<T[]>(static_cast<size_t>(ncap));
            T* first = store.get();
            std::copy(data.get(), data.get() + len, first);
            data = std::shared_ptr<T>(std::move(store), first);
        }
        cap = ncap;
    }
};

}  // namespace vezor
