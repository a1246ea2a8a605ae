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
// The harness keeps a model of what the library must hold: the handles issued and their
// counts, and behind each handle its record (texts, SeqNo, sequence fields and nested
// records, in place) or its sequence variable (storage, start, length, capacity), with the
// storages' elements. Element values follow the conversions of their element type; a
// growth takes the capacity the library chose, which the model checks is large enough.
//
// Before every call the harness works out from the model the exception the call must raise,
// following the order of each family's checks: through Python first the parser's errors,
// argument by argument, then the wrapper's own (the "Out of range" of 8- and 16-bit values,
// a refused truth test), then the library's. After the call it checks:
//   - the call raised exactly that exception, or none when none is expected;
//   - an exception leaves the registry as it was: NumHandles is unchanged and the next
//     handle issued is still the next number;
//   - a call that hands out a handle registers exactly the next number; the empty reference
//     fields and the model results of nil or unknown receivers give -1;
//   - every value read back (lengths, elements, texts, SeqNo) is the model's, so that a lost
//     or misplaced write shows at the next read through any handle that shares it;
//   - NumHandles equals the registrations the harness counted minus the releases it
//     counted, with IncRef and DecRef followed on the harness's own counts;
//   - a call that raised changed nothing that can be read back through the getter or the
//     length of its first handle.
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
using namespace vezor;  // the records, by package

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
    double d = 0;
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
    static constexpr bool record = std::is_class_v<S> && !isText<S>;
    static constexpr A arg = std::is_same_v<S, bool>          ? A::Bool
                             : isText<S> ? A::Text
                             : record                         ? A::Handle
                             : std::is_same_v<S, float>       ? A::Float
                             : std::is_same_v<S, double>      ? A::Double
                                                              : A::Int;
    // The parse unit of the wrapper, as the module defines it for each element type.
    static constexpr char unit = std::is_same_v<S, bool>          ? 'O'
                                 : isText<S> ? 's'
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
        if constexpr (isText<S>) return Kind<Text>::c(v);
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
    static constexpr bool record = std::is_class_v<S> && !isText<S>;
    static constexpr R kind = isText<S> ? R::Text : record ? R::Handle : R::Scalar;
    template <class F>
    static Got run(F f) {
        if constexpr (isText<S>) return Got{0, f()};
        else if constexpr (std::is_floating_point_v<S>) return Got{0, nullptr, static_cast<double>(f())};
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
    bool model = false;  // a model-interface operation
    bool incRef = false, decRef = false, numHandles = false;
    // What the call may change that can be read back without registering anything: the
    // field behind a text or number setter (its getter), or the length of a sequence.
    int getter = -1, length = -1;
    bool textSetter = false, numberSetter = false, append = false, setElem = false;
    // Which work the call does, for the model of values.
    enum Work : uint8_t {
        Registry, SeqCTor, SeqLen, SeqElem, SeqSub, SeqSet, SeqAppend, RecCTor, FieldGet, FieldSet,
        LoadProject, ProjectCompile, EntityCompile, ModelOp
    } work = Registry;
    const struct Family* family = nullptr;  // of a sequence function
    const struct Field* field = nullptr;    // of a field accessor
    std::string record{};                   // of a record constructor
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

// ---------------------------------------------------------------------------------------
// What the list of functions declares: the element families of the sequences, the record
// types and their fields. The model of values below is built from these.

enum class Store : uint8_t { Bool, Int, Float, Text, Record };

// An element family (the functions Slice_E_*): how a value passed in becomes the element
// as stored, and what elem hands out for a stored element.
struct Family {
    std::string name;    // E
    std::string type;    // the sequence type: byte and uint8 are one, rune and int32 too
    Store store;
    std::string record;  // the element record's type, for Store::Record
    long long (*keep)(long long c);  // Int: the C value passed in -> the element's value
    long long (*give)(long long s);  // Int, Bool: the element's value -> the export's result
    double (*keepFloat)(double c);   // Float
};

template <class E>
struct FamilyOf {
    using S = typename E::S;
    using C = typename E::C;
    static long long keep(long long c) {
        if constexpr (std::is_integral_v<S>) return static_cast<long long>(static_cast<S>(static_cast<C>(c)));
        else return 0;
    }
    static long long give(long long s) {
        if constexpr (std::is_integral_v<S>) return static_cast<long long>(static_cast<C>(static_cast<S>(s)));
        else return 0;
    }
    static double keepFloat(double c) {
        if constexpr (std::is_floating_point_v<S>) return static_cast<double>(static_cast<S>(static_cast<C>(c)));
        else return 0;
    }
    static Family make(const char* name) {
        std::string n = name;
        Family f{n, n == "uint8" ? "byte" : n == "rune" ? "int32" : n, Store::Int, "", &keep, &give,
                 &keepFloat};
        if constexpr (std::is_same_v<S, bool>) f.store = Store::Bool;
        else if constexpr (isText<S>) f.store = Store::Text;
        else if constexpr (std::is_floating_point_v<S>) f.store = Store::Float;
        else if constexpr (std::is_class_v<S>) f.store = Store::Record, f.record = goName<S>;
        return f;
    }
};

enum class FieldKind : uint8_t { Text, Sequence, Nested, Reference, Number };

struct Field {
    std::string record, name;  // "base.ZelMaterial", "SeqNo"
    FieldKind kind;
    std::string family;  // of a sequence field: the family's name
    std::string nested;  // of a nested record field: its type
};

template <auto F>
Field fieldOf(const char* record, const char* name) {
    using M = typename MemberOf<decltype(F)>::type;
    Field f{record, name, FieldKind::Nested, "", ""};
    if constexpr (isText<M>) f.kind = FieldKind::Text;
    else if constexpr (isNumber<M>) f.kind = FieldKind::Number;
    else if constexpr (IsRef<M>::value) f.kind = FieldKind::Reference;
    else if constexpr (IsSlice<M>::value) {
        f.kind = FieldKind::Sequence;
        f.family = std::string(IsSlice<M>::family::name).substr(2);  // "[]zel.ResourceDeclSpec"
        f.family.replace(f.family.find('.'), 1, "_");
    }
    else f.nested = goName<M>;
    return f;
}

#undef VZ_SLICE
#undef VZ_CTOR
#undef VZ_TEXT
#undef VZ_FIELD
#undef VZ_X
#define VZ_FN0(...)
#define VZ_FN1(...)
#define VZ_FN2(...)
#define VZ_FN3(...)
#define VZ_X(...)
#define VZ_RECORD(P, T)
#define VZ_SLICE(E, WORD) families.push_back(FamilyOf<E_##E>::make(#E));
#define VZ_CTOR(P, T) records.push_back(goName<P::T>);
#define VZ_TEXT(P, T, F) fields.push_back(fieldOf<&P::T::F>(goName<P::T>, #F));
#define VZ_FIELD(P, T, F) fields.push_back(fieldOf<&P::T::F>(goName<P::T>, #F));
struct Declared {
    std::vector<Family> families;
    std::vector<std::string> records;
    std::vector<Field> fields;
    Declared() {
#include "pyzel/functions.def"
    }
};
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
#undef VZ_X
#undef VZ_RECORD
#undef VZ_SLICE
#undef VZ_CTOR
#undef VZ_TEXT
#undef VZ_FIELD
const Declared declared;

// The records whose first field is an embedded record, which their lookups follow.
const std::map<std::string, std::string> firstField = {
    {"features.FeatureIdentifierDeclaration", "features.TableVarDeclaration"},
    {"features.FeatureTableBuildSpec", "identity.IdStitchingBuildSpec"},
    {"identity.IdStitchingModel", "base.BaseZelModel"},
    {"features.EntityFeaturesModel", "base.BaseZelModel"},
};

// Whether the record lookup of type `want` finds a record in one of type `type`.
bool isA(const std::string& type, const std::string& want) {
    if (type == want) return true;
    auto it = firstField.find(type);
    return it != firstField.end() && isA(it->second, want);
}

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
    f.incRef = n == "IncRef";
    f.decRef = n == "DecRef";
    f.numHandles = n == "NumHandles";

    for (const Family& fam : declared.families) {
        for (auto [op, work] : {std::pair{"CTor", Fn::SeqCTor}, {"len", Fn::SeqLen}, {"elem", Fn::SeqElem},
                                {"subslice", Fn::SeqSub}, {"set", Fn::SeqSet}, {"append", Fn::SeqAppend}})
            if (n == "Slice_" + fam.name + "_" + op) f.work = work, f.family = &fam;
    }
    auto underscored = [](std::string type) { return type.replace(type.find('.'), 1, "_"); };
    for (const std::string& r : declared.records)
        if (n == underscored(r) + "_CTor") f.work = Fn::RecCTor, f.record = r;
    for (const Field& fd : declared.fields) {
        std::string stem = underscored(fd.record) + "_" + fd.name;
        if (n == stem + "_Get") f.work = Fn::FieldGet, f.field = &fd;
        if (n == stem + "_Set") f.work = Fn::FieldSet, f.field = &fd;
    }
    if (n == "zel_LoadProject") f.work = Fn::LoadProject;
    if (n == "zel_ZelProject_Compile") f.work = Fn::ProjectCompile;
    if (n == "features_EntityFeaturesModel_Compile") f.work = Fn::EntityCompile;
    if (f.model) f.work = Fn::ModelOp;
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
// What the harness knows of the values: records, sequence variables and their storages, as
// the library must hold them after the calls so far. Element values are kept as stored
// (integers widened to 64 bits, floating-point values as double).

struct Rec;
struct Elem {
    long long i = 0;
    double d = 0;
    std::string text;
    std::shared_ptr<Rec> rec;  // a position of a record sequence: the record in place
};
struct Storage {
    std::vector<Elem> at;
};
struct SeqVar {  // the nil sequence when it has no storage
    std::shared_ptr<Storage> storage;
    long long start = 0, len = 0, cap = 0;
    Elem& operator[](long long i) const { return storage->at[static_cast<size_t>(start + i)]; }
};
struct Rec {
    std::string type;
    std::map<std::string, std::string> texts;
    long long seqNo = 0;
    std::map<std::string, std::shared_ptr<SeqVar>> seqs;  // sequence fields, in place
    std::map<std::string, std::shared_ptr<Rec>> nested;   // nested records, in place
};

// A new record of `type` with every field empty; a record reaches the fields of the record
// embedded as its first field.
std::shared_ptr<Rec> newRec(const std::string& type) {
    auto r = std::make_shared<Rec>();
    r->type = type;
    for (const Field& f : declared.fields) {
        if (!isA(type, f.record)) continue;
        if (f.kind == FieldKind::Text) r->texts[f.name];
        if (f.kind == FieldKind::Sequence) r->seqs[f.name] = std::make_shared<SeqVar>();
        if (f.kind == FieldKind::Nested) r->nested[f.name] = newRec(f.nested);
    }
    return r;
}

// Copies a record's values into `to` field by field; a sequence field is copied as a
// variable, so the copy shares the source's storage.
void assign(Rec& to, const Rec& from) {
    to.texts = from.texts;
    to.seqNo = from.seqNo;
    for (auto& [name, s] : from.seqs) *to.seqs.at(name) = *s;
    for (auto& [name, n] : from.nested) assign(*to.nested.at(name), *n);
}

// A record of its own holding `r`'s values as they are now.
std::shared_ptr<Rec> snapshot(const Rec& r) {
    auto copy = newRec(r.type);
    assign(*copy, r);
    return copy;
}

Elem emptyElem(const Family& f) {
    Elem e;
    if (f.store == Store::Record) e.rec = newRec(f.record);
    return e;
}

// What a registered handle designates: a sequence variable of a family, or a record.
struct Obj {
    const Family* family = nullptr;
    std::shared_ptr<SeqVar> seq;
    std::shared_ptr<Rec> rec;
};

// ---------------------------------------------------------------------------------------
// What the harness knows of the registry

struct Model {
    std::map<long long, Obj> objects;     // handle -> what it designates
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
    // Every Slice<T> has the same layout (a version, two pointers, then the length and the
    // capacity), so the two counts are read through Slice<char> whatever the element type.
    static_assert(sizeof(Slice<char>) == sizeof(Slice<vezor::String>) &&
                  sizeof(Slice<char>) == sizeof(Slice<base::ZelModel>));
    vezor::gopyh::Var v = vezor::gopyh::VarFromHandle(h, "");
    if (!v || v.type->kind != vezor::gopyh::Type::Sequence) return false;
    auto* s = static_cast<const Slice<char>*>(v.ptr.get());
    len = s->length();
    cap = s->capacity();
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

PyObject* pyArg(const Fn& f, const Val& v, int k) {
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
                case 3: return newRef(refusing);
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

// ---------------------------------------------------------------------------------------
// What a call must do, worked out from the model

// The exceptions a call can raise.
enum class Err : uint8_t { None, Type, Value, Index, Overflow, Truth };

const char* errName(Err e) {
    switch (e) {
        case Err::None: return "no exception";
        case Err::Type: return "TypeError";
        case Err::Value: return "ValueError";
        case Err::Index: return "IndexError";
        case Err::Overflow: return "OverflowError";
        case Err::Truth: return "the exception of the refused truth test";
    }
    return "?";
}

PyObject* excOf(Err e) {
    switch (e) {
        case Err::Type: return PyExc_TypeError;
        case Err::Value: return PyExc_ValueError;
        case Err::Index: return PyExc_IndexError;
        case Err::Overflow: return PyExc_OverflowError;
        case Err::Truth: return truthRefused;
        case Err::None: break;
    }
    return nullptr;
}

bool validUtf8(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!o) PyErr_Clear();
    Py_XDECREF(o);
    return o != nullptr;
}

// The text that a text argument passes to the library: up to its first NUL, and the empty
// text for a null pointer. (Through Python the parser lets only texts without NUL through.)
std::string textArg(const Val& v) { return v.nullText ? std::string() : std::string(v.text.c_str()); }

// A truth-tested argument as the library receives it (pyArg builds the Python objects).
bool truthArg(const Call& c, int k) {
    const Val& v = c.args[k];
    if (!c.viaPython) return static_cast<char>(v.i) != 0;
    switch (v.py % 5) {
        case 0: return v.i != 0;
        case 2: return v.i & 1;
        default: return false;  // the empty list, None (and the refusing object never gets here)
    }
}

const Obj* objectOf(long long h) {
    auto it = model.objects.find(h);
    return it == model.objects.end() ? nullptr : &it->second;
}

const Family& familyNamed(const std::string& name) {
    for (const Family& f : declared.families)
        if (f.name == name) return f;
    fail("no family %s", name.c_str());
}

// A lookup in the model: nothing found (a nil or unknown handle), found, or a registered
// value of another type.
enum class Look { Missing, Found, Wrong };
Look lookRecord(long long h, const std::string& type) {
    const Obj* o = objectOf(h);
    return !o ? Look::Missing : o->rec && isA(o->rec->type, type) ? Look::Found : Look::Wrong;
}
Look lookSeq(long long h, const Family& f) {
    const Obj* o = objectOf(h);
    return !o ? Look::Missing : o->family && o->family->type == f.type ? Look::Found : Look::Wrong;
}
// The sequence that h holds now; the nil sequence for a nil or unknown handle.
SeqVar seqValue(long long h) {
    const Obj* o = objectOf(h);
    return o && o->seq ? *o->seq : SeqVar{};
}
bool outside(long long idx, long long len) {
    return static_cast<unsigned long long>(idx) >= static_cast<unsigned long long>(len);
}

// The wrapper's own errors, before it calls the export: the parser's, argument by argument,
// then the checks of the parsed values in the same order.
Err wrapperError(const Fn& f, const Call& c) {
    for (int k = 0; k < f.arity; ++k) {
        const Val& v = c.args[k];
        if (f.args[k] == A::Text && v.nullText) return Err::Type;  // None for a str
        if (f.args[k] == A::Text && (v.text.find('\0') != std::string::npos || !validUtf8(v.text)))
            return Err::Value;
        if (f.units[k] == 'i' && (v.i < std::numeric_limits<int>::min() || v.i > std::numeric_limits<int>::max()))
            return Err::Overflow;
    }
    for (int k = 0; k < f.arity; ++k) {
        const Val& v = c.args[k];
        if ((f.args[k] == A::Flag || f.args[k] == A::Bool) && v.py % 5 == 3) return Err::Truth;
        if (f.args[k] == A::Int && f.units[k] == 'i' && v.i > f.hi[k]) return Err::Value;  // "Out of range"
    }
    return Err::None;
}

// The library's caller errors, in the order of each family's checks.
Err libraryError(const Fn& f, const Call& c) {
    const Val* a = c.args;
    long long h = f.arity > 0 ? a[0].i : 0;
    switch (f.work) {
        case Fn::Registry: {
            auto it = model.live.find(h);
            return f.decRef && it != model.live.end() && it->second == 0 ? Err::Value : Err::None;
        }
        case Fn::SeqCTor:
        case Fn::RecCTor:
        case Fn::LoadProject: return Err::None;
        case Fn::SeqLen: return lookSeq(h, *f.family) == Look::Wrong ? Err::Type : Err::None;
        case Fn::SeqElem:
            if (lookSeq(h, *f.family) == Look::Wrong) return Err::Type;
            return outside(a[1].i, seqValue(h).len) ? Err::Index : Err::None;
        case Fn::SeqSub: {
            if (lookSeq(h, *f.family) == Look::Wrong) return Err::Type;
            auto st = static_cast<unsigned long long>(a[1].i), ed = static_cast<unsigned long long>(a[2].i);
            return ed > static_cast<unsigned long long>(seqValue(h).cap) || st > ed ? Err::Index : Err::None;
        }
        case Fn::SeqSet: {
            if (lookSeq(h, *f.family) == Look::Wrong) return Err::Type;
            if (f.family->store == Store::Record) {
                Look v = lookRecord(a[2].i, f.family->record);
                if (v != Look::Found) return v == Look::Wrong ? Err::Type : Err::Value;
            }
            return outside(a[1].i, seqValue(h).len) ? Err::Index : Err::None;
        }
        case Fn::SeqAppend: {
            Look s = lookSeq(h, *f.family);
            if (s == Look::Wrong) return Err::Type;
            if (f.family->store == Store::Record) {
                Look v = lookRecord(a[1].i, f.family->record);
                if (v != Look::Found) return v == Look::Wrong ? Err::Type : Err::Value;
            }
            return s == Look::Missing ? Err::Value : Err::None;
        }
        case Fn::FieldGet: {
            Look r = lookRecord(h, f.field->record);
            return r == Look::Wrong ? Err::Type : r == Look::Missing ? Err::Value : Err::None;
        }
        case Fn::FieldSet: {
            // The record's type, then `val`, and the record itself only for the write.
            Look r = lookRecord(h, f.field->record);
            if (r == Look::Wrong) return Err::Type;
            long long val = a[1].i;
            switch (f.field->kind) {
                case FieldKind::Sequence:
                    if (lookSeq(val, familyNamed(f.field->family)) == Look::Wrong) return Err::Type;
                    break;
                case FieldKind::Nested: {
                    Look v = lookRecord(val, f.field->nested);
                    if (v != Look::Found) return v == Look::Wrong ? Err::Type : Err::Value;
                    break;
                }
                case FieldKind::Reference:  // no registered value is a model, a context or options
                    if (objectOf(val)) return Err::Type;
                    break;
                case FieldKind::Text:
                case FieldKind::Number: break;
            }
            return r == Look::Missing ? Err::Value : Err::None;
        }
        case Fn::ProjectCompile:
            return lookRecord(h, "zel.ZelProject") == Look::Wrong ? Err::Type : Err::None;
        case Fn::EntityCompile: {
            Look r = lookRecord(h, "features.EntityFeaturesModel");
            if (r != Look::Found) return r == Look::Wrong ? Err::Type : Err::None;
            Look ctx = lookRecord(a[1].i, "base.ZelContext");
            return ctx == Look::Wrong ? Err::Type : ctx == Look::Missing ? Err::Value : Err::None;
        }
        case Fn::ModelOp:  // no registered value implements the model interface
            return objectOf(h) ? Err::Type : Err::None;
    }
    return Err::None;
}

// The text that a successful call hands out, when the model knows it.
bool textResult(const Fn& f, const Call& c, std::string& text) {
    long long h = f.arity > 0 ? c.args[0].i : 0;
    if (f.work == Fn::FieldGet && f.field->kind == FieldKind::Text)
        return text = objectOf(h)->rec->texts.at(f.field->name), true;
    if (f.work == Fn::SeqElem && f.family->store == Store::Text)
        return text = seqValue(h)[c.args[1].i].text, true;
    return false;
}

Err expectedError(const Fn& f, const Call& c) {
    if (c.viaPython) {
        if (Err e = wrapperError(f, c); e != Err::None) return e;
    }
    Err e = libraryError(f, c);
    // Through Python a text handed out must decode as UTF-8.
    std::string text;
    if (e == Err::None && c.viaPython && f.result == R::Text && textResult(f, c, text) && !validUtf8(text))
        return Err::Value;
    return e;
}

// Checks and clears the pending exception, if any, against the one the model expects.
// Returns whether there was one.
bool takeException(const Fn& f, Err want, std::string& outcome) {
    PyObject* type = PyErr_Occurred();
    if (!type) {
        if (want != Err::None) fail("%s raised nothing; the model expects %s", f.name, errName(want));
        return false;
    }
    bool ok = want != Err::None && PyErr_GivenExceptionMatches(type, excOf(want));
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
    if (!ok) fail("%s raised %s; the model expects %s", f.name, outcome.c_str(), errName(want));
    return true;
}

// What a call that succeeded returned: a handle, count or integer element; a floating-point
// element; a text.
struct Result {
    long long i = 0;
    double d = 0;
    std::string text;
};

void afterRegistration(const Fn& f, long long h, Obj obj, std::string& outcome) {
    outcome = std::to_string(h);
    if (h != model.lastHandle + 1)
        fail("%s handed out %lld; the next handle is %lld", f.name, h, model.lastHandle + 1);
    model.lastHandle = h;
    model.live[h] = 0;
    model.objects[h] = std::move(obj);
    model.issued.push_back(h);
    ++model.registrations;
}

// The element that a set or append stores for its argument k, taken before the sequence
// changes.
Elem elementArg(const Fn& f, const Call& c, int k) {
    const Val& v = c.args[k];
    Elem e;
    switch (f.family->store) {
        case Store::Bool: e.i = truthArg(c, k); break;
        case Store::Int: e.i = f.family->keep(v.i); break;
        case Store::Float: e.d = f.family->keepFloat(v.d); break;
        case Store::Text: e.text = textArg(v); break;
        case Store::Record: e.rec = snapshot(*objectOf(v.i)->rec); break;
    }
    return e;
}

void put(Elem& at, const Elem& v) {
    if (v.rec) assign(*at.rec, *v.rec);
    else at.i = v.i, at.d = v.d, at.text = v.text;
}

// The append of v to the variable s behind handle h: a full sequence moves to a new storage
// of the capacity the library chose, holding s's elements in front and empty ones after.
void appendTo(const Fn& f, long long h, SeqVar& s, const Elem& v) {
    if (s.len == s.cap) {
        long long len = 0, cap = 0;
        seqShape(h, len, cap);
        if (cap < s.len + 1) fail("%s grew a sequence of length %lld to capacity %lld", f.name, s.len, cap);
        auto grown = std::make_shared<Storage>();
        for (long long i = 0; i < cap; ++i) grown->at.push_back(emptyElem(*f.family));
        for (long long i = 0; i < s.len; ++i) put(grown->at[static_cast<size_t>(i)], s[i]);
        s = SeqVar{std::move(grown), 0, s.len, cap};
    }
    put(s[s.len], v);
    ++s.len;
    long long len = 0, cap = 0;
    seqShape(h, len, cap);
    if (len != s.len || cap != s.cap)
        fail("%s left length %lld and capacity %lld; the model holds %lld and %lld", f.name, len, cap,
             s.len, s.cap);
}

// Applies a call that succeeded to the model, and compares what it returned with the model.
void follow(const Fn& f, const Call& c, const Result& res, std::string& outcome) {
    const Val* a = c.args;
    long long h = f.arity > 0 ? a[0].i : 0;
    auto expect = [&](long long want, const char* what) {
        if (res.i != want) fail("%s returned %lld; the model's %s is %lld", f.name, res.i, what, want);
    };
    auto expectText = [&](const std::string& want) {
        if (res.text != want)
            fail("%s returned a text of %zu bytes; the model's holds %zu bytes", f.name, res.text.size(),
                 want.size());
    };
    const Obj* o = objectOf(h);
    switch (f.work) {
        case Fn::Registry:
        case Fn::ProjectCompile:
        case Fn::EntityCompile: return;
        case Fn::SeqCTor: return afterRegistration(f, res.i, Obj{f.family, std::make_shared<SeqVar>(), nullptr}, outcome);
        case Fn::RecCTor: return afterRegistration(f, res.i, Obj{nullptr, nullptr, newRec(f.record)}, outcome);
        case Fn::LoadProject: return afterRegistration(f, res.i, Obj{nullptr, nullptr, newRec("zel.ZelProject")}, outcome);
        case Fn::SeqLen: return expect(seqValue(h).len, "length");
        case Fn::SeqElem: {
            const Elem& e = seqValue(h)[a[1].i];
            switch (f.family->store) {
                case Store::Record: return afterRegistration(f, res.i, Obj{nullptr, nullptr, e.rec}, outcome);
                case Store::Text: return expectText(e.text);
                case Store::Float:
                    if (!(res.d == e.d || (std::isnan(res.d) && std::isnan(e.d))))
                        fail("%s returned %.17g; the model's element is %.17g", f.name, res.d, e.d);
                    return;
                default: return expect(c.viaPython ? e.i : f.family->give(e.i), "element");
            }
        }
        case Fn::SeqSub: {
            SeqVar s = seqValue(h);
            long long st = a[1].i, ed = a[2].i;
            auto cut = std::make_shared<SeqVar>(SeqVar{s.storage, s.start + st, ed - st, s.cap - st});
            return afterRegistration(f, res.i, Obj{f.family, std::move(cut), nullptr}, outcome);
        }
        case Fn::SeqSet: return put(seqValue(h)[a[1].i], elementArg(f, c, 2));
        case Fn::SeqAppend: return appendTo(f, h, *o->seq, elementArg(f, c, 1));
        case Fn::FieldGet: {
            const std::string& name = f.field->name;
            switch (f.field->kind) {
                case FieldKind::Text: return expectText(o->rec->texts.at(name));
                case FieldKind::Number: return expect(o->rec->seqNo, "SeqNo");
                case FieldKind::Reference: return expect(-1, "empty reference");
                case FieldKind::Sequence:
                    return afterRegistration(f, res.i, Obj{&familyNamed(f.field->family), o->rec->seqs.at(name), nullptr}, outcome);
                case FieldKind::Nested:
                    return afterRegistration(f, res.i, Obj{nullptr, nullptr, o->rec->nested.at(name)}, outcome);
            }
            return;
        }
        case Fn::FieldSet: {
            const std::string& name = f.field->name;
            switch (f.field->kind) {
                case FieldKind::Text: o->rec->texts[name] = textArg(a[1]); return;
                case FieldKind::Number: o->rec->seqNo = a[1].i; return;
                case FieldKind::Reference: return;  // only a nil or unknown value gets here
                case FieldKind::Sequence: *o->rec->seqs.at(name) = seqValue(a[1].i); return;
                case FieldKind::Nested: assign(*o->rec->nested.at(name), *snapshot(*objectOf(a[1].i)->rec)); return;
            }
            return;
        }
        case Fn::ModelOp:  // a nil or unknown receiver: the neutral result
            if (f.result == R::Text) return expectText("");
            return expect(-1, "neutral result");
    }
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
    const Err want = expectedError(f, c);
    Result res;

    if (!c.viaPython) {
        Got o = f.call(c.args);
        threw = takeException(f, want, rec.outcome);
        res.i = o.i;
        res.d = o.d;
        if (f.result == R::Text) {
            if (!o.text) fail("%s returned a null text", f.name);
            if (!threw) rec.outcome = "text of " + std::to_string(std::strlen(o.text)) + " bytes";
            res.text = o.text;
            std::free(o.text);
        } else if (!threw && f.result != R::Void) {
            result = o.i;
            haveResult = true;
            rec.outcome = std::to_string(o.i);
        } else if (!threw) {
            rec.outcome = "ok";
        }
    } else {
        PyObject* args = PyTuple_New(c.keywords ? 0 : f.arity);
        PyObject* kwargs = c.keywords ? PyDict_New() : nullptr;
        for (int k = 0; k < f.arity; ++k) {
            PyObject* o = pyArg(f, c.args[k], k);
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
            threw = takeException(f, want, rec.outcome);
        } else {
            if (PyErr_Occurred()) fail("%s returned a result with an exception pending", f.name);
            bool typeOk = f.result == R::Void   ? r == Py_None
                          : f.result == R::Text ? PyUnicode_Check(r)
                          : f.result == R::Scalar
                              ? (PyLong_Check(r) || PyFloat_Check(r) || PyBool_Check(r))
                              : PyLong_Check(r);
            if (!typeOk) fail("%s returned a %s", f.name, Py_TYPE(r)->tp_name);
            if (want != Err::None) fail("%s returned; the model expects %s", f.name, errName(want));
            if (PyFloat_Check(r)) {
                res.d = PyFloat_AsDouble(r);
            } else if (PyUnicode_Check(r)) {
                Py_ssize_t n = 0;
                const char* u = PyUnicode_AsUTF8AndSize(r, &n);
                res.text.assign(u, static_cast<size_t>(n));
            } else if (PyLong_Check(r)) {
                res.i = static_cast<long long>(PyLong_AsUnsignedLongLongMask(r));
            }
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
            model.objects.erase(h0);
            model.released.push_back(h0);
            ++model.releases;
        }
    } else if (f.incRef && threw) {
        fail("IncRef(%lld) raised", h0);
    }

    // The call's effect on the values, and what it returned, against the model.
    if (!threw) follow(f, c, res, rec.outcome);
    if (f.numHandles && haveResult && result != static_cast<long long>(model.live.size()))
        fail("NumHandles returned %lld; the harness counts %zu", result, model.live.size());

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
    model.objects.clear();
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
