// The sequence classes, one per family of element types (E canonical: byte, not uint8), and
// their iterator.
#include "objects/objects.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>


namespace vezor::objects {

template <class E>
struct Seq {
    using S = typename E::S;
    using C = typename E::C;
    using Info = SeqInfo<E>;
    static constexpr ElemKind kind = Info::elemKind;
    static inline long long (*ctor)();
    static inline long long (*len)(long long);
    static inline C (*elem)(long long, long long);
    static inline long long (*sub)(long long, long long, long long);
    static inline void (*set)(long long, long long, C);
    static inline void (*append)(long long, C);
    static inline std::string name;  // "Slice_int64"
    static inline std::vector<PyMethodDef> methods;
    static inline std::vector<PyGetSetDef> getsets;

    static PyTypeObject* type() { return Cls<E>::type; }

    static bool outOfRange(PyObject* v) {
        if constexpr (std::is_floating_point_v<S>)
            PyErr_Format(PyExc_OverflowError, "%R is out of range for %s (-%s..%s)", v,
                         Info::elemGoName().c_str(), "3.4028234663852886e+38", "3.4028234663852886e+38");
        else
            PyErr_Format(PyExc_OverflowError, "%R is out of range for %s (%lld..%llu)", v,
                         Info::elemGoName().c_str(), Info::minimum(), Info::maximum());
        return false;
    }

    // A Python value as the scalar element the exported functions take; the value is refused
    // whole (with the error at `path`), before anything changes; an exception of the value's
    // own code (__bool__, __float__, __index__) passes on as it is. A text points into the str
    // or into what `keep` holds, which the caller keeps alive.
    static bool in(PyObject* v, C& c, const Path& path, Kept& keep) {
        if constexpr (kind == ElemKind::Bool) {
            int t = PyObject_IsTrue(v);
            if (t < 0) return passOn(path);
            c = static_cast<C>(t);
            return true;
        } else if constexpr (kind == ElemKind::Text) {
            const char* s = textArg(v, path, keep);
            c = const_cast<char*>(s);
            return s != nullptr;
        } else if constexpr (kind == ElemKind::Record) {
            (void)v, (void)c, (void)path, (void)keep;
            return false;  // records go through the value walk
        } else if constexpr (kind == ElemKind::Float) {
            (void)keep;
            PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
            if (!PyFloat_Check(v) && !(nb && (nb->nb_float || nb->nb_index))) return expected(path, "float", v);
            double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred())  // an int too large, or the value's own __float__
                return PyLong_CheckExact(v) ? failAt(path) : passOn(path);
            if constexpr (std::is_same_v<S, float>) {
                float x = static_cast<float>(d);
                if (std::isinf(x) && !std::isinf(d)) {
                    PyObject* given = PyFloat_FromDouble(d);
                    if (given) outOfRange(given);
                    Py_XDECREF(given);
                    return failAt(path);
                }
                c = x;
            } else {
                c = d;
            }
            return true;
        } else {
            (void)keep;
            if (!PyLong_Check(v) && !PyIndex_Check(v)) return expected(path, "int", v);
            PyObject* n = integer(v, "element");
            if (!n) return passOn(path);
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
            bool ok = !(x == -1 && PyErr_Occurred());
            if (ok && !overflow) {
                ok = x >= Info::minimum() && (x < 0 || static_cast<unsigned long long>(x) <= Info::maximum());
                if (ok) c = static_cast<C>(static_cast<S>(x));
            } else if (ok && overflow > 0 && Info::isUnsigned) {
                unsigned long long u = PyLong_AsUnsignedLongLong(n);
                ok = !PyErr_Occurred() && u <= Info::maximum();
                PyErr_Clear();
                if (ok) c = static_cast<C>(static_cast<S>(u));
            } else if (ok) {
                ok = false;
            }
            if (!ok && !PyErr_Occurred()) outOfRange(n);
            Py_DECREF(n);
            return ok || failAt(path);
        }
    }

    // Element i of the sequence `h` (records: a view of the element in the storage).
    static PyObject* item(long long h, long long i) {
        if constexpr (kind == ElemKind::Record) {
            Obj* o = allocate(Cls<S>::type);
            if (!o) return inPythonWords();
            o->from = h;
            o->at = ~static_cast<intptr_t>(i);
            PyObject* e = adopt(o, elem(h, i));
            return e ? e : inPythonWords();
        } else {
            C c = elem(h, i);
            if (PyErr_Occurred()) {
                if constexpr (kind == ElemKind::Text) std::free(c);
                return inPythonWords();
            }
            if constexpr (kind == ElemKind::Bool) {
                return PyBool_FromLong(static_cast<unsigned char>(c));
            } else if constexpr (kind == ElemKind::Text) {
                PyObject* s = textObject(c);
                std::free(c);
                return s;
            } else if constexpr (kind == ElemKind::Float) {
                return PyFloat_FromDouble(c);
            } else if constexpr (std::is_unsigned_v<S>) {
                return PyLong_FromUnsignedLongLong(static_cast<S>(c));
            } else {
                return PyLong_FromLongLong(static_cast<S>(c));
            }
        }
    }

    // ---- What the value walk asks of scalar elements

    static bool extendScalars(long long h, PyObject* list, Path& path) {
        if constexpr (kind == ElemKind::Record) {
            (void)h, (void)list, (void)path;
            return false;
        } else {
            Py_ssize_t n = PyList_GET_SIZE(list);
            std::vector<C> cs(static_cast<size_t>(n));
            std::vector<Kept> kept(kind == ElemKind::Text ? static_cast<size_t>(n) : 0);
            for (Py_ssize_t i = 0; i < n; ++i) {
                path.push(static_cast<long long>(i));
                Kept none;
                bool ok = in(PyList_GET_ITEM(list, i), cs[static_cast<size_t>(i)], path,
                             kind == ElemKind::Text ? kept[static_cast<size_t>(i)] : none);
                path.pop();
                if (!ok) return false;
            }
            for (C c : cs) {
                append(h, c);
                if (PyErr_Occurred()) return false;
            }
            return true;
        }
    }

    static bool copyScalars(long long src, long long dst, long long start, long long step, long long n) {
        if constexpr (kind == ElemKind::Record) {
            (void)src, (void)dst, (void)start, (void)step, (void)n;
            return false;
        } else {
            for (long long k = 0, i = start; k < n; ++k, i += step) {
                C c = elem(src, i);
                if (!PyErr_Occurred()) append(dst, c);
                if constexpr (kind == ElemKind::Text) std::free(c);
                if (PyErr_Occurred()) return false;
            }
            return true;
        }
    }

    static int equalScalars(long long a, long long b, long long n) {
        if constexpr (kind == ElemKind::Record) {
            (void)a, (void)b, (void)n;
            return -1;
        } else {
            for (long long i = 0; i < n; ++i) {
                C x = elem(a, i);
                C y = PyErr_Occurred() ? C{} : elem(b, i);
                bool eq;
                if constexpr (kind == ElemKind::Text) {
                    eq = !PyErr_Occurred() && std::strcmp(x, y) == 0;
                    std::free(x);
                    std::free(y);
                } else if constexpr (kind == ElemKind::Float) {
                    // A float equals itself however it reads: a nan and its copy are equal.
                    eq = x == y || std::memcmp(&x, &y, sizeof x) == 0;
                } else {
                    eq = x == y;
                }
                if (PyErr_Occurred()) return -1;
                if (!eq) return 0;
            }
            return 1;
        }
    }

    static char* textElem(long long h, long long i) {
        if constexpr (kind == ElemKind::Text) {
            return elem(h, i);
        } else {
            (void)h, (void)i;
            return nullptr;
        }
    }

    // The index `key` of the sequence `h`; a negative one counts from the end (one still
    // negative then is left to the library, whose IndexError names it as given).
    static bool index(long long h, PyObject* key, long long& i) {
        Py_ssize_t k;
        if (PyLong_CheckExact(key)) {
            k = PyLong_AsSsize_t(key);
            if (k == -1 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
                PyErr_Clear();
                long long n = len(h);
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_IndexError, "index %R out of range for a sequence of length %lld", key, n);
                return false;
            }
        } else if (PyIndex_Check(key)) {
            k = PyNumber_AsSsize_t(key, PyExc_IndexError);
            if (k == -1 && PyErr_Occurred()) return false;
        } else {
            PyErr_Format(PyExc_TypeError, "%s indices must be integers or slices, not %s", name.c_str(),
                         Py_TYPE(key)->tp_name);
            return false;
        }
        if (k < 0) {
            long long n = len(h);
            if (k + n >= 0) k += n;
        }
        i = k;
        return true;
    }

    static Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(len(handleOf(self))); }

    // s[a:b:c]: a new sequence of those elements, as a list's slice is.
    static PyObject* slice(PyObject* self, PyObject* key) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        Snapshot w(&Cls<E>::sdef, handleOf(self));
        if (PyErr_Occurred()) return nullptr;
        Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(w.n), &start, &stop, step);
        Obj* o = allocate(type());
        return o ? adoptHeld(o, sliceCopy(&Cls<E>::sdef, w.h, start, step, count)) : nullptr;
    }

    // s.subslice(start, stop): a view over the same storage, of elements the sequence has:
    // 0 <= start <= stop <= len(s). The library's own bound is the storage's capacity, which
    // this layer does not show; the positions between the length and the capacity hold no
    // element of this sequence (zeros, or what another view appended there).
    static PyObject* subsliceMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PyObject* a[2];
        long long bound[2];
        if (!parseArgs("subslice", args, nargs, kwnames, {"start", "stop"}, 2, a) ||
            !int64In(a[0], "start", bound[0]) || !int64In(a[1], "stop", bound[1]))
            return nullptr;
        long long h = handleOf(self), n = len(h);
        if (PyErr_Occurred()) return nullptr;
        if (bound[0] < 0 || bound[0] > bound[1] || bound[1] > n) return outOfBounds(bound, n);
        Obj* o = allocate(type());
        if (!o) return nullptr;
        long long cut = sub(h, bound[0], bound[1]);
        // A setter that replaced the field this object views may have shortened it meanwhile.
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_IndexError)) {
            PyErr_Clear();
            Py_DECREF(o);
            n = len(h);
            return PyErr_Occurred() ? nullptr : outOfBounds(bound, n);
        }
        return adopt(o, cut);
    }

    static PyObject* outOfBounds(const long long* bound, long long n) {
        PyErr_Format(PyExc_IndexError,
                     "subslice bounds [%lld:%lld] out of range for a sequence of length %lld "
                     "(0 <= start <= stop <= %lld)", bound[0], bound[1], n, n);
        return nullptr;
    }

    static PyObject* getitem(PyObject* self, PyObject* key) {
        if (PySlice_Check(key)) return slice(self, key);
        long long h = handleOf(self), i;
        return index(h, key, i) ? item(h, i) : nullptr;
    }

    // The sequence protocol's s[i], which reversed() uses.
    static PyObject* sqItem(PyObject* self, Py_ssize_t i) {
        return item(handleOf(self), static_cast<long long>(i));
    }

    // The library's errors (an index out of range, a record whose count was taken away) are
    // put in this layer's words where they arise.
    static int setitem(PyObject* self, PyObject* key, PyObject* value) {
        if (!value) return cannotShrink("deleting elements");
        if (PySlice_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s does not support slice assignment: set elements one by one",
                         name.c_str());
            return -1;
        }
        long long h = handleOf(self), i;
        if (!index(h, key, i)) return -1;
        Path path;
        path.push(i);
        if constexpr (kind == ElemKind::Record) {
            bool made;
            long long r = recordArg(&Cls<S>::rdef, value, path, made);
            if (!r) return inPythonWords(), -1;
            set(h, i, r);
            if (made) drop(r);
        } else {
            C c{};
            Kept keep;
            if (!in(value, c, path, keep)) return -1;
            set(h, i, c);
        }
        return PyErr_Occurred() ? (inPythonWords(), -1) : 0;
    }

    static PyObject* appendMethod(PyObject* self, PyObject* value) {
        long long h = handleOf(self);
        Path path;
        path.push("element");
        if constexpr (kind == ElemKind::Record) {
            bool made;
            long long r = recordArg(&Cls<S>::rdef, value, path, made);
            if (!r) return inPythonWords();
            append(h, r);
            if (made) drop(r);
        } else {
            C c{};
            Kept keep;
            if (!in(value, c, path, keep)) return nullptr;
            append(h, c);
        }
        if (PyErr_Occurred()) return inPythonWords();
        Py_RETURN_NONE;
    }

    // Every value is converted (records made) before the first append, so a bad one changes
    // nothing.
    static PyObject* extendMethod(PyObject* self, PyObject* values) {
        Path path;
        if (!appendAll(&Cls<E>::sdef, handleOf(self), values, path)) return inPythonWords();
        Py_RETURN_NONE;
    }

    // del s[i], pop, remove, clear and insert: the core has no operation that removes an
    // element or puts one anywhere but at the end. The message tells how to get the result.
    static int cannotShrink(const char* what) {
        bool insert = std::strcmp(what, "insert") == 0;
        PyErr_Format(PyExc_TypeError,
                     "%s does not support %s: sequences cannot shrink%s; build a new sequence "
                     "instead, and replace a field by assigning it: record.Field = %s",
                     name.c_str(), what,
                     insert ? " and grow only at the end (append, extend)"
                            : " (the core has no operation that removes an element)",
                     insert ? "[*record.Field[:i], x, *record.Field[i:]]"
                            : "[x for x in record.Field if keep(x)]");
        return -1;
    }

    template <const char* What>
    static PyObject* refused(PyObject*, PyObject* const*, Py_ssize_t) {
        cannotShrink(What);
        return nullptr;
    }

    // The first index in [start, stop) of the snapshot w whose element equals value, or -1
    // (-2: an error). Comparing may run Python code that changes the sequence; the elements
    // compared are those of the snapshot.
    static long long find(const Snapshot& w, PyObject* value, long long start, long long stop) {
        for (long long i = start; i < stop && i < w.n; ++i) {
            PyObject* e = item(w.h, i);
            if (!e) return -2;
            int r = sameFloat(e, value) ? 1 : PyObject_RichCompareBool(e, value, Py_EQ);
            Py_DECREF(e);
            if (r < 0) return -2;
            if (r) return i;
        }
        return PyErr_Occurred() ? -2 : -1;
    }

    static int contains(PyObject* self, PyObject* value) {
        Snapshot w(&Cls<E>::sdef, handleOf(self));
        if (PyErr_Occurred()) return -1;
        long long i = find(w, value, 0, LLONG_MAX);
        return i == -2 ? -1 : i >= 0;
    }

    // s.index(value[, start[, stop]]) and s.count(value), as a list's.
    static PyObject* indexMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
        if (nargs < 1 || nargs > 3) {
            PyErr_Format(PyExc_TypeError, "index expected 1 to 3 arguments, got %zd", nargs);
            return nullptr;
        }
        long long bound[2] = {0, LLONG_MAX};
        Py_ssize_t given[2];
        for (Py_ssize_t j = 1; j < nargs; ++j) {
            given[j - 1] = PyNumber_AsSsize_t(args[j], nullptr);
            if (given[j - 1] == -1 && PyErr_Occurred()) return nullptr;
        }
        Snapshot w(&Cls<E>::sdef, handleOf(self));
        if (PyErr_Occurred()) return nullptr;
        for (Py_ssize_t j = 1; j < nargs; ++j) {
            Py_ssize_t k = given[j - 1];
            bound[j - 1] = k < 0 ? std::max<long long>(k + w.n, 0) : k;
        }
        long long i = find(w, args[0], bound[0], bound[1]);
        if (i >= 0) return PyLong_FromLongLong(i);
        if (i == -1) PyErr_Format(PyExc_ValueError, "%s is not in %s", reprFor(args[0]).c_str(), name.c_str());
        return nullptr;
    }

    static PyObject* countMethod(PyObject* self, PyObject* value) {
        Snapshot w(&Cls<E>::sdef, handleOf(self));
        if (PyErr_Occurred()) return nullptr;
        long long count = 0;
        for (long long i = 0; i < w.n; ++i) {
            PyObject* e = item(w.h, i);
            if (!e) return nullptr;
            int r = sameFloat(e, value) ? 1 : PyObject_RichCompareBool(e, value, Py_EQ);
            Py_DECREF(e);
            if (r < 0) return nullptr;
            count += r;
        }
        return PyErr_Occurred() ? nullptr : PyLong_FromLongLong(count);
    }

    static PyObject* iter(PyObject* self);

    // Slice_X(iterable=(), /): a new sequence; a sequence of this class given is copied.
    static PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs > 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
            PyErr_Format(PyExc_TypeError, "%s() takes at most one positional argument, an iterable",
                         name.c_str());
            return nullptr;
        }
        Obj* o = allocate(reinterpret_cast<PyTypeObject*>(callable));
        if (!o) return nullptr;
        Path path;
        if (nargs == 1) return adoptHeld(o, buildSeq(&Cls<E>::sdef, args[0], path));
        return adopt(o, ctor());
    }

    // T.__new__(T, iterable): the object of a Python subclass starts empty, whatever the
    // arguments (its own __init__ may take others); the inherited __init__ fills it.
    static PyObject* tpNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        if (type->tp_dealloc != dealloc) return call(reinterpret_cast<PyObject*>(type), nullptr, 0, nullptr);
        if (kwargs && PyDict_GET_SIZE(kwargs)) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", name.c_str());
            return nullptr;
        }
        return call(reinterpret_cast<PyObject*>(type), &PyTuple_GET_ITEM(args, 0),
                    static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
    }

    // __init__(iterable=(), /) of a Python subclass's object: appends the elements, taken as the
    // constructor takes them. The package's own classes are filled in __new__.
    static int init(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (Py_TYPE(self)->tp_dealloc == dealloc) return 0;
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > 1 || (kwargs && PyDict_GET_SIZE(kwargs))) {
            PyErr_Format(PyExc_TypeError, "%s() takes at most one positional argument, an iterable",
                         Py_TYPE(self)->tp_name);
            return -1;
        }
        if (!nargs) return 0;
        Path path;
        return fillSeq(&Cls<E>::sdef, handleOf(self), PyTuple_GET_ITEM(args, 0), path) ? 0 : -1;
    }
};

// The iterator follows appends made while it runs, as a list's iterator does: it reads the
// length again when it reaches the length it knows. A sequence that became shorter meanwhile
// (a field that a setter replaced) ends the iteration where its elements end. Threads that
// share an iterator take turns on it (a critical section on free-threaded builds): each
// element goes to one of them.
struct Iter {
    PyObject_HEAD
    PyObject* seq;
    long long next;
    long long known;  // a length read earlier
    long long (*len)(long long);
    PyObject* (*item)(long long, long long);
};

static PyTypeObject* iterType;

static void iterDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<Iter*>(self)->seq);
    PyObject_Free(self);
    Py_DECREF(type);
}

static PyObject* iterNextLocked(Iter* it) {
    if (!it->seq) return nullptr;
    long long h = handleOf(it->seq);
    if (it->next >= it->known) it->known = it->len(h);
    PyObject* e = it->next < it->known ? it->item(h, it->next) : nullptr;
    if (e) {
        ++it->next;
        return e;
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
    PyErr_Clear();
    Py_CLEAR(it->seq);
    return nullptr;
}

static PyObject* iterNext(PyObject* self) {
    PyObject* e;
    Py_BEGIN_CRITICAL_SECTION(self);
    e = iterNextLocked(reinterpret_cast<Iter*>(self));
    Py_END_CRITICAL_SECTION();
    return e;
}

template <class E>
PyObject* Seq<E>::iter(PyObject* self) {
    auto* it = static_cast<Iter*>(PyObject_Malloc(sizeof(Iter)));
    if (!it) return PyErr_NoMemory();
    PyObject_Init(reinterpret_cast<PyObject*>(it), iterType);
    Py_INCREF(self);
    it->seq = self;
    it->next = 0;
    it->known = 0;
    it->len = len;
    it->item = item;
    return reinterpret_cast<PyObject*>(it);
}

// The methods of a list that a sequence refuses (Seq::cannotShrink), by name.
constexpr char kInsert[] = "insert", kPop[] = "pop", kRemove[] = "remove", kClear[] = "clear";

template <class Q, const char* Name>
PyMethodDef refusedMethod() {
    return {Name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Q::template refused<Name>)),
            METH_FASTCALL, seqMethodDocs.at(Name)};
}

template <class E>
PyTypeObject* makeSeq() {
    using Q = Seq<E>;
    Q::name = SeqInfo<E>::className();
    auto doc = [](const char* n) { return seqMethodDocs.at(n); };
    Q::methods = {
        {"append", reinterpret_cast<PyCFunction>(Q::appendMethod), METH_O, doc("append")},
        {"extend", reinterpret_cast<PyCFunction>(Q::extendMethod), METH_O, doc("extend")},
        refusedMethod<Q, kInsert>(), refusedMethod<Q, kPop>(), refusedMethod<Q, kRemove>(),
        refusedMethod<Q, kClear>(),
        {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Q::indexMethod)),
         METH_FASTCALL, doc("index")},
        {"count", reinterpret_cast<PyCFunction>(Q::countMethod), METH_O, doc("count")},
        {"subslice", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Q::subsliceMethod)),
         METH_FASTCALL | METH_KEYWORDS, doc("subslice")},
    };
    valueMembers(Q::methods, false);
    commonMembers(Q::methods, Q::getsets);
    PyTypeObject* t = makeClass(
        keep(SeqInfo<E>::qualified()), SeqInfo<E>::doc(),
        {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
         {Py_tp_repr, reinterpret_cast<void*>(valueRepr)},
         {Py_tp_new, reinterpret_cast<void*>(Q::tpNew)},
         {Py_tp_init, reinterpret_cast<void*>(Q::init)},
         {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
         {Py_tp_richcompare, reinterpret_cast<void*>(valueRichcompare)},
         {Py_tp_iter, reinterpret_cast<void*>(Q::iter)},
         {Py_sq_length, reinterpret_cast<void*>(Q::length)},
         {Py_sq_item, reinterpret_cast<void*>(Q::sqItem)},
         {Py_sq_contains, reinterpret_cast<void*>(Q::contains)},
         {Py_mp_length, reinterpret_cast<void*>(Q::length)},
         {Py_mp_subscript, reinterpret_cast<void*>(Q::getitem)},
         {Py_mp_ass_subscript, reinterpret_cast<void*>(Q::setitem)},
         {Py_tp_methods, Q::methods.data()},
         {Py_tp_getset, Q::getsets.data()}},
        nullptr);
    if (!t) return nullptr;
    t->tp_vectorcall = Q::call;
    SeqDef& d = Cls<E>::sdef;
    d.type = t;
    d.name = keep(Q::name);
    d.ctor = Q::ctor;
    d.len = Q::len;
    d.sub = Q::sub;
    d.item = Q::item;
    if constexpr (Q::kind == ElemKind::Record) {
        d.elem = &Cls<typename Q::S>::rdef;
        d.elemHandle = Q::elem;
        d.appendHandle = Q::append;
        d.setHandle = Q::set;
    } else {
        d.extendScalars = Q::extendScalars;
        d.copyScalars = Q::copyScalars;
        d.equalScalars = Q::equalScalars;
        if constexpr (Q::kind == ElemKind::Text) d.textElem = Q::textElem;
    }
    addSeqDef(&d);
    return Cls<E>::type = t;
}

bool addSequences(PyObject* module) {
#define VZO_SEQ(E)                                       \
    if constexpr (!SeqInfo<pyzel::E_##E>::alias) {      \
        Seq<pyzel::E_##E>::ctor = api.Slice_##E##_CTor;  \
        Seq<pyzel::E_##E>::len = api.Slice_##E##_len;    \
        Seq<pyzel::E_##E>::elem = api.Slice_##E##_elem;  \
        Seq<pyzel::E_##E>::sub = api.Slice_##E##_subslice; \
        Seq<pyzel::E_##E>::set = api.Slice_##E##_set;    \
        Seq<pyzel::E_##E>::append = api.Slice_##E##_append; \
    }
#include "objects/classes.h"
    static PyType_Slot iterSlots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(iterDealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterNext)},
        {0, nullptr},
    };
    static PyType_Spec iterSpec{"vezor._objects.SliceIterator", static_cast<int>(sizeof(Iter)), 0,
                                Py_TPFLAGS_DEFAULT, iterSlots};
    iterType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterSpec));
    bool ok = iterType != nullptr;
    if (ok) shareAcrossThreads(iterType);
    // Every class under its name, the twins under both.
#define VZO_SEQ(E)                                                                                      \
    if (ok) {                                                                                          \
        using Canon = pyzel::E_##E::Canon;                                                             \
        PyTypeObject* t = Cls<Canon>::type ? Cls<Canon>::type : makeSeq<Canon>();                      \
        ok = addClass(module, "Slice_" #E, t);                                                          \
        if (ok) classByGoName[pyzel::E_##E::name] = t;                                                 \
    }
#include "objects/classes.h"
    return ok;
}

}  // namespace vezor::objects
