// The Python module _vezor: one wrapper per exported function and the method table.
//
// A wrapper parses its arguments with the interpreter's parser, applies the checks that
// belong to the Python layer (the upper bound of 8- and 16-bit values, truth tests), calls
// the exported function of its name and builds one result. A Python exception set during
// the call (a caller error or a failed model operation) is returned instead of the result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pyzel/exports.h"
#include "pyzel/pyzel.h"

#define VZ_API __attribute__((visibility("default")))

namespace vezor::pyzel {

// Py<K>: how a kind crosses into Python. P is what the parse unit writes; in() converts it
// to the boundary's C type (false with an exception set when a check fails); out() builds
// the result object; drop() releases a result that is not built.
template <class K>
struct Py;

template <>
struct Py<Void> {};

template <class C>
struct Pass {
    static void drop(C) {}
};

template <>
struct Py<Handle> : Pass<long long> {
    using P = long long;
    static constexpr char unit = 'L';
    static bool in(P p, long long& c) { return c = p, true; }
    static PyObject* out(long long v) { return PyLong_FromLongLong(v); }
};

template <>
struct Py<Count> : Pass<long long> {
    static PyObject* out(long long v) { return PyLong_FromLong(static_cast<int>(v)); }
};

template <>
struct Py<Index> {
    using P = int;
    static constexpr char unit = 'i';
    static bool in(P p, long long& c) { return c = p, true; }
};

struct TextOut {
    static void drop(char* t) { std::free(t); }
    static PyObject* out(char* t) {
        PyObject* o = PyUnicode_FromString(t);
        std::free(t);
        return o;
    }
};

template <>
struct Py<Text> : TextOut {
    using P = const char*;
    static constexpr char unit = 's';
    static bool in(P p, char*& c) { return c = const_cast<char*>(p), true; }
};

inline bool truth(PyObject* o, char& c) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    c = static_cast<char>(t);
    return true;
}

template <>
struct Py<Flag> {
    using P = PyObject*;
    static constexpr char unit = 'O';
    static bool in(P p, char& c) { return truth(p, c); }
};

// Sequence elements: the parse unit and checks follow the element as stored.
template <class E>
struct Py<In<E>> {
    using S = typename E::S;
    using C = typename E::C;
    static constexpr bool small = std::is_integral_v<S> && sizeof(S) <= 2 && !std::is_same_v<S, bool>;
    using P = std::conditional_t<
        std::is_same_v<S, bool>, PyObject*,
        std::conditional_t<isText<S>, const char*,
        std::conditional_t<std::is_same_v<S, float> || std::is_same_v<S, double>, S,
        std::conditional_t<small || std::is_same_v<S, int32_t>, int,
        std::conditional_t<std::is_same_v<S, uint32_t>, unsigned int,
        std::conditional_t<std::is_same_v<S, uint64_t>, unsigned long long, long long>>>>>>;
    static constexpr char unit = std::is_same_v<P, PyObject*> ? 'O'
                               : std::is_same_v<P, const char*> ? 's'
                               : std::is_same_v<P, float> ? 'f'
                               : std::is_same_v<P, double> ? 'd'
                               : std::is_same_v<P, int> ? 'i'
                               : std::is_same_v<P, unsigned int> ? 'I'
                               : std::is_same_v<P, unsigned long long> ? 'K' : 'L';

    static bool in(P p, C& c) {
        if constexpr (std::is_same_v<S, bool>) {
            return truth(p, c);
        } else if constexpr (isText<S>) {
            return c = const_cast<char*>(p), true;
        } else if constexpr (small) {
            // Only the upper bound is checked; lower values pass as their low bits.
            if (p > std::numeric_limits<S>::max()) {
                PyErr_SetString(PyExc_ValueError, "Out of range");
                return false;
            }
            return c = static_cast<C>(static_cast<S>(p)), true;
        } else {
            return c = static_cast<C>(p), true;
        }
    }
};

template <class E>
struct Py<Out<E>> {
    using S = typename E::S;
    using C = typename E::C;
    static void drop(C v) {
        if constexpr (isText<S>) std::free(v);
    }
    static PyObject* out(C v) {
        if constexpr (std::is_same_v<S, bool>) return PyBool_FromLong(static_cast<unsigned char>(v));
        else if constexpr (isText<S>) return TextOut::out(v);
        else if constexpr (std::is_floating_point_v<S>) return PyFloat_FromDouble(v);
        else if constexpr (std::is_same_v<S, uint32_t>) return PyLong_FromUnsignedLong(static_cast<uint32_t>(v));
        else if constexpr (std::is_same_v<S, uint64_t>) return PyLong_FromUnsignedLongLong(v);
        else if constexpr (std::is_integral_v<S> && sizeof(S) <= 4) return PyLong_FromLong(static_cast<S>(v));
        else return PyLong_FromLongLong(v);  // int, int64 and the handles of record elements
    }
};

// Calls the exported function and turns its result into the Python result.
template <class R, class F>
PyObject* finish(F&& call) {
    if constexpr (std::is_void_v<typename R::C>) {
        call();
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    } else {
        typename R::C result = call();
        if (PyErr_Occurred()) {
            Py<R>::drop(result);
            return nullptr;
        }
        return Py<R>::out(result);
    }
}

template <class R, class... K, class Fn, size_t... I>
PyObject* callWith(Fn fn, PyObject* args, PyObject* kwargs, const char* const* keywords,
                   std::index_sequence<I...>) {
    static constexpr char format[] = {Py<K>::unit..., '\0'};
    std::tuple<typename Py<K>::P...> parsed{};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                     &std::get<I>(parsed)...))
        return nullptr;
    std::tuple<typename K::C...> values{};
    if (!(Py<K>::in(std::get<I>(parsed), std::get<I>(values)) && ...)) return nullptr;
    return finish<R>([&] { return fn(std::get<I>(values)...); });
}

template <class R, class... K, class Fn>
PyObject* call(Fn fn, PyObject* args, PyObject* kwargs, const char* const* keywords) {
    return callWith<R, K...>(fn, args, kwargs, keywords, std::index_sequence_for<K...>{});
}

// The wrappers, exported with C linkage like the functions they serve.
#define VZ_RECORD(P, T)
#define VZ_FN0(name, R, impl)                                                    \
    extern "C" VZ_API PyObject* _wrap__vezor_##name(PyObject*, PyObject*) {     \
        return finish<R>([] { return name(); });                                 \
    }
#define VZ_FN1(name, R, impl, K1, n1, w1)                                        \
    extern "C" VZ_API PyObject* _wrap__vezor_##name(PyObject*, PyObject* a, PyObject* k) { \
        static const char* const kw[] = {#n1, nullptr};                          \
        return call<R, K1>(&name, a, k, kw);                                     \
    }
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2)                            \
    extern "C" VZ_API PyObject* _wrap__vezor_##name(PyObject*, PyObject* a, PyObject* k) { \
        static const char* const kw[] = {#n1, #n2, nullptr};                      \
        return call<R, K1, K2>(&name, a, k, kw);                                 \
    }
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3)                \
    extern "C" VZ_API PyObject* _wrap__vezor_##name(PyObject*, PyObject* a, PyObject* k) { \
        static const char* const kw[] = {#n1, #n2, #n3, nullptr};                 \
        return call<R, K1, K2, K3>(&name, a, k, kw);                             \
    }
#include "pyzel/functions.def"
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3

// The method table; docstrings are the signature, a blank line and one line per parameter.
#define VZ_ENTRY(name, flags, doc) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_wrap__vezor_##name)), flags, doc},
#define VZ_FN0(name, R, impl) VZ_ENTRY(name, METH_NOARGS, #name "()\n\n")
#define VZ_FN1(name, R, impl, K1, n1, w1) \
    VZ_ENTRY(name, METH_VARARGS | METH_KEYWORDS, #name "(" #n1 ")\n\ntype: " #n1 ": " w1)
#define VZ_FN2(name, R, impl, K1, n1, w1, K2, n2, w2)                           \
    VZ_ENTRY(name, METH_VARARGS | METH_KEYWORDS,                                \
             #name "(" #n1 ", " #n2 ")\n\ntype: " #n1 ": " w1 "\ntype: " #n2 ": " w2)
#define VZ_FN3(name, R, impl, K1, n1, w1, K2, n2, w2, K3, n3, w3)               \
    VZ_ENTRY(name, METH_VARARGS | METH_KEYWORDS,                                \
             #name "(" #n1 ", " #n2 ", " #n3 ")\n\ntype: " #n1 ": " w1 "\ntype: " #n2 \
                   ": " w2 "\ntype: " #n3 ": " w3)
static PyMethodDef methods[] = {
#include "pyzel/functions.def"
    {nullptr, nullptr, 0, nullptr},
};

#ifndef Py_GIL_DISABLED
static PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "_vezor", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};
#else
// A free-threaded interpreter turns the GIL back on for a module that does not say it runs
// without it: every function of the library is safe to call from any thread at once, so this
// one says so. Such an interpreter loads single-phase modules in its main interpreter only,
// so the module is made in two phases there, which sub-interpreters load too (the module
// keeps no state of its own: the library's is the process's).
static PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};
static PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "_vezor", nullptr, 0, methods, moduleSlots, nullptr, nullptr, nullptr,
};
#endif

}  // namespace vezor::pyzel

// Creates the module; does not wait for the library's start-up.
#ifndef Py_GIL_DISABLED
PyMODINIT_FUNC PyInit__vezor() { return PyModule_Create2(&vezor::pyzel::moduleDef, 1013); }
#else
PyMODINIT_FUNC PyInit__vezor() { return PyModuleDef_Init(&vezor::pyzel::moduleDef); }
#endif
