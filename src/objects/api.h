// The library as the object layer reaches it: one pointer per exported function of the
// function table, typed from vezor.h and looked up in the _vezor module's own shared object
// when vezor._objects is imported, so that both modules work on one registry.
#pragma once

#include "pyzel/table.h"
#include "vezor.h"

namespace vezor::objects {

struct Api {
#define VZ_RECORD(P, T)
#define VZ_FN0(name, ...) decltype(&::name) name;
#define VZ_FN1(name, ...) decltype(&::name) name;
#define VZ_FN2(name, ...) decltype(&::name) name;
#define VZ_FN3(name, ...) decltype(&::name) name;
#include "pyzel/functions.def"
#undef VZ_RECORD
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
};

extern Api api;

// Imports _vezor and fills `api` from its shared object, which the import has loaded; false
// with a Python exception set when that fails.
bool loadApi();

}  // namespace vezor::objects
