// For the benchmark's comparison registries, whose lookups copy the value out under their
// lock: the library's in-place lookups (Lookup, Scope, Leave) served from copies that the
// calling thread keeps until it leaves the registry, as those registries' callers kept
// their copies for the length of a call.
#pragma once

#include <vector>

#include "gopyh/handle.h"

namespace vezor::gopyh::held {

struct Copies {
    Var kept[8];
    int n = 0;
    std::vector<Var> more;  // a call that looks up more than eight values
    bool scoped = false;
    Deferred* deferred = nullptr;  // what the call's writes unpublished
};
inline thread_local Copies tCopies;

// In a process without threads a Scope only counts its depth inline and calls
// destroyAloneDeferred at the end of the outermost one when aloneDeferred is set: this marker
// set there asks for the release of what the call kept.
inline Deferred releaseMarker;
inline void markAlone() {
    if (detail::processAlone()) detail::aloneDeferred = &releaseMarker;
}

inline Ref keep(Var v) {
    Copies& c = tCopies;
    Var* at;
    if (c.n < 8) {
        at = &c.kept[c.n++];
    } else {
        c.more.reserve(64);  // addresses stay while the call lasts
        c.more.push_back({});
        at = &c.more.back();
    }
    *at = std::move(v);
    markAlone();
    return Ref{at->ptr.get(), at->type, &at->ptr};
}

inline void release() {
    Copies& c = tCopies;
    for (int i = 0; i < c.n; ++i) c.kept[i] = {};
    c.n = 0;
    c.more.clear();
    // These registries have no grace period: what a call unpublished goes when the call
    // ends. The benchmark writes no value that another thread reads meanwhile.
    while (Deferred* d = c.deferred) {
        c.deferred = d->next;
        d->destroy(d);
    }
}

}  // namespace vezor::gopyh::held

// The in-place interface over a registry's VarFromHandle.
#define VZ_HELD_COPIES_INTERFACE                                              \
    int Scope::enterScope() noexcept {                                        \
        if (held::tCopies.scoped) return kNested;                             \
        held::tCopies.scoped = true;                                          \
        return kOuter;                                                        \
    }                                                                         \
    void Scope::leaveScope(int) noexcept {                                    \
        held::tCopies.scoped = false;                                         \
        held::release();                                                      \
    }                                                                         \
    void Leave() noexcept { held::release(); }                                \
    void Defer(Deferred* d) noexcept {                                        \
        d->next = held::tCopies.deferred;                                     \
        held::tCopies.deferred = d;                                           \
        held::markAlone();                                                    \
    }                                                                         \
    int detail::aloneDepth = 0;                                               \
    Deferred* detail::aloneDeferred = nullptr;                                \
    void Scope::destroyAloneDeferred() noexcept {                             \
        detail::aloneDeferred = nullptr;                                      \
        held::release();                                                      \
    }                                                                         \
    bool InsideAlone() noexcept { return false; }                             \
    Ref Lookup(GoHandle handle) {                                             \
        Var v = VarFromHandle(handle, "");                                    \
        return v ? held::keep(std::move(v)) : Ref{};                          \
    }
