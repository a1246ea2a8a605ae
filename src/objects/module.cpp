// The extension module vezor._objects: the classes of the object layer, built from the class
// table (objects/classes.h) as heap types, calling the library through the exported functions
// that _vezor's shared object holds (objects/api.h). Each concern has its file: lifetime.cpp
// (objects, handles, from_handle, the making of classes), convert.cpp (scalar arguments),
// records.cpp, sequences.cpp, values.cpp (copies, equality, plain data, pickle and repr) and
// operations.cpp.
#include "objects/objects.h"

namespace vezor::objects {

static std::vector<PyMethodDef> moduleMethods;

static PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT, "vezor._objects",
    "The classes of the vezor package, over the library of _vezor; import them from vezor and\n"
    "its submodules.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

static PyObject* init() {
    if (!loadApi()) return nullptr;

    // The docstrings of what every class has, from the class table.
#define VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC) NAME##Doc = keep(signed_(#NAME, TEXTSIG, DOC));
#define VZO_COMMON_ATTR(NAME, PYTYPE, DOC) NAME##Doc = DOC;
#define VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC) seqMethodDocs[#NAME] = keep(signed_(#NAME, TEXTSIG, DOC));
#define VZO_RECORD_METHOD(NAME, TEXTSIG, PYSIG, DOC) recordMethodDocs[#NAME] = keep(signed_(#NAME, TEXTSIG, DOC));
#include "objects/classes.h"
    addOperations(moduleMethods);
    testMembers(moduleMethods);
    moduleMethods.push_back({nullptr, nullptr, 0, nullptr});
    moduleDef.m_methods = moduleMethods.data();

    PyObject* module = PyModule_Create(&moduleDef);
    if (!module) return nullptr;
    // Sequences first (record fields refer to them), then references and records.
    if (!addSequences(module) || !addRecords(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    finishClasses();
#ifdef Py_GIL_DISABLED
    // The layer's own state is locked where it changes (lifetime.cpp, the iterator), and the
    // library is safe from any thread: importing the layer leaves the GIL off.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    if (Py_AtExit(releaseAtExit) != 0) {
        Py_DECREF(module);
        PyErr_SetString(PyExc_ImportError, "vezor: no room for another exit function");
        return nullptr;
    }
    return module;
}

}  // namespace vezor::objects

PyMODINIT_FUNC PyInit__objects() { return vezor::objects::init(); }
