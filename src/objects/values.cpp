// Records and sequences as values: one recursive walk over the class table for deep copies,
// equality, plain data (to_dict, from_dict, and the lists and dicts that constructors and
// setters take), pickle and repr.
//
// The walk calls the flat functions on handles and keeps Python out of the way: texts are
// copied and compared as C strings, a record whose library copy is already deep (no sequence
// inside) is copied by one call, and a temporary handle is made only where the library has no
// other way to reach a value (an element of a record sequence, a field inside a record).
#include "objects/objects.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vezor::objects {

// ---------------------------------------------------------------------------------------
// Paths and the errors that name them

std::string Path::text() const {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (segs[i].name) {
            if (!s.empty()) s += '.';
            s += segs[i].name;
        } else {
            s += '[';
            s += std::to_string(segs[i].index);
            s += ']';
        }
    }
    return s;
}

bool failAt(const Path& path) {
    if (!path.n || !PyErr_Occurred()) return false;
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        return false;
    rewordPending([&](PyObject* type, const char* message) {
        PyObject* kind = PyErr_GivenExceptionMatches(type, PyExc_UnicodeError) ? PyExc_ValueError : type;
        return Reworded{kind, path.text() + ": " + message};
    });
    return false;
}

bool passOn(const Path& path) {
#if PY_VERSION_HEX >= 0x030B0000
    if (!path.n || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        std::string note = "while vezor converted " + path.text();
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
#else
    (void)path;
#endif
    return false;
}

// A global of the standard library, looked up once and kept (two threads may both look it up;
// one keeps its copy). Borrowed; null with the error pending.
static PyObject* stdGlobal(std::atomic<PyObject*>& slot, const char* module, const char* name) {
    PyObject* o = slot.load(std::memory_order_acquire);
    if (o) return o;
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    o = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    if (!o) return nullptr;
    PyObject* first = nullptr;
    if (!slot.compare_exchange_strong(first, o, std::memory_order_acq_rel)) {
        Py_DECREF(o);
        o = first;
    }
    return o;
}

int isMapping(PyObject* v) {
    if (PyDict_Check(v)) return 1;
    if (PyList_Check(v) || PyTuple_Check(v) || PyUnicode_Check(v) || PyLong_Check(v) || isObject(v)) return 0;
    static std::atomic<PyObject*> abc{nullptr};
    PyObject* mapping = stdGlobal(abc, "collections.abc", "Mapping");
    return mapping ? PyObject_IsInstance(v, mapping) : -1;
}

std::string reprFor(PyObject* o) {
    PyObject* r = PyObject_Repr(o);
    const char* u = r ? PyUnicode_AsUTF8(r) : nullptr;
    std::string out = u ? u : std::string("<") + Py_TYPE(o)->tp_name + " object>";
    if (!u) PyErr_Clear();
    Py_XDECREF(r);
    return out;
}

bool expected(const Path& path, const char* want, PyObject* got) {
    if (path.n)
        PyErr_Format(PyExc_TypeError, "%s: expected %s, got %s", path.text().c_str(), want,
                     Py_TYPE(got)->tp_name);
    else
        PyErr_Format(PyExc_TypeError, "expected %s, got %s", want, Py_TYPE(got)->tp_name);
    return false;
}

// The bytes of a str that UTF-8 cannot encode, with its lone surrogates U+DC80..U+DCFF as the
// bytes they stand for; null, with the UnicodeEncodeError pending, for other surrogates.
static const char* escapedText(PyObject* v, Py_ssize_t& n, Kept& keep) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    keep.o = PyUnicode_AsEncodedString(v, "utf-8", "surrogateescape");
    if (!keep.o) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    n = PyBytes_GET_SIZE(keep.o);
    return PyBytes_AS_STRING(keep.o);
}

const char* textArg(PyObject* v, const Path& path, Kept& keep) {
    if (!PyUnicode_Check(v)) {
        expected(path, "str", v);
        return nullptr;
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s) s = escapedText(v, n, keep);
    if (s && std::memchr(s, 0, static_cast<size_t>(n))) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        s = nullptr;
    } else if (s && static_cast<size_t>(n) >= pyzel::kMaxText) {
        PyErr_Format(PyExc_ValueError, "text of %zd bytes is too long; texts are limited to %zu bytes", n,
                     pyzel::kMaxText - 1);
        s = nullptr;
    }
    if (!s) failAt(path);
    return s;
}

static PyObject* newRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}

bool sameFloat(PyObject* a, PyObject* b) {
    if (!PyFloat_CheckExact(a) || !PyFloat_CheckExact(b)) return false;
    double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// ---------------------------------------------------------------------------------------
// Handles the walk holds

long long hold(long long h) {
    if (PyErr_Occurred()) return 0;
    if (h < 1) return h;  // an empty reference field
    api.IncRef(h);
    return h;
}

void drop(long long h) {
    if (h < 1) return;
    if (!PyErr_Occurred()) {
        api.DecRef(h);
        if (PyErr_Occurred()) PyErr_Clear();  // a count of our own: DecRef cannot refuse it
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    api.DecRef(h);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// A handle held for the life of a scope: one just registered (its count is taken), or one that
// the walk made and holds already (Held::made).
struct Held {
    long long h;
    explicit Held(long long handle) : h(hold(handle)) {}
    struct Made {};
    Held(long long handle, Made) : h(handle) {}
    ~Held() { drop(h); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    long long release() {
        long long r = h;
        h = 0;
        return r;
    }
};

// A text the library handed out, freed at the end of the scope.
struct Text {
    char* s;
    explicit Text(char* t) : s(t) {}
    ~Text() { std::free(s); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

// ---------------------------------------------------------------------------------------
// Sequences read whole: one window each
//
// Every operation that reads a whole sequence (a copy, ==, plain data, repr, a slice, in,
// index, count) reads it through a Snapshot: the length it goes by and the elements it reads
// then come from one window, so that no element it counted can be missing when it gets there.
// A sequence that a record's field holds can be replaced with a shorter one (a setter of
// another thread, or of Python code that runs in the middle, a finalizer): its window
// (storage and length) is copied, in one call of the library (the setter of a sequence field
// copies the window it reads at once), into the field of a new record that only the snapshot
// holds, and read there. Any other sequence (made by a constructor, a slice, a sub-sequence)
// only grows, so its first n elements stay, and it is read in place; so is an empty one.

Snapshot::Snapshot(SeqDef* s, long long seq) {
    n = s->len(seq);
    if (PyErr_Occurred()) return;
    if (!n || !s->carrier) {
        h = seq;
        return;
    }
    // The view of the carrier's field keeps the carrier alive.
    Held carrier(s->carrier->ctor());
    if (!carrier.h) return;
    s->carrierField->set(carrier.h, seq);
    if (PyErr_Occurred()) return;
    own_ = hold(s->carrierField->get(carrier.h));
    if (!own_) return;
    n = s->len(own_);
    if (!PyErr_Occurred()) h = own_;
}

Snapshot::~Snapshot() { drop(own_); }

// A record is copied whole by the library where it can take it as a whole: appended to a
// sequence of its class (one made for the snapshot), or set into a field of its class of a
// record made for it. That copy is one version (a whole set of the record meanwhile makes it
// copy again), and it is deep for a record without sequences; the sequences of one with them
// share storage with the source's, in windows taken at that one moment.
RecordSnapshot::RecordSnapshot(RecordDef* r, long long rec, bool placed) : h(rec) {
    if (!placed || r->empty || (!r->holderSeq && !r->holder)) return;
    h = 0;
    if (SeqDef* s = r->holderSeq) {
        Held seq(s->ctor());
        if (!seq.h) return;
        s->appendHandle(seq.h, rec);
        if (PyErr_Occurred()) return;
        own_ = hold(s->elemHandle(seq.h, 0));
    } else {
        Held holder(r->holder->ctor());
        if (!holder.h) return;
        r->holderField->set(holder.h, rec);
        if (PyErr_Occurred()) return;
        own_ = hold(r->holderField->get(holder.h));
    }
    h = own_;
}

RecordSnapshot::~RecordSnapshot() { drop(own_); }

long long RecordSnapshot::release() {
    long long r = own_;
    own_ = 0;
    return r;
}

PyObject* listOf(SeqDef* s, long long h) {
    Snapshot w(s, h);
    if (PyErr_Occurred()) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(w.n));
    for (long long i = 0; list && i < w.n; ++i) {
        PyObject* e = s->item(w.h, i);
        if (!e) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), e);
    }
    return list;
}

// ---------------------------------------------------------------------------------------
// Deep copies

static bool copyRecordInto(RecordDef* r, long long src, long long dst);

static long long copySeq(SeqDef* s, long long src) {
    Snapshot w(s, src);
    if (PyErr_Occurred()) return 0;
    return sliceCopy(s, w.h, 0, 1, w.n);
}

// A new record with the fields of src, nothing shared. A `placed` source (a view, which
// another thread may set whole) is copied from one version of it; the library's own copy is
// that copy for a record without sequences.
static long long copyRecord(RecordDef* r, long long src, bool placed = false) {
    if (placed) {
        RecordSnapshot w(r, src, true);
        if (!w.h) return 0;
        if (w.h != src && r->flat) return w.release();
        return copyRecord(r, w.h);
    }
    Held dst(r->ctor());
    if (!dst.h || !copyRecordInto(r, src, dst.h)) return 0;
    return dst.release();
}

static bool copyRecordInto(RecordDef* r, long long src, long long dst) {
    for (FieldDef* f : r->fields) {
        switch (f->kind) {
            case FieldKind::Text: {
                Text t(f->getText(src));
                if (PyErr_Occurred()) return false;
                f->setText(dst, t.s);
                break;
            }
            case FieldKind::Number: {
                long long v = f->get(src);
                if (PyErr_Occurred()) return false;
                f->set(dst, v);
                break;
            }
            case FieldKind::Reference: {
                Held v(f->get(src));
                if (PyErr_Occurred()) return false;
                if (v.h > 0) f->set(dst, v.h);
                break;
            }
            case FieldKind::Record: {
                if (f->record->empty) break;  // nothing to copy
                Held v(f->get(src));
                if (!v.h) return false;
                if (f->record->flat) {
                    f->set(dst, v.h);
                } else {
                    Held c(copyRecord(f->record, v.h, true), Held::Made{});
                    if (!c.h) return false;
                    f->set(dst, c.h);
                }
                break;
            }
            case FieldKind::Sequence: {
                Held v(f->get(src));
                if (!v.h) return false;
                Held c(copySeq(f->seq, v.h), Held::Made{});
                if (!c.h) return false;
                f->set(dst, c.h);
                break;
            }
        }
        if (PyErr_Occurred()) return false;
    }
    return true;
}

long long sliceCopy(SeqDef* s, long long h, long long start, long long step, long long n) {
    Held dst(s->ctor());
    if (!dst.h) return 0;
    if (!s->elem) return s->copyScalars(h, dst.h, start, step, n) ? dst.release() : 0;
    for (long long k = 0, i = start; k < n; ++k, i += step) {
        Held e(s->elemHandle(h, i));
        if (!e.h) return 0;
        if (s->elem->flat) {
            s->appendHandle(dst.h, e.h);
        } else {
            Held c(copyRecord(s->elem, e.h, true), Held::Made{});
            if (!c.h) return 0;
            s->appendHandle(dst.h, c.h);
        }
        if (PyErr_Occurred()) return 0;
    }
    return dst.release();
}

// ---------------------------------------------------------------------------------------
// Equality: 1 equal, 0 not, -1 error

static int equalRecords(RecordDef* r, long long a, long long b);

static int equalSeqs(SeqDef* s, long long a, long long b) {
    Snapshot wa(s, a);
    if (PyErr_Occurred()) return -1;
    Snapshot wb(s, b);
    if (PyErr_Occurred()) return -1;
    const long long n = wa.n;
    if (n != wb.n) return 0;
    if (!s->elem) return s->equalScalars(wa.h, wb.h, n);
    for (long long i = 0; i < n; ++i) {
        Held x(s->elemHandle(wa.h, i));
        if (!x.h) return -1;
        Held y(s->elemHandle(wb.h, i));
        if (!y.h) return -1;
        int eq = equalRecords(s->elem, x.h, y.h);
        if (eq != 1) return eq;
    }
    return 1;
}

static int equalRecords(RecordDef* r, long long a, long long b) {
    for (FieldDef* f : r->fields) {
        int eq = 1;
        switch (f->kind) {
            case FieldKind::Text: {
                Text x(f->getText(a));
                if (PyErr_Occurred()) return -1;
                Text y(f->getText(b));
                if (PyErr_Occurred()) return -1;
                eq = std::strcmp(x.s, y.s) == 0;
                break;
            }
            case FieldKind::Number: {
                long long x = f->get(a), y = f->get(b);
                if (PyErr_Occurred()) return -1;
                eq = x == y;
                break;
            }
            case FieldKind::Reference: {
                // The same referenced value, or both empty: what a field can tell of it.
                Held x(f->get(a));
                Held y(f->get(b));
                if (PyErr_Occurred()) return -1;
                eq = (x.h > 0) == (y.h > 0) && (x.h < 1 || x.h == y.h);
                break;
            }
            case FieldKind::Record: {
                if (f->record->empty) break;  // always equal
                Held x(f->get(a));
                if (!x.h) return -1;
                RecordSnapshot wx(f->record, x.h, true);
                if (!wx.h) return -1;
                Held y(f->get(b));
                if (!y.h) return -1;
                RecordSnapshot wy(f->record, y.h, true);
                if (!wy.h) return -1;
                eq = equalRecords(f->record, wx.h, wy.h);
                break;
            }
            case FieldKind::Sequence: {
                Held x(f->get(a));
                if (!x.h) return -1;
                Held y(f->get(b));
                if (!y.h) return -1;
                eq = equalSeqs(f->seq, x.h, y.h);
                break;
            }
        }
        if (eq != 1) return eq;
    }
    return 1;
}

// Two lists element by element, as == of lists compares them (an element is equal to itself),
// where a float is also equal to one of the same bits: a nan read from a sequence is a new
// float each time, and equals the nan it was copied from.
static int sameElements(PyObject* a, PyObject* b) {
    Py_ssize_t n = PyList_GET_SIZE(a);
    if (n != PyList_GET_SIZE(b)) return 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(a, i);
        PyObject* y = PyList_GET_ITEM(b, i);
        if (sameFloat(x, y)) continue;
        Py_INCREF(x);
        Py_INCREF(y);
        int eq = PyObject_RichCompareBool(x, y, Py_EQ);
        Py_DECREF(x);
        Py_DECREF(y);
        if (eq != 1) return eq;
    }
    return 1;
}

// == and != of records: the same class and equal fields. Sequences: with a sequence of the same
// class, the walk; with a list or another sequence class, their elements as Python compares them.
PyObject* valueRichcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int eq;
    if (RecordDef* r = recordDefOf(Py_TYPE(self))) {
        if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
        if (self == other) {
            eq = 1;
        } else {
            RecordSnapshot a(r, handleOf(self), isPlaced(self));
            if (!a.h) return nullptr;
            RecordSnapshot b(r, handleOf(other), isPlaced(other));
            if (!b.h) return nullptr;
            eq = equalRecords(r, a.h, b.h);
        }
    } else {
        SeqDef* s = seqDefOf(Py_TYPE(self));
        if (!s) Py_RETURN_NOTIMPLEMENTED;
        if (Py_TYPE(other) == Py_TYPE(self)) {
            eq = self == other ? 1 : equalSeqs(s, handleOf(self), handleOf(other));
        } else if (PyList_Check(other) || isSequence(other)) {
            PyObject* mine = listOf(s, handleOf(self));
            PyObject* theirs = mine ? PySequence_List(other) : nullptr;
            eq = theirs ? sameElements(mine, theirs) : -1;
            Py_XDECREF(mine);
            Py_XDECREF(theirs);
        } else {
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    if (eq < 0) return inPythonWords();
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// ---------------------------------------------------------------------------------------
// Plain data out: dicts, lists, str, int, float, bool and None

static PyObject* recordPlain(RecordDef* r, long long h, bool exclude);

// ASCII, the common case, is told a word at a time and copied straight into a new str.
PyObject* textObject(const char* t) {
    const size_t n = std::strlen(t);
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, t + i, 8);
        high |= w;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(t[i]);
    if (high & 0x8080808080808080ull)
        return PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(n), "surrogateescape");
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), t, n);
    return s;
}

// A text the library handed out as a str, freed.
PyObject* textOut(char* t) {
    Text text(t);
    return PyErr_Occurred() ? nullptr : textObject(t);
}

PyObject* noPlainForm(FieldDef* f, long long h) {
    PyErr_Format(PyExc_ValueError,
                 "%s refers to a value (handle %lld), which has no plain form; only an empty "
                 "reference (None) has one",
                 f->name, h);
    return nullptr;
}

static PyObject* seqPlain(SeqDef* s, long long seq, bool exclude) {
    Snapshot w(s, seq);
    if (PyErr_Occurred()) return nullptr;
    const long long h = w.h, n = w.n;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    for (long long i = 0; list && i < n; ++i) {
        PyObject* e;
        if (s->elem) {
            Held x(s->elemHandle(h, i));
            e = x.h ? recordPlain(s->elem, x.h, exclude) : nullptr;
        } else {
            e = s->item(h, i);
        }
        if (!e) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), e);
    }
    return list;
}

static PyObject* fieldPlain(FieldDef* f, long long h, bool exclude) {
    switch (f->kind) {
        case FieldKind::Text: return textOut(f->getText(h));
        case FieldKind::Number: {
            long long v = f->get(h);
            return PyErr_Occurred() ? nullptr : PyLong_FromLongLong(v);
        }
        case FieldKind::Reference: {
            Held v(f->get(h));
            if (PyErr_Occurred()) return nullptr;
            if (v.h < 1) Py_RETURN_NONE;
            return noPlainForm(f, v.h);
        }
        case FieldKind::Record: {
            if (f->record->empty) return PyDict_New();
            Held v(f->get(h));
            if (!v.h) return nullptr;
            RecordSnapshot w(f->record, v.h, true);
            return w.h ? recordPlain(f->record, w.h, exclude) : nullptr;
        }
        case FieldKind::Sequence: {
            Held v(f->get(h));
            return v.h ? seqPlain(f->seq, v.h, exclude) : nullptr;
        }
    }
    return nullptr;
}

// Whether a field's plain value is its value in a new record: '', 0, None, [] or {} (a nested
// record's, its own fields at their empty values left out).
static bool emptyPlain(PyObject* v) {
    if (v == Py_None) return true;
    if (PyUnicode_Check(v)) return PyUnicode_GET_LENGTH(v) == 0;
    if (PyLong_Check(v)) return PyLong_AsLongLong(v) == 0 && !PyErr_Occurred();
    if (PyList_Check(v)) return PyList_GET_SIZE(v) == 0;
    return PyDict_Check(v) && PyDict_GET_SIZE(v) == 0;
}

// exclude: the fields at their empty value left out, at every depth.
static PyObject* recordPlain(RecordDef* r, long long h, bool exclude) {
    PyObject* d = PyDict_New();
    for (FieldDef* f : r->fields) {
        if (!d) break;
        PyObject* v = fieldPlain(f, h, exclude);
        if (!v || (!(exclude && emptyPlain(v)) && PyDict_SetItem(d, f->key, v) < 0)) Py_CLEAR(d);
        Py_XDECREF(v);
    }
    return d;
}

// ---------------------------------------------------------------------------------------
// Plain data in (and objects, copied deeply)

long long recordArg(RecordDef* r, PyObject* v, Path& path, bool& made) {
    made = false;
    if (Py_TYPE(v) == r->type && r->flat) return handleOf(v);
    made = true;
    return buildRecord(r, v, path);
}

// The field that `key` names, or nf: by pointer first, from field `next` on (keys as to_dict
// makes them are the fields' own interned names, in field order, some perhaps left out), then
// by the text of a str (which runs no Python code).
static size_t fieldNamed(RecordDef* r, PyObject* key, size_t next) {
    const size_t nf = r->fields.size();
    for (size_t j = 0; j < nf; ++j) {
        size_t i = next + j < nf ? next + j : next + j - nf;
        if (r->fields[i]->key == key) return i;
    }
    if (!PyUnicode_Check(key)) return nf;
    for (size_t i = 0; i < nf; ++i)
        if (PyUnicode_CompareWithASCIIString(key, r->fields[i]->name) == 0) return i;
    return nf;
}

// The values of the fields in `d` (null where a field is missing), as references of our own,
// and the first key that names no field (a reference of our own, or null). Converting a value
// may run Python code that changes the dict, and other threads may change it meanwhile, so
// the dict is read once, whatever the order of its keys, as it is when the conversion starts
// (without the GIL, under the dict's own lock), and no Python code runs while it is read.
static void fieldsOnce(RecordDef* r, PyObject* d, PyObject** values, PyObject*& unknown) {
    const size_t nf = r->fields.size();
    size_t next = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (size_t i = 0; i < nf; ++i) values[i] = nullptr;
    unknown = nullptr;
    while (PyDict_Next(d, &pos, &key, &value)) {
        size_t i = next < nf && r->fields[next]->key == key ? next : fieldNamed(r, key, next);
        if (i < nf && !values[i]) {
            values[i] = value;
            next = i + 1;
        } else if (i == nf && !unknown) {
            unknown = key;
        }
    }
    for (size_t i = 0; i < nf; ++i) Py_XINCREF(values[i]);
    Py_XINCREF(unknown);
}

// The values of the fields in a mapping other than a dict, read through its own keys() and
// __getitem__ (all of them before any is converted), as references of our own; `unknown` takes
// the first key that names no field. Returns how many fields were found, -1 on error.
static Py_ssize_t mappingValues(RecordDef* r, PyObject* m, PyObject** values, PyObject*& unknown) {
    const size_t nf = r->fields.size();
    for (size_t i = 0; i < nf; ++i) values[i] = nullptr;
    PyObject* keys = PyMapping_Keys(m);
    Py_ssize_t found = 0;
    for (Py_ssize_t k = 0; keys && k < PyList_GET_SIZE(keys); ++k) {
        PyObject* key = PyList_GET_ITEM(keys, k);
        size_t i = fieldNamed(r, key, 0);
        if (i == nf) {
            if (!unknown) unknown = newRef(key);
        } else if (!values[i]) {
            values[i] = PyObject_GetItem(m, key);
            if (!values[i]) Py_CLEAR(keys);
            else ++found;
        }
    }
    if (keys) {
        Py_DECREF(keys);
        return found;
    }
    for (size_t i = 0; i < nf; ++i) Py_CLEAR(values[i]);
    Py_CLEAR(unknown);
    return -1;
}

static bool fillRecord(RecordDef* r, long long dst, PyObject* d, Path& path) {
    constexpr size_t kFew = 16;
    const size_t nf = r->fields.size();
    PyObject* few[kFew];
    std::vector<PyObject*> many(nf > kFew ? nf : 0);
    PyObject** values = nf > kFew ? many.data() : few;
    PyObject* unknown = nullptr;
    if (PyDict_CheckExact(d)) {
        Py_BEGIN_CRITICAL_SECTION(d);
        fieldsOnce(r, d, values, unknown);
        Py_END_CRITICAL_SECTION();
    } else if (mappingValues(r, d, values, unknown) < 0) {
        return passOn(path);
    }
    bool ok = true;
    for (size_t i = 0; ok && i < nf; ++i) {
        if (!values[i]) continue;
        FieldDef* f = r->fields[i];
        path.push(f->name);
        ok = setField(f, dst, values[i], path);
        path.pop();
    }
    for (size_t i = 0; i < nf; ++i) Py_XDECREF(values[i]);
    if (ok && unknown) {
        std::string where = path.text(), name = reprFor(unknown);
        PyErr_Format(PyExc_TypeError, "%s%s%s has no field %s", where.c_str(), where.empty() ? "" : ": ",
                     r->name, name.c_str());
        ok = false;
    }
    Py_XDECREF(unknown);
    return ok;
}

long long buildRecord(RecordDef* r, PyObject* v, Path& path) {
    if (PyObject_TypeCheck(v, r->type)) {
        long long h = copyRecord(r, handleOf(v), isPlaced(v) && Py_TYPE(v) == r->type);
        if (!h) failAt(path);
        return h;
    }
    int mapping = isMapping(v);
    if (mapping < 0) return passOn(path);
    if (!mapping) {
        std::string want = std::string(r->type->tp_name) + " or dict";
        expected(path, want.c_str(), v);
        return 0;
    }
    Held dst(r->ctor());
    if (!dst.h || !fillRecord(r, dst.h, v, path)) return 0;
    return dst.release();
}

bool appendAll(SeqDef* s, long long h, PyObject* iterable, Path& path) {
    // A list of our own: converting a value may run Python code that changes what was given.
    PyObject* list = PySequence_List(iterable);
    if (!list) return passOn(path);
    bool ok;
    if (!s->elem) {
        ok = s->extendScalars(h, list, path);
    } else {
        // Every record is copied first (which reads it, so that one the library would refuse,
        // such as one whose handle was released through the flat functions, fails here); then
        // the copies are appended, which the library does not refuse.
        Py_ssize_t n = PyList_GET_SIZE(list);
        std::vector<long long> records;
        records.reserve(static_cast<size_t>(n));
        ok = true;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            path.push(static_cast<long long>(i));
            long long r = buildRecord(s->elem, PyList_GET_ITEM(list, i), path);
            path.pop();
            if (r) records.push_back(r);
            ok = r != 0;
        }
        for (size_t i = 0; ok && i < records.size(); ++i) {
            s->appendHandle(h, records[i]);
            ok = !PyErr_Occurred();
        }
        for (long long r : records) drop(r);
    }
    Py_DECREF(list);
    return ok;
}

// Whether v gives the elements of a sequence: a str or a mapping is iterable, but never the
// elements meant.
static bool elementsGiven(SeqDef* s, PyObject* v, Path& path) {
    int mapping = PyList_Check(v) || PyTuple_Check(v) ? 0 : isMapping(v);
    if (mapping < 0) return passOn(path);
    if (PyUnicode_Check(v) || mapping || (!Py_TYPE(v)->tp_iter && !PySequence_Check(v))) {
        std::string want = std::string(s->type->tp_name) + " or list";
        return expected(path, want.c_str(), v);
    }
    return true;
}

bool fillSeq(SeqDef* s, long long h, PyObject* v, Path& path) {
    return elementsGiven(s, v, path) && appendAll(s, h, v, path);
}

long long buildSeq(SeqDef* s, PyObject* v, Path& path) {
    if (Py_TYPE(v) == s->type) {
        long long h = copySeq(s, handleOf(v));
        if (!h) failAt(path);
        return h;
    }
    if (!elementsGiven(s, v, path)) return 0;
    Held dst(s->ctor());
    if (!dst.h) return 0;
    if (!s->elem) return appendAll(s, dst.h, v, path) ? dst.release() : 0;
    // Records go straight into the new sequence, which is dropped whole if one fails. Every
    // element is appended empty first, so that the storage grows while its elements are still
    // empty and cheap to move; then a dict fills its element in place, and a record is copied
    // into its element by the library (deeply, for a record without sequences) or built first.
    PyObject* list = PySequence_List(v);
    if (!list) {
        passOn(path);
        return 0;
    }
    RecordDef* r = s->elem;
    Py_ssize_t n = PyList_GET_SIZE(list);
    bool ok = true;
    if (n) {
        Held blank(r->ctor());
        ok = blank.h != 0;
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            s->appendHandle(dst.h, blank.h);
            ok = !PyErr_Occurred();
        }
    }
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        long long at = static_cast<long long>(i);
        path.push(at);
        if (PyDict_Check(item)) {
            Held e(s->elemHandle(dst.h, at));
            ok = e.h && fillRecord(r, e.h, item, path);
        } else if (Py_TYPE(item) == r->type && r->flat) {
            s->setHandle(dst.h, at, handleOf(item));
            ok = !PyErr_Occurred() || failAt(path);
        } else {
            Held e(buildRecord(r, item, path), Held::Made{});
            if (e.h) s->setHandle(dst.h, at, e.h);
            ok = e.h && (!PyErr_Occurred() || failAt(path));
        }
        path.pop();
    }
    Py_DECREF(list);
    return ok ? dst.release() : 0;
}

bool setField(FieldDef* f, long long h, PyObject* v, Path& path) {
    switch (f->kind) {
        case FieldKind::Text: {
            Kept keep;
            const char* s = textArg(v, path, keep);
            if (!s) return false;
            f->setText(h, const_cast<char*>(s));
            break;
        }
        case FieldKind::Number: {
            if (!PyLong_Check(v) && !PyIndex_Check(v)) return expected(path, "int", v);
            PyObject* i = integer(v, "value");  // an __index__ that raises is the caller's
            if (!i) return passOn(path);
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
            if (overflow)
                PyErr_Format(PyExc_OverflowError, "%s is out of range for int64 (%lld..%lld)", reprFor(i).c_str(),
                             LLONG_MIN, LLONG_MAX);
            Py_DECREF(i);
            if (PyErr_Occurred()) return failAt(path);
            f->set(h, n);
            break;
        }
        case FieldKind::Reference: {
            if (v != Py_None && !PyObject_TypeCheck(v, *f->cls)) {
                std::string want = std::string((*f->cls)->tp_name) + " or None";
                return expected(path, want.c_str(), v);
            }
            f->set(h, v == Py_None ? 0 : handleOf(v));
            break;
        }
        case FieldKind::Record: {
            // {} for a record without fields: nothing to write.
            if (f->record->empty && PyDict_Check(v) && PyDict_GET_SIZE(v) == 0) break;
            bool made;
            long long r = recordArg(f->record, v, path, made);
            if (!r) return false;
            f->set(h, r);
            if (made) drop(r);
            break;
        }
        case FieldKind::Sequence: {
            Held c(buildSeq(f->seq, v, path), Held::Made{});
            if (!c.h) return false;
            f->set(h, c.h);
            break;
        }
    }
    return PyErr_Occurred() ? failAt(path) : true;
}

// ---------------------------------------------------------------------------------------
// repr: what reads back, with the classes in scope

static bool reprRecord(RecordDef* r, long long h, std::string& out);

static bool reprText(char* t, std::string& out) {
    Text text(t);
    if (PyErr_Occurred()) return false;
    // Bytes that are not UTF-8 show as lone surrogates, which the setters take back.
    PyObject* s = textObject(t);
    PyObject* r = s ? PyObject_Repr(s) : nullptr;
    const char* u = r ? PyUnicode_AsUTF8(r) : nullptr;
    if (u) out += u;
    Py_XDECREF(s);
    Py_XDECREF(r);
    return u != nullptr;
}

// The elements as a list display: "[1, 2]", "[IdEdgeSignal(IdSql1='a')]".
static bool reprElems(SeqDef* s, long long seq, std::string& out) {
    Snapshot w(s, seq);
    if (PyErr_Occurred()) return false;
    const long long h = w.h, n = w.n;
    out += '[';
    for (long long i = 0; i < n; ++i) {
        if (i) out += ", ";
        if (s->elem) {
            Held x(s->elemHandle(h, i));
            if (!x.h || !reprRecord(s->elem, x.h, out)) return false;
            continue;
        }
        if (s->textElem) {
            if (!reprText(s->textElem(h, i), out)) return false;
            continue;
        }
        PyObject* e = s->item(h, i);
        if (e && PyFloat_CheckExact(e) && !std::isfinite(PyFloat_AS_DOUBLE(e))) {
            // nan and inf have no literal: a call that evaluates to them.
            double d = PyFloat_AS_DOUBLE(e);
            out += std::isnan(d) ? "float('nan')" : d > 0 ? "float('inf')" : "float('-inf')";
            Py_DECREF(e);
            continue;
        }
        PyObject* r = e ? PyObject_Repr(e) : nullptr;
        const char* u = r ? PyUnicode_AsUTF8(r) : nullptr;
        if (u) out += u;
        Py_XDECREF(e);
        Py_XDECREF(r);
        if (!u) return false;
    }
    out += ']';
    return true;
}

// Whether a field holds its value in a new record (left out of the repr); nested records are
// told by reprRecord.
static int isEmpty(FieldDef* f, long long h) {
    switch (f->kind) {
        case FieldKind::Text: {
            Text t(f->getText(h));
            return PyErr_Occurred() ? -1 : t.s[0] == '\0';
        }
        case FieldKind::Number: {
            long long v = f->get(h);
            return PyErr_Occurred() ? -1 : v == 0;
        }
        case FieldKind::Reference: {
            Held v(f->get(h));
            return PyErr_Occurred() ? -1 : v.h < 1;
        }
        case FieldKind::Record: break;
        case FieldKind::Sequence: {
            Held v(f->get(h));
            if (!v.h) return -1;
            long long n = f->seq->len(v.h);
            return PyErr_Occurred() ? -1 : n == 0;
        }
    }
    return -1;
}

static bool reprRecord(RecordDef* r, long long h, std::string& out) {
    out += r->name;
    out += '(';
    bool first = true;
    for (FieldDef* f : r->fields) {
        if (f->kind == FieldKind::Record) {
            // A nested record is read from one version of it, which says whether it is empty
            // too: its repr is then Name().
            if (f->record->empty) continue;
            Held v(f->get(h));
            if (!v.h) return false;
            RecordSnapshot w(f->record, v.h, true);
            std::string inner;
            if (!w.h || !reprRecord(f->record, w.h, inner)) return false;
            if (inner.size() == std::strlen(f->record->name) + 2) continue;
            out += first ? "" : ", ";
            first = false;
            out += f->name;
            out += '=';
            out += inner;
            continue;
        }
        int e = isEmpty(f, h);
        if (e < 0) return false;
        if (e) continue;
        if (!first) out += ", ";
        first = false;
        out += f->name;
        out += '=';
        bool ok = true;
        switch (f->kind) {
            case FieldKind::Text: ok = reprText(f->getText(h), out); break;
            case FieldKind::Number: out += std::to_string(f->get(h)); break;
            case FieldKind::Reference: {
                Held v(f->get(h));
                out += '<';
                out += (*f->cls)->tp_name;
                out += " handle=";
                out += std::to_string(v.h);
                out += '>';
                break;
            }
            case FieldKind::Record: break;  // above
            case FieldKind::Sequence: {
                Held v(f->get(h));
                ok = v.h && reprElems(f->seq, v.h, out);
                break;
            }
        }
        if (!ok || PyErr_Occurred()) return false;
    }
    out += ')';
    return true;
}

// ZelMaterial(Name='daily', SeqNo=3); Slice_int64([1, 2]).
PyObject* valueRepr(PyObject* self) {
    std::string out;
    bool ok;
    if (RecordDef* r = recordDefOf(Py_TYPE(self))) {
        RecordSnapshot w(r, handleOf(self), isPlaced(self));
        ok = w.h && reprRecord(r, w.h, out);
    } else {
        SeqDef* s = seqDefOf(Py_TYPE(self));
        out = std::string(s->name) + "(";
        ok = reprElems(s, handleOf(self), out);
        out += ')';
    }
    if (ok && Py_TYPE(self)->tp_dealloc != dealloc) {
        // A Python subclass's object shows its own class, as a dataclass's repr does.
        PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__qualname__");
        const char* u = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (u) out.replace(0, out.find('('), u);
        Py_XDECREF(name);
        ok = u != nullptr;
    }
    return ok ? PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())) : inPythonWords();
}

// ---------------------------------------------------------------------------------------
// Methods: copy, __copy__, __deepcopy__, to_dict, from_dict, __reduce_ex__

PyObject* newObject(PyTypeObject* type, long long h) {
    if (!h) return inPythonWords();
    Obj* o = allocate(type);
    if (!o) {
        drop(h);
        return nullptr;
    }
    return adoptHeld(o, h);
}

static long long copyOf(PyObject* self) {
    if (RecordDef* r = recordDefOf(Py_TYPE(self))) return copyRecord(r, handleOf(self), isPlaced(self));
    return copySeq(seqDefOf(Py_TYPE(self)), handleOf(self));
}

// ---- Python subclasses' own attributes (a __dict__, slots), which copies and pickles keep

// The attributes of a Python subclass's object, as object.__getstate__ gives them: None when it
// has none (the package's own classes never have any), its __dict__, or (__dict__ or None,
// {slot: value}).
static PyObject* instanceState(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_dealloc == dealloc || (t->tp_basicsize == sizeof(Obj) && !t->tp_dictoffset)) Py_RETURN_NONE;
    PyObject* dict = nullptr;
    if (t->tp_dictoffset) {
        dict = PyObject_GenericGetDict(self, nullptr);
        if (!dict) return nullptr;
        if (!PyDict_GET_SIZE(dict)) Py_CLEAR(dict);
    }
    static std::atomic<PyObject*> slotnamesOf{nullptr};
    PyObject* fn = stdGlobal(slotnamesOf, "copyreg", "_slotnames");
    PyObject* names = fn ? PyObject_CallOneArg(fn, reinterpret_cast<PyObject*>(t)) : nullptr;
    PyObject* slots = nullptr;
    bool ok = names && PyList_Check(names);
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(names); ++i) {
        PyObject* name = PyList_GET_ITEM(names, i);
        PyObject* v = PyObject_GetAttr(self, name);
        if (!v) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();  // an empty slot
            else ok = false;
            continue;
        }
        if (!slots) slots = PyDict_New();
        ok = slots && PyDict_SetItem(slots, name, v) == 0;
        Py_DECREF(v);
    }
    Py_XDECREF(names);
    if (!ok) {
        Py_XDECREF(dict);
        Py_XDECREF(slots);
        return nullptr;
    }
    if (!slots) return dict ? dict : newRef(Py_None);
    return Py_BuildValue("(NN)", dict ? dict : newRef(Py_None), slots);
}

// Sets what instanceState gave on the object `self`, as pickle's BUILD does.
static bool setInstanceState(PyObject* self, PyObject* state) {
    if (state == Py_None) return true;
    PyObject* dict = state;
    PyObject* slots = nullptr;
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
        dict = PyTuple_GET_ITEM(state, 0);
        slots = PyTuple_GET_ITEM(state, 1);
    }
    if (dict != Py_None) {
        PyObject* mine = PyObject_GetAttrString(self, "__dict__");
        bool ok = mine && PyDict_Check(mine) && PyDict_Update(mine, dict) == 0;
        if (mine && !PyDict_Check(mine)) PyErr_SetString(PyExc_TypeError, "__dict__ is not a dict");
        Py_XDECREF(mine);
        if (!ok) return false;
    }
    if (slots && slots != Py_None) {
        PyObject* items = PyMapping_Items(slots);
        for (Py_ssize_t i = 0; items && i < PyList_GET_SIZE(items); ++i) {
            PyObject* kv = PyList_GET_ITEM(items, i);
            if (!PyTuple_Check(kv) || PyTuple_GET_SIZE(kv) != 2 ||
                PyObject_SetAttr(self, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)) < 0)
                Py_CLEAR(items);
        }
        if (!items) return false;
        Py_DECREF(items);
    }
    return true;
}

// The new object `copy` of self's class, with self's attributes as well (a Python subclass's):
// the same values for copy.copy and x.copy(), copies for copy.deepcopy (memo given).
static PyObject* withState(PyObject* self, PyObject* copy, PyObject* memo) {
    if (!copy || Py_TYPE(self)->tp_dealloc == dealloc) return copy;
    PyObject* state = instanceState(self);
    if (state && state != Py_None && memo) {
        // The copy stands for self in what refers back to it.
        PyObject* id = PyLong_FromVoidPtr(self);
        bool ok = id && PyObject_SetItem(memo, id, copy) == 0;
        Py_XDECREF(id);
        static std::atomic<PyObject*> deepcopy{nullptr};
        PyObject* fn = ok ? stdGlobal(deepcopy, "copy", "deepcopy") : nullptr;
        PyObject* deep = fn ? PyObject_CallFunctionObjArgs(fn, state, memo, nullptr) : nullptr;
        Py_DECREF(state);
        state = deep;
    }
    if (!state || !setInstanceState(copy, state)) Py_CLEAR(copy);
    Py_XDECREF(state);
    return copy;
}

static PyObject* copyNoArg(PyObject* self, PyObject*) {
    return withState(self, newObject(Py_TYPE(self), copyOf(self)), nullptr);
}

static PyObject* deepCopy(PyObject* self, PyObject* memo) {
    return withState(self, newObject(Py_TYPE(self), copyOf(self)), memo == Py_None ? nullptr : memo);
}

// s.copy() of a sequence: a list's copy() gives a list for a subclass's object as well, so this
// gives the package's class.
static PyObject* seqCopy(PyObject* self) {
    SeqDef* s = seqDefOf(Py_TYPE(self));
    return newObject(s->type, copySeq(s, handleOf(self)));
}

// x.copy(**changes): a deep copy, with the fields given replaced (records).
static PyObject* copyMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs) {
        PyErr_Format(PyExc_TypeError, "copy() takes no positional arguments (changes are keywords)");
        return nullptr;
    }
    RecordDef* r = recordDefOf(Py_TYPE(self));
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (!r && nkw) {
        PyErr_Format(PyExc_TypeError, "%s.copy() takes no keyword arguments", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (!r) return seqCopy(self);
    if (!nkw) return copyNoArg(self, nullptr);
    // Unknown names are refused before anything is made.
    std::vector<FieldDef*> fields(static_cast<size_t>(nkw));
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        for (FieldDef* f : r->fields)
            if (PyUnicode_CompareWithASCIIString(key, f->name) == 0) fields[static_cast<size_t>(k)] = f;
        if (!fields[static_cast<size_t>(k)]) {
            PyErr_Format(PyExc_TypeError, "%s has no field %s", r->name, reprFor(key).c_str());
            return nullptr;
        }
    }
    Held c(copyRecord(r, handleOf(self), isPlaced(self)), Held::Made{});
    if (!c.h) return nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        Path path;
        path.push(fields[static_cast<size_t>(k)]->name);
        if (!setField(fields[static_cast<size_t>(k)], c.h, args[k], path)) return nullptr;
    }
    return withState(self, newObject(Py_TYPE(self), c.release()), nullptr);
}

PyObject* plainOf(PyObject* self, bool exclude) {
    PyObject* data;
    if (RecordDef* r = recordDefOf(Py_TYPE(self))) {
        RecordSnapshot w(r, handleOf(self), isPlaced(self));
        data = w.h ? recordPlain(r, w.h, exclude) : nullptr;
    } else {
        data = seqPlain(seqDefOf(Py_TYPE(self)), handleOf(self), exclude);
    }
    return data ? data : inPythonWords();
}

static PyObject* toDict(PyObject* self, PyObject*) { return plainOf(self, false); }

// T.from_dict(d): a record from a mapping (a sequence from a list), checked at every depth; a
// Python subclass gives an object of its own class, which its __init__ does not see.
static PyObject* fromDict(PyObject* cls, PyObject* data) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Path path;
    if (RecordDef* r = recordDefOf(type)) {
        int mapping = isMapping(data);
        if (mapping <= 0) {
            if (!mapping) expected(path, "dict", data);
            return nullptr;
        }
        return newObject(type, buildRecord(r, data, path));
    }
    return newObject(type, buildSeq(seqDefOf(type), data, path));
}

// Pickle by value, naming no global but the class: a sequence of the package's class is
// T(elements); anything else is made by the class and given its state (the plain data, and a
// Python subclass's attributes beside it: (data, attributes)). From protocol 2 on that is
// (copyreg.__newobj__, (T,), state), which the pickle stores as T and NEWOBJ (T.__new__(T), no
// __init__, so a subclass's own __init__ signature does not matter), before it (T, (), state).
static PyObject* reduceEx(PyObject* self, PyObject* protocol) {
    long proto = PyLong_AsLong(protocol);
    if (proto == -1 && PyErr_Occurred()) return nullptr;
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    bool own = Py_TYPE(self)->tp_dealloc == dealloc;
    PyObject* data = toDict(self, nullptr);
    if (!data) return nullptr;
    if (own && !recordDefOf(Py_TYPE(self))) return Py_BuildValue("(O(N))", cls, data);
    PyObject* extra = instanceState(self);
    if (!extra) {
        Py_DECREF(data);
        return nullptr;
    }
    PyObject* state = extra == Py_None ? data : Py_BuildValue("(NO)", data, extra);
    Py_DECREF(extra);
    if (!state) return nullptr;
    if (proto < 2) return Py_BuildValue("(O()N)", cls, state);
    static std::atomic<PyObject*> newobj{nullptr};
    PyObject* fn = stdGlobal(newobj, "copyreg", "__newobj__");
    if (!fn) {
        Py_DECREF(state);
        return nullptr;
    }
    return Py_BuildValue("(O(O)N)", fn, cls, state);
}

// What pickle gives a new object of the class: the state of reduceEx. A record's fields are set
// from the data, a sequence's elements appended.
static PyObject* setState(PyObject* self, PyObject* state) {
    PyObject* data = state;
    PyObject* extra = Py_None;
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
        data = PyTuple_GET_ITEM(state, 0);
        extra = PyTuple_GET_ITEM(state, 1);
    }
    Path path;
    bool ok;
    if (RecordDef* r = recordDefOf(Py_TYPE(self))) {
        int mapping = isMapping(data);
        if (!mapping) expected(path, "dict", data);
        ok = mapping > 0 && fillRecord(r, handleOf(self), data, path);
    } else {
        ok = fillSeq(seqDefOf(Py_TYPE(self)), handleOf(self), data, path);
    }
    if (!ok || !setInstanceState(self, extra)) return nullptr;
    Py_RETURN_NONE;
}

void valueMembers(std::vector<PyMethodDef>& methods, bool record) {
    auto& docs = record ? recordMethodDocs : seqMethodDocs;
    methods.push_back({"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(copyMethod)),
                       METH_FASTCALL | METH_KEYWORDS, docs.at("copy")});
    methods.push_back({"__copy__", copyNoArg, METH_NOARGS, nullptr});
    methods.push_back({"__deepcopy__", deepCopy, METH_O, nullptr});
    methods.push_back({"to_dict", toDict, METH_NOARGS, docs.at("to_dict")});
    methods.push_back({"from_dict", fromDict, METH_O | METH_CLASS, docs.at("from_dict")});
    methods.push_back({"__reduce_ex__", reduceEx, METH_O, nullptr});
    methods.push_back({"__setstate__", setState, METH_O, nullptr});
    jsonMembers(methods, record);
}

}  // namespace vezor::objects
