// The record classes, with a getset descriptor per field, and the reference classes (the
// values of interface- and pointer-typed fields).
#include "objects/objects.h"

#include <cstdlib>
#include <cstring>


namespace vezor::objects {

static bool noDelete(PyObject* self, PyObject* value, const FieldDef* f) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "cannot delete field '%s' of %s", f->name, Py_TYPE(self)->tp_name);
    return true;
}

// The getters and the setter fail only when the record's count was taken away through the
// flat functions; the library's message is then put in this layer's words.
static PyObject* worded(PyObject* result) { return result ? result : inPythonWords(); }

static PyObject* textGet(PyObject* self, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    char* t = f->getText(handleOf(self));
    PyObject* s = PyErr_Occurred() ? nullptr : textObject(t);
    std::free(t);
    return worded(s);
}

static PyObject* numberGet(PyObject* self, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    long long v = f->get(handleOf(self));
    return worded(PyErr_Occurred() ? nullptr : PyLong_FromLongLong(v));
}

// The place of the field f of the record `self`: on self's own place for a field view.
static void placeOfField(PyObject* self, const FieldDef* f, long long& from, intptr_t& at) {
    const Obj* s = reinterpret_cast<Obj*>(self);
    const Place* p = s->at > 0 ? reinterpret_cast<const Place*>(s->at)->of(f) : nullptr;
    from = p ? s->from : s->handle;
    at = reinterpret_cast<intptr_t>(p ? p : f->place);
}

// A sequence or nested record: an object over the storage inside the record.
static PyObject* viewGet(PyObject* self, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    Obj* o = allocate(*f->cls);
    if (!o) return worded(nullptr);
    placeOfField(self, f, o->from, o->at);
    return worded(adopt(o, f->get(handleOf(self))));
}

// Whether `value` is a view of the field f of `self`, read from the same object along the same
// fields: the very value that the set replaces.
static bool isViewOfField(PyObject* self, PyObject* value, const FieldDef* f) {
    if (!f->place || Py_TYPE(value) != *f->cls) return false;
    long long from;
    intptr_t at;
    placeOfField(self, f, from, at);
    const Obj* v = reinterpret_cast<Obj*>(value);
    return v->from == from && v->at == at;
}

// A reference: the referenced value itself, or None for an empty field.
static PyObject* refGet(PyObject* self, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    Obj* o = allocate(*f->cls);
    if (!o) return nullptr;
    long long h = f->get(handleOf(self));
    if (h < 1 && !PyErr_Occurred()) {
        Py_DECREF(o);
        Py_RETURN_NONE;
    }
    return worded(adopt(o, h));
}

// Every setter: a write, which copies what it is given deeply (a record or sequence, or the
// plain data of one). A reference field takes None (empty) or an object of its class, which
// the flat setter then decides on.
static int fieldSet(PyObject* self, PyObject* value, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    if (noDelete(self, value, f)) return -1;
    Path path;
    path.push(f->name);
    // x.F = x.F: the library reads a source that is the field itself once the field's writers
    // are held off, and leaves the field as it is, where a copy made first and set then would
    // undo what other threads wrote to the field meanwhile.
    if (isViewOfField(self, value, f)) {
        f->set(handleOf(self), handleOf(value));
        if (!PyErr_Occurred()) return 0;
        failAt(path);
    } else if (setField(f, handleOf(self), value, path)) {
        return 0;
    }
    inPythonWords();
    return -1;
}

static std::deque<FieldDef> fieldDefs;  // the getset descriptors of the classes point at them

template <auto F, class G, class S>
void addField(const char* name, G get, S set) {
    using I = FieldInfo<F>;
    using M = typename I::M;
    FieldDef* f = &fieldDefs.emplace_back(FieldDef{name, I::kind, I::textDefault, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, fieldSet, nullptr, nullptr,
                                                   PyUnicode_InternFromString(name)});
    if constexpr (I::kind == FieldKind::Text) {
        f->getText = get;
        f->setText = set;
        f->pyGet = textGet;
    } else {
        f->get = get;
        f->set = set;
        if constexpr (I::kind == FieldKind::Number) {
            f->pyGet = numberGet;
        } else if constexpr (I::kind == FieldKind::Reference) {
            f->cls = &Cls<typename IsRef<M>::type>::type;
            f->pyGet = refGet;
        } else if constexpr (I::kind == FieldKind::Sequence) {
            using Canon = typename IsSlice<M>::family::Canon;
            f->cls = &Cls<Canon>::type;
            f->seq = &Cls<Canon>::sdef;
            f->pyGet = viewGet;
        } else {
            f->cls = &Cls<M>::type;
            f->record = &Cls<M>::rdef;
            f->pyGet = viewGet;
        }
    }
    Cls<typename I::R>::own.push_back(f);
    Cls<typename I::R>::getsets.push_back(
        {name, f->pyGet, f->pySet, const_cast<char*>(keep(I::doc(name))), f});
}

static PyObject* noPositional(PyTypeObject* type) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments (fields are keywords)",
                 type->tp_name);
    return nullptr;
}

// Sets the field `key` of a record being made.
template <class T>
bool setKeyword(long long h, PyObject* key, PyObject* value) {
    for (FieldDef* f : Cls<T>::all) {
        if (PyUnicode_CompareWithASCIIString(key, f->name) != 0) continue;
        Path path;
        path.push(f->name);
        return setField(f, h, value, path);
    }
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     Cls<T>::type->tp_name, key);
    return false;
}

// A new record of class `type` whose fields `setAll` sets from the keyword arguments; on a
// failure nothing is left behind (the handle goes, the object is never adopted).
template <class T, class F>
PyObject* newRecordWith(PyTypeObject* type, F&& setAll) {
    Obj* o = allocate(type);
    if (!o) return nullptr;
    long long h = hold(Cls<T>::ctor());
    if (h && !setAll(h)) {
        drop(h);
        h = 0;
    }
    if (!h) {
        Py_DECREF(o);
        return inPythonWords();
    }
    return adoptHeld(o, h);
}

// T(**fields), called without an argument tuple. The record is built before an object takes
// it, so that a value that does not fit leaves nothing registered.
template <class T>
PyObject* recordCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs) return noPositional(type);
    return newRecordWith<T>(type, [&](long long h) {
        for (Py_ssize_t i = 0, n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; i < n; ++i)
            if (!setKeyword<T>(h, PyTuple_GET_ITEM(kwnames, i), args[i])) return false;
        return true;
    });
}

// T.__new__(T, **fields), the same through an argument tuple. The object of a Python subclass
// starts empty, whatever the arguments: its own __init__ may take others, and the inherited
// one (recordInit) sets the fields.
template <class T>
PyObject* recordNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (type->tp_dealloc != dealloc) return newRecordWith<T>(type, [](long long) { return true; });
    if (PyTuple_GET_SIZE(args)) return noPositional(type);
    return newRecordWith<T>(type, [&](long long h) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (kwargs && PyDict_Next(kwargs, &pos, &key, &value))
            if (!setKeyword<T>(h, key, value)) return false;
        return true;
    });
}

// __init__(**fields) of a Python subclass's object: sets the fields given. The package's own
// classes have set them in __new__ already.
template <class T>
int recordInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (Py_TYPE(self)->tp_dealloc == dealloc) return 0;
    if (PyTuple_GET_SIZE(args)) {
        noPositional(Py_TYPE(self));
        return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value))
        if (!setKeyword<T>(handleOf(self), key, value)) return -1;
    return 0;
}

static PyObject* refNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError,
                 "%s cannot be made: nothing in the library creates one (use from_handle)",
                 type->tp_name);
    return nullptr;
}

static PyObject* refRepr(PyObject* self) {
    return PyUnicode_FromFormat("<%s handle=%lld>", Py_TYPE(self)->tp_name, handleOf(self));
}

template <class T>
PyTypeObject* makeRecord() {
    using I = RecordInfo<T>;
    using Base = typename I::Base;
    if (Cls<T>::type) return Cls<T>::type;
    PyTypeObject* base = nullptr;
    if constexpr (!std::is_void_v<Base>) {
        base = makeRecord<Base>();
        if (!base) return nullptr;
        Cls<T>::all = Cls<Base>::all;
    }
    Cls<T>::all.insert(Cls<T>::all.end(), Cls<T>::own.begin(), Cls<T>::own.end());
    std::string sig = I::name() + "(";
    for (FieldDef* f : Cls<T>::all)
        sig += std::string(sig.back() == '(' ? "*, " : ", ") + f->name + "=" + f->dflt;
    std::string doc = sig + ")\n--\n\n" + I::doc();
    if (!Cls<T>::all.empty()) {
        doc += "\n\nKeyword arguments set fields. Fields:";
        for (FieldDef* f : Cls<T>::all) doc += std::string("\n  ") + f->name;
    }
    valueMembers(Cls<T>::methods, true);
    commonMembers(Cls<T>::methods, Cls<T>::getsets);
    PyTypeObject* t = makeClass(
        keep(I::qualified()), doc,
        {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
         {Py_tp_repr, reinterpret_cast<void*>(valueRepr)},
         {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
         {Py_tp_richcompare, reinterpret_cast<void*>(valueRichcompare)},
         {Py_tp_new, reinterpret_cast<void*>(recordNew<T>)},
         {Py_tp_init, reinterpret_cast<void*>(recordInit<T>)},
         {Py_tp_methods, Cls<T>::methods.data()},
         {Py_tp_getset, Cls<T>::getsets.data()}},
        base);
    if (!t) return nullptr;
    t->tp_vectorcall = recordCall<T>;
    classByGoName[I::goName] = t;
    RecordDef& d = Cls<T>::rdef;
    d.type = t;
    d.name = keep(I::name());
    d.ctor = Cls<T>::ctor;
    d.fields = Cls<T>::all;
    addRecordDef(&d);
    return Cls<T>::type = t;
}

template <class T>
PyTypeObject* makeRef(const char* qualified, const char* goName, const char* doc) {
    refuseCopy(Cls<T>::methods);
    commonMembers(Cls<T>::methods, Cls<T>::getsets);
    PyTypeObject* t = makeClass(qualified, doc,
                                {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                                 {Py_tp_repr, reinterpret_cast<void*>(refRepr)},
                                 {Py_tp_new, reinterpret_cast<void*>(refNew)},
                                 {Py_tp_methods, Cls<T>::methods.data()},
                                 {Py_tp_getset, Cls<T>::getsets.data()}},
                                nullptr);
    if (t) classByGoName[goName] = t;
    return Cls<T>::type = t;
}

bool addRecords(PyObject* module) {
#define VZO_RECORD(P, T) Cls<P::T>::ctor = api.P##_##T##_CTor;
#define VZO_FIELD(P, T, F) addField<&P::T::F>(#F, api.P##_##T##_##F##_Get, api.P##_##T##_##F##_Set);
#include "objects/classes.h"
    bool ok = true;
    // References, then records with their bases first.
#define VZO_REF(M, T, GONAME, DOC) \
    if (ok) ok = addClass(module, #T, makeRef<M::T>("vezor." #M "." #T, GONAME, DOC));
#define VZO_RECORD(P, T) \
    if (ok) ok = addClass(module, #T, makeRecord<P::T>());
#include "objects/classes.h"
    if (ok) finishDefs();
    return ok;
}

}  // namespace vezor::objects
