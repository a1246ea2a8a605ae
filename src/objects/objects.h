// The object layer's common parts: the object every class shares, its lifetime, and the
// conversions between Python values and the scalars of the exported functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "objects/api.h"

namespace vezor::objects {

// Every object: its handle, on which it holds exactly one count, and its weak references.
// It holds no Python reference, so it needs no garbage-collector support. The objects that
// own a count are linked in one list, so that the counts of those that the interpreter never
// drops (the globals of a program that ends with daemon threads running, for one) are given
// back when it has finished.
struct Link {
    Link* prev;
    Link* next;
};
struct Obj {
    PyObject_HEAD
    long long handle;  // 0 until the object owns a count
    PyObject* weaklist;
    Link link;  // in the list of the objects that own a count
};

inline long long handleOf(PyObject* o) { return reinterpret_cast<Obj*>(o)->handle; }

// A new object of `type` that owns no handle yet.
Obj* allocate(PyTypeObject* type);

// Takes the count that the new object holds: `h` was registered by the call just made (count
// 0). Returns the object, or null with its exception when the call failed, in which case
// nothing was registered.
PyObject* adopt(Obj* o, long long h);

void dealloc(PyObject* self);
bool isObject(PyObject* o);  // an object of this layer, of any class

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

// int arguments: a 64-bit signed value, OverflowError naming `what` outside.
bool int64In(PyObject* v, const char* what, long long& out);

// The classes are made final once every class exists (see makeFinal).
void makeFinal(PyTypeObject* t);

}  // namespace vezor::objects
