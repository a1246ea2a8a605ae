// The exported functions: each waits for start-up, then runs its family's work.
#include "pyzel/exports.h"

#include "pyzel/pyzel.h"

#define VZ_API __attribute__((visibility("default")))

namespace vezor::pyzel {
#define VZ_RECORD(P, T)
#define VZ_FN0(name, R, impl) \
    extern "C" VZ_API R::C name() { return guarded<R::C>([&] { return impl(); }); }
#define VZ_FN1(name, R, impl, K1, n1, w1) \
    extern "C" VZ_API R::C name(K1::C n1) { return guarded<R::C>([&] { return impl(n1); }); }
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2)                \
    extern "C" VZ_API R::C name(K1::C n1, K2::C n2) {                \
        return guarded<R::C>([&] { return impl(n1, n2); });          \
    }
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3)    \
    extern "C" VZ_API R::C name(K1::C n1, K2::C n2, K3::C n3) {      \
        return guarded<R::C>([&] { return impl(n1, n2, n3); });      \
    }
#include "pyzel/functions.def"
}  // namespace vezor::pyzel
