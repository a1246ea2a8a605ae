// A libFuzzer harness that turns its input into a run of calls over all 215 functions of
// the library, each made either directly through the exported C function or through the
// Python wrapper of the _vezor module, with the interpreter lock held (the harness embeds
// CPython and runs on the thread that started it).
//
// Arguments are drawn from the handles issued so far in the run and from bad values: 0, -1,
// handles never issued, released handles, handles of every other type, indices and bounds
// around 0, the length and the capacity, extreme integers and floats, and texts with
// invalid UTF-8 (raw bytes through the exports; strs with lone surrogates through Python).
//
// After every call the harness checks:
//   - a pending exception is one that a caller error may raise: TypeError, ValueError,
//     IndexError, MemoryError, RuntimeError only for the seven operations, and, through
//     Python, the parser's OverflowError and the exception of a refused truth test;
//   - an exception leaves the registry as it was: NumHandles is unchanged and the next
//     handle issued is still the next number;
//   - a call that hands out a handle either registers exactly the next number or (for the
//     empty reference fields and the model results) gives -1;
//   - NumHandles equals the registrations the harness counted minus the releases it
//     counted, with IncRef and DecRef followed on the harness's own counts (a DecRef below
//     zero must be a ValueError, a DecRef to zero releases);
//   - the neutral results: length 0, no-op compiles and empty model results for nil or
//     unknown handles, and TypeError for any registered handle given to a model operation;
//   - a call that raised changed nothing that can be read back (the field of a text or
//     number setter, the length of a sequence), and a setter that succeeded stored its
//     value (texts byte for byte, invalid UTF-8 included), an append added one element.
// At the end of a run every handle still registered is released through IncRef/DecRef, and
// NumHandles must be 0. Any breach prints the run's calls and aborts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "gopyh/handle.h"
#include "pyzel/exports.h"
#include "pyzel/pyzel.h"

extern "C" PyObject* PyInit__vezor();

namespace {

using namespace vezor::pyzel;
using vezor::Slice;

// ---------------------------------------------------------------------------------------
// The function table, expanded from the library's own list of the 215 functions.

enum class A : uint8_t { Handle, Index, Text, Flag, Bool, Int, Float, Double };
enum class R : uint8_t { Void, Handle, Count, Text, Scalar };

struct Val {
    long long i = 0;
    double d = 0;
    std::string text;
    bool nullText = false;
    uint8_t py = 0;  // the Python object chosen for a truth-tested argument
};

struct Got {  // what an export returned
    long long i = 0;
    char* text = nullptr;
};

// How a kind of the boundary is drawn, passed to the export and parsed by the wrapper.
template <class K>
struct Kind;
template <>
struct Kind<Handle> {
    static constexpr A arg = A::Handle;
    static constexpr char unit = 'L';
    static long long c(const Val& v) { return v.i; }
    static constexpr long long lo = std::numeric_limits<long long>::min();
    static constexpr long long hi = std::numeric_limits<long long>::max();
};
template <>
struct Kind<Index> {
    static constexpr A arg = A::Index;
    static constexpr char unit = 'i';
    static long long c(const Val& v) { return v.i; }
    static constexpr long long lo = std::numeric_limits<int>::min();
    static constexpr long long hi = std::numeric_limits<int>::max();
};
template <>
struct Kind<Text> {
    static constexpr A arg = A::Text;
    static constexpr char unit = 's';
    static char* c(const Val& v) { return v.nullText ? nullptr : const_cast<char*>(v.text.c_str()); }
    static constexpr long long lo = 0, hi = 0;
};
template <>
struct Kind<Flag> {
    static constexpr A arg = A::Flag;
    static constexpr char unit = 'O';
    static char c(const Val& v) { return static_cast<char>(v.i); }
    static constexpr long long lo = 0, hi = 0;
};
template <class E>
struct Kind<In<E>> {
    using S = typename E::S;
    using C = typename E::C;
    static constexpr bool record = std::is_class_v<S> && !std::is_same_v<S, std::string>;
    static constexpr A arg = std::is_same_v<S, bool>          ? A::Bool
                             : std::is_same_v<S, std::string> ? A::Text
                             : record                         ? A::Handle
                             : std::is_same_v<S, float>       ? A::Float
                             : std::is_same_v<S, double>      ? A::Double
                                                              : A::Int;
    // The parse unit of the wrapper, as the module defines it for each element type.
    static constexpr char unit = std::is_same_v<S, bool>          ? 'O'
                                 : std::is_same_v<S, std::string> ? 's'
                                 : record                         ? 'L'
                                 : std::is_same_v<S, float>       ? 'f'
                                 : std::is_same_v<S, double>      ? 'd'
                                 : std::is_same_v<S, uint32_t>    ? 'I'
                                 : std::is_same_v<S, uint64_t>    ? 'K'
                                 : std::is_same_v<S, int64_t>     ? 'L'
                                                                  : 'i';
    // The element's own range, around which the values are drawn.
    static constexpr long long lo = [] {
        if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool>)
            return static_cast<long long>(std::numeric_limits<S>::min());
        else return std::numeric_limits<long long>::min();
    }();
    static constexpr long long hi = [] {
        if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool> && sizeof(S) < 8)
            return static_cast<long long>(std::numeric_limits<S>::max());
        else return std::numeric_limits<long long>::max();
    }();
    static C c(const Val& v) {
        if constexpr (std::is_same_v<S, std::string>) return Kind<Text>::c(v);
        else if constexpr (std::is_floating_point_v<S>) return static_cast<C>(v.d);
        else return static_cast<C>(v.i);  // the low bits, as a C caller would pass them
    }
};

template <class K>
struct Res;
template <>
struct Res<Void> {
    static constexpr R kind = R::Void;
    template <class F>
    static Got run(F f) { return f(), Got{}; }
};
template <>
struct Res<Handle> {
    static constexpr R kind = R::Handle;
    template <class F>
    static Got run(F f) { return Got{f(), nullptr}; }
};
template <>
struct Res<Count> {
    static constexpr R kind = R::Count;
    template <class F>
    static Got run(F f) { return Got{f(), nullptr}; }
};
template <>
struct Res<Text> {
    static constexpr R kind = R::Text;
    template <class F>
    static Got run(F f) { return Got{0, f()}; }
};
template <class E>
struct Res<Out<E>> {
    using S = typename E::S;
    static constexpr bool record = std::is_class_v<S> && !std::is_same_v<S, std::string>;
    static constexpr R kind = std::is_same_v<S, std::string> ? R::Text : record ? R::Handle : R::Scalar;
    template <class F>
    static Got run(F f) {
        if constexpr (std::is_same_v<S, std::string>) return Got{0, f()};
        else if constexpr (std::is_floating_point_v<S>) return f(), Got{};
        else return Got{static_cast<long long>(f()), nullptr};
    }
};

struct Fn {
    const char* name;
    int arity;
    A args[3];
    char units[3];
    long long lo[3], hi[3];
    const char* keywords[3];
    R result;
    Got (*call)(const Val* a);
    PyObject* py = nullptr;  // the module's function of this name
    // What the checks need to know, from the name.
    bool op = false;         // one of the seven operations: RuntimeError is allowed
    bool model = false;      // a model-interface operation
    bool compile = false;    // a compile with goRun
    bool registers = false;  // a successful call hands out a new handle (or -1)
    bool mayBeNil = false;   // ... and -1 is a valid answer
    bool seqLen = false, subslice = false, incRef = false, decRef = false, numHandles = false;
    // What the call may change that can be read back without registering anything: the
    // field behind a text or number setter (its getter), or the length of a sequence.
    int getter = -1, length = -1;
    bool textSetter = false, numberSetter = false, append = false, setElem = false;
};

#define VZ_RECORD(P, T)
#define VZ_FN0(name, Rk, impl) \
    Fn{#name, 0, {}, {}, {}, {}, {}, Res<Rk>::kind, [](const Val*) { return Res<Rk>::run([] { return name(); }); }},
#define VZ_FN1(name, Rk, impl, K1, n1, w1)                                                  \
    Fn{#name, 1, {Kind<K1>::arg}, {Kind<K1>::unit}, {Kind<K1>::lo}, {Kind<K1>::hi}, {#n1},  \
       Res<Rk>::kind,                                                                       \
       [](const Val* a) { return Res<Rk>::run([&] { return name(Kind<K1>::c(a[0])); }); }},
#define VZ_FN2(name, Rk, impl, K1, n1, w1, K2, n2, w2)                                      \
    Fn{#name, 2, {Kind<K1>::arg, Kind<K2>::arg}, {Kind<K1>::unit, Kind<K2>::unit},          \
       {Kind<K1>::lo, Kind<K2>::lo}, {Kind<K1>::hi, Kind<K2>::hi}, {#n1, #n2}, Res<Rk>::kind, \
       [](const Val* a) {                                                                   \
           return Res<Rk>::run([&] { return name(Kind<K1>::c(a[0]), Kind<K2>::c(a[1])); }); \
       }},
#define VZ_FN3(name, Rk, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3)                          \
    Fn{#name, 3, {Kind<K1>::arg, Kind<K2>::arg, Kind<K3>::arg},                             \
       {Kind<K1>::unit, Kind<K2>::unit, Kind<K3>::unit},                                    \
       {Kind<K1>::lo, Kind<K2>::lo, Kind<K3>::lo}, {Kind<K1>::hi, Kind<K2>::hi, Kind<K3>::hi}, \
       {#n1, #n2, #n3}, Res<Rk>::kind,                                                      \
       [](const Val* a) {                                                                   \
           return Res<Rk>::run([&] {                                                        \
               return name(Kind<K1>::c(a[0]), Kind<K2>::c(a[1]), Kind<K3>::c(a[2]));        \
           });                                                                              \
       }},
Fn table[] = {
#include "pyzel/functions.def"
};
#undef VZ_RECORD
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
constexpr size_t kFunctions = sizeof table / sizeof table[0];
static_assert(kFunctions == 215, "the library has 215 functions");

bool endsWith(const char* s, const char* suffix) {
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

int findFn(const std::string& name) {
    for (size_t i = 0; i < kFunctions; ++i)
        if (name == table[i].name) return static_cast<int>(i);
    return -1;
}

void classify(Fn& f) {
    std::string n = f.name;
    if (endsWith(f.name, "_Set")) {
        int g = findFn(n.substr(0, n.size() - 4) + "_Get");
        if (g >= 0 && table[g].result == R::Text) f.getter = g, f.textSetter = true;
        if (g >= 0 && endsWith(f.name, "_SeqNo_Set")) f.getter = g, f.numberSetter = true;
    }
    if (n.rfind("Slice_", 0) == 0 && (endsWith(f.name, "_append") || endsWith(f.name, "_set"))) {
        f.append = endsWith(f.name, "_append");
        f.setElem = !f.append;
        f.length = findFn(n.substr(0, n.rfind('_')) + "_len");
    }
    f.model = n.rfind("base_IZelModel_", 0) == 0;
    f.compile = n == "zel_ZelProject_Compile" || n == "features_EntityFeaturesModel_Compile";
    f.op = f.model || f.compile || n == "zel_LoadProject";
    f.registers = f.result == R::Handle && !endsWith(f.name, "_SeqNo_Get");
    f.mayBeNil = endsWith(f.name, "_Model_Get") || endsWith(f.name, "_IZelContext_Get") ||
                 endsWith(f.name, "_Options_Get") || n == "base_IZelModel_GetInputs" ||
                 n == "base_IZelModel_Run";
    f.seqLen = n.rfind("Slice_", 0) == 0 && endsWith(f.name, "_len");
    f.subslice = endsWith(f.name, "_subslice");
    f.incRef = n == "IncRef";
    f.decRef = n == "DecRef";
    f.numHandles = n == "NumHandles";
}

// ---------------------------------------------------------------------------------------
// The interpreter

PyObject* truthRefused = nullptr;  // raised by the __bool__ of the refusing object
PyObject* refusing = nullptr;      // an object whose truth test raises truthRefused
PyObject* emptyList = nullptr;

void startPython() {
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    // Every object through malloc, so that ASan sees Python's memory as well.
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&pre))) std::abort();
    if (PyImport_AppendInittab("_vezor", PyInit__vezor) < 0) std::abort();
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.site_import = 0;
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    PyStatus st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st)) Py_ExitStatusException(st);

    PyObject* module = PyImport_ImportModule("_vezor");
    if (!module) {
        PyErr_Print();
        std::abort();
    }
    for (Fn& f : table) {
        classify(f);
        f.py = PyObject_GetAttrString(module, f.name);
        if (!f.py) {
            std::fprintf(stderr, "fuzz: the module has no function %s\n", f.name);
            std::abort();
        }
    }
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(
        "class TruthRefused(Exception): pass\n"
        "class Refusing:\n"
        "    def __bool__(self): raise TruthRefused('no truth value')\n"
        "refusing = Refusing()\n",
        Py_file_input, globals, globals);
    if (!r) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(r);
    truthRefused = PyDict_GetItemString(globals, "TruthRefused");
    refusing = PyDict_GetItemString(globals, "refusing");
    Py_INCREF(truthRefused);
    Py_INCREF(refusing);
    emptyList = PyList_New(0);
    // globals stays alive for the life of the process, with the two objects in it.
}

// ---------------------------------------------------------------------------------------
// The input

struct Input {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint64_t bytes(int k) {
        uint64_t v = 0;
        for (int i = 0; i < k; ++i) v |= uint64_t{byte()} << (8 * i);
        return v;
    }
    std::string text(size_t len) {
        len = std::min(len, n);
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

// ---------------------------------------------------------------------------------------
// What the harness knows of the registry

struct Model {
    std::map<long long, long long> live;  // handle -> count
    std::vector<long long> issued;        // this run's handles, in order
    std::vector<long long> released;      // this run's released handles
    long long lastHandle = 0;             // the last handle issued in the process
    long long runStart = 0;               // lastHandle when the run began
    size_t registrations = 0, releases = 0;
};
Model model;

struct Call {
    size_t fn;
    bool viaPython, keywords;
    Val args[3];
    std::string outcome;
};
std::vector<Call> trace;

std::string show(const Fn& f, const Val& v, int k) {
    char buf[96];
    switch (f.args[k]) {
        case A::Text: {
            if (v.nullText) return "NULL";
            std::string s = "\"";
            for (unsigned char c : v.text.substr(0, 40)) {
                if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') s += static_cast<char>(c);
                else {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    s += buf;
                }
            }
            if (v.text.size() > 40) s += "...(" + std::to_string(v.text.size()) + " bytes)";
            return s + "\"";
        }
        case A::Flag:
        case A::Bool:
            std::snprintf(buf, sizeof buf, "%lld/py%u", v.i, v.py % 5);
            return buf;
        case A::Float:
        case A::Double:
            std::snprintf(buf, sizeof buf, "%.17g", v.d);
            return buf;
        default:
            return std::to_string(v.i);
    }
}

void printTrace() {
    std::fprintf(stderr, "\n== the run's calls (handles of this run start after %lld):\n", model.runStart);
    for (const Call& c : trace) {
        const Fn& f = table[c.fn];
        std::string line = std::string(c.viaPython ? (c.keywords ? "py(kw) " : "py     ") : "export ") +
                           f.name + "(";
        for (int k = 0; k < f.arity; ++k) line += (k ? ", " : "") + show(f, c.args[k], k);
        std::fprintf(stderr, "  %s) -> %s\n", line.c_str(), c.outcome.c_str());
    }
}

// Set VEZOR_FUZZ_TRACE to see the calls of every run (for replaying one input).
const bool traceRuns = std::getenv("VEZOR_FUZZ_TRACE") != nullptr;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
    printTrace();
    va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "== fuzz: check failed: ");
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::abort();
}

long long numHandles() { return NumHandles(); }

// The length and capacity of the sequence that `h` designates, when it is one.
bool seqShape(long long h, long long& len, long long& cap) {
    // Every Slice<T> has the same layout (a shared_ptr, then the length and the capacity),
    // so the two counts are read through Slice<char> whatever the element type.
    static_assert(offsetof(Slice<char>, len) == offsetof(Slice<std::string>, len) &&
                  offsetof(Slice<char>, cap) == offsetof(Slice<std::string>, cap));
    vezor::gopyh::Var v = vezor::gopyh::VarFromHandle(h, "");
    if (!v || v.type->kind != vezor::gopyh::Type::Sequence) return false;
    auto* s = static_cast<const Slice<char>*>(v.ptr.get());
    len = s->len;
    cap = s->cap;
    return true;
}

// ---------------------------------------------------------------------------------------
// Drawing arguments

long long drawHandle(Input& in) {
    uint8_t s = in.byte();
    const auto& pool = model.issued;
    if (s < 128) {
        if (pool.empty()) return 0;
        return pool[pool.size() - 1 - s % pool.size()];  // the most recent first
    }
    switch (s & 15) {
        case 0: return 0;
        case 1: return -1;
        case 2: return model.lastHandle + 1;  // never issued (yet)
        case 3: return model.lastHandle + 1 + static_cast<long long>(in.byte()) * 1000;
        case 4: return std::numeric_limits<long long>::max();
        case 5: return std::numeric_limits<long long>::min();
        case 6: {  // released: in this run, else in an earlier run
            uint8_t b = in.byte();
            if (!model.released.empty()) return model.released[b % model.released.size()];
            return model.runStart > 0 ? model.runStart - b % model.runStart : 0;
        }
        case 7: return (1LL << 31) + in.byte();
        case 8: return (1LL << 32) + 1;
        case 9: return -static_cast<long long>(in.byte()) - 2;
        case 10: return static_cast<long long>(in.bytes(8));
        case 11: {  // a handle whose count has been raised
            for (auto it = model.live.rbegin(); it != model.live.rend(); ++it)
                if (it->second > 0) return it->first;
            return 0;
        }
        default:  // the oldest first
            return pool.empty() ? 0 : pool[in.byte() % pool.size()];
    }
}

// a + b with the wrap-around of a C caller's arithmetic.
long long wrapAdd(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}

long long drawIndex(Input& in, long long seq, long long st) {
    uint8_t s = in.byte();
    long long len = 0, cap = 0;
    seqShape(seq, len, cap);
    switch (s & 31) {
        case 0: return -1;
        case 1: return -2;
        case 2: return len - 1;
        case 3: return len;
        case 4: return len + 1;
        case 5: return cap - 1;
        case 6: return cap;
        case 7: return cap + 1;  // lengths and capacities are small: no wrap-around
        case 8: return std::numeric_limits<int>::max();
        case 9: return std::numeric_limits<int>::min();
        case 10: return std::numeric_limits<long long>::max();
        case 11: return std::numeric_limits<long long>::min();
        case 12: return 1LL << 31;
        case 13: return -(1LL << 31) - 1;
        case 14: return static_cast<int32_t>(in.bytes(4));
        case 15: return st;                // an empty window at the start
        case 16: return wrapAdd(st, -1);
        case 17: return wrapAdd(st, in.byte() % 4);
        default: return (s >> 5) + (s & 31) - 18;  // 0 to 20, mostly small
    }
}

void drawText(Input& in, Val& v) {
    uint8_t s = in.byte();
    if (s == 0) {
        v.nullText = true;
        return;
    }
    size_t len = s < 200 ? s % 24 : s < 250 ? s - 150 : 256 + in.byte() * 16;
    v.text = in.text(len);
    if (s >= 250 && v.text.size() < len) v.text.resize(len, 'x');  // long texts need no input
}

long long drawInt(Input& in, long long lo, long long hi) {
    uint8_t s = in.byte();
    switch (s % 10) {
        case 0: return 0;
        case 1: return 1;
        case 2: return -1;
        case 3: return lo;
        case 4: return hi;
        case 5: return hi == std::numeric_limits<long long>::max() ? hi : hi + 1;  // just too big
        case 6: return lo == std::numeric_limits<long long>::min() ? lo : lo - 1;
        case 7: return static_cast<long long>(in.bytes(8));
        case 8: return static_cast<int8_t>(in.byte());
        default: return static_cast<int16_t>(in.bytes(2));
    }
}

double drawFloat(Input& in) {
    uint8_t s = in.byte();
    switch (s % 9) {
        case 0: return std::nan("");
        case 1: return HUGE_VAL;
        case 2: return -HUGE_VAL;
        case 3: return -0.0;
        case 4: return std::numeric_limits<double>::denorm_min();
        case 5: return std::numeric_limits<double>::max();
        case 6: return 1e300;
        case 7: {
            uint64_t bits = in.bytes(8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        default: return static_cast<int8_t>(in.byte()) / 4.0;
    }
}

void drawArgs(const Fn& f, Input& in, Val* a) {
    for (int k = 0; k < f.arity; ++k) {
        Val& v = a[k];
        switch (f.args[k]) {
            case A::Handle:
                // A handle-kind value that is a number (SeqNo, seqNo) gets the extremes too.
                v.i = drawHandle(in);
                break;
            case A::Index:
                v.i = drawIndex(in, f.args[0] == A::Handle ? a[0].i : 0, k > 0 ? a[k - 1].i : 0);
                break;
            case A::Text: drawText(in, v); break;
            case A::Flag:
            case A::Bool: {
                uint8_t s = in.byte();
                v.i = static_cast<signed char>(s);  // 0 false, any other byte true
                v.py = in.byte();
                break;
            }
            case A::Int: v.i = drawInt(in, f.lo[k], f.hi[k]); break;
            case A::Float:
            case A::Double: v.d = drawFloat(in); break;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Calling and checking

PyObject* newRef(PyObject* o) {  // Py_NewRef, which CPython 3.9 lacks
    Py_INCREF(o);
    return o;
}

PyObject* pyArg(const Fn& f, const Val& v, int k, bool& refused) {
    switch (f.args[k]) {
        case A::Text:
            if (v.nullText) return newRef(Py_None);  // the parser refuses it
            // Invalid UTF-8 becomes lone surrogates, which the parser refuses to encode.
            return PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()),
                                        "surrogateescape");
        case A::Flag:
        case A::Bool:
            switch (v.py % 5) {
                case 0: return PyLong_FromLongLong(v.i);
                case 1: return newRef(emptyList);
                case 2: return PyUnicode_FromString(v.i & 1 ? "x" : "");
                case 3: return refused = true, newRef(refusing);
                default: return newRef(Py_None);
            }
        case A::Float:
        case A::Double: return PyFloat_FromDouble(v.d);
        default: {
            if (f.units[k] == 'K' || f.units[k] == 'I') {
                // Unsigned units take any int modulo their width; give the unsigned reading.
                return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v.i));
            }
            return PyLong_FromLongLong(v.i);
        }
    }
}

const char* nameOf(PyObject* type) { return reinterpret_cast<PyTypeObject*>(type)->tp_name; }

// Checks and clears the pending exception, if any. Returns whether there was one.
bool takeException(const Fn& f, bool viaPython, bool refused, std::string& outcome) {
    PyObject* type = PyErr_Occurred();
    if (!type) return false;
    bool ok = PyErr_GivenExceptionMatches(type, PyExc_TypeError) ||
              PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
              PyErr_GivenExceptionMatches(type, PyExc_IndexError) ||
              PyErr_GivenExceptionMatches(type, PyExc_MemoryError) ||
              (f.op && PyErr_GivenExceptionMatches(type, PyExc_RuntimeError)) ||
              (viaPython && PyErr_GivenExceptionMatches(type, PyExc_OverflowError)) ||
              (viaPython && refused && PyErr_GivenExceptionMatches(type, truthRefused));
    PyObject *t, *value, *tb;
    PyErr_Fetch(&t, &value, &tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    outcome = std::string(nameOf(t)) + ": " + (utf8 ? utf8 : "?");
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(t);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!ok) fail("%s raised %s, which no caller error may raise", f.name, outcome.c_str());
    return true;
}

void afterRegistration(const Fn& f, long long h, std::string& outcome) {
    outcome = std::to_string(h);
    if (h == -1 && f.mayBeNil) return;
    if (h != model.lastHandle + 1)
        fail("%s handed out %lld; the next handle is %lld", f.name, h, model.lastHandle + 1);
    model.lastHandle = h;
    model.live[h] = 0;
    model.issued.push_back(h);
    ++model.registrations;
}

// Reads what a call of f on handle h may change (see Fn::getter and Fn::length) through
// the exports; false when there is nothing to read or the read itself is refused.
bool readState(const Fn& f, long long h, std::string& out) {
    int g = f.getter >= 0 ? f.getter : f.length;
    if (g < 0) return false;
    Val a;
    a.i = h;
    Got o = table[g].call(&a);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        std::free(o.text);
        return false;
    }
    if (o.text) {
        out.assign(o.text);
        std::free(o.text);
    } else {
        out = std::to_string(o.i);
    }
    return true;
}

void callOne(Input& in) {
    Call c;
    uint8_t pick = in.byte();
    uint8_t mode = in.byte();
    c.fn = pick % kFunctions;
    c.viaPython = mode & 1;
    c.keywords = mode & 2;
    const Fn& f = table[c.fn];
    drawArgs(f, in, c.args);
    trace.push_back(c);
    Call& rec = trace.back();

    long long before = numHandles();
    long long h0 = f.arity > 0 ? c.args[0].i : 0;
    bool h0live = f.arity > 0 && f.args[0] == A::Handle && model.live.count(h0);
    bool threw = false;
    long long result = 0;
    bool haveResult = false;
    std::string stateBefore;
    bool haveState = h0live && readState(f, h0, stateBefore);

    if (!c.viaPython) {
        Got o = f.call(c.args);
        threw = takeException(f, false, false, rec.outcome);
        if (f.result == R::Text) {
            if (!o.text) fail("%s returned a null text", f.name);
            if (!threw) rec.outcome = "text of " + std::to_string(std::strlen(o.text)) + " bytes";
            std::free(o.text);
        } else if (!threw && f.result != R::Void) {
            result = o.i;
            haveResult = true;
            rec.outcome = std::to_string(o.i);
        } else if (!threw) {
            rec.outcome = "ok";
        }
    } else {
        bool refused = false;
        PyObject* args = PyTuple_New(c.keywords ? 0 : f.arity);
        PyObject* kwargs = c.keywords ? PyDict_New() : nullptr;
        for (int k = 0; k < f.arity; ++k) {
            PyObject* o = pyArg(f, c.args[k], k, refused);
            if (!o) {  // could not even build the argument: not the library's business
                PyErr_Clear();
                o = newRef(Py_None);
            }
            if (c.keywords) {
                PyDict_SetItemString(kwargs, f.keywords[k], o);
                Py_DECREF(o);
            } else {
                PyTuple_SET_ITEM(args, k, o);
            }
        }
        PyObject* r = f.arity == 0 ? PyObject_CallNoArgs(f.py) : PyObject_Call(f.py, args, kwargs);
        Py_DECREF(args);
        Py_XDECREF(kwargs);
        if (!r) {
            if (!PyErr_Occurred()) fail("%s returned NULL without an exception", f.name);
            threw = takeException(f, true, refused, rec.outcome);
        } else {
            if (PyErr_Occurred()) fail("%s returned a result with an exception pending", f.name);
            bool typeOk = f.result == R::Void   ? r == Py_None
                          : f.result == R::Text ? PyUnicode_Check(r)
                          : f.result == R::Scalar
                              ? (PyLong_Check(r) || PyFloat_Check(r) || PyBool_Check(r))
                              : PyLong_Check(r);
            if (!typeOk) fail("%s returned a %s", f.name, Py_TYPE(r)->tp_name);
            if (f.result == R::Handle || f.result == R::Count) {
                result = PyLong_AsLongLong(r);
                haveResult = true;
            }
            rec.outcome = haveResult ? std::to_string(result) : "ok";
            Py_DECREF(r);
        }
    }

    long long after = numHandles();
    if (threw) {
        if (after != before)
            fail("%s raised but NumHandles went from %lld to %lld", f.name, before, after);
        // Nothing is registered before an error is reported: the next call to hand out a
        // handle must still get the next number, which afterRegistration checks.
    }

    // The registry's own functions, followed on the harness's counts.
    if (f.incRef && !threw) {
        if (model.live.count(h0)) ++model.live[h0];
    } else if (f.decRef) {
        auto it = model.live.find(h0);
        bool below = it != model.live.end() && it->second == 0;
        if (below != threw)
            fail("DecRef(%lld) %s; its count is %s", h0, threw ? "raised" : "did not raise",
                 it == model.live.end() ? "not registered" : std::to_string(it->second).c_str());
        if (!threw && it != model.live.end() && --it->second == 0) {
            model.live.erase(it);
            model.released.push_back(h0);
            ++model.releases;
        }
    } else if (f.incRef && threw) {
        fail("IncRef(%lld) raised", h0);
    }

    if (!threw && f.registers && haveResult) afterRegistration(f, result, rec.outcome);
    if (f.numHandles && haveResult && result != static_cast<long long>(model.live.size()))
        fail("NumHandles returned %lld; the harness counts %zu", result, model.live.size());

    // Neutral results and the errors that follow from the handle alone (exports only: through
    // Python, the parser may refuse an argument first).
    if (!c.viaPython) {
        bool h0nil = f.arity > 0 && !h0live;
        if (f.seqLen && h0nil && (threw || result != 0))
            fail("%s of a nil or unknown handle gave %s", f.name, threw ? "an exception" : "a length");
        if ((f.compile || f.model) && h0nil && threw)
            fail("%s with a nil or unknown receiver raised", f.name);
        if (f.model && h0nil && f.result == R::Handle && result != -1)
            fail("%s with a nil or unknown receiver gave %lld", f.name, result);
        if (f.model && h0live && !threw)
            fail("%s accepted handle %lld, but nothing implements the model interface", f.name, h0);
        if (f.subslice && h0nil && c.args[1].i == 0 && c.args[2].i == 0 && threw)
            fail("%s(unknown, 0, 0) raised", f.name);
        if (f.arity == 0 && threw) fail("%s raised", f.name);
    }

    // Nothing changes before a caller error is reported; a setter stores what it was given.
    std::string stateAfter;
    if (haveState && readState(f, h0, stateAfter)) {
        if (threw && stateAfter != stateBefore)
            fail("%s raised, but what it may change went from \"%s\" to \"%s\"", f.name,
                 stateBefore.c_str(), stateAfter.c_str());
        if (!threw && f.textSetter) {
            const Val& v = c.args[1];
            std::string want = v.nullText ? std::string() : std::string(v.text.c_str());
            if (stateAfter != want)
                fail("%s stored %zu bytes, but the getter reads %zu bytes back", f.name,
                     want.size(), stateAfter.size());
        }
        if (!threw && f.numberSetter && stateAfter != std::to_string(c.args[1].i))
            fail("%s stored %lld, but the getter reads %s", f.name, c.args[1].i, stateAfter.c_str());
        if (!threw && f.append && stateAfter != std::to_string(std::stoll(stateBefore) + 1))
            fail("%s succeeded, but the length went from %s to %s", f.name, stateBefore.c_str(),
                 stateAfter.c_str());
        if (!threw && f.setElem && stateAfter != stateBefore)
            fail("%s changed the length from %s to %s", f.name, stateBefore.c_str(), stateAfter.c_str());
    }

    after = numHandles();
    if (after != static_cast<long long>(model.live.size()))
        fail("NumHandles is %lld; registered %zu minus released %zu gives %zu", after,
             model.registrations, model.releases, model.live.size());
}

// Releases every handle that the run left registered.
void releaseAll() {
    for (auto& [h, count] : model.live) {
        if (count == 0) {
            IncRef(h);
            count = 1;
        }
        while (count > 0) {
            DecRef(h);
            --count;
        }
        if (PyErr_Occurred()) {
            PyErr_Print();
            fail("releasing handle %lld raised", h);
        }
    }
    model.releases += model.live.size();
    model.live.clear();
    long long n = numHandles();
    if (n != 0) fail("NumHandles is %lld after every handle of the run was released", n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startPython();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    model.issued.clear();
    model.released.clear();
    model.registrations = model.releases = 0;
    model.runStart = model.lastHandle;
    trace.clear();
    while (!in.empty() && trace.size() < 200) callOne(in);
    if (traceRuns) printTrace();
    if (numHandles() != static_cast<long long>(model.registrations - model.releases))
        fail("NumHandles is %lld after the run; the harness counted %zu registrations and %zu releases",
             numHandles(), model.registrations, model.releases);
    releaseAll();
    return 0;
}
