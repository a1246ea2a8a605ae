/* _vezor_floor: the interpreter's floor for the Python benchmark.
 *
 * Each function here does nothing but what the interpreter makes every call do: it has the
 * same method flags, keyword names, parse format and result unit as the _vezor wrapper it
 * stands beside, and builds a result of the same size (a small int, a large int, a short
 * str or None). The time a _vezor call takes beyond its floor is the library's own cost.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static long long next_handle = 1LL << 40;
static const char text[] = "orders_total"; /* the text the benchmark stores */

/* len: "L" -> "i" (the benchmark's sequences hold 16 elements). */
static PyObject *f_len(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", NULL};
    long long handle;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L", kw, &handle)) return NULL;
    return PyLong_FromLong(16);
}

/* int64 elem: "Li" -> "L" (a value beyond the small-int cache, as stored). */
static PyObject *f_elem_int64(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", "idx", NULL};
    long long handle;
    int idx;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Li", kw, &handle, &idx)) return NULL;
    return PyLong_FromLongLong((1LL << 40) + idx);
}

/* append: "LL" -> None. */
static PyObject *f_append_int64(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", "value", NULL};
    long long handle, value;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LL", kw, &handle, &value)) return NULL;
    Py_RETURN_NONE;
}

/* string elem: "Li" -> "s". */
static PyObject *f_elem_string(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", "idx", NULL};
    long long handle;
    int idx;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Li", kw, &handle, &idx)) return NULL;
    return PyUnicode_FromString(text);
}

/* text field _Get: "L" -> "s". */
static PyObject *f_text_get(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", NULL};
    long long handle;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L", kw, &handle)) return NULL;
    return PyUnicode_FromString(text);
}

/* text field _Set: "Ls" -> None. */
static PyObject *f_text_set(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", "val", NULL};
    long long handle;
    const char *val;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ls", kw, &handle, &val)) return NULL;
    Py_RETURN_NONE;
}

/* record CTor: no arguments -> "L" (a fresh handle-sized number). */
static PyObject *f_ctor(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyLong_FromLongLong(next_handle++);
}

/* record elem: "Li" -> "L" (a fresh handle-sized number). */
static PyObject *f_elem_record(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", "idx", NULL};
    long long handle;
    int idx;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Li", kw, &handle, &idx)) return NULL;
    return PyLong_FromLongLong(next_handle++);
}

/* IncRef, DecRef: "L" -> None. */
static PyObject *f_ref(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", NULL};
    long long handle;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L", kw, &handle)) return NULL;
    Py_RETURN_NONE;
}

#define KW (METH_VARARGS | METH_KEYWORDS)
#define FN(f) ((PyCFunction)(void (*)(void))(f))
static PyMethodDef methods[] = {
    {"len", FN(f_len), KW, NULL},
    {"elem_int64", FN(f_elem_int64), KW, NULL},
    {"append_int64", FN(f_append_int64), KW, NULL},
    {"elem_string", FN(f_elem_string), KW, NULL},
    {"text_get", FN(f_text_get), KW, NULL},
    {"text_set", FN(f_text_set), KW, NULL},
    {"ctor", FN(f_ctor), METH_NOARGS, NULL},
    {"elem_record", FN(f_elem_record), KW, NULL},
    {"inc_ref", FN(f_ref), KW, NULL},
    {"dec_ref", FN(f_ref), KW, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_vezor_floor", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__vezor_floor(void) { return PyModule_Create(&module); }
