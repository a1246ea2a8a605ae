// The 215 exported functions: declared once, in the public C header that the build writes from
// the function table (vezor.h), and made visible in this namespace for the library's C++ code.
// exports.cpp defines them against these declarations, so a definition whose C types differ
// from the header's does not compile.
#pragma once

#include "pyzel/pyzel.h"
#include "vezor.h"

namespace vezor::pyzel {
#define VZ_RECORD(P, T)
#define VZ_FN0(name, ...) using ::name;
#define VZ_FN1(name, ...) using ::name;
#define VZ_FN2(name, ...) using ::name;
#define VZ_FN3(name, ...) using ::name;
#include "pyzel/functions.def"
#undef VZ_RECORD
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
}  // namespace vezor::pyzel
