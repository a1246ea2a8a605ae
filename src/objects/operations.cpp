// The operations of the core: methods of the record and reference classes and functions of
// the modules, each calling its flat function with the object's handle.
#include "objects/objects.h"

#include <cstdlib>
#include <cstring>


namespace vezor::objects {

// Accepts an instance of the context class or of a subclass, and gives its handle through `h`.
// Returns the argument as a borrowed reference, or null with a TypeError naming the expected
// class.
static PyObject* contextArg(PyObject* v, long long& h) {
    if (!PyObject_TypeCheck(v, Cls<base::ZelContext>::type)) {
        wrongClass("zelContext", Cls<base::ZelContext>::type->tp_name, v);
        return nullptr;
    }
    h = handleOf(v);
    return v;
}

// An absent optional argument (null) reads as false; any other value goes by its truth, so `[]`
// gives 0 and `5` gives 1. Fails only when the value's `__bool__` raises (t is -1 then).
static bool flagArg(PyObject* v, char& flag) {
    int t = v ? PyObject_IsTrue(v) : 0;
    flag = static_cast<char>(t > 0);
    return t >= 0;
}

// A context whose count was taken away through the flat functions is refused by the library,
// in words this layer puts in its own.
static PyObject* noneOrError() {
    // The flat functions report failure only by leaving an exception pending, so this is checked
    // after each call that returns nothing.
    if (PyErr_Occurred()) return inPythonWords();
    Py_RETURN_NONE;
}

// `t` is freed in every case, also when the call failed; strlen is only reached when no error is
// pending. A text that is not valid UTF-8 gives null with a UnicodeDecodeError.
static PyObject* textResult(char* t) {
    PyObject* s = PyErr_Occurred() ? nullptr : PyUnicode_FromStringAndSize(t, static_cast<Py_ssize_t>(std::strlen(t)));
    std::free(t);
    return s;
}

// `goRun` is optional (no required arguments), so `Compile()` passes false.
static PyObject* op_zel_ZelProject_Compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    PyObject* a[1];
    char goRun;
    if (!parseArgs("Compile", args, nargs, kwnames, {"goRun"}, 0, a) || !flagArg(a[0], goRun)) return nullptr;
    api.zel_ZelProject_Compile(handleOf(self), goRun);
    return noneOrError();
}

// Only `zelContext` is required; `goRun` defaults to false through flagArg.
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

static PyObject* op_base_IZelModel_GetInputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    if (!parseArgs("GetInputs", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
    // The object is allocated before the flat call, so a failed allocation leaves nothing
    // registered that would have no owner; adopt then takes the new handle's count or passes the
    // call's error on.
    Obj* o = allocate(Cls<pyzel::E_base_ZelModel>::type);
    return o ? adopt(o, api.base_IZelModel_GetInputs(handleOf(self))) : nullptr;
}

static PyObject* op_base_IZelModel_GetSql(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    if (!parseArgs("GetSql", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
    return textResult(api.base_IZelModel_GetSql(handleOf(self)));
}

static PyObject* op_base_IZelModel_Run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
    PyObject* a[2];
    long long context, seqNo;
    // Both arguments are required, and `seqNo` must fit in a signed 64-bit value or OverflowError
    // is raised.
    if (!parseArgs("Run", args, nargs, kwnames, {"zelContext", "seqNo"}, 2, a) || !contextArg(a[0], context) ||
        !int64In(a[1], "seqNo", seqNo))
        return nullptr;
    Obj* o = allocate(Cls<base::ZelMaterial>::type);
    return o ? adopt(o, api.base_IZelModel_Run(handleOf(self), context, seqNo)) : nullptr;
}

static PyObject* op_zel_LoadProject(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parseArgs("LoadProject", args, nargs, kwnames, {"projectFolder"}, 1, a)) return nullptr;
    const char* folder = textIn(a[0], "projectFolder");
    if (!folder) return nullptr;
    Obj* o = allocate(Cls<zel::ZelProject>::type);
    // The flat function takes a `char*`, while textIn returns a const text, hence the cast.
    return o ? adopt(o, api.zel_LoadProject(const_cast<char*>(folder))) : nullptr;
}

// classes.h expands one of these macros per operation: methods go into their class's method table,
// which the record classes take when they are made later, and module functions go into
// `moduleMethods`. Each docstring carries its text signature and is kept for the process's life.
// The cast through `void (*)()` turns the fastcall function into a PyCFunction, as the method
// table's type requires.
void addOperations(std::vector<PyMethodDef>& moduleMethods) {
#define VZO_METHOD(P, T, NAME, FLAT, TEXTSIG, PYSIG, DOC)                                     \
    Cls<P::T>::methods.push_back({#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(op_##FLAT)), \
                                  METH_FASTCALL | METH_KEYWORDS, keep(signed_(#NAME, TEXTSIG, DOC))});
#define VZO_FUNCTION(P, NAME, FLAT, TEXTSIG, PYSIG, DOC)                                        \
    moduleMethods.push_back({#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(op_##FLAT)), \
                             METH_FASTCALL | METH_KEYWORDS, keep(signed_(#NAME, TEXTSIG, DOC))});
#include "objects/classes.h"
}

}  // namespace vezor::objects
