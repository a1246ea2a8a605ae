// Writes the files that describe the exported boundary, all expanded from the function table
// with the types of its kinds, so that none can differ from the exports:
//   vezor.h       the public C header: the 215 prototypes, for C callers and for exports.h
//   exports.map   the module's linker version script: the 215 functions, their wrappers and
//                 PyInit__vezor are global, everything else is local
//   _vezor.pyi    the module's type stubs: the 215 functions with their parameter names and
//                 the Python types that the wrappers take and return
// Usage: boundary HEADER MAP STUB   (run by the build)
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "pyzel/pyzel.h"
#include "pyzel/write_file.h"

namespace vezor::pyzel {
namespace {

// The C spelling of each type that crosses the boundary. A kind whose C type has none here
// does not link, so a new type cannot reach the header unspelled.
template <class C>
const char* cName();
#define VZ_CNAME(T, S) \
    template <>        \
    const char* cName<T>() { return S; }
VZ_CNAME(void, "void")
VZ_CNAME(char, "char")
VZ_CNAME(signed char, "signed char")
VZ_CNAME(unsigned char, "unsigned char")
VZ_CNAME(short, "short")
VZ_CNAME(unsigned short, "unsigned short")
VZ_CNAME(long, "long")
VZ_CNAME(unsigned long, "unsigned long")
VZ_CNAME(long long, "long long")
VZ_CNAME(unsigned long long, "unsigned long long")
VZ_CNAME(float, "float")
VZ_CNAME(double, "double")
VZ_CNAME(char*, "char *")
#undef VZ_CNAME

// The Python type that the module's wrappers take or return for each kind. A kind without
// one here does not compile, so a new kind cannot reach the stubs untyped.
template <class K>
struct PyType;
#define VZ_PYTYPE(K, S)                              \
    template <>                                      \
    struct PyType<K> {                               \
        static constexpr const char* name = S;       \
    };
VZ_PYTYPE(Void, "None")
VZ_PYTYPE(Handle, "int")
VZ_PYTYPE(Count, "int")
VZ_PYTYPE(Index, "int")
VZ_PYTYPE(Text, "str")
VZ_PYTYPE(Flag, "bool")
#undef VZ_PYTYPE

// Sequence elements follow the element as stored; elements of record sequences are handles.
template <class S>
constexpr const char* elemPyType() {
    if constexpr (std::is_same_v<S, bool>) return "bool";
    else if constexpr (isText<S>) return "str";
    else if constexpr (std::is_floating_point_v<S>) return "float";
    else if constexpr (std::is_integral_v<S> || std::is_class_v<S>) return "int";
    else static_assert(sizeof(S) == 0, "an element type without a Python type");
}
template <class E>
struct PyType<In<E>> {
    static constexpr const char* name = elemPyType<typename E::S>();
};
template <class E>
struct PyType<Out<E>> : PyType<In<E>> {};

// "char *" + "name" -> "char *name"; "long long" + "name" -> "long long name".
std::string typed(const char* type, const char* name) {
    std::string s = type;
    if (s.back() != '*') s += ' ';
    return s + name;
}

struct Param {
    const char* type;
    const char* pyType;
    const char* name;
};

struct Function {
    const char* name;
    std::string prototype;  // in vezor.h
    std::string stub;       // in _vezor.pyi
};

template <class K>
Param param(const char* name) {
    return {cName<typename K::C>(), PyType<K>::name, name};
}

template <class R>
Function function(const char* name, std::vector<Param> params) {
    std::string c = typed(cName<typename R::C>(), name) + "(";
    std::string py = std::string("def ") + name + "(";
    if (params.empty()) c += "void";
    for (size_t i = 0; i < params.size(); ++i) {
        c += (i ? ", " : "") + typed(params[i].type, params[i].name);
        py += std::string(i ? ", " : "") + params[i].name + ": " + params[i].pyType;
    }
    return {name, c + ");", py + ") -> " + PyType<R>::name + ": ..."};
}

std::vector<Function> table() {
    return {
#define VZ_RECORD(P, T)
#define VZ_FN0(name, R, impl) function<R>(#name, {}),
#define VZ_FN1(name, R, impl, K1, n1, w1) function<R>(#name, {param<K1>(#n1)}),
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2) \
    function<R>(#name, {param<K1>(#n1), param<K2>(#n2)}),
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3) \
    function<R>(#name, {param<K1>(#n1), param<K2>(#n2), param<K3>(#n3)}),
#include "pyzel/functions.def"
#undef VZ_RECORD
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
    };
}

const char* const headerTop = R"(/* vezor.h: the C interface of the _vezor shared object. Written by the build from the
 * library's function table; do not edit.
 *
 * The module's shared object exports the functions below with C linkage. Any thread may call
 * them, with or without the Python interpreter lock; each call runs on the calling thread and
 * first waits for the library's start-up (once per process).
 *
 * Handles (long long): a handle is a signed 64-bit number naming a value that the library's
 * registry owns; every number below 1 is the nil handle. Each record constructor, Slice_*_CTor,
 * subslice, elem of a record sequence, getter of a field that holds a record, sequence or
 * reference, zel_LoadProject, base_IZelModel_GetInputs and base_IZelModel_Run registers a new
 * handle with a count of 0. It stays registered until its count is raised with IncRef and
 * lowered to 0 again with DecRef: IncRef(h); DecRef(h); releases a handle that nobody else
 * holds. Each owner raises the count once and lowers it once.
 *
 * Texts (char *): a text passed in is NUL-terminated and copied before the call returns; NULL
 * is the empty text. A text that is stored (the text setters, Slice_string_set,
 * Slice_string_append) must be shorter than 2^30 bytes. Every text returned is a new buffer
 * from malloc, never NULL: the caller frees it with free(), exactly once.
 *
 * Values: booleans cross as char (0 is false, any other value true; 0 or 1 returned). Sequence
 * elements: byte as char (8 bits), int8 signed char, uint8 unsigned char, int16 short, uint16
 * unsigned short, int32 and rune long and uint32 unsigned long (32 bits held), int and int64
 * long long, uint and uint64 unsigned long long, float32 float, float64 double.
 *
 * Errors: a caller error (a handle of the wrong type, a nil or unknown handle where a value is
 * needed, an index or bound outside a sequence, a DecRef below 0, a stored text of 2^30 bytes
 * or more) changes nothing. A thread holding the interpreter lock gets a Python exception and
 * a neutral result; any other thread gets one line on standard error, and the process aborts.
 * A failed model operation is reported in the same way.
 *
 * Threads. )";

// What one call guarantees to threads, and what a series of calls does not: the end of the
// header's opening comment, and (the same words, which a test compares) the README's
// section on threads, which the section on calling from C refers to.
const char* const threadsContract =
    R"(Any thread may call any function at the same time as others, also on
the same values: one record, one sequence, a sequence and its sub-sequences, a field and the
value given to its setter. Each call is one atomic step on what it reads and writes:

- a text read is whole: the text as it was before or after a concurrent set, never a mix;
- a record copied in (by the setter of a nested record, by `set` or `append` of a record
  element, for a compile with `goRun`) is one version of that record, never a mix of two
  writes of it whole, and each of its fields is whole;
- no append is lost: 8 threads appending 10,000 elements each to one sequence leave 80,000,
  each thread's in its own order;
- no write is lost: a call whose source is its own target, a view of it or a value that
  shares its storage reads that source when its write takes effect, so `x.F = x.F` (a field
  set from its own getter) and `s[i] = s[i]` (a record element set from its own `elem`)
  change nothing, whatever other threads write meanwhile;
- a sequence's length and elements agree: every element below the length is one that was
  written, and every element read lies within it.

Calls that only read take no lock and write nothing that other threads read, so reads of
one record from many threads keep their speed. A series of calls is not one step: between a
`len` and an `elem` another thread may set the sequence to a shorter one; a get followed by
a set reads and then writes, and a write of another thread in between is lost; elements
appended one call at a time may be interleaved with other threads' appends. Guard such a
series with a lock of your own.
)";

const char* const headerOpen = R"( */
#ifndef VEZOR_H
#define VEZOR_H

#ifdef __cplusplus
extern "C" {
#endif

)";

const char* const headerEnd = R"(
#ifdef __cplusplus
}
#endif

#endif /* VEZOR_H */
)";

const char* const stubTop = R"(# _vezor: type stubs of the module's functions. Written by the build from the library's
# function table; do not edit.
#
# Handles, counts, indices and integer elements are int; texts are str. Every parameter may
# also be passed by keyword, under the name given here.

)";


}  // namespace
}  // namespace vezor::pyzel

int main(int argc, char** argv) {
    using namespace vezor::pyzel;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HEADER MAP STUB\n", argv[0]);
        return 2;
    }
    std::string header = headerTop;
    // The contract as comment lines, its first line beside the header's "Threads.".
    for (const char* line = threadsContract; *line;) {
        const char* end = std::strchr(line, '\n');
        std::string text(line, end - line);
        if (line != threadsContract) header += text.empty() ? " *" : " * ";
        header += text + "\n";
        line = end + 1;
    }
    header += headerOpen;
    std::string stub = stubTop;
    std::string map = "/* The module's exported names; written by the build from the function table. */\n"
                      "{\n  global:\n    PyInit__vezor;\n";
    for (const Function& f : table()) {
        header += f.prototype + "\n";
        stub += f.stub + "\n";
        map += std::string("    ") + f.name + ";\n    _wrap__vezor_" + f.name + ";\n";
    }
    header += headerEnd;
    map += "  local:\n    *;\n};\n";
    for (auto [path, text] :
         {std::pair{argv[1], &header}, std::pair{argv[2], &map}, std::pair{argv[3], &stub}}) {
        if (!vezor::writeFile(path, *text)) {
            std::perror(path);
            return 1;
        }
    }
    return 0;
}
