// Python values as the scalars of the exported functions: texts, int64 numbers and indices.
#include "objects/objects.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>


namespace vezor::objects {

const char* textIn(PyObject* v, const char* what) {
    if (!PyUnicode_Check(v)) {
        wrongClass(what, "str", v);
        return nullptr;
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (s && std::memchr(s, 0, static_cast<size_t>(n))) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return s;
}

PyObject* integer(PyObject* v, const char* what) {
    if (PyLong_Check(v)) {
        Py_INCREF(v);
        return v;
    }
    if (PyIndex_Check(v)) return PyNumber_Index(v);
    wrongClass(what, "int", v);
    return nullptr;
}

bool int64In(PyObject* v, const char* what, long long& out) {
    PyObject* n = integer(v, what);
    if (!n) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow)
        PyErr_Format(PyExc_OverflowError, "%s: %R is out of range for int64 (%lld..%lld)", what, n,
                     LLONG_MIN, LLONG_MAX);
    Py_DECREF(n);
    return !overflow && !(out == -1 && PyErr_Occurred());
}

// The class of a type name of the library ("[]int64" -> "vezor.Slice_int64"), or the name itself
// for a type without one.
static std::string classNamed(const std::string& goName) {
    auto it = classByGoName.find(goName);
    return it == classByGoName.end() ? goName : it->second->tp_name;
}

// The library's message `m` in this layer's words, or "" when it is none of those rewritten.
static std::string reworded(const char* m) {
    long long a, b, n;
    char t1[256], t2[256];
    int end = -1;
    // "index 5 out of range for handle 1, a []int64 of length 3": the handle is the object's,
    // which its user never named.
    if (std::sscanf(m, "index %lld out of range for handle %lld, a %255s of length %lld%n", &a, &b, t1,
                    &n, &end) == 4 && end >= 0 && m[end] == '\0')
        return "index " + std::to_string(a) + " out of range for a sequence of length " + std::to_string(n);
    // "handle 5 is not registered; a []int64 is needed" (an object whose count was taken away
    // through _vezor.DecRef: its user has seen the handle).
    for (const char* state : {"not registered", "nil"}) {
        std::string format = std::string("handle %lld is ") + state + "; a %255s is needed%n";
        end = -1;
        if (std::sscanf(m, format.c_str(), &a, t1, &end) == 2 && end >= 0 && m[end] == '\0')
            return "handle " + std::to_string(a) + " is " + state + "; a " + classNamed(t1) + " is needed";
    }
    // "handle 5 is a []int64, not a base.ZelMaterial".
    end = -1;
    if (std::sscanf(m, "handle %lld is a %255[^,], not a %255s%n", &a, t1, t2, &end) == 3 && end >= 0 &&
        m[end] == '\0')
        return "handle " + std::to_string(a) + " is a " + classNamed(t1) + ", not a " + classNamed(t2);
    return "";
}

void rewordPending(const std::function<Reworded(PyObject* type, const char* message)>& reword) {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    Reworded to = message ? reword(type, message) : Reworded{nullptr, ""};
    if (to.text.empty()) {
        Py_XDECREF(text);
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_SetString(to.type, to.text.c_str());
    Py_DECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

std::nullptr_t inPythonWords() {
    rewordPending([](PyObject* type, const char* message) {
        // A path before the message ("Features[1].TableVar: handle ...") is kept; the messages
        // rewritten hold no ": " themselves.
        const char* core = message;
        for (const char* at = std::strstr(message, ": "); at; at = std::strstr(at + 2, ": ")) core = at + 2;
        std::string words = reworded(core);
        if (!words.empty()) words.insert(0, message, static_cast<size_t>(core - message));
        return Reworded{type, words};
    });
    return nullptr;
}

bool parseArgs(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::initializer_list<const char*> names, size_t required, PyObject** out) {
    size_t n = names.size();
    if (static_cast<size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", fname, n, nargs);
        return false;
    }
    for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t j = 0;
        for (const char* name : names) {
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
            ++j;
        }
        if (j == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return false;
        }
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
            return false;
        }
        out[j] = args[nargs + k];
    }
    size_t j = 0;
    for (const char* name : names) {
        if (j < required && !out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, name);
            return false;
        }
        ++j;
    }
    return true;
}

}  // namespace vezor::objects
