/* _vezor_floor: the floor for the Python benchmark.
 *
 * Each function here does what the interpreter makes every call do, and what the call it
 * stands beside cannot avoid whatever the library, and nothing more. It has the same method
 * flags, keyword names, parse format and result unit as the _vezor wrapper, and builds a
 * result of the same size (a small int, a large int, a short str or None). Beyond that:
 *   - a new handle is a new number beyond the interpreter's small-int cache, one-digit as
 *     the registry's numbers are;
 *   - a new record is a block of the record's size, zeroed, that stays (release_blocks frees
 *     them between rounds, as the benchmark releases the handles);
 *   - a text kept is a copy in a block of its own (the previous copy freed); a text handed
 *     out crosses the exported interface as a malloc'd copy that the wrapper decodes and
 *     frees.
 * The time a _vezor call takes beyond its floor is the library's own cost.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#include <string.h>

static long long next_handle = 1LL << 20;
static const char text[] = "orders_total"; /* the text the benchmark stores */
/* features.MacroDeclaration: three texts (libstdc++'s std::string takes 32 bytes). */
#define RECORD_SIZE (3 * 32)

static void **blocks;
static size_t n_blocks, cap_blocks;
static char *kept_text;

/* A copy of text t, as the library hands one out or keeps one. */
static char *copy_text(const char *t) {
    size_t n = strlen(t) + 1;
    char *c = malloc(n);
    if (c) memcpy(c, t, n);
    return c;
}

/* The str of a text handed out: decoded from its copy, which is then freed. */
static PyObject *text_out(void) {
    char *c = copy_text(text);
    PyObject *r;
    if (!c) return PyErr_NoMemory();
    r = PyUnicode_FromString(c);
    free(c);
    return r;
}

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
    return text_out();
}

/* text field _Get: "L" -> "s". */
static PyObject *f_text_get(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", NULL};
    long long handle;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "L", kw, &handle)) return NULL;
    return text_out();
}

/* text field _Set: "Ls" -> None. */
static PyObject *f_text_set(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *kw[] = {"handle", "val", NULL};
    long long handle;
    const char *val;
    char *c;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ls", kw, &handle, &val)) return NULL;
    if (!(c = copy_text(val))) return PyErr_NoMemory();
    free(kept_text);
    kept_text = c;
    Py_RETURN_NONE;
}

/* record CTor: no arguments -> "L" (a new handle), and the new record's block, kept. */
static PyObject *f_ctor(PyObject *self, PyObject *unused) {
    void *b;
    (void)self;
    (void)unused;
    if (n_blocks == cap_blocks) {
        size_t cap = cap_blocks ? 2 * cap_blocks : 1024;
        void **grown = realloc(blocks, cap * sizeof *blocks);
        if (!grown) return PyErr_NoMemory();
        blocks = grown;
        cap_blocks = cap;
    }
    if (!(b = calloc(1, RECORD_SIZE))) return PyErr_NoMemory();
    blocks[n_blocks++] = b;
    return PyLong_FromLongLong(next_handle++);
}

/* record CTor of a record without fields: no arguments -> "L" (a new handle); such a
 * record takes no room, so nothing is kept. */
static PyObject *f_ctor_empty(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyLong_FromLongLong(next_handle++);
}

/* Frees the records' blocks (between rounds, untimed). */
static PyObject *f_release_blocks(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    while (n_blocks) free(blocks[--n_blocks]);
    Py_RETURN_NONE;
}

/* record elem: "Li" -> "L" (a new handle; the element stays where it is). */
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
    {"ctor_empty", FN(f_ctor_empty), METH_NOARGS, NULL},
    {"elem_record", FN(f_elem_record), KW, NULL},
    {"inc_ref", FN(f_ref), KW, NULL},
    {"dec_ref", FN(f_ref), KW, NULL},
    {"release_blocks", FN(f_release_blocks), METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_vezor_floor", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__vezor_floor(void) { return PyModule_Create(&module); }
