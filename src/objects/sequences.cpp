// The sequence classes, one per family of element types (E canonical: byte, not uint8), and
// their iterator.
#include "objects/objects.h"

#include <cfloat>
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

    // A Python value as the element the exported functions take; the value is refused whole,
    // before anything changes. A text points into the str, which the caller keeps alive.
    static bool in(PyObject* v, C& c) {
        if constexpr (kind == ElemKind::Bool) {
            int t = PyObject_IsTrue(v);
            if (t < 0) return false;
            c = static_cast<C>(t);
            return true;
        } else if constexpr (kind == ElemKind::Text) {
            const char* s = textIn(v, "element");
            c = const_cast<char*>(s);
            return s != nullptr;
        } else if constexpr (kind == ElemKind::Record) {
            if (!PyObject_TypeCheck(v, Cls<S>::type)) {
                wrongClass("element", Cls<S>::type->tp_name, v);
                return false;
            }
            c = handleOf(v);
            return true;
        } else if constexpr (kind == ElemKind::Float) {
            double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) return false;
            if constexpr (std::is_same_v<S, float>) {
                float x = static_cast<float>(d);
                if (std::isinf(x) && !std::isinf(d)) return outOfRange(v);
                c = x;
            } else {
                c = d;
            }
            return true;
        } else {
            PyObject* n = integer(v, "element");
            if (!n) return false;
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
            return ok;
        }
    }

    // Element i of the sequence `h` (records: a view of the element in the storage).
    static PyObject* item(long long h, long long i) {
        if constexpr (kind == ElemKind::Record) {
            Obj* o = allocate(Cls<S>::type);
            return o ? adopt(o, elem(h, i)) : nullptr;
        } else {
            C c = elem(h, i);
            if (PyErr_Occurred()) {
                if constexpr (kind == ElemKind::Text) std::free(c);
                return nullptr;
            }
            if constexpr (kind == ElemKind::Bool) {
                return PyBool_FromLong(static_cast<unsigned char>(c));
            } else if constexpr (kind == ElemKind::Text) {
                PyObject* s = PyUnicode_FromStringAndSize(c, static_cast<Py_ssize_t>(std::strlen(c)));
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

    // The index `key` of the sequence `h`; a negative one counts from the end (one still
    // negative then is left to the library, whose IndexError names it as given).
    static bool index(long long h, PyObject* key, long long& i) {
        Py_ssize_t k;
        if (PyLong_CheckExact(key)) {
            k = PyLong_AsSsize_t(key);
            if (k == -1 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
                PyErr_Clear();
                PyErr_Format(PyExc_IndexError, "index %R out of range for %s", key, name.c_str());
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

    // s[a:b]: a sub-sequence over the same storage, bounded by the capacity.
    static PyObject* slice(PyObject* self, PyObject* key) {
        long long h = handleOf(self);
        auto* s = reinterpret_cast<PySliceObject*>(key);
        if (s->step != Py_None) {
            Py_ssize_t step = PyNumber_AsSsize_t(s->step, PyExc_IndexError);
            if (step == -1 && PyErr_Occurred()) return nullptr;
            if (step != 1) {
                PyErr_Format(PyExc_TypeError,
                             "%s slices take no step but 1: a slice is a view on the storage", name.c_str());
                return nullptr;
            }
        }
        long long bound[2] = {0, 0};
        PyObject* given[2] = {s->start, s->stop};
        for (int j = 0; j < 2; ++j) {
            if (given[j] == Py_None) {
                bound[j] = j == 0 ? 0 : len(h);
                continue;
            }
            Py_ssize_t k = PyNumber_AsSsize_t(given[j], PyExc_IndexError);
            if (k == -1 && PyErr_Occurred()) return nullptr;
            if (k < 0) {
                long long n = len(h);
                if (k + n >= 0) k += n;
            }
            bound[j] = k;
        }
        Obj* o = allocate(type());
        return o ? adopt(o, sub(h, bound[0], bound[1])) : nullptr;
    }

    static PyObject* getitem(PyObject* self, PyObject* key) {
        if (PySlice_Check(key)) return slice(self, key);
        long long h = handleOf(self), i;
        return index(h, key, i) ? item(h, i) : nullptr;
    }

    static int setitem(PyObject* self, PyObject* key, PyObject* value) {
        if (!value) {
            PyErr_Format(PyExc_TypeError,
                         "%s does not support deleting elements: the core has no operation that "
                         "removes one", name.c_str());
            return -1;
        }
        if (PySlice_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s does not support slice assignment: set elements one by one",
                         name.c_str());
            return -1;
        }
        long long h = handleOf(self), i;
        C c{};
        if (!index(h, key, i) || !in(value, c)) return -1;
        set(h, i, c);
        return PyErr_Occurred() ? -1 : 0;
    }

    static PyObject* appendMethod(PyObject* self, PyObject* value) {
        C c{};
        if (!in(value, c)) return nullptr;
        append(handleOf(self), c);
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }

    // Every value is converted before the first append, so a bad one changes nothing.
    static PyObject* extendMethod(PyObject* self, PyObject* values) {
#ifdef Py_GIL_DISABLED
        // Another thread may change a list while it is read: its items are copied at once.
        PyObject* fast = PyList_CheckExact(values) ? PySequence_Tuple(values)
                                                   : PySequence_Fast(values, "extend() takes an iterable");
#else
        PyObject* fast = PySequence_Fast(values, "extend() takes an iterable");
#endif
        if (!fast) return nullptr;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        std::vector<C> cs(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!in(PySequence_Fast_GET_ITEM(fast, i), cs[static_cast<size_t>(i)])) {
                Py_DECREF(fast);
                return nullptr;
            }
        }
        long long h = handleOf(self);
        for (C c : cs) {
            append(h, c);
            if (PyErr_Occurred()) break;
        }
        Py_DECREF(fast);
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject* insertMethod(PyObject*, PyObject* const*, Py_ssize_t) {
        PyErr_Format(PyExc_TypeError,
                     "%s does not support insert: the core has no operation that inserts an "
                     "element (use append)", name.c_str());
        return nullptr;
    }

    static int contains(PyObject* self, PyObject* value) {
        long long h = handleOf(self);
        for (long long i = 0; i < len(h); ++i) {
            PyObject* e = item(h, i);
            if (!e) return -1;
            int r = PyObject_RichCompareBool(e, value, Py_EQ);
            Py_DECREF(e);
            if (r) return r;
        }
        return 0;
    }

    static PyObject* toList(PyObject* self) {
        long long h = handleOf(self), n = len(h);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        for (long long i = 0; list && i < n; ++i) {
            PyObject* e = item(h, i);
            if (!e) Py_CLEAR(list);
            else PyList_SET_ITEM(list, i, e);
        }
        return list;
    }

    static PyObject* repr(PyObject* self) {
        PyObject* list = toList(self);
        if (!list) return nullptr;
        PyObject* r = PyUnicode_FromFormat("<%s handle=%lld %R>", Py_TYPE(self)->tp_name, handleOf(self), list);
        Py_DECREF(list);
        return r;
    }

    static PyObject* richcompare(PyObject* self, PyObject* other, int op);
    static PyObject* iter(PyObject* self);

    // Slice_X(iterable=(), /)
    static PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs > 1 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
            PyErr_Format(PyExc_TypeError, "%s() takes at most one positional argument, an iterable",
                         name.c_str());
            return nullptr;
        }
        Obj* o = allocate(reinterpret_cast<PyTypeObject*>(callable));
        PyObject* self = o ? adopt(o, ctor()) : nullptr;
        if (self && nargs == 1) {
            PyObject* r = extendMethod(self, args[0]);
            if (!r) Py_CLEAR(self);
            Py_XDECREF(r);
        }
        return self;
    }

    static PyObject* tpNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        if (kwargs && PyDict_GET_SIZE(kwargs)) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", name.c_str());
            return nullptr;
        }
        return call(reinterpret_cast<PyObject*>(type), &PyTuple_GET_ITEM(args, 0),
                    static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
    }
};

static std::vector<PyTypeObject*> seqClasses;

bool isSequence(PyObject* o) {
    for (PyTypeObject* t : seqClasses)
        if (Py_TYPE(o) == t) return true;
    return false;
}

// == and != with another sequence or a list compare the elements in order.
template <class E>
PyObject* Seq<E>::richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !(PyList_Check(other) || isSequence(other)))
        Py_RETURN_NOTIMPLEMENTED;
    if (self == other) return PyBool_FromLong(op == Py_EQ);  // record elements are new objects
    PyObject* mine = toList(self);
    PyObject* theirs = mine ? PySequence_List(other) : nullptr;
    PyObject* r = theirs ? PyObject_RichCompare(mine, theirs, op) : nullptr;
    Py_XDECREF(mine);
    Py_XDECREF(theirs);
    return r;
}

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

template <class E>
PyTypeObject* makeSeq() {
    using Q = Seq<E>;
    Q::name = SeqInfo<E>::className();
    Q::methods = {
        {"append", reinterpret_cast<PyCFunction>(Q::appendMethod), METH_O, seqMethodDocs[0]},
        {"extend", reinterpret_cast<PyCFunction>(Q::extendMethod), METH_O, seqMethodDocs[1]},
        {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Q::insertMethod)),
         METH_FASTCALL, seqMethodDocs[2]},
    };
    commonMembers(Q::methods, Q::getsets);
    PyTypeObject* t = makeClass(
        keep(SeqInfo<E>::qualified()), SeqInfo<E>::doc(),
        {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
         {Py_tp_repr, reinterpret_cast<void*>(Q::repr)},
         {Py_tp_new, reinterpret_cast<void*>(Q::tpNew)},
         {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
         {Py_tp_richcompare, reinterpret_cast<void*>(Q::richcompare)},
         {Py_tp_iter, reinterpret_cast<void*>(Q::iter)},
         {Py_sq_length, reinterpret_cast<void*>(Q::length)},
         {Py_sq_contains, reinterpret_cast<void*>(Q::contains)},
         {Py_mp_length, reinterpret_cast<void*>(Q::length)},
         {Py_mp_subscript, reinterpret_cast<void*>(Q::getitem)},
         {Py_mp_ass_subscript, reinterpret_cast<void*>(Q::setitem)},
         {Py_tp_methods, Q::methods.data()},
         {Py_tp_getset, Q::getsets.data()}},
        nullptr);
    if (!t) return nullptr;
    t->tp_vectorcall = Q::call;
    seqClasses.push_back(t);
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
