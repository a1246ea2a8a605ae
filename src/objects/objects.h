// The object layer's common parts: the object every class shares, its lifetime, and the
// conversions between Python values and the scalars of the exported functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "objects/api.h"
#include "objects/describe.h"

// Critical sections lock an object on free-threaded builds; elsewhere the GIL serialises and
// they are empty (CPython before 3.13 has no such macros).
#ifndef Py_BEGIN_CRITICAL_SECTION
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

namespace vezor::objects {

namespace context {
using Context = vezor::Context;  // the platform's context interface, vezor.context.Context
}

// Every object: its handle, on which it holds exactly one count, and its weak references.
// It holds no Python reference, so it needs no garbage-collector support. The objects that
// own a count are linked in a list (on free-threaded builds one of several, each with its
// lock), so that the counts of those that the interpreter never drops (the globals of a
// program that ends with daemon threads running, for one) are given back when it has finished.
struct Link {
    Link* prev;
    Link* next;
};
struct Obj {
    PyObject_HEAD
    long long handle;  // 0 until the object owns a count
    PyObject* weaklist;
    Link link;  // in the list of the objects that own a count
    // Where a view was read: `from` is the handle of the record or sequence it was read
    // from, and `at` the element index (as ~index, below 0) or the Place of the field (above
    // 0). A field of a field view is placed on its parent's `from`, so that every view of one
    // field read through a chain of fields from one object has one place. `from` is 0 for an
    // object that is no view (made by a constructor, a copy, a slice), which nothing sets
    // whole, and -1 for one from from_handle, whose place is unknown.
    long long from;
    intptr_t at;
#ifdef Py_GIL_DISABLED
    unsigned ring;  // which of the lists (one per making thread, lifetime.cpp)
#endif
};

inline long long handleOf(PyObject* o) { return reinterpret_cast<Obj*>(o)->handle; }

// Whether `o` is a view (or may be one): another thread may set its value whole.
inline bool isPlaced(PyObject* o) { return reinterpret_cast<Obj*>(o)->from != 0; }

// A new object of `type` that owns no handle yet.
Obj* allocate(PyTypeObject* type);

// Takes the count that the new object holds: `h` was registered by the call just made (count
// 0). Returns the object, or null with its exception when the call failed, in which case
// nothing was registered.
PyObject* adopt(Obj* o, long long h);

void dealloc(PyObject* self);

// Gives back the counts of the objects that the interpreter never dropped, once it has finished.
void releaseAtExit();
bool isObject(PyObject* o);  // an object of this layer, of any class
// The module's private functions for the tests: the lists of live objects checked, and on
// free-threaded builds a pause inside them (lifetime.cpp).
void testMembers(std::vector<PyMethodDef>& methods);

// Texts kept for the life of the process (names, docstrings the types point at).
const char* keep(std::string s);

// "vezor.base.ZelMaterial" for objects of this layer, the type's name otherwise.
std::string className(PyTypeObject* t);
// TypeError: "<what> must be a <want>, not a <class of got>".
void wrongClass(const char* what, const std::string& want, PyObject* got);

// Class of the values registered under a type name ("base.ZelMaterial", "[]uint8").
extern std::unordered_map<std::string, PyTypeObject*> classByGoName;

PyObject* fromHandle(PyObject* cls, PyObject* arg);
PyObject* handleGet(PyObject* self, void*);

// Shared member tables of every class.
extern PyMemberDef weakrefMembers[];

// A str as UTF-8 without NUL bytes, as the flat functions' parser takes it; null with an
// exception set otherwise. `what` names the value in the message.
const char* textIn(PyObject* v, const char* what);

// Replaces the pending exception by one of `type` with `text`, as `reword` gives them for the
// exception's type and message; an empty text keeps the exception as it is.
struct Reworded {
    PyObject* type;  // borrowed
    std::string text;
};
void rewordPending(const std::function<Reworded(PyObject* type, const char* message)>& reword);

// Puts the pending exception, when it is one of the library's about a handle or an index, in
// this layer's words: class names for the library's type names ("[]int64" is
// vezor.Slice_int64), and an index out of range without the handle ("index 5 out of range for a
// sequence of length 3"). Any other exception is left as it is. Returns null, for
// `return inPythonWords();` where a call has failed.
std::nullptr_t inPythonWords();

// int arguments: a 64-bit signed value, OverflowError naming `what` outside.
bool int64In(PyObject* v, const char* what, long long& out);

// An int or an object with __index__, as a new reference; TypeError naming `what` otherwise.
PyObject* integer(PyObject* v, const char* what);

// Creates a class of this layer from its slots (with the docstring `doc`, whose first line may
// give a text signature); every class is made final by finishClasses once all exist.
PyTypeObject* makeClass(const char* name, const std::string& doc, std::vector<PyType_Slot> slots,
                        PyTypeObject* base);
void finishClasses();
// On free-threaded builds, makes `t` one that objects made on many threads at once do not
// contend on (finishClasses does this for every class it knows).
void shareAcrossThreads(PyTypeObject* t);

// Adds `t` to the module under `name`.
bool addClass(PyObject* module, const std::string& name, PyTypeObject* t);

// "name(textsig)\n--\n\ndoc": a docstring with its text signature.
std::string signed_(const char* name, const char* textsig, const char* doc);

// What every class has: from_handle, handle and the copy protocol; the docstrings of the class
// table's common and sequence methods, set when the module is made.
extern const char* from_handleDoc;
extern const char* handleDoc;
extern std::unordered_map<std::string, const char*> seqMethodDocs;     // by name
extern std::unordered_map<std::string, const char*> recordMethodDocs;  // by name
void commonMembers(std::vector<PyMethodDef>& methods, std::vector<PyGetSetDef>& getsets);
void refuseCopy(std::vector<PyMethodDef>& methods);  // references: no copy, deepcopy or pickle

// Methods' arguments (METH_FASTCALL | METH_KEYWORDS): the arguments by name into `out`, of which
// the first `required` must be given.
bool parseArgs(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, size_t required, PyObject** out);

// ---- Classes of records, references and sequences

struct RecordDef;
struct SeqDef;

// Where a value being converted sits in what was given ("Features[1].TableVar"): field names
// and indices, pushed on the way down; an error is prefixed with it (failAt).
struct Path {
    struct Seg {
        const char* name;  // null for an index
        long long index;
    };
    static constexpr int kMax = 32;
    Seg segs[kMax];
    int n = 0;
    void push(const char* name) { segs[n < kMax ? n++ : n - 1] = {name, 0}; }
    void push(long long index) { segs[n < kMax ? n++ : n - 1] = {nullptr, index}; }
    void pop() { --n; }
    std::string text() const;
};
// Prefixes the message of the package's own pending TypeError, ValueError or OverflowError with
// the path ("Features[1].TableVar: ..."); a UnicodeError becomes a ValueError, whose message can
// be changed. Any other exception is left as it is. Returns false.
bool failAt(const Path& path);
// The pending exception came from the caller's code (an __index__, an iterator, a mapping's
// methods): it passes on as it is, the same object with its traceback; from Python 3.11 on an
// Exception gains a note naming the path. Returns false.
bool passOn(const Path& path);
// repr(o) for a message; "<C object>" when repr raises, so that no message is left empty.
std::string reprFor(PyObject* o);
// TypeError "expected <want>, got <class of got>" at the path. Returns false.
bool expected(const Path& path, const char* want, PyObject* got);

// A reference that is dropped at the end of its scope (what a text from textArg points into).
struct Kept {
    PyObject* o = nullptr;
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { Py_XDECREF(o); }
};

// A str as the exported functions take a text: UTF-8 without NUL bytes, shorter than the
// library's limit; null with the error at the path otherwise. Lone surrogates U+DC80..U+DCFF
// stand for the bytes 0x80..0xFF that are not UTF-8 (Python's surrogateescape, as textObject
// gives them): the text then points into a bytes object that `keep` holds.
const char* textArg(PyObject* v, const Path& path, Kept& keep);
// A text of the library as a str: UTF-8, with the bytes that are not UTF-8 as lone surrogates
// (surrogateescape), so that every text reads back to the same bytes.
PyObject* textObject(const char* t);
// Whether a and b are floats of the same bits (a nan and its copy).
bool sameFloat(PyObject* a, PyObject* b);
// Whether v is a mapping (a dict, or any collections.abc.Mapping): 1, 0, or -1 with the
// caller's exception pending.
int isMapping(PyObject* v);

// One attribute of a record class: its flat accessors and its Python getter and setter.
struct FieldDef {
    const char* name;
    FieldKind kind;
    const char* dflt;  // the value in a new record, for the constructor's signature
    char* (*getText)(long long);
    void (*setText)(long long, char*);
    long long (*get)(long long);
    void (*set)(long long, long long);
    PyTypeObject** cls;  // the class of a sequence, record or reference value
    getter pyGet;
    setter pySet;
    RecordDef* record;  // the class of a record field
    SeqDef* seq;        // the class of a sequence field
    PyObject* key;      // the name as an interned str (plain data's key)
    const struct Place* place = nullptr;  // of a record or sequence field read from a non-view
};

// A chain of record and sequence fields, read one from the other from one object: one per
// field, and one per field of the record that a record field's place holds (finishDefs).
struct Place {
    const FieldDef* field;
    std::vector<const Place*> inner;  // a record field's: the places of its record's fields
    const Place* of(const FieldDef* f) const {
        for (const Place* p : inner)
            if (p->field == f) return p;
        return nullptr;
    }
};

// A record class as the value walk sees it.
struct RecordDef {
    PyTypeObject* type = nullptr;
    const char* name = nullptr;  // "ZelMaterial"
    long long (*ctor)() = nullptr;
    std::vector<FieldDef*> fields;  // with those of its bases, bases first
    // No sequence field at any depth: the library's own copy of the record (a setter, append)
    // is then a deep one.
    bool flat = true;
    // No field at any depth (only records without fields inside): every value of the class is
    // equal to a new one, and its plain form is {}.
    bool empty = false;
    // Where the library copies a value of the class whole, as one version of it, in one call
    // (RecordSnapshot, values.cpp): appended to a new sequence of `holderSeq`, or else set into
    // the field `holderField` of a new `holder`; neither for a class that is no element and
    // no field, which nothing sets whole.
    SeqDef* holderSeq = nullptr;
    RecordDef* holder = nullptr;
    FieldDef* holderField = nullptr;
};

// A sequence class as the value walk sees it: the flat functions, and the operations on its
// elements that depend on their C type (sequences.cpp); `elem` is set for record elements.
struct SeqDef {
    PyTypeObject* type = nullptr;
    const char* name = nullptr;  // "Slice_int64"
    RecordDef* elem = nullptr;
    long long (*ctor)() = nullptr;
    long long (*len)(long long) = nullptr;
    long long (*sub)(long long, long long, long long) = nullptr;
    // Records: the element's view handle, and the record `r` copied in.
    long long (*elemHandle)(long long h, long long i) = nullptr;
    void (*appendHandle)(long long h, long long r) = nullptr;
    void (*setHandle)(long long h, long long i, long long r) = nullptr;
    // Element i as a Python value (records: a view object); errors pending.
    PyObject* (*item)(long long h, long long i) = nullptr;
    // Scalars: the values of `list` (a list) converted, then appended, all or none; the
    // elements start, start+step, ... (n of them) of src appended to dst; elements 0..n-1 of a
    // and b compared (1 equal, 0 not, -1 error).
    bool (*extendScalars)(long long h, PyObject* list, Path& path) = nullptr;
    bool (*copyScalars)(long long src, long long dst, long long start, long long step, long long n) = nullptr;
    int (*equalScalars)(long long a, long long b, long long n) = nullptr;
    char* (*textElem)(long long h, long long i) = nullptr;  // texts: as the library hands it out
    // The record class with the fewest fields that has a field of this class, and that field
    // (null when no record has one): the value walk copies a sequence's window into it
    // (Snapshot, values.cpp).
    RecordDef* carrier = nullptr;
    FieldDef* carrierField = nullptr;
};

RecordDef* recordDefOf(PyTypeObject* t);  // null for a class that is no record class
SeqDef* seqDefOf(PyTypeObject* t);        // null for a class that is no sequence class
void addRecordDef(RecordDef* r);
void addSeqDef(SeqDef* s);
void finishDefs();  // once every class exists: which records are flat, the carriers

// ---- The value walk (values.cpp), over the class table: one recursive walk for copies,
// equality, plain data and repr. Handles it returns are new and hold one count, which the
// caller gives to an object (adoptHeld) or back (drop).

// The count of a handle just registered (count 0) is taken; 0 with the error pending when the
// call that made it failed.
long long hold(long long h);
void drop(long long h);  // gives back a count taken by hold (never raises; keeps a pending error)
PyObject* adoptHeld(Obj* o, long long h);  // the object takes over the count that h holds

// A new value built from a Python value: an object of the class (copied deeply), or plain data
// (a dict for a record, any iterable for a sequence), at any depth. 0 with the error at its
// path when something does not fit; nothing is left registered then.
long long buildRecord(RecordDef* r, PyObject* v, Path& path);
long long buildSeq(SeqDef* s, PyObject* v, Path& path);
// The values of `iterable` appended to the sequence h, all or none.
bool appendAll(SeqDef* s, long long h, PyObject* iterable, Path& path);
// The same for what a constructor takes as the elements (not a str or a mapping).
bool fillSeq(SeqDef* s, long long h, PyObject* v, Path& path);
// Sets field f of the record h from a Python value (a write: copies deeply).
bool setField(FieldDef* f, long long h, PyObject* v, Path& path);
// The record r to go into a record sequence or field: r itself when the library's own copy is
// deep (then `made` is false), otherwise a new value built from it (`made` true: drop it).
long long recordArg(RecordDef* r, PyObject* v, Path& path, bool& made);
// A new sequence of the elements start, start+step, ... (n of them) of h.
long long sliceCopy(SeqDef* s, long long h, long long start, long long step, long long n);

// An object of `type` (a class of the package or a Python subclass of one, which keeps its
// class) that takes over the count h holds; null, with h given back, if it cannot be made, and
// null if h is 0 (the error pending).
PyObject* newObject(PyTypeObject* type, long long h);

// The sequence `seq` as it is at one moment, for an operation that reads it whole: its length
// `n`, and a handle `h` whose first n elements stay there while the operation runs, whatever
// other threads, or Python code run meanwhile (a finalizer), do to the sequence. An error is
// left pending (h is 0 then).
class Snapshot {
public:
    Snapshot(SeqDef* s, long long seq);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    long long h = 0;
    long long n = 0;

private:
    long long own_ = 0;  // a handle of the snapshot's own, or 0
};
// The record `rec` as one version of it, for an operation that reads it field by field: a
// view (a nested record, an element) that another thread sets whole meanwhile would give
// fields of two versions. A view is copied, in one call of the library, into a holder that
// only the snapshot holds, and read there (`h`); any other record is read in place. An error
// is left pending (h is 0 then).
class RecordSnapshot {
public:
    RecordSnapshot(RecordDef* r, long long rec, bool placed);
    ~RecordSnapshot();
    RecordSnapshot(const RecordSnapshot&) = delete;
    RecordSnapshot& operator=(const RecordSnapshot&) = delete;
    long long h = 0;
    // The snapshot's own handle, which the caller then holds (0 when `rec` is read in place).
    long long release();

private:
    long long own_ = 0;
};
// The elements of the sequence h as they are at one moment, in a new list (records: views).
PyObject* listOf(SeqDef* s, long long h);

// A text the library handed out as a str, freed; null with the error set.
PyObject* textOut(char* t);
// ValueError: the reference field f refers to the value h, which has no plain form; null.
PyObject* noPlainForm(FieldDef* f, long long h);
// The value as plain data (to_dict); exclude leaves out the fields at their empty value.
PyObject* plainOf(PyObject* self, bool exclude);

// JSON and introspection (json.cpp): to_dict with its keyword, to_json, from_json and
// json_schema among the value methods; then, once every class exists, vezor.fields, Field,
// __match_args__ and the registration of the sequences as collections.abc.Sequence.
void jsonMembers(std::vector<PyMethodDef>& methods, bool record);
bool finishJson(PyObject* module);

// What the classes take from the walk: slots and methods of records and sequences.
PyObject* valueRichcompare(PyObject* self, PyObject* other, int op);
PyObject* valueRepr(PyObject* self);
void valueMembers(std::vector<PyMethodDef>& methods, bool record);

// What the layer knows of the class of the core type T (a record, reference or sequence family).
template <class T>
struct Cls {
    static inline PyTypeObject* type = nullptr;
    static inline long long (*ctor)() = nullptr;  // records only
    static inline std::vector<FieldDef*> own;     // fields this class declares
    static inline std::vector<FieldDef*> all;     // with those of its bases, bases first
    static inline std::vector<PyMethodDef> methods;
    static inline std::vector<PyGetSetDef> getsets;
    static inline RecordDef rdef;  // records
    static inline SeqDef sdef;     // sequence families
};

bool isSequence(PyObject* o);  // an object of one of the sequence classes

// The parts of the module, each in its own file: the operations' methods and functions
// (before the records are made, which take the methods), the sequence classes, then the
// reference and record classes. The add* functions add their classes to the module.
void addOperations(std::vector<PyMethodDef>& moduleMethods);
bool addSequences(PyObject* module);
bool addRecords(PyObject* module);

}  // namespace vezor::objects
