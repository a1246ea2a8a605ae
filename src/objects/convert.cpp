// Python values as the scalars of the exported functions: texts, int64 numbers and indices.
#include "objects/objects.h"

#include <climits>
#include <cstring>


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
