// Writes the two files that describe the exported boundary, both expanded from the function
// table with the C types of its kinds, so that neither can differ from the exports:
//   vezor.h       the public C header: the 215 prototypes, for C callers and for exports.h
//   exports.map   the module's linker version script: the 215 functions, their wrappers and
//                 PyInit__vezor are global, everything else is local
// Usage: boundary HEADER MAP   (run by the build)
#include <cstdio>
#include <string>
#include <vector>

#include "pyzel/pyzel.h"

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

// "char *" + "name" -> "char *name"; "long long" + "name" -> "long long name".
std::string typed(const char* type, const char* name) {
    std::string s = type;
    if (s.back() != '*') s += ' ';
    return s + name;
}

struct Param {
    const char* type;
    const char* name;
};

struct Function {
    const char* name;
    std::string prototype;
};

Function function(const char* result, const char* name, std::vector<Param> params) {
    std::string s = typed(result, name) + "(";
    if (params.empty()) s += "void";
    for (size_t i = 0; i < params.size(); ++i)
        s += (i ? ", " : "") + typed(params[i].type, params[i].name);
    return {name, s + ");"};
}

std::vector<Function> table() {
    return {
#define VZ_RECORD(P, T)
#define VZ_FN0(name, R, impl) function(cName<R::C>(), #name, {}),
#define VZ_FN1(name, R, impl, K1, n1, w1) function(cName<R::C>(), #name, {{cName<K1::C>(), #n1}}),
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2) \
    function(cName<R::C>(), #name, {{cName<K1::C>(), #n1}, {cName<K2::C>(), #n2}}),
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3) \
    function(cName<R::C>(), #name,                                \
             {{cName<K1::C>(), #n1}, {cName<K2::C>(), #n2}, {cName<K3::C>(), #n3}}),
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
 * Threads may call at the same time, but not on one record, nor on sequences that share a
 * storage.
 */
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

bool write(const char* path, const std::string& text) {
    FILE* f = std::fopen(path, "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace
}  // namespace vezor::pyzel

int main(int argc, char** argv) {
    using namespace vezor::pyzel;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HEADER MAP\n", argv[0]);
        return 2;
    }
    std::string header = headerTop;
    std::string map = "/* The module's exported names; written by the build from the function table. */\n"
                      "{\n  global:\n    PyInit__vezor;\n";
    for (const Function& f : table()) {
        header += f.prototype + "\n";
        map += std::string("    ") + f.name + ";\n    _wrap__vezor_" + f.name + ";\n";
    }
    header += headerEnd;
    map += "  local:\n    *;\n};\n";
    for (auto [path, text] : {std::pair{argv[1], &header}, std::pair{argv[2], &map}}) {
        if (!write(path, *text)) {
            std::perror(path);
            return 1;
        }
    }
    return 0;
}
