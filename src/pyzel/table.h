// The families of the function table, written in terms of five hooks that each includer
// of functions.def defines for its own expansion:
//   VZ_FN0(name, R, impl)                             no parameters
//   VZ_FN1..VZ_FN3(name, R, impl, K, param, word, ...) one to three parameters
//   VZ_RECORD(P, T)                                   a record type of package P
// R and K are kinds (kinds.h): they give the C types at the exported boundary and, in the
// Python layer, the parse unit and conversions. `word` is the parameter's C type word in the
// docstring; `impl` is the library function behind the exported one.
#pragma once

#define VZ_H(n) Handle, n, "int64_t"
#define VZ_I(n) Index, n, "int"

// Expands the helpers above before the hook sees its arguments.
#define VZ_X(hook, ...) hook(__VA_ARGS__)

#define VZ_SLICE(E, WORD)                                                                  \
    VZ_FN0(Slice_##E##_CTor, Handle, SeqOps<E_##E>::CTor)                                  \
    VZ_X(VZ_FN1, Slice_##E##_len, Count, SeqOps<E_##E>::len, VZ_H(handle))                 \
    VZ_X(VZ_FN2, Slice_##E##_elem, Out<E_##E>, SeqOps<E_##E>::elem, VZ_H(handle), VZ_I(idx)) \
    VZ_X(VZ_FN3, Slice_##E##_subslice, Handle, SeqOps<E_##E>::subslice, VZ_H(handle),       \
         VZ_I(st), VZ_I(ed))                                                               \
    VZ_X(VZ_FN3, Slice_##E##_set, Void, SeqOps<E_##E>::set, VZ_H(handle), VZ_I(idx),        \
         In<E_##E>, value, WORD)                                                           \
    VZ_X(VZ_FN2, Slice_##E##_append, Void, SeqOps<E_##E>::append, VZ_H(handle), In<E_##E>,  \
         value, WORD)

#define VZ_CTOR(P, T) VZ_RECORD(P, T) VZ_FN0(P##_##T##_CTor, Handle, recordCtor<P::T>)

// A text field: Get hands out a copy, Set copies the text in.
#define VZ_TEXT(P, T, F)                                                                   \
    VZ_X(VZ_FN1, P##_##T##_##F##_Get, Text, textGet<&P::T::F>, VZ_H(handle))             \
    VZ_X(VZ_FN2, P##_##T##_##F##_Set, Void, textSet<&P::T::F>, VZ_H(handle), Text, val, "char *")

// A field that crosses as a 64-bit value: a sequence, a nested record, a reference or a number.
#define VZ_FIELD(P, T, F)                                                                  \
    VZ_X(VZ_FN1, P##_##T##_##F##_Get, Handle, fieldGet<&P::T::F>, VZ_H(handle))          \
    VZ_X(VZ_FN2, P##_##T##_##F##_Set, Void, fieldSet<&P::T::F>, VZ_H(handle), Handle, val, "int64_t")
