// The classes of the object layer (the Python package `vezor`), as one table.
//
// Records, their fields and the sequence families come from the function table
// (pyzel/functions.def), so a record, field or sequence added there gets its class or attribute
// here without another line. What that table cannot say is written below: the reference
// classes, the operations with their signatures, the methods every sequence has, and the class
// docstrings. Kinds, Python types, view-or-copy and docstrings of fields and sequence elements
// come from the core's C++ types through the traits of objects/describe.h.
//
// How to expand it: define the hooks you need, include this file (it has no include guard and
// may be included any number of times, like functions.def); hooks left undefined expand to
// nothing, and every hook is undefined again at the end of the file. Hooks:
//
//   VZO_SEQ(E)           one sequence family of functions.def, E its element name (int64,
//                        identity_IdEdgeSignal); the Python class is vezor.Slice_<canonical E>:
//                        SeqInfo<E_##E> gives its class name, element type and whether the
//                        family is an alias (uint8 is Slice_byte, rune is Slice_int32).
//   VZO_RECORD(P, T)     one record class vezor.<P>.<T> (C++ type vezor::P::T); RecordInfo<P::T>
//                        gives its base class (a record whose first field embeds another record
//                        type subclasses that record's class), docstring and constructor
//                        signature. Records come in the order of functions.def, which is not
//                        base-first: features.FeatureTableBuildSpec derives from
//                        identity.IdStitchingBuildSpec, which comes later.
//   VZO_FIELD(P, T, F)   one attribute F of vezor.<P>.<T>, in field order; FieldInfo<&P::T::F>
//                        gives its kind, Python type, whether a read is a view or a copy, what a
//                        write does, and its docstring. The flat accessors are P_T_F_Get/_Set.
//   VZO_REF(M, T, GONAME, DOC)
//                        a reference class vezor.<M>.<T>: the value of an interface- or
//                        pointer-typed field, registered under the type name GONAME. Nothing
//                        in the library creates such a value, so these classes have no
//                        constructor; from_handle is their only way in.
//   VZO_METHOD(P, T, NAME, FLAT, TEXTSIG, PYSIG, DOC)
//                        method NAME of class vezor.<P>.<T> (a record or reference class),
//                        calling the flat function FLAT with the object's handle as `_handle`.
//                        TEXTSIG is the runtime __text_signature__ ("($self, /, goRun=False)"),
//                        PYSIG the typed signature for stubs, names relative to `vezor`.
//   VZO_FUNCTION(P, NAME, FLAT, TEXTSIG, PYSIG, DOC)
//                        module function vezor.<P>.NAME calling FLAT.
//   VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC)
//                        a method that every sequence class has; in PYSIG, `Self` is the
//                        sequence class, `Elem` its element type (SeqInfo<...>::pyElem) and
//                        `ElemIn` what its writes take (for records, a mapping as well).
//   VZO_RECORD_METHOD(NAME, TEXTSIG, PYSIG, DOC)
//                        a method that every record class has.
//   VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC)
//                        a class method that every class has (records, references, sequences).
//   VZO_COMMON_ATTR(NAME, PYTYPE, DOC)
//                        a read-only attribute that every class has.
//
// Every class also supports weakref. Records and sequences are values: they compare by value
// (sequences also with lists), are not hashable, copy deeply (copy.copy, copy.deepcopy,
// x.copy()), pickle by value naming only their class, have a repr that reads back, and can be
// subclassed in Python. References compare by identity, cannot be copied and are final.

#ifndef VZO_SEQ
#define VZO_SEQ(E)
#endif
#ifndef VZO_RECORD
#define VZO_RECORD(P, T)
#endif
#ifndef VZO_FIELD
#define VZO_FIELD(P, T, F)
#endif
#ifndef VZO_REF
#define VZO_REF(M, T, GONAME, DOC)
#endif
#ifndef VZO_METHOD
#define VZO_METHOD(P, T, NAME, FLAT, TEXTSIG, PYSIG, DOC)
#endif
#ifndef VZO_FUNCTION
#define VZO_FUNCTION(P, NAME, FLAT, TEXTSIG, PYSIG, DOC)
#endif
#ifndef VZO_SEQ_METHOD
#define VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC)
#endif
#ifndef VZO_RECORD_METHOD
#define VZO_RECORD_METHOD(NAME, TEXTSIG, PYSIG, DOC)
#endif
#ifndef VZO_COMMON
#define VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC)
#endif
#ifndef VZO_COMMON_ATTR
#define VZO_COMMON_ATTR(NAME, PYTYPE, DOC)
#endif

// ---- From the function table: sequence families, records and fields. The table's family
// macros are set aside for this expansion and restored afterwards.
#pragma push_macro("VZ_FN0")
#pragma push_macro("VZ_FN1")
#pragma push_macro("VZ_FN2")
#pragma push_macro("VZ_FN3")
#pragma push_macro("VZ_X")
#pragma push_macro("VZ_SLICE")
#pragma push_macro("VZ_CTOR")
#pragma push_macro("VZ_TEXT")
#pragma push_macro("VZ_FIELD")
#pragma push_macro("VZ_RECORD")
#undef VZ_FN0
#undef VZ_FN1
#undef VZ_FN2
#undef VZ_FN3
#undef VZ_X
#undef VZ_SLICE
#undef VZ_CTOR
#undef VZ_TEXT
#undef VZ_FIELD
#undef VZ_RECORD
#define VZ_FN0(...)
#define VZ_FN1(...)
#define VZ_FN2(...)
#define VZ_FN3(...)
#define VZ_X(...)
#define VZ_RECORD(P, T)
#define VZ_SLICE(E, WORD) VZO_SEQ(E)
#define VZ_CTOR(P, T) VZO_RECORD(P, T)
#define VZ_TEXT(P, T, F) VZO_FIELD(P, T, F)
#define VZ_FIELD(P, T, F) VZO_FIELD(P, T, F)
#include "pyzel/functions.def"
#pragma pop_macro("VZ_FN0")
#pragma pop_macro("VZ_FN1")
#pragma pop_macro("VZ_FN2")
#pragma pop_macro("VZ_FN3")
#pragma pop_macro("VZ_X")
#pragma pop_macro("VZ_SLICE")
#pragma pop_macro("VZ_CTOR")
#pragma pop_macro("VZ_TEXT")
#pragma pop_macro("VZ_FIELD")
#pragma pop_macro("VZ_RECORD")

// ---- Reference classes: the values of the `Model`, `IZelContext` and `Options` fields.
VZO_REF(base, IZelModel, "base.IZelModel",
        "A model: a value implementing the core's model interface IZelModel.\n\n"
        "The value of the Model fields of ZelMaterial and IdStitchingModelInput. No record of\n"
        "the library implements the interface, so these fields read as None; a handle of\n"
        "such a value could only come through from_handle.")
VZO_REF(context, Context, "context.Context",
        "A cancellation context: the value of ZelMaterial.IZelContext.\n\n"
        "Nothing in the library creates one, so the field reads as None.")
VZO_REF(pongo2, Options, "pongo2.Options",
        "The options record of an SQL template: the value of SqlTemplate.Options.\n\n"
        "Nothing in the library creates one, so the field reads as None.")

// ---- Operations of the core, under their core names and with the flat functions' keywords.
VZO_METHOD(zel, ZelProject, Compile, zel_ZelProject_Compile, "($self, /, goRun=False)",
           "(self, goRun: bool = False) -> None",
           "Compiles the project.\n\n"
           "With goRun true the compile runs as a background task on a copy of the project and\n"
           "the call returns at once.")
VZO_FUNCTION(zel, LoadProject, zel_LoadProject, "(projectFolder)",
             "(projectFolder: str) -> zel.ZelProject",
             "Loads the project in projectFolder and returns it as a new ZelProject.\n\n"
             "The folder is not read: the project is empty.")
VZO_METHOD(features, EntityFeaturesModel, Compile, features_EntityFeaturesModel_Compile,
           "($self, /, zelContext, goRun=False)",
           "(self, zelContext: base.ZelContext, goRun: bool = False) -> None",
           "Compiles the model with the context zelContext (a ZelContext).\n\n"
           "With goRun true the compile runs as a background task on a copy of the model and\n"
           "the call returns at once.")
VZO_METHOD(base, IZelModel, Compile, base_IZelModel_Compile, "($self, /, zelContext)",
           "(self, zelContext: base.ZelContext) -> str",
           "Compiles the model with the context zelContext (a ZelContext) and returns ''.\n\n"
           "A failure raises RuntimeError with the model's error text.")
VZO_METHOD(base, IZelModel, GetInputs, base_IZelModel_GetInputs, "($self, /)",
           "(self) -> Slice_base_ZelModel",
           "Returns the model's inputs as a new Slice_base_ZelModel.\n\n"
           "A failure raises RuntimeError with the model's error text.")
VZO_METHOD(base, IZelModel, GetSql, base_IZelModel_GetSql, "($self, /)", "(self) -> str",
           "Returns the model's SQL text.\n\n"
           "A failure raises RuntimeError with the model's error text.")
VZO_METHOD(base, IZelModel, Run, base_IZelModel_Run, "($self, /, zelContext, seqNo)",
           "(self, zelContext: base.ZelContext, seqNo: int) -> base.ZelMaterial",
           "Runs the model with the context zelContext (a ZelContext) and the sequence number\n"
           "seqNo (int64) and returns the materialisation as a new ZelMaterial.\n\n"
           "A failure raises RuntimeError with the model's error text.")

// ---- What every sequence class has besides len(), indexing, slicing, iteration, `in` and ==.
VZO_SEQ_METHOD(append, "($self, value, /)", "(self, value: ElemIn) -> None",
               "Adds value after the last element (a record, or a dict of its fields, is copied\n"
               "in deeply).\n\n"
               "While the storage has room after this sequence's end, the element is written\n"
               "there, where a longer view of the same storage (the sequence a subslice was cut\n"
               "from) sees it; without room this sequence alone moves to a new, larger storage.")
VZO_SEQ_METHOD(extend, "($self, values, /)", "(self, values: Iterable[ElemIn]) -> None",
               "Appends each of values in turn, as append does.\n\n"
               "Every value is converted before the first is appended: a bad value leaves the\n"
               "sequence unchanged.")
VZO_SEQ_METHOD(insert, "($self, index, value, /)", "(self, index: int, value: Elem) -> NoReturn",
               "Not supported: a sequence grows only at its end; raises TypeError. Use append,\n"
               "or build a new sequence: record.Field = [*record.Field[:i], x, *record.Field[i:]].")
VZO_SEQ_METHOD(pop, "($self, index=-1, /)", "(self, index: int = -1) -> NoReturn",
               "Not supported: a sequence cannot shrink; raises TypeError. Build a new sequence\n"
               "of the elements to keep: record.Field = record.Field[:-1].")
VZO_SEQ_METHOD(remove, "($self, value, /)", "(self, value: object) -> NoReturn",
               "Not supported: a sequence cannot shrink; raises TypeError. Build a new sequence\n"
               "of the elements to keep: record.Field = [x for x in record.Field if x != value].")
VZO_SEQ_METHOD(clear, "($self, /)", "(self) -> NoReturn",
               "Not supported: a sequence cannot shrink; raises TypeError. Assign an empty one:\n"
               "record.Field = [].")
VZO_SEQ_METHOD(index, "($self, value, start=0, stop=sys.maxsize, /)",
               "(self, value: object, start: SupportsIndex = 0, stop: SupportsIndex = ...) -> int",
               "Returns the first index of value (between start and stop), as a list's index does.\n\n"
               "Raises ValueError if value is not there. Records compare by value.")
VZO_SEQ_METHOD(count, "($self, value, /)", "(self, value: object) -> int",
               "Returns how many elements equal value (records compare by value).")
VZO_SEQ_METHOD(subslice, "($self, /, start, stop)", "(self, start: int, stop: int) -> Self",
               "Returns the elements start..stop as a view over the same storage, as\n"
               "Slice_*_subslice does: writes through either show in both, and an append to the\n"
               "view writes over the element after it while the storage has room (see append).\n"
               "The bounds must hold 0 <= start <= stop <= len(s); others raise IndexError.\n\n"
               "s[a:b] is a copy; subslice is the core's sharing view.")
VZO_SEQ_METHOD(copy, "($self, /)", "(self) -> Self",
               "Returns a new sequence with the same elements, sharing nothing with this one\n"
               "(records are copied deeply), as copy.copy and copy.deepcopy do.")
VZO_SEQ_METHOD(to_dict, "($self, /, *, exclude_defaults=False)", "(self, *, exclude_defaults: bool = False) -> List[Any]",
               "Returns the elements as a list of plain data: str, int, float or bool, and a dict\n"
               "per record (see the records' to_dict, and its exclude_defaults).")
VZO_SEQ_METHOD(to_json, "($self, /, indent=None, *, exclude_defaults=False)",
               "(self, indent: Union[None, int, str] = None, *, exclude_defaults: bool = False) -> str",
               "Returns the elements as a JSON text: exactly what json.dumps(s.to_dict(), indent=indent)\n"
               "gives, written straight from the elements.")
VZO_SEQ_METHOD(from_json, "($type, text, /)", "(cls, text: Union[str, bytes, bytearray]) -> Self",
               "Returns a new sequence from a JSON text (a str, or bytes in UTF-8, -16 or -32), as\n"
               "from_dict(json.loads(text)) does.\n\n"
               "Malformed JSON raises json.JSONDecodeError (a ValueError) naming the line, column\n"
               "and character; a value that does not fit raises as from_dict does, naming its\n"
               "path. Nothing is made then.")
VZO_SEQ_METHOD(json_schema, "($type, /)", "(cls) -> Dict[str, Any]",
               "Returns a JSON Schema (draft 2020-12) of the plain data: an array of the elements,\n"
               "record classes under $defs. Every to_dict() validates against it, and it refuses\n"
               "what from_dict refuses.")
VZO_SEQ_METHOD(from_dict, "($type, data, /)", "(cls, data: Iterable[Any]) -> Self",
               "Returns a new sequence made from an iterable of plain data (a dict per record) or\n"
               "of elements, as the constructor does.")

// ---- What every record class has.
VZO_RECORD_METHOD(copy, "($self, /, **changes)", "(self, **changes: Any) -> Self",
                  "Returns a deep copy of the record (a new value, sharing nothing with this one),\n"
                  "with the fields given as keywords replaced, as dataclasses.replace does.\n\n"
                  "copy.copy and copy.deepcopy give the same copy. An unknown field raises\n"
                  "TypeError.")
VZO_RECORD_METHOD(to_dict, "($self, /, *, exclude_defaults=False)", "(self, *, exclude_defaults: bool = False) -> PlainSelf",
                  "Returns the record as plain data: a dict keyed by the attribute names in field\n"
                  "order, with a dict per nested record, a list per sequence, str, int, float and\n"
                  "bool values, and None for an empty reference field. It is ready for json.dumps;\n"
                  "from_dict makes the record back.\n\n"
                  "With exclude_defaults true, the fields that hold their value in a new record ('',\n"
                  "0, None, an empty sequence, a nested record whose fields all do) are left out, at\n"
                  "every depth; from_dict fills them in again. repr leaves them out as well.")
VZO_RECORD_METHOD(to_json, "($self, /, indent=None, *, exclude_defaults=False)",
                  "(self, indent: Union[None, int, str] = None, *, exclude_defaults: bool = False) -> str",
                  "Returns the record as a JSON text: exactly what\n"
                  "json.dumps(x.to_dict(exclude_defaults=exclude_defaults), indent=indent) gives\n"
                  "(non-ASCII escaped, as json.dumps does), written straight from the record without\n"
                  "making its plain data first.")
VZO_RECORD_METHOD(from_json, "($type, text, /)", "(cls, text: Union[str, bytes, bytearray]) -> Self",
                  "Returns a new record from a JSON text (a str, or bytes in UTF-8, -16 or -32), as\n"
                  "from_dict(json.loads(text)) does: fields left out hold their value in a new record.\n\n"
                  "Malformed JSON raises json.JSONDecodeError (a ValueError) naming the line, column\n"
                  "and character; a value that does not fit raises as from_dict does, naming its path\n"
                  "('Features[1].TableVar: expected str, got int'). Nothing is made then.")
VZO_RECORD_METHOD(json_schema, "($type, /)", "(cls) -> Dict[str, Any]",
                  "Returns a JSON Schema (draft 2020-12) of the record's plain data: an object with\n"
                  "one property per field and no others, nested record classes under $defs. Every\n"
                  "to_dict() validates against it, and it refuses what from_dict refuses, except 1.0\n"
                  "for an int (JSON Schema counts it as an integer).")
VZO_RECORD_METHOD(from_dict, "($type, data, /)", "(cls, data: PlainSelf) -> Self",
                  "Returns a new record made from plain data, as to_dict gives it: a dict (any\n"
                  "mapping) per record, any iterable per sequence, objects of the classes mixed\n"
                  "freely; called on a subclass, an object of the subclass.\n\n"
                  "A value of a wrong type raises TypeError (ValueError, OverflowError for a value\n"
                  "out of range) naming its path, such as 'Features[1].TableVar: expected str, got\n"
                  "int'; a key that names no field raises TypeError. Nothing is made then.")

// ---- What every class has.
VZO_COMMON(from_handle, "($type, handle, /)", "(cls, handle: int) -> Self",
           "Wraps an existing handle and raises its count by one; the object lowers it again\n"
           "when it is dropped.\n\n"
           "The result is of the handle's own class, which is this class or a subclass of it.\n"
           "A handle of another type raises TypeError; a nil or unknown handle raises\n"
           "ValueError. Nothing changes when it raises.")
VZO_COMMON_ATTR(handle, "int",
           "The object's handle (int), for the flat functions of _vezor. The object holds one\n"
           "count on it for as long as the object lives.")

#undef VZO_SEQ
#undef VZO_RECORD
#undef VZO_FIELD
#undef VZO_REF
#undef VZO_METHOD
#undef VZO_FUNCTION
#undef VZO_SEQ_METHOD
#undef VZO_RECORD_METHOD
#undef VZO_COMMON
#undef VZO_COMMON_ATTR
