// The exported functions: each waits for start-up, then runs its family's work. Each is
// defined against its declaration in vezor.h (C linkage: the same function in any namespace),
// so a definition whose C types differ from the header's does not compile.
#include "vezor.h"

#include "pyzel/pyzel.h"

#define VZ_API __attribute__((visibility("default")))

namespace vezor::pyzel {
// The header's declaration has exactly the C types of the function's kinds (a hard check,
// whatever the warning flags).
#define VZ_SAME(name, type) \
    static_assert(std::is_same_v<decltype(::name), type>, "vezor.h declares " #name " with other C types");
#define VZ_RECORD(P, T)
#define VZ_FN0(name, R, impl)    \
    VZ_SAME(name, R::C())        \
    extern "C" VZ_API R::C name() { return guarded<R::C>([&] { return impl(); }); }
#define VZ_FN1(name, R, impl, K1, n1, w1) \
    VZ_SAME(name, R::C(K1::C))            \
    extern "C" VZ_API R::C name(K1::C n1) { return guarded<R::C>([&] { return impl(n1); }); }
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2)                \
    VZ_SAME(name, R::C(K1::C, K2::C))                                \
    extern "C" VZ_API R::C name(K1::C n1, K2::C n2) {                \
        return guarded<R::C>([&] { return impl(n1, n2); });          \
    }
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3)    \
    VZ_SAME(name, R::C(K1::C, K2::C, K3::C))                         \
    extern "C" VZ_API R::C name(K1::C n1, K2::C n2, K3::C n3) {      \
        return guarded<R::C>([&] { return impl(n1, n2, n3); });      \
    }
#include "pyzel/functions.def"
}  // namespace vezor::pyzel
