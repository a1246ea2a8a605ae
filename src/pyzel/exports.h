// Declarations of the 215 exported functions, for C++ callers of the shared object.
#pragma once

#include "pyzel/pyzel.h"

namespace vezor::pyzel {
#define VZ_RECORD(P, T)
#define VZ_FN0(name, R, impl) extern "C" R::C name();
#define VZ_FN1(name, R, impl, K1, n1, w1) extern "C" R::C name(K1::C n1);
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2) extern "C" R::C name(K1::C n1, K2::C n2);
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3) \
    extern "C" R::C name(K1::C n1, K2::C n2, K3::C n3);
#include "pyzel/functions.def"
#undef VZ_RECORD
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
}  // namespace vezor::pyzel
