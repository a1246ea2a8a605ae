// The extension module vezor._objects: the classes of the object layer, built from the class
// table (objects/classes.h) as heap types, calling the library through the exported functions
// that _vezor's shared object holds (objects/api.h).
//
// An object holds one count on its handle: the handle comes from the call that made it (a
// constructor, a field getter, elem, subslice), its count is raised at once, and dealloc
// lowers it again, from whatever thread drops the object. Objects are allocated before the
// call that registers their handle, so that a failed allocation leaves no handle behind.
#include "objects/objects.h"

#include <dlfcn.h>
#include <structmember.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objects/describe.h"

namespace vezor::objects {

namespace context {
using Context = vezor::Context;  // the platform's context interface, vezor.context.Context
}

// One pointer per exported function of the library. loadApi fills it, and every call into the
// library in this file goes through it, so the pointers must be set before any class is made or
// used.
Api api;

// Finds the copy of the shared object that importing _vezor loaded, then looks up each function of
// functions.def in it. It returns false with an exception set in every failing case: the import's
// error, a failed __file__ or UTF-8 read, an ImportError when dlopen finds no loaded copy, or an
// ImportError naming a missing function.
bool loadApi() {
    PyObject* module = PyImport_ImportModule("_vezor");
    if (!module) return false;
    PyObject* file = PyObject_GetAttrString(module, "__file__");
    // Only __file__ is needed from the module. sys.modules still holds it, so its shared object
    // stays loaded.
    Py_DECREF(module);
    if (!file) return false;
    // A null path leaves the conversion's exception pending. lib then stays null and the function
    // returns false with that exception.
    const char* path = PyUnicode_AsUTF8(file);
    // The import has loaded the library: RTLD_NOLOAD finds that copy and never loads another.
    void* lib = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (path && !lib)
        PyErr_Format(PyExc_ImportError, "vezor: the library of _vezor (%s) is not loaded: %s", path,
                     dlerror());
    Py_DECREF(file);
    if (!lib) return false;
    // Each lookup that fails overwrites this, so after the table it names the last missing
    // function in table order. Null means every lookup succeeded.
    const char* missing = nullptr;
// Records need no lookup here: only the four function shapes expand, each to one dlsym into its
// field of api.
#define VZ_RECORD(P, T)
#define VZ_LOOKUP(name) \
    if (!(api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name)))) missing = #name;
#define VZ_FN0(name, ...) VZ_LOOKUP(name)
#define VZ_FN1(name, ...) VZ_LOOKUP(name)
#define VZ_FN2(name, ...) VZ_LOOKUP(name)
#define VZ_FN3(name, ...) VZ_LOOKUP(name)
#include "pyzel/functions.def"
#undef VZ_RECORD
#undef VZ_LOOKUP
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
    if (missing) {
        PyErr_Format(PyExc_ImportError, "vezor: _vezor's library exports no %s", missing);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Objects and their lifetime

const char* keep(std::string s) {
    // A deque keeps each string at its address while more are added, so every returned pointer
    // stays valid for the whole process. Docstrings and class names that CPython keeps pointers to
    // are stored here.
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(s)).c_str();
}

// Makes an object of `type` with no handle yet. Handle 0 marks it as owning no count and linked
// nowhere, so if a later library call fails, dealloc only frees its memory. The size is
// sizeof(Obj), the basic size makeClass gives every class. On failure it returns null with
// MemoryError set.
Obj* allocate(PyTypeObject* type) {
    auto* o = static_cast<Obj*>(PyObject_Malloc(sizeof(Obj)));
    if (!o) return reinterpret_cast<Obj*>(PyErr_NoMemory());
    PyObject_Init(reinterpret_cast<PyObject*>(o), type);
    o->handle = 0;
    o->weaklist = nullptr;
    return o;
}

// The objects that own a count, in a ring around `live`; changed under the interpreter lock.
static Link live{&live, &live};

// Raises the handle's count, records the handle, then links the object in right after the
// sentinel. Callers must have checked for a pending error first: adopt does so itself, and
// fromHandle only calls this once its own checks have passed.
static void own(Obj* o, long long h) {
    api.IncRef(h);
    o->handle = h;
    o->link.prev = &live;
    o->link.next = live.next;
    live.next->prev = &o->link;
    live.next = &o->link;
}

// Takes the handle that a library call has just returned. A pending exception means the call
// failed: the object is dropped, and because its handle is still 0, dealloc neither unlinks it nor
// lowers a count. Example: a getter that raised leaves o at handle 0, Py_DECREF frees it, and null
// returns with the library's error.
PyObject* adopt(Obj* o, long long h) {
    if (PyErr_Occurred()) {
        Py_DECREF(o);
        return nullptr;
    }
    own(o, h);
    return reinterpret_cast<PyObject*>(o);
}

// After the interpreter has finished (no Python code runs any more), the counts of the
// objects it never dropped are given back. Such a DecRef cannot fail: the count is the
// object's own, and a handle whose count was taken away through the flat functions is
// unknown, which DecRef ignores.
static void releaseAtExit() {
    // The object is recovered from its embedded link by subtracting the link's offset inside Obj.
    for (Link* l = live.next; l != &live; l = l->next) {
        Obj* o = reinterpret_cast<Obj*>(reinterpret_cast<char*>(l) - offsetof(Obj, link));
        api.DecRef(o->handle);
        // Zeroing the handle makes a later dealloc of this object skip both the unlink and the
        // DecRef, which matters because the ring is emptied below.
        o->handle = 0;
    }
    live.next = live.prev = &live;
}

// Lowers the object's count. An exception pending in the thread (the object may be dropped
// while one propagates) is kept; a failure of DecRef itself, which only a count taken away
// through the flat functions causes, is reported as unraisable.
static void release(long long h) {
    // With no exception pending before the call, any error afterwards can only be DecRef's own.
    if (!PyErr_Occurred()) {
        api.DecRef(h);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyObject *type, *value, *tb;
    // A pending exception is set aside so that DecRef's own error can be told apart and reported.
    // The exception is then restored for the caller.
    PyErr_Fetch(&type, &value, &tb);
    api.DecRef(h);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

// Shared by every class of the layer, and isObject recognizes the layer's objects by it. Weak
// references are cleared first, while the object is still intact. Only an object with a positive
// handle is in the ring, so only such an object is unlinked and has its count lowered. Each
// instance holds a reference to its heap type, which is dropped last.
void dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Obj*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (o->weaklist) PyObject_ClearWeakRefs(self);
    if (o->handle > 0) {
        // The object is unlinked before release, so the ring stays whole even when release reports
        // an error.
        o->link.prev->next = o->link.next;
        o->link.next->prev = o->link.prev;
        release(o->handle);
    }
    PyObject_Free(self);
    Py_DECREF(type);
}

// True for every class made here, since all of them deallocate with dealloc. The check compares
// the slot of the exact type.
bool isObject(PyObject* o) { return Py_TYPE(o)->tp_dealloc == dealloc; }

std::string className(PyTypeObject* t) { return t->tp_name; }

// Formats the TypeError that argument checks raise, naming the expected class and the one
// received.
void wrongClass(const char* what, const std::string& want, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s, not a %s", what, want.c_str(),
                 Py_TYPE(got)->tp_name);
}

// Tells CPython where Obj keeps its weak reference list; for a type made from a spec, this member
// is what enables weak references. makeClass adds it to every class.
PyMemberDef weakrefMembers[] = {
    {const_cast<char*>("__weaklistoffset__"), T_PYSSIZET, offsetof(Obj, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The getter of the read-only handle property that commonMembers gives every class.
PyObject* handleGet(PyObject* self, void*) { return PyLong_FromLongLong(handleOf(self)); }

// Maps each type name, as the library's TypeError messages print it, to the class made for it.
// makeRecord, makeRef and the sequence pass of init fill it; classOfHandle reads it.
std::unordered_map<std::string, PyTypeObject*> classByGoName;

// The class of the value that `h` names. The library tells a handle's type when it refuses
// it: a sequence length asked of a value of another type raises TypeError "handle H is a
// NAME, not a []bool". A nil or unknown handle has length 0 without error, and so has an
// empty []bool, which the []byte length then names.
static PyTypeObject* classOfHandle(long long h, PyTypeObject* want) {
    // Example: a record handle makes the first probe raise and names its type. A []bool handle
    // passes the first probe, and the second then names it as []bool.
    for (auto probe : {api.Slice_bool_len, api.Slice_byte_len}) {
        probe(h);
        // No error means the handle is this kind of sequence, nil or unknown, so the next probe
        // decides.
        if (!PyErr_Occurred()) continue;
        // An error other than TypeError belongs to the library and passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Normalizing makes value an exception instance, whose str is the message parsed below.
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
        PyTypeObject* found = nullptr;
        if (message) {
            // Example: for h=12 the prefix is "handle 12 is a ". From "handle 12 is a X, not a
            // []bool", the text between the prefix and ", not a " is X, which is looked up in
            // classByGoName.
            std::string m = message, prefix = "handle " + std::to_string(h) + " is a ";
            size_t end = m.find(", not a ");
            if (m.compare(0, prefix.size(), prefix) == 0 && end != std::string::npos) {
                auto it = classByGoName.find(m.substr(prefix.size(), end - prefix.size()));
                if (it != classByGoName.end()) found = it->second;
            }
        }
        Py_XDECREF(text);
        // The TypeError was only a probe, so it is discarded, and the class returns with no error
        // pending.
        if (found) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return found;
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);  // a type without a class: the library's own message
        return nullptr;
    }
    // Both probes passed without error, so the handle names no value that has a class. A handle
    // below 1 is reported as nil.
    PyErr_Format(PyExc_ValueError, "handle %lld is %s; a %s is needed", h,
                 h < 1 ? "nil" : "not registered", want->tp_name);
    return nullptr;
}

// The from_handle classmethod of every class. It wraps an existing handle in a new object of the
// class the library reports for it, which must be cls or a subclass of cls. A bool passes
// PyLong_Check, so True is taken as handle 1.
PyObject* fromHandle(PyObject* cls, PyObject* arg) {
    auto* want = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyLong_Check(arg)) {
        wrongClass("handle", "int", arg);
        return nullptr;
    }
    int overflow = 0;
    long long h = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (h == -1 && PyErr_Occurred()) return nullptr;
    // A value beyond long long cannot be a handle, and %R shows it as the caller gave it.
    if (overflow) {
        PyErr_Format(PyExc_ValueError, "handle %R is not registered; a %s is needed", arg,
                     want->tp_name);
        return nullptr;
    }
    PyTypeObject* actual = classOfHandle(h, want);
    if (!actual) return nullptr;
    // Example: Slice_int64.from_handle(h), where h names a record, raises TypeError naming both
    // classes. A base record class's from_handle returns an object of the derived class the handle
    // actually has.
    if (!PyType_IsSubtype(actual, want)) {
        PyErr_Format(PyExc_TypeError, "handle %lld is a %s, not a %s", h, actual->tp_name,
                     want->tp_name);
        return nullptr;
    }
    Obj* o = allocate(actual);
    if (!o) return nullptr;
    // The new object takes a count of its own, so the count the caller's handle already had is
    // left as it was.
    own(o, h);
    return reinterpret_cast<PyObject*>(o);
}

// Returns the UTF-8 text of a str, borrowed from the str, so it stays valid only while the caller
// holds v. A non-str gives TypeError. An embedded NUL gives ValueError, because the C functions
// would read it as the end of the text.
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

// An int or an object with __index__, as a new reference; TypeError naming `what` otherwise.
static PyObject* integer(PyObject* v, const char* what) {
    // An int, including a subclass such as bool, is returned as it is with a new reference. Other
    // objects go through __index__, whose errors pass through.
    if (PyLong_Check(v)) {
        Py_INCREF(v);
        return v;
    }
    if (PyIndex_Check(v)) return PyNumber_Index(v);
    wrongClass(what, "int", v);
    return nullptr;
}

// Stores the value in out and returns true. It returns false with an error pending for a
// non-integer, a failing __index__, or a value outside long long; the last raises an OverflowError
// that names the range. out is written even on failure, so callers read it only after true.
bool int64In(PyObject* v, const char* what, long long& out) {
    PyObject* n = integer(v, what);
    if (!n) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow)
        PyErr_Format(PyExc_OverflowError, "%s: %R is out of range for int64 (%lld..%lld)", what, n,
                     LLONG_MIN, LLONG_MAX);
    Py_DECREF(n);
    // -1 is a valid value: it means failure only when an error is pending.
    return !overflow && !(out == -1 && PyErr_Occurred());
}

// Every class makeClass made, in the order made; init makes each of them final once all exist.
static std::vector<PyTypeObject*> allClasses;

// Classes are created with the base-type flag because PyType_FromSpecWithBases refuses a base
// without it, and derived records name their base. Clearing the flag after all classes exist keeps
// Python code from subclassing any of them.
void makeFinal(PyTypeObject* t) { t->tp_flags &= ~Py_TPFLAGS_BASETYPE; }

// Creates a class from its slots; its docstring keeps the text signature that the first line
// gives ("Name(...)\n--\n\n"), which PyType_FromSpec drops, so that inspect.signature works.
static PyTypeObject* makeClass(const char* name, const std::string& doc, std::vector<PyType_Slot> slots,
                               PyTypeObject* base) {
    // The type gets the full doc here but keeps only what follows the "--" line, so the full text
    // is put back below.
    slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    slots.push_back({Py_tp_members, weakrefMembers});
    slots.push_back({0, nullptr});
    // Every class gets the basic size of Obj, which allocate relies on when it allocates exactly
    // that size.
    PyType_Spec typeSpec{name, static_cast<int>(sizeof(Obj)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                         slots.data()};
    PyObject* bases = base ? PyTuple_Pack(1, base) : nullptr;
    if (base && !bases) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&typeSpec, bases));
    Py_XDECREF(bases);
    // The copied text is left in place only when the doc has a signature block, since that block
    // is what inspect reads from tp_doc. Example: "T(*, a=0)\n--\n\nText" is kept whole.
    if (!t) return nullptr;
    if (doc.find("\n--\n\n") != std::string::npos) {
        char* full = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
        if (!full) return reinterpret_cast<PyTypeObject*>(PyErr_NoMemory());
        std::memcpy(full, doc.c_str(), doc.size() + 1);
        // The doc copy the type made is freed before the pointer is replaced. The type frees the
        // new copy when it goes.
        PyObject_Free(const_cast<char*>(t->tp_doc));
        t->tp_doc = full;
    }
    allClasses.push_back(t);
    return t;
}

// ---------------------------------------------------------------------------------------
// Arguments of methods (METH_FASTCALL | METH_KEYWORDS)

static bool parseArgs(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::initializer_list<const char*> names, size_t required, PyObject** out) {
    // Fills out[i] for each name, first from positional arguments, then from keywords; optional
    // arguments that are absent stay null. Example: Run(ctx, seqNo=3) has nargs 1 and kwnames
    // ("seqNo",), so out[0] is args[0] and out[1] is args[1 + 0], since keyword values follow the
    // positional ones.
    size_t n = names.size();
    if (static_cast<size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", fname, n, nargs);
        return false;
    }
    // out must hold names.size() entries. Each caller sizes its array to its names, and GetInputs
    // passes null with no names, which rejects any argument.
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
        // This catches a keyword for an argument already given, either positionally or by an
        // earlier keyword.
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
            return false;
        }
        out[j] = args[nargs + k];
    }
    size_t j = 0;
    for (const char* name : names) {
        // Only the first `required` names must be present: goRun is optional in both Compile
        // methods, while Run needs both of its arguments.
        if (j < required && !out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, name);
            return false;
        }
        ++j;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Classes of records and references

struct FieldDef {
    // The attribute name, which is also the constructor's keyword and the name in messages.
    const char* name;
    FieldKind kind;
    const char* dflt;  // the value in a new record, for the constructor's signature
    // Text fields use getText and setText, which pass malloc'd and borrowed char pointers. Every
    // other kind uses get and set with a number or a handle.
    char* (*getText)(long long);
    void (*setText)(long long, char*);
    long long (*get)(long long);
    void (*set)(long long, long long);
    // This points at the target class's static slot, not the class itself, so a field can be
    // declared in the first pass before that class is made.
    PyTypeObject** cls;  // the class of a sequence, record or reference value
    // These are also the getset's functions, and the getset's closure is this FieldDef, which they
    // cast back.
    getter pyGet;
    setter pySet;
};

template <class T>
struct Cls {
    // Per-C++-type storage. type stays null until the class is made, and makeRecord uses that to
    // make each class only once.
    static inline PyTypeObject* type = nullptr;
    static inline long long (*ctor)() = nullptr;  // records only
    static inline std::vector<FieldDef*> own;     // fields this class declares
    static inline std::vector<FieldDef*> all;     // with those of its bases, bases first
    // Their data() is handed to the type, so neither vector may grow after the class is made.
    static inline std::vector<PyMethodDef> methods;
    static inline std::vector<PyGetSetDef> getsets;
};

// Returns true with AttributeError set when the setter was called for a deletion (value null);
// every setter stops on true.
static bool noDelete(PyObject* self, PyObject* value, const FieldDef* f) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "cannot delete field '%s' of %s", f->name, Py_TYPE(self)->tp_name);
    return true;
}

// The library returns a malloc'd text, which is freed here in every case, including when an error
// is pending.
static PyObject* textGet(PyObject* self, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    char* t = f->getText(handleOf(self));
    PyObject* s = PyErr_Occurred() ? nullptr : PyUnicode_FromStringAndSize(t, static_cast<Py_ssize_t>(std::strlen(t)));
    std::free(t);
    return s;
}

// The text stays owned by value throughout the call to the library.
static int textSet(PyObject* self, PyObject* value, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    if (noDelete(self, value, f)) return -1;
    const char* s = textIn(value, f->name);
    if (!s) return -1;
    f->setText(handleOf(self), const_cast<char*>(s));
    return PyErr_Occurred() ? -1 : 0;
}

// Every long long can be a valid value, so only a pending error marks a failure.
static PyObject* numberGet(PyObject* self, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    long long v = f->get(handleOf(self));
    return PyErr_Occurred() ? nullptr : PyLong_FromLongLong(v);
}

static int numberSet(PyObject* self, PyObject* value, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    long long v;
    if (noDelete(self, value, f) || !int64In(value, f->name, v)) return -1;
    f->set(handleOf(self), v);
    return PyErr_Occurred() ? -1 : 0;
}

// A sequence or nested record: an object over the storage inside the record.
static PyObject* viewGet(PyObject* self, void* closure) {
    // Each read makes a new object with its own count, so two reads of one field give two objects
    // over the same storage.
    auto* f = static_cast<FieldDef*>(closure);
    Obj* o = allocate(*f->cls);
    return o ? adopt(o, f->get(handleOf(self))) : nullptr;
}

static int viewSet(PyObject* self, PyObject* value, void* closure) {
    auto* f = static_cast<FieldDef*>(closure);
    if (noDelete(self, value, f)) return -1;
    // Only an object of the field's class is passed on, and only as its handle; what happens to
    // the storage is up to the library's setter.
    if (!PyObject_TypeCheck(value, *f->cls)) {
        wrongClass(f->name, (*f->cls)->tp_name, value);
        return -1;
    }
    f->set(handleOf(self), handleOf(value));
    return PyErr_Occurred() ? -1 : 0;
}

// A reference: the referenced value itself, or None for an empty field.
static PyObject* refGet(PyObject* self, void* closure) {
    // Allocated before the call, so a failed allocation never reaches the library.
    auto* f = static_cast<FieldDef*>(closure);
    Obj* o = allocate(*f->cls);
    if (!o) return nullptr;
    long long h = f->get(handleOf(self));
    // A handle below 1 is an empty reference: the unused object is dropped and None is returned.
    // With an error pending, adopt drops the object and passes the error on.
    if (h < 1 && !PyErr_Occurred()) {
        Py_DECREF(o);
        Py_RETURN_NONE;
    }
    return adopt(o, h);
}

// None empties the field; an object of this layer goes to the flat setter, which decides
// (nothing the library registers can be referenced there, so it refuses every one).
static int refSet(PyObject* self, PyObject* value, void* closure) {
    // Any object of this layer passes the check here, whatever its class; the library's setter
    // decides whether it accepts it.
    auto* f = static_cast<FieldDef*>(closure);
    if (noDelete(self, value, f)) return -1;
    if (value != Py_None && !isObject(value)) {
        wrongClass(f->name, std::string((*f->cls)->tp_name) + " or None", value);
        return -1;
    }
    f->set(handleOf(self), value == Py_None ? 0 : handleOf(value));
    return PyErr_Occurred() ? -1 : 0;
}

template <class T>
PyTypeObject* classOf();

// A deque, so each FieldDef keeps its address while more are added; the closures of the getsets
// point at them.
static std::deque<FieldDef> fieldDefs;  // the getset descriptors of the classes point at them

// Registers one field of record class R, chosen at compile time from the member pointer F. Its
// kind picks the Python getter and setter and, for views and references, the class its values get.
// Must run before makeRecord<R>, which copies own into all and hands getsets to the type.
template <auto F, class G, class S>
void addField(const char* name, G get, S set) {
    using I = FieldInfo<F>;
    using M = typename I::M;
    FieldDef* f = &fieldDefs.emplace_back(
        FieldDef{name, I::kind, I::textDefault, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    if constexpr (I::kind == FieldKind::Text) {
        f->getText = get;
        f->setText = set;
        f->pyGet = textGet;
        f->pySet = textSet;
    } else {
        f->get = get;
        f->set = set;
        if constexpr (I::kind == FieldKind::Number) {
            f->pyGet = numberGet;
            f->pySet = numberSet;
        } else if constexpr (I::kind == FieldKind::Reference) {
            // A reference's value gets the class of the type it refers to.
            f->cls = &Cls<typename IsRef<M>::type>::type;
            f->pyGet = refGet;
            f->pySet = refSet;
        } else {
            // A sequence field gets the class of its canonical element family, so an alias shares
            // its canon's class. A nested record gets its own record class.
            if constexpr (I::kind == FieldKind::Sequence)
                f->cls = &Cls<typename IsSlice<M>::family::Canon>::type;
            else
                f->cls = &Cls<M>::type;
            f->pyGet = viewGet;
            f->pySet = viewSet;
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
bool setKeyword(PyObject* self, PyObject* key, PyObject* value) {
    // Searches all, so fields declared by a base are keywords too. Returns false with an error for
    // a rejected value or an unknown name.
    for (FieldDef* f : Cls<T>::all)
        if (PyUnicode_CompareWithASCIIString(key, f->name) == 0) return f->pySet(self, value, f) == 0;
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     Py_TYPE(self)->tp_name, key);
    return false;
}

template <class T>
PyObject* newRecord(PyTypeObject* type) {
    // Allocated before ctor runs, so a failed allocation creates no value in the library.
    Obj* o = allocate(type);
    return o ? adopt(o, Cls<T>::ctor()) : nullptr;
}

// T(**fields), called without an argument tuple.
template <class T>
PyObject* recordCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // In a vectorcall, keyword values start at args[nargs], and nargs is 0 here, so value i is
    // args[i]. Fields are set in the order given; the first failure drops the half-made record,
    // and dealloc lowers its count.
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs) return noPositional(type);
    PyObject* self = newRecord<T>(type);
    if (!self || !kwnames) return self;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        if (!setKeyword<T>(self, PyTuple_GET_ITEM(kwnames, i), args[i])) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

// T.__new__(T, **fields), the same through an argument tuple.
template <class T>
PyObject* recordNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The same work when the class is reached through __new__ or any call route that bypasses the
    // vectorcall.
    if (PyTuple_GET_SIZE(args)) return noPositional(type);
    PyObject* self = newRecord<T>(type);
    if (!self || !kwargs) return self;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!setKeyword<T>(self, key, value)) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

// <vezor.base.ZelMaterial handle=5 Name='daily'>: the class, the handle and the text fields.
template <class T>
PyObject* recordRepr(PyObject* self) {
    // If building a part fails, AppendAndDel leaves r null, the loop skips the remaining fields,
    // and null returns with that error.
    PyObject* r = PyUnicode_FromFormat("<%s handle=%lld", Py_TYPE(self)->tp_name, handleOf(self));
    for (FieldDef* f : Cls<T>::all) {
        if (!r || f->kind != FieldKind::Text) continue;
        PyObject* v = textGet(self, f);
        PyObject* part = v ? PyUnicode_FromFormat(" %s=%R", f->name, v) : nullptr;
        Py_XDECREF(v);
        PyUnicode_AppendAndDel(&r, part);
    }
    if (r) PyUnicode_AppendAndDel(&r, PyUnicode_FromString(">"));
    return r;
}

// A reference class has no constructor; its objects come only from reference fields and
// from_handle.
static PyObject* refNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError,
                 "%s cannot be made: nothing in the library creates one (use from_handle)",
                 type->tp_name);
    return nullptr;
}

static PyObject* refRepr(PyObject* self) {
    return PyUnicode_FromFormat("<%s handle=%lld>", Py_TYPE(self)->tp_name, handleOf(self));
}

// Set in init from the class table's common entries, before any class is made, because
// commonMembers copies these pointers.
static const char* from_handleDoc;
static const char* handleDoc;

// An object stands for a value in the registry, which only the library can copy (by the
// setters that copy records in): copy, deepcopy and pickle, which would otherwise make a new,
// empty value of the class, are refused.
static PyObject* refuseCopy(PyObject* self, PyObject*) {
    // copy.copy, copy.deepcopy and pickle all reach __reduce_ex__, so defining it to raise refuses
    // all three.
    PyErr_Format(PyExc_TypeError,
                 "a %s cannot be copied or pickled: it stands for a value in the registry (use "
                 "its handle, or a setter that copies it)",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

// Called once per class, before makeClass. It puts from_handle first and __reduce_ex__ last,
// closes both lists with their sentinels, and adds the read-only handle property.
static void commonMembers(std::vector<PyMethodDef>& methods, std::vector<PyGetSetDef>& getsets) {
    methods.insert(methods.begin(), {"from_handle", fromHandle, METH_O | METH_CLASS, from_handleDoc});
    methods.insert(methods.end(), {"__reduce_ex__", refuseCopy, METH_O, nullptr});
    methods.push_back({nullptr, nullptr, 0, nullptr});
    getsets.push_back({"handle", handleGet, nullptr, const_cast<char*>(handleDoc), nullptr});
    getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
}

// Memoized through Cls<T>::type, with the base made first, so a base reached through several
// derived records is made a single time and its class is reused.
template <class T>
PyTypeObject* makeRecord() {
    using I = RecordInfo<T>;
    using Base = typename I::Base;
    if (Cls<T>::type) return Cls<T>::type;
    PyTypeObject* base = nullptr;
    if constexpr (!std::is_void_v<Base>) {
        base = makeRecord<Base>();
        if (!base) return nullptr;
        // all starts as the base's full list, so inherited fields come first, followed by this
        // class's own.
        Cls<T>::all = Cls<Base>::all;
    }
    Cls<T>::all.insert(Cls<T>::all.end(), Cls<T>::own.begin(), Cls<T>::own.end());
    std::string sig = I::name() + "(";
    // Example: fields a with default 0 and b with default '' give "T(*, a=0, b='')". Only the
    // first field is preceded by "*, ", which makes every field keyword-only.
    for (FieldDef* f : Cls<T>::all)
        sig += std::string(sig.back() == '(' ? "*, " : ", ") + f->name + "=" + f->dflt;
    std::string doc = sig + ")\n--\n\n" + I::doc();
    if (!Cls<T>::all.empty()) {
        doc += "\n\nKeyword arguments set fields. Fields:";
        for (FieldDef* f : Cls<T>::all) doc += std::string("\n  ") + f->name;
    }
    commonMembers(Cls<T>::methods, Cls<T>::getsets);
    PyTypeObject* t = makeClass(
        keep(I::qualified()), doc,
        {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
         {Py_tp_repr, reinterpret_cast<void*>(recordRepr<T>)},
         {Py_tp_new, reinterpret_cast<void*>(recordNew<T>)},
         {Py_tp_methods, Cls<T>::methods.data()},
         {Py_tp_getset, Cls<T>::getsets.data()}},
        base);
    if (!t) return nullptr;
    // The vectorcall serves T(**fields) directly, while tp_new still serves other routes; both run
    // the same steps.
    t->tp_vectorcall = recordCall<T>;
    // Lets classOfHandle map the library's name for this record type to the class.
    classByGoName[I::goName] = t;
    return Cls<T>::type = t;
}

// Not memoized, unlike makeRecord, so init calls it once per reference class. The library's name
// for the type is registered for classOfHandle.
template <class T>
PyTypeObject* makeRef(const char* qualified, const char* goName, const char* doc) {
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

// ---------------------------------------------------------------------------------------
// Sequence classes, one per family of element types (E canonical: byte, not uint8)

template <class E>
struct Seq {
    using S = typename E::S;
    using C = typename E::C;
    using Info = SeqInfo<E>;
    // Decides how an element crosses in both directions, in `in` and in `item`.
    static constexpr ElemKind kind = Info::elemKind;
    // The library's functions for this family. init sets them from the class table for canonical
    // families only, and aliases share their canon's Seq.
    static inline long long (*ctor)();
    static inline long long (*len)(long long);
    static inline C (*elem)(long long, long long);
    static inline long long (*sub)(long long, long long, long long);
    static inline void (*set)(long long, long long, C);
    static inline void (*append)(long long, C);
    static inline std::string name;  // "Slice_int64"
    static inline std::vector<PyMethodDef> methods;
    static inline std::vector<PyGetSetDef> getsets;

    // The class made for this family, read from Cls<E> once makeSeq has run.
    static PyTypeObject* type() { return Cls<E>::type; }

    // Always returns false, so a converter can return its result directly. Integer bounds come
    // from SeqInfo; floats show the float range.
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
        // Any object is accepted by its truth value; only an error from __bool__ refuses it.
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
            // The element's handle is passed on without a new count, because the object stays
            // alive through the call.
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
                // Example: 1e39 is finite as a double but infinite once narrowed to float, so it
                // is refused. An infinity given as such stays infinite and is kept.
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
                // Example for a signed 8-bit family: 200 fails the maximum and -200 the minimum. A
                // negative x is judged by the minimum alone.
                ok = x >= Info::minimum() && (x < 0 || static_cast<unsigned long long>(x) <= Info::maximum());
                if (ok) c = static_cast<C>(static_cast<S>(x));
            } else if (ok && overflow > 0 && Info::isUnsigned) {
                unsigned long long u = PyLong_AsUnsignedLongLong(n);
                ok = !PyErr_Occurred() && u <= Info::maximum();
                // This drops the OverflowError of a value beyond unsigned long long, which the
                // range error below replaces.
                PyErr_Clear();
                if (ok) c = static_cast<C>(static_cast<S>(u));
            } else if (ok) {
                ok = false;
            }
            // The range error is raised only when no conversion error is already pending.
            if (!ok && !PyErr_Occurred()) outOfRange(n);
            Py_DECREF(n);
            return ok;
        }
    }

    // Element i of the sequence `h` (records: a view of the element in the storage).
    static PyObject* item(long long h, long long i) {
        // A record element becomes a view over the storage, with its own count raised by adopt.
        if constexpr (kind == ElemKind::Record) {
            Obj* o = allocate(Cls<S>::type);
            return o ? adopt(o, elem(h, i)) : nullptr;
        } else {
            C c = elem(h, i);
            if (PyErr_Occurred()) {
                // A text element is freed even when an error is pending.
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
        // Example: with length 3, -1 becomes 2, while -5 stays -5 and reaches the library, whose
        // IndexError names it as given.
        Py_ssize_t k;
        if (PyLong_CheckExact(key)) {
            k = PyLong_AsSsize_t(key);
            if (k == -1 && PyErr_Occurred()) {
                // An index too large for Py_ssize_t becomes IndexError rather than OverflowError,
                // as it does for a list.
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
        // Bounds are resolved as for an index but are not clipped to the length: the library
        // checks them. Example: s[-2:] on length 5 asks for 3 to 5.
        long long h = handleOf(self);
        auto* s = reinterpret_cast<PySliceObject*>(key);
        // Only an absent step or a step of 1 is accepted.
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

    // Both the index and the value are converted before set is called, so a bad value changes
    // nothing.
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
        // Value-initialized so that c is defined on every path.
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
        // Any iterable is accepted: other iterables are collected into a list first, so a
        // generator is consumed once. Text elements point into the items, which fast keeps alive
        // until all the appends are done.
        PyObject* fast = PySequence_Fast(values, "extend() takes an iterable");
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
            // The first failing append stops the rest, and the appends made before it stay.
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

    // Reads the length again on every round and compares one element at a time. It returns -1 on
    // an error and 1 at the first match.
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

    // PyList_SET_ITEM takes over e. On a failure the partly filled list is freed and null is
    // returned.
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
        // The class's vectorcall, taking one optional iterable and no keywords. The new sequence
        // is filled through extend, and a bad element drops it again, lowering its count.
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

    // Passes the tuple's item array as the vectorcall arguments, after refusing any keyword.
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

// Checks the exact type only. That covers every sequence object, because makeFinal leaves the
// classes without subclasses.
static bool isSequence(PyObject* o) {
    for (PyTypeObject* t : seqClasses)
        if (Py_TYPE(o) == t) return true;
    return false;
}

// == and != with another sequence or a list compare the elements in order.
template <class E>
PyObject* Seq<E>::richcompare(PyObject* self, PyObject* other, int op) {
    // Only == and != against a list or a sequence are handled. Anything else returns
    // NotImplemented, so Python tries the other operand or falls back to its default.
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
// (a field that a setter replaced) ends the iteration where its elements end.
struct Iter {
    PyObject_HEAD
    PyObject* seq;
    long long next;
    long long known;  // a length read earlier
    // Copied from Seq<E> by iter, so a single iterator type serves every family.
    long long (*len)(long long);
    PyObject* (*item)(long long, long long);
};

// Made in init from iterSpec; iter creates every iterator with it.
static PyTypeObject* iterType;

// Drops the sequence the iterator still holds, then the reference to its heap type.
static void iterDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<Iter*>(self)->seq);
    PyObject_Free(self);
    Py_DECREF(type);
}

// Example: over a 2-element sequence, the first call reads length 2 and returns element 0. The
// third call finds next equal to known, reads the length again, and ends unless elements were
// appended meanwhile.
static PyObject* iterNext(PyObject* self) {
    auto* it = reinterpret_cast<Iter*>(self);
    // Once exhausted, the iterator stays exhausted without raising.
    if (!it->seq) return nullptr;
    long long h = handleOf(it->seq);
    if (it->next >= it->known) it->known = it->len(h);
    PyObject* e = it->next < it->known ? it->item(h, it->next) : nullptr;
    if (e) {
        ++it->next;
        return e;
    }
    // An IndexError from item means the sequence became shorter, so iteration ends instead of
    // raising.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
    PyErr_Clear();
    Py_CLEAR(it->seq);
    return nullptr;
}

template <class E>
PyObject* Seq<E>::iter(PyObject* self) {
    // known 0 makes the first next read the length.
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

// makeSeq reads entries 0, 1 and 2, so classes.h must list append, extend and insert in that
// order.
static std::vector<const char*> seqMethodDocs;  // append, extend, insert: docs of classes.h

template <class E>
PyTypeObject* makeSeq() {
    using Q = Seq<E>;
    Q::name = SeqInfo<E>::className();
    // insert takes METH_FASTCALL only so that it can refuse whatever arguments it receives.
    Q::methods = {
        {"append", reinterpret_cast<PyCFunction>(Q::appendMethod), METH_O, seqMethodDocs[0]},
        {"extend", reinterpret_cast<PyCFunction>(Q::extendMethod), METH_O, seqMethodDocs[1]},
        {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Q::insertMethod)),
         METH_FASTCALL, seqMethodDocs[2]},
    };
    commonMembers(Q::methods, Q::getsets);
    // Sequences are made unhashable, since they change and compare equal by their elements. The
    // length is offered through both the sequence and the mapping slots.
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
    // Recorded so that isSequence recognizes objects of this class for comparisons.
    seqClasses.push_back(t);
    return Cls<E>::type = t;
}

// ---------------------------------------------------------------------------------------
// Operations

static PyObject* contextArg(PyObject* v, long long& h) {
    // Returns v only as a non-null mark of success; h receives the context's handle.
    if (!PyObject_TypeCheck(v, Cls<base::ZelContext>::type)) {
        wrongClass("zelContext", Cls<base::ZelContext>::type->tp_name, v);
        return nullptr;
    }
    h = handleOf(v);
    return v;
}

static bool flagArg(PyObject* v, char& flag) {
    // An absent argument is false. An error from __bool__ sets flag false and returns false.
    int t = v ? PyObject_IsTrue(v) : 0;
    flag = static_cast<char>(t > 0);
    return t >= 0;
}

static PyObject* noneOrError() {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The library's text is freed in every case, including on error.
static PyObject* textResult(char* t) {
    PyObject* s = PyErr_Occurred() ? nullptr : PyUnicode_FromStringAndSize(t, static_cast<Py_ssize_t>(std::strlen(t)));
    std::free(t);
    return s;
}

// goRun is optional and defaults to false.
static PyObject* op_zel_ZelProject_Compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    PyObject* a[1];
    char goRun;
    if (!parseArgs("Compile", args, nargs, kwnames, {"goRun"}, 0, a) || !flagArg(a[0], goRun)) return nullptr;
    api.zel_ZelProject_Compile(handleOf(self), goRun);
    return noneOrError();
}

// zelContext is required and goRun is optional.
static PyObject* op_features_EntityFeaturesModel_Compile(PyObject* self, PyObject* const* args,
                                                         Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    long long context;
    char goRun;
    if (!parseArgs("Compile", args, nargs, kwnames, {"zelContext", "goRun"}, 1, a) ||
        !contextArg(a[0], context) || !flagArg(a[1], goRun))
        return nullptr;
    api.features_EntityFeaturesModel_Compile(handleOf(self), context, goRun);
    return noneOrError();
}

static PyObject* op_base_IZelModel_Compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    PyObject* a[1];
    long long context;
    if (!parseArgs("Compile", args, nargs, kwnames, {"zelContext"}, 1, a) || !contextArg(a[0], context))
        return nullptr;
    return textResult(api.base_IZelModel_Compile(handleOf(self), context));
}

// Takes no arguments; parseArgs with no names refuses any argument.
static PyObject* op_base_IZelModel_GetInputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    if (!parseArgs("GetInputs", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
    Obj* o = allocate(Cls<pyzel::E_base_ZelModel>::type);
    return o ? adopt(o, api.base_IZelModel_GetInputs(handleOf(self))) : nullptr;
}

static PyObject* op_base_IZelModel_GetSql(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    if (!parseArgs("GetSql", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
    return textResult(api.base_IZelModel_GetSql(handleOf(self)));
}

// Both arguments are required, and seqNo must fit int64.
static PyObject* op_base_IZelModel_Run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    PyObject* a[2];
    long long context, seqNo;
    if (!parseArgs("Run", args, nargs, kwnames, {"zelContext", "seqNo"}, 2, a) || !contextArg(a[0], context) ||
        !int64In(a[1], "seqNo", seqNo))
        return nullptr;
    Obj* o = allocate(Cls<base::ZelMaterial>::type);
    return o ? adopt(o, api.base_IZelModel_Run(handleOf(self), context, seqNo)) : nullptr;
}

// The folder text is borrowed from a[0], which the caller's arguments keep alive during the call.
static PyObject* op_zel_LoadProject(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parseArgs("LoadProject", args, nargs, kwnames, {"projectFolder"}, 1, a)) return nullptr;
    const char* folder = textIn(a[0], "projectFolder");
    if (!folder) return nullptr;
    Obj* o = allocate(Cls<zel::ZelProject>::type);
    return o ? adopt(o, api.zel_LoadProject(const_cast<char*>(folder))) : nullptr;
}

// ---------------------------------------------------------------------------------------
// The module

static std::vector<PyMethodDef> moduleMethods;

// m_methods is filled in init; -1 means the module keeps its state in these globals, not in a
// per-module area.
static PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "vezor._objects",
    "The classes of the vezor package, over the library of _vezor; import them from vezor and\n"
    "its submodules.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Example: "append", "($self, value, /)" and "D" give "append($self, value, /)\n--\n\nD", the form
// CPython reads a text signature from.
static std::string signed_(const char* name, const char* textsig, const char* doc) {
    return std::string(name) + textsig + "\n--\n\n" + doc;
}

// PyModule_AddObject takes over a reference only on success, so one is added first and given back
// on failure.
static bool addClass(PyObject* module, const std::string& name, PyTypeObject* t) {
    if (!t) return false;
    Py_INCREF(t);
    if (PyModule_AddObject(module, name.c_str(), reinterpret_cast<PyObject*>(t)) == 0) return true;
    Py_DECREF(t);
    return false;
}

// Reads classes.h twice with different macros. The first pass fills docs, constructors, field and
// method lists and the sequence functions. The second makes the classes and adds them to the
// module. Any failure drops the module and returns null with the error.
static PyObject* init() {
    if (!loadApi()) return nullptr;

    // What the classes are made of, from the class table.
#define VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC) NAME##Doc = keep(signed_(#NAME, TEXTSIG, DOC));
#define VZO_COMMON_ATTR(NAME, PYTYPE, DOC) NAME##Doc = DOC;
#define VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC) seqMethodDocs.push_back(keep(signed_(#NAME, TEXTSIG, DOC)));
// Only the constructor pointer here; makeRecord creates the class in the second pass.
#define VZO_RECORD(P, T) Cls<P::T>::ctor = api.P##_##T##_CTor;
// Binds the library's getter and setter of the field and adds it to its record's lists.
#define VZO_FIELD(P, T, F) addField<&P::T::F>(#F, api.P##_##T##_##F##_Get, api.P##_##T##_##F##_Set);
#define VZO_METHOD(P, T, NAME, FLAT, TEXTSIG, PYSIG, DOC)                                     \
    Cls<P::T>::methods.push_back({#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(op_##FLAT)), \
                                  METH_FASTCALL | METH_KEYWORDS, keep(signed_(#NAME, TEXTSIG, DOC))});
#define VZO_FUNCTION(P, NAME, FLAT, TEXTSIG, PYSIG, DOC)                                        \
    moduleMethods.push_back({#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(op_##FLAT)), \
                             METH_FASTCALL | METH_KEYWORDS, keep(signed_(#NAME, TEXTSIG, DOC))});
// Aliases are skipped at compile time, since they share their canon's functions.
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
    // The method array must be complete before PyModule_Create, which keeps the pointer.
    moduleMethods.push_back({nullptr, nullptr, 0, nullptr});
    moduleDef.m_methods = moduleMethods.data();

    PyObject* module = PyModule_Create(&moduleDef);
    if (!module) return nullptr;

    // The iterator type is not added to the module; it is reached only through iter().
    static PyType_Slot iterSlots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(iterDealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterNext)},
        {0, nullptr},
    };
    static PyType_Spec iterSpec{"vezor._objects.SliceIterator", static_cast<int>(sizeof(Iter)), 0,
                                Py_TPFLAGS_DEFAULT, iterSlots};
    iterType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterSpec));
    // Once ok is false, every later class step in the second pass is skipped.
    bool ok = iterType != nullptr;

    // Sequences first (record fields refer to them), then references, then records with
    // their bases first; every class under its name, the twins under both.
#define VZO_SEQ(E)                                                                                      \
    if (ok) {                                                                                          \
        using Canon = pyzel::E_##E::Canon;                                                             \
        PyTypeObject* t = Cls<Canon>::type ? Cls<Canon>::type : makeSeq<Canon>();                      \
        ok = addClass(module, "Slice_" #E, t);                                                          \
        if (ok) classByGoName[pyzel::E_##E::name] = t;                                                 \
    }
// Each reference class is added to the module under its short name.
#define VZO_REF(M, T, GONAME, DOC) \
    if (ok) ok = addClass(module, #T, makeRef<M::T>("vezor." #M "." #T, GONAME, DOC));
// A class already made as some record's base is returned again by makeRecord, not made twice.
#define VZO_RECORD(P, T) \
    if (ok) ok = addClass(module, #T, makeRecord<P::T>());
#include "objects/classes.h"
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    // This must wait until every class exists, because derived records need bases that still have
    // the flag.
    for (PyTypeObject* t : allClasses) makeFinal(t);
    // releaseAtExit runs after the interpreter has finished and gives back the counts of objects
    // never dropped.
    if (Py_AtExit(releaseAtExit) != 0) {
        Py_DECREF(module);
        PyErr_SetString(PyExc_ImportError, "vezor: no room for another exit function");
        return nullptr;
    }
    return module;
}

}  // namespace vezor::objects

// The entry point CPython looks up for the module whose last name is _objects.
PyMODINIT_FUNC PyInit__objects() { return vezor::objects::init(); }
