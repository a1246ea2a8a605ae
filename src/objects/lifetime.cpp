// The objects of the layer and their lifetime: the library's functions as the layer reaches
// them, the object every class shares, the list of the objects that own a count, from_handle,
// and the making of classes.
//
// An object holds one count on its handle: the handle comes from the call that made it (a
// constructor, a field getter, elem, subslice), its count is raised at once, and dealloc
// lowers it again, from whatever thread drops the object. Objects are allocated before the
// call that registers their handle, so that a failed allocation leaves no handle behind.
//
// The layer's mutable global state (the lists of live objects) is kept here, in one place.
#include "objects/objects.h"

#include <dlfcn.h>
#include <structmember.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace vezor::objects {

Api api;

bool loadApi() {
    PyObject* module = PyImport_ImportModule("_vezor");
    if (!module) return false;
    PyObject* file = PyObject_GetAttrString(module, "__file__");
    Py_DECREF(module);
    if (!file) return false;
    const char* path = PyUnicode_AsUTF8(file);
    // The import has loaded the library: RTLD_NOLOAD finds that copy and never loads another.
    void* lib = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (path && !lib)
        PyErr_Format(PyExc_ImportError, "vezor: the library of _vezor (%s) is not loaded: %s", path,
                     dlerror());
    Py_DECREF(file);
    if (!lib) return false;
    const char* missing = nullptr;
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
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(s)).c_str();
}

// A Python subclass may add a __dict__ or slots, which make its objects larger and tracked by
// the garbage collector: those come from the class's own allocator.
static Obj* allocateSubclass(PyTypeObject* type) {
    auto* o = reinterpret_cast<Obj*>(type->tp_alloc(type, 0));
    if (o) {
        o->handle = 0;
        o->weaklist = nullptr;
    }
    return o;
}

Obj* allocate(PyTypeObject* type) {
    if (type->tp_basicsize != sizeof(Obj) || PyType_IS_GC(type)) return allocateSubclass(type);
    auto* o = static_cast<Obj*>(PyObject_Malloc(sizeof(Obj)));
    if (!o) return reinterpret_cast<Obj*>(PyErr_NoMemory());
    PyObject_Init(reinterpret_cast<PyObject*>(o), type);
    o->handle = 0;
    o->weaklist = nullptr;
    o->from = 0;
    o->at = 0;
    return o;
}

// The objects that own a count, in rings. Under the GIL there is one, which the GIL guards.
// Without it, each thread that makes objects links them into a ring of its own choosing (one
// of kRings, handed out in turn), with a lock per ring: making and dropping objects on one
// thread touches only that thread's ring and its own objects, and an object dropped by another
// thread locks the ring it is in.
namespace {
#ifdef Py_GIL_DISABLED
constexpr unsigned kRings = 64;
struct alignas(64) Ring {
    PyMutex lock{};
    Link head{&head, &head};
};
std::atomic<unsigned> ringsHandedOut{0};
unsigned ringOfThisThread() {
    static thread_local unsigned mine = ringsHandedOut.fetch_add(1, std::memory_order_relaxed) % kRings;
    return mine;
}
struct Locked {
    Ring& ring;
    explicit Locked(Ring& r) : ring(r) { PyMutex_Lock(&ring.lock); }
    ~Locked() { PyMutex_Unlock(&ring.lock); }
};
#else
constexpr unsigned kRings = 1;
struct Ring {
    Link head{&head, &head};
};
unsigned ringOfThisThread() { return 0; }
struct Locked {
    explicit Locked(Ring&) {}
};
#endif
Ring rings[kRings];

#ifdef Py_GIL_DISABLED
// For the tests (_pause_next_unlink): the next object that the arming thread drops stays
// halfway out of its ring, the ring's lock held, for the time given, so that a test can show
// that no other thread changes the ring meanwhile. Others pay one relaxed load.
std::atomic<bool> pauseArmed{false};
std::atomic<bool> pausedNow{false};
thread_local double pauseSeconds = 0;

void pauseForTests() {
    if (!pauseArmed.load(std::memory_order_relaxed) || pauseSeconds <= 0) return;
    const double seconds = pauseSeconds;
    pauseSeconds = 0;
    pauseArmed.store(false);
    pausedNow.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    pausedNow.store(false);
}
#endif
}  // namespace

static void link(Obj* o) {
    unsigned r = ringOfThisThread();
#ifdef Py_GIL_DISABLED
    o->ring = r;
#endif
    Link& live = rings[r].head;
    Locked held(rings[r]);
    o->link.prev = &live;
    o->link.next = live.next;
    live.next->prev = &o->link;
    live.next = &o->link;
}

static void own(Obj* o, long long h) {
    api.IncRef(h);
    o->handle = h;
    link(o);
}

PyObject* adoptHeld(Obj* o, long long h) {
    if (!h) {
        Py_DECREF(o);
        return nullptr;
    }
    o->handle = h;
    link(o);
    return reinterpret_cast<PyObject*>(o);
}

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
void releaseAtExit() {
    for (Ring& ring : rings) {
        Locked held(ring);
        for (Link* l = ring.head.next; l != &ring.head; l = l->next) {
            Obj* o = reinterpret_cast<Obj*>(reinterpret_cast<char*>(l) - offsetof(Obj, link));
            api.DecRef(o->handle);
            o->handle = 0;
        }
        ring.head.next = ring.head.prev = &ring.head;
    }
}

// Lowers the object's count. An exception pending in the thread (the object may be dropped
// while one propagates) is kept; a failure of DecRef itself, which only a count taken away
// through the flat functions causes, is reported as unraisable.
static void release(long long h) {
    if (!PyErr_Occurred()) {
        api.DecRef(h);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    api.DecRef(h);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

void dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Obj*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (o->weaklist) PyObject_ClearWeakRefs(self);
    if (o->handle > 0) {
        long long h;
        {
#ifdef Py_GIL_DISABLED
            Locked held(rings[o->ring]);
#endif
            // Read again under the lock: releaseAtExit may have given the count back meanwhile.
            h = o->handle;
            if (h > 0) {
                o->link.prev->next = o->link.next;
#ifdef Py_GIL_DISABLED
                pauseForTests();
#endif
                o->link.next->prev = o->link.prev;
            }
        }
        if (h > 0) release(h);
    }
    // A subclass's objects with a __dict__ or slots are the collector's (subtype_dealloc has
    // untracked the object and cleared what the subclass added before it calls this).
    if (PyType_IS_GC(type)) PyObject_GC_Del(self);
    else PyObject_Free(self);
    Py_DECREF(type);
}

bool isObject(PyObject* o) {
    for (PyTypeObject* t = Py_TYPE(o); t; t = t->tp_base)
        if (t->tp_dealloc == dealloc) return true;
    return false;
}

// ---- What the tests ask of the lists of live objects

// _live_objects(): how many objects the lists hold; RuntimeError where a link and the one it
// points to disagree (a list changed by two threads at once).
static PyObject* liveObjects(PyObject*, PyObject*) {
    long long count = 0;
    bool broken = false;
    for (Ring& ring : rings) {
        Locked held(ring);
        for (Link* l = &ring.head; !broken; l = l->next) {
            broken = l->next->prev != l;
            if (l->next == &ring.head) break;
            ++count;
        }
        if (broken) break;
    }
    if (broken) {
        PyErr_SetString(PyExc_RuntimeError, "a list of live objects is broken");
        return nullptr;
    }
    return PyLong_FromLongLong(count);
}

#ifdef Py_GIL_DISABLED
// _pause_next_unlink(seconds): arms the pause above for the calling thread.
static PyObject* pauseNextUnlink(PyObject*, PyObject* arg) {
    double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    pauseSeconds = seconds;
    pauseArmed.store(seconds > 0);
    Py_RETURN_NONE;
}

// _unlink_paused(): whether a thread is in that pause now.
static PyObject* unlinkPaused(PyObject*, PyObject*) { return PyBool_FromLong(pausedNow.load()); }
#endif

void testMembers(std::vector<PyMethodDef>& methods) {
    methods.push_back({"_live_objects", liveObjects, METH_NOARGS, nullptr});
#ifdef Py_GIL_DISABLED
    methods.push_back({"_pause_next_unlink", pauseNextUnlink, METH_O, nullptr});
    methods.push_back({"_unlink_paused", unlinkPaused, METH_NOARGS, nullptr});
#endif
}

std::string className(PyTypeObject* t) { return t->tp_name; }

// "a" or "an", as the name is spoken.
static const char* article(const char* name) {
    return std::strchr("aeiouAEIOU", name[0]) && name[0] ? "an" : "a";
}

void wrongClass(const char* what, const std::string& want, PyObject* got) {
    const char* g = Py_TYPE(got)->tp_name;
    PyErr_Format(PyExc_TypeError, "%s must be %s %s, not %s %s", what, article(want.c_str()), want.c_str(),
                 article(g), g);
}

PyMemberDef weakrefMembers[] = {
    {const_cast<char*>("__weaklistoffset__"), T_PYSSIZET, offsetof(Obj, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* handleGet(PyObject* self, void*) { return PyLong_FromLongLong(handleOf(self)); }

std::unordered_map<std::string, PyTypeObject*> classByGoName;

// The record and sequence classes as the value walk sees them (filled once, when the module is
// made, and only read afterwards).
static std::vector<RecordDef*> recordDefs;
static std::vector<SeqDef*> seqDefs;

void addRecordDef(RecordDef* r) { recordDefs.push_back(r); }
void addSeqDef(SeqDef* s) { seqDefs.push_back(s); }

// A class of the package, or the nearest base of a Python subclass that is one (the classes
// of the package deallocate with `dealloc`, their Python subclasses do not).
RecordDef* recordDefOf(PyTypeObject* t) {
    for (; t; t = t->tp_base) {
        for (RecordDef* r : recordDefs)
            if (r->type == t) return r;
        if (t->tp_dealloc == dealloc) return nullptr;
    }
    return nullptr;
}

SeqDef* seqDefOf(PyTypeObject* t) {
    for (; t; t = t->tp_base) {
        for (SeqDef* s : seqDefs)
            if (s->type == t) return s;
        if (t->tp_dealloc == dealloc) return nullptr;
    }
    return nullptr;
}

bool isSequence(PyObject* o) { return seqDefOf(Py_TYPE(o)) != nullptr; }

static bool computeFlat(RecordDef* r, int depth) {
    if (depth > 16) return false;
    for (FieldDef* f : r->fields)
        if (f->kind == FieldKind::Sequence || (f->kind == FieldKind::Record && !computeFlat(f->record, depth + 1)))
            return false;
    return true;
}

static bool computeEmpty(RecordDef* r, int depth) {
    if (depth > 16) return false;
    for (FieldDef* f : r->fields)
        if (f->kind != FieldKind::Record || !computeEmpty(f->record, depth + 1)) return false;
    return true;
}

static std::deque<Place> places;

static const Place* placeOf(const FieldDef* f, int depth) {
    Place* p = &places.emplace_back(Place{f, {}});
    if (f->kind == FieldKind::Record && depth < 16)
        for (FieldDef* g : f->record->fields)
            if (g->kind == FieldKind::Record || g->kind == FieldKind::Sequence) p->inner.push_back(placeOf(g, depth + 1));
    return p;
}

// Which records the library copies deeply by itself, which hold nothing, and which carry a
// copy of each sequence class that is some record's field, once every class exists.
void finishDefs() {
    for (RecordDef* r : recordDefs) {
        r->flat = computeFlat(r, 0);
        r->empty = computeEmpty(r, 0);
        for (FieldDef* f : r->fields) {
            SeqDef* s = f->kind == FieldKind::Sequence ? f->seq : nullptr;
            if (s && (!s->carrier || r->fields.size() < s->carrier->fields.size())) {
                s->carrier = r;
                s->carrierField = f;
            }
            RecordDef* n = f->kind == FieldKind::Record ? f->record : nullptr;
            if (n && (!n->holder || r->fields.size() < n->holder->fields.size())) {
                n->holder = r;
                n->holderField = f;
            }
        }
    }
    for (SeqDef* s : seqDefs)
        if (s->elem) s->elem->holderSeq = s;
    for (RecordDef* r : recordDefs)
        for (FieldDef* f : r->fields)
            if (!f->place && (f->kind == FieldKind::Record || f->kind == FieldKind::Sequence)) f->place = placeOf(f, 0);
}


// The class of the value that `h` names. The library tells a handle's type when it refuses
// it: a sequence length asked of a value of another type raises TypeError "handle H is a
// NAME, not a []bool". A nil or unknown handle has length 0 without error, and so has an
// empty []bool, which the []byte length then names.
static PyTypeObject* classOfHandle(long long h, PyTypeObject* want) {
    for (auto probe : {api.Slice_bool_len, api.Slice_byte_len}) {
        probe(h);
        if (!PyErr_Occurred()) continue;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
        PyTypeObject* found = nullptr;
        if (message) {
            std::string m = message, prefix = "handle " + std::to_string(h) + " is a ";
            size_t end = m.find(", not a ");
            if (m.compare(0, prefix.size(), prefix) == 0 && end != std::string::npos) {
                auto it = classByGoName.find(m.substr(prefix.size(), end - prefix.size()));
                if (it != classByGoName.end()) found = it->second;
            }
        }
        Py_XDECREF(text);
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
    PyErr_Format(PyExc_ValueError, "handle %lld is %s; a %s is needed", h,
                 h < 1 ? "nil" : "not registered", want->tp_name);
    return nullptr;
}

PyObject* fromHandle(PyObject* cls, PyObject* arg) {
    auto* want = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyLong_Check(arg)) {
        wrongClass("handle", "int", arg);
        return nullptr;
    }
    int overflow = 0;
    long long h = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (h == -1 && PyErr_Occurred()) return nullptr;
    if (overflow) {
        PyErr_Format(PyExc_ValueError, "handle %R is %s; a %s is needed", arg,
                     overflow < 0 ? "nil" : "not registered", want->tp_name);
        return nullptr;
    }
    PyTypeObject* actual = classOfHandle(h, want);
    if (!actual) return nullptr;
    PyTypeObject* base = want;  // the package's class of a Python subclass, which wraps as itself
    while (base && base->tp_dealloc != dealloc) base = base->tp_base;
    if (base == actual) actual = want;
    if (!PyType_IsSubtype(actual, want)) {
        PyErr_Format(PyExc_TypeError, "handle %lld is a %s, not a %s", h, actual->tp_name,
                     want->tp_name);
        return nullptr;
    }
    Obj* o = allocate(actual);
    if (!o) return nullptr;
    o->from = -1;
    own(o, h);
    return reinterpret_cast<PyObject*>(o);
}

static std::vector<PyTypeObject*> allClasses;

void shareAcrossThreads(PyTypeObject* t) {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
    // Every object made raises its class's count and every object dropped lowers it: from
    // many threads, that one count is the line they all write. CPython 3.13 makes the classes
    // of class statements immortal once a second thread starts, for this reason; these
    // classes live as long as the process anyway, so they are made immortal at once (a count
    // beyond 32 bits, set by the thread that made the class, does that).
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), static_cast<Py_ssize_t>(UINT32_MAX) + 1);
#else
    (void)t;
#endif
}

// Records and sequences can be subclassed in Python; every other class is final.
void finishClasses() {
    for (PyTypeObject* t : allClasses) {
        if (!recordDefOf(t) && !seqDefOf(t)) t->tp_flags &= ~Py_TPFLAGS_BASETYPE;
        shareAcrossThreads(t);
    }
}

// Creates a class from its slots; its docstring keeps the text signature that the first line
// gives ("Name(...)\n--\n\n"), which PyType_FromSpec drops, so that inspect.signature works.
PyTypeObject* makeClass(const char* name, const std::string& doc, std::vector<PyType_Slot> slots,
                               PyTypeObject* base) {
    slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    slots.push_back({Py_tp_members, weakrefMembers});
    slots.push_back({0, nullptr});
    PyType_Spec typeSpec{name, static_cast<int>(sizeof(Obj)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                         slots.data()};
    PyObject* bases = base ? PyTuple_Pack(1, base) : nullptr;
    if (base && !bases) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&typeSpec, bases));
    Py_XDECREF(bases);
    if (!t) return nullptr;
    if (doc.find("\n--\n\n") != std::string::npos) {
        // The type frees its docstring with the allocator family that PyType_FromSpec made it
        // with: the object allocator up to 3.12, the memory allocator from 3.13 on. Another
        // family is a fault that the debug allocator stops the process for.
#if PY_VERSION_HEX >= 0x030D0000
        void* (*alloc)(size_t) = PyMem_Malloc;
        void (*release)(void*) = PyMem_Free;
#else
        void* (*alloc)(size_t) = PyObject_Malloc;
        void (*release)(void*) = PyObject_Free;
#endif
        char* full = static_cast<char*>(alloc(doc.size() + 1));
        if (!full) return reinterpret_cast<PyTypeObject*>(PyErr_NoMemory());
        std::memcpy(full, doc.c_str(), doc.size() + 1);
        release(const_cast<char*>(t->tp_doc));
        t->tp_doc = full;
    }
    allClasses.push_back(t);
    return t;
}

std::string signed_(const char* name, const char* textsig, const char* doc) {
    return std::string(name) + textsig + "\n--\n\n" + doc;
}

bool addClass(PyObject* module, const std::string& name, PyTypeObject* t) {
    if (!t) return false;
    Py_INCREF(t);
    if (PyModule_AddObject(module, name.c_str(), reinterpret_cast<PyObject*>(t)) == 0) return true;
    Py_DECREF(t);
    return false;
}

const char* from_handleDoc;
const char* handleDoc;
std::unordered_map<std::string, const char*> seqMethodDocs;
std::unordered_map<std::string, const char*> recordMethodDocs;

// A reference stands for a value that only the library can make: copy, deepcopy and pickle,
// which would otherwise make a new, empty value of the class, are refused.
static PyObject* refuseCopyMethod(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError,
                 "a %s cannot be copied or pickled: it stands for a value that only the library "
                 "can make",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

void refuseCopy(std::vector<PyMethodDef>& methods) {
    methods.push_back({"__reduce_ex__", refuseCopyMethod, METH_O, nullptr});
}

void commonMembers(std::vector<PyMethodDef>& methods, std::vector<PyGetSetDef>& getsets) {
    methods.insert(methods.begin(), {"from_handle", fromHandle, METH_O | METH_CLASS, from_handleDoc});
    methods.push_back({nullptr, nullptr, 0, nullptr});
    getsets.push_back({"handle", handleGet, nullptr, const_cast<char*>(handleDoc), nullptr});
    getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
}

}  // namespace vezor::objects
