// What the object layer's classes are made of, read off the core's C++ types: for each record,
// field and sequence family of objects/classes.h, its Python class and module, kind, Python
// type, whether a read is a view or a copy, and its docstring. No Python header is needed:
// the extension builds its classes from these traits, and a build-time program can write type
// stubs from the same ones.
//
//   RecordInfo<R>        record class: module ("vezor.features"), name, base record (void for
//                        none), docstring. The constructor takes keyword-only arguments, one per
//                        field of the class and of its bases, each defaulting to
//                        FieldInfo::textDefault (the field's value in a new record).
//   FieldInfo<&P::T::F>  attribute F: kind, pyType ("str", "int", "vezor.Slice_int64",
//                        "vezor.identity.IdStitchingModel", "vezor.base.IZelModel"),
//                        nullable (None is read and accepted), view, doc(name).
//   SeqInfo<E_e>         sequence family e of functions.def (E_int64, E_uint8): className
//                        ("Slice_byte" for uint8), alias (true for uint8 and rune), pyElem,
//                        elemKind, range of the integer element types, doc.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "pyzel/pyzel.h"

namespace vezor::objects {

using pyzel::ElemOf;
using pyzel::FirstField;
using pyzel::IsRef;
using pyzel::IsSlice;
using pyzel::MemberOf;

// "identity.IdEdgeSignal" -> "identity"; "[]identity.IdEdgeSignal" -> "identity_IdEdgeSignal".
inline std::string packageOf(const char* goName) {
    // Takes the text before the first dot, so "base.ZelMaterial" gives "base"; a name with no dot
    // has find return npos, and substr(0, npos) then yields the whole name.
    std::string s = goName;
    return s.substr(0, s.find('.'));
}
// Takes the text after the first dot: "features.MacroDeclaration" gives "MacroDeclaration". With
// no dot, npos + 1 wraps to 0 in size_t arithmetic, so the whole name comes back.
inline std::string typeOf(const char* goName) {
    std::string s = goName;
    return s.substr(s.find('.') + 1);
}
// Drops the first two characters, the "[]" of a sequence name, then turns only the first dot into
// an underscore. "[]int64" has no dot and gives "int64". A name shorter than two characters makes
// substr throw std::out_of_range.
inline std::string elemName(const char* seqGoName) {
    std::string s = std::string(seqGoName).substr(2);
    size_t dot = s.find('.');
    if (dot != std::string::npos) s[dot] = '_';
    return s;
}

// ---- Records

template <class R>
inline constexpr const char* recordDoc = nullptr;

// Compile-time description of record R. Every name is derived from the core's goName, so a
// record's Python module and class follow the core's package and type.
template <class R>
struct RecordInfo {
    static constexpr const char* goName = pyzel::goName<R>;
    using Base = typename FirstField<R>::type;  // void: the class derives from object
    // With goName "features.MacroDeclaration", module() is "vezor.features" and qualified() is
    // "vezor.features.MacroDeclaration".
    static std::string module() { return "vezor." + packageOf(goName); }
    static std::string name() { return typeOf(goName); }
    static std::string qualified() { return module() + "." + name(); }
    static std::string doc() {
        // Uses a recordDoc specialisation from the VZO_DOC list below when there is one. Otherwise
        // a generated sentence names the core type, for example "The core record
        // identity.IdEdgeSignal.".
        std::string d = recordDoc<R> ? recordDoc<R> : "The core record " + std::string(goName) + ".";
        // The sentence about the embedded base is built only when R has one. Being if constexpr,
        // RecordInfo<void> is never instantiated for a record that derives from object.
        if constexpr (!std::is_void_v<Base>)
            d += "\n\nIts first field embeds a " + RecordInfo<Base>::name() +
                 ", so it is one: the " + RecordInfo<Base>::name() +
                 " attributes read and write that embedded record in place.";
        return d;
    }
};

// ---- Reference classes (the values of interface- and pointer-typed fields)

template <class T>
struct RefInfo;
// The primary RefInfo template is only declared. A reference-typed field whose target is not one
// of these three specialised types fails to compile once FieldInfo::pyType names its class.
template <>
struct RefInfo<base::IZelModel> {
    static constexpr const char* qualified = "vezor.base.IZelModel";
};
template <>
struct RefInfo<Context> {
    static constexpr const char* qualified = "vezor.context.Context";
};
template <>
struct RefInfo<pongo2::Options> {
    static constexpr const char* qualified = "vezor.pongo2.Options";
};

// ---- Sequence families

enum class ElemKind { Bool, Int, Float, Text, Record };

// E is a sequence family: S is its element type and Canon the family whose class it uses. Families
// that share a Canon share one Python class.
template <class E>
struct SeqInfo {
    using S = typename E::S;
    using Canon = typename E::Canon;
    // For example, a uint8 family whose Canon is another family is an alias: it gets no class of
    // its own and borrows Canon's name.
    static constexpr bool alias = !std::is_same_v<E, Canon>;
    // Text types may be classes, so they are excluded here. That way only structured records count
    // as record elements.
    static constexpr bool isRecord = std::is_class_v<S> && !pyzel::isText<S>;
    // Bool is tested first because bool is integral and would otherwise fall through to Int. Every
    // other arithmetic type that is neither floating nor text lands on Int.
    static constexpr ElemKind elemKind = std::is_same_v<S, bool>          ? ElemKind::Bool
                                         : std::is_floating_point_v<S>    ? ElemKind::Float
                                         : pyzel::isText<S>                ? ElemKind::Text
                                         : isRecord                       ? ElemKind::Record
                                                                          : ElemKind::Int;
    // The element type's name in the core: "int64", "uint8", "identity.IdEdgeSignal".
    static std::string elemGoName() { return std::string(E::name).substr(2); }
    // Built from Canon::name, so every alias reports its canonical class. For
    // "[]identity.IdEdgeSignal" this gives "Slice_identity_IdEdgeSignal".
    static std::string className() { return "Slice_" + elemName(Canon::name); }
    static std::string qualified() { return "vezor." + className(); }
    // The Record case leaves the switch so that RecordInfo<S> is named only inside the if
    // constexpr below. That keeps it uninstantiated for scalar elements; the trailing "" just
    // gives every path a return.
    static std::string pyElem() {
        switch (elemKind) {
            case ElemKind::Bool: return "bool";
            case ElemKind::Int: return "int";
            case ElemKind::Float: return "float";
            case ElemKind::Text: return "str";
            case ElemKind::Record: break;
        }
        if constexpr (isRecord) return RecordInfo<S>::qualified();
        return "";
    }
    // The range of an integer element type, which set and append check.
    static constexpr bool isUnsigned = std::is_unsigned_v<S>;
    // The signed minimum widened to long long, e.g. -128 for int8_t and 0 for any unsigned type.
    // Bool and non-integers report 0.
    static constexpr long long minimum() {
        if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool>)
            return static_cast<long long>(std::numeric_limits<S>::min());
        return 0;
    }
    // Returned as unsigned long long so that the maximum of uint64_t fits, while int64_t gives
    // 9223372036854775807. Bool and non-integers report 0, like minimum().
    static constexpr unsigned long long maximum() {
        if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool>)
            return static_cast<unsigned long long>(std::numeric_limits<S>::max());
        return 0;
    }
    // The first line, ending in "--" and a blank line, is CPython's text-signature convention. It
    // lets inspect.signature report the constructor as taking one optional positional iterable.
    static std::string doc() {
        std::string cls = className(), e = pyElem(), g = elemGoName();
        std::string d = cls + "(iterable=(), /)\n--\n\n";
        // The flat-function prefix uses E::name rather than Canon::name. An alias family's
        // docstring therefore points at its own Slice_<elem>_* functions even though the class
        // name is the canonical one.
        d += "A sequence of " + g + " (" + e + ") in the library's registry, like the flat\n"
             "functions Slice_" + elemName(E::name) + "_*. " + cls +
             "() is empty; " + cls + "(iterable) appends each value.\n\n";
        // The limits printed come from minimum() and maximum(). For int8_t the line reads
        // "Elements are int in -128..127".
        if constexpr (elemKind == ElemKind::Int)
            d += "Elements are int in " + std::to_string(minimum()) + ".." + std::to_string(maximum()) +
                 "; a value outside raises OverflowError and changes nothing.\n";
        else if constexpr (elemKind == ElemKind::Float)
            d += "Elements are float" + std::string(std::is_same_v<S, float> ? " (stored in single precision; a\n"
                                                                               "finite value too large for it raises OverflowError)" : "") + ".\n";
        else if constexpr (elemKind == ElemKind::Text)
            d += "Elements are str, copied in and out.\n";
        else if constexpr (elemKind == ElemKind::Bool)
            d += "Elements are bool; a value given is stored as its truth value.\n";
        else
            d += "Elements are " + e + " records: s[i] is a view of the element in the\n"
                 "storage (writes through it change the sequence); s[i] = r, append(r) and\n"
                 "extend copy r in deeply, and take a dict of its fields as well.\n";
        // This tail is identical for every element kind. It describes list-like behaviour and the
        // rule that a sequence never shrinks and grows only at its end.
        d += "\nlen(s), s[i] and s[i] = x (negative i counts from the end), iteration, reversed,\n"
             "x in s, index, count, append, extend and == (with another sequence or a list) work\n"
             "as for a list. s[a:b:c] is a new, independent sequence, as a list's slice is;\n"
             "s.subslice(start, stop) is the core's sharing view. The sequence is a value:\n"
             "copy(), to_dict(), from_dict(), pickle and repr work, and it is not hashable.\n"
             "del s[i], pop, remove, clear and insert raise TypeError: a sequence cannot shrink\n"
             "and grows only at its end. Build a new one instead, and assign it to the field:\n"
             "record.Field = [x for x in record.Field if keep(x)].";
        return d;
    }
};

// ---- Fields

enum class FieldKind { Text, Number, Sequence, Record, Reference };

// F is a pointer to a data member. MemberOf splits it into the owning record R and the member type
// M, from which every trait below is derived.
template <auto F>
struct FieldInfo {
    using R = typename MemberOf<decltype(F)>::record;
    using M = typename MemberOf<decltype(F)>::type;
    // The tests run in order: text, then number, then slice, then reference. Any type that passes
    // none of them is treated as an embedded record.
    static constexpr FieldKind kind = pyzel::isText<M>               ? FieldKind::Text
                                      : pyzel::isNumber<M>           ? FieldKind::Number
                                      : IsSlice<M>::value            ? FieldKind::Sequence
                                      : IsRef<M>::value              ? FieldKind::Reference
                                                                     : FieldKind::Record;
    // Only reference fields read as None and accept None; the other kinds always hold a value.
    static constexpr bool nullable = kind == FieldKind::Reference;
    // A read hands out a view (an object over the storage inside the record), not a copy.
    static constexpr bool view = kind == FieldKind::Sequence || kind == FieldKind::Record;
    // Each branch is if constexpr, so only the trait matching this field's kind is instantiated.
    // For instance, RefInfo is never required for a text field.
    static std::string pyType() {
        if constexpr (kind == FieldKind::Text) return "str";
        else if constexpr (kind == FieldKind::Number) return "int";
        else if constexpr (kind == FieldKind::Sequence) return SeqInfo<typename IsSlice<M>::family>::qualified();
        else if constexpr (kind == FieldKind::Reference) return RefInfo<typename IsRef<M>::type>::qualified;
        else return RecordInfo<M>::qualified();
    }
    // The field's value in a new record, as the constructor's default.
    static constexpr const char* textDefault = kind == FieldKind::Text        ? "''"
                                               : kind == FieldKind::Number    ? "0"
                                               : kind == FieldKind::Reference ? "None"
                                                                              : "...";
    // shortType keeps the text after the last dot: "vezor.Slice_int64" gives "Slice_int64". A type
    // with no dot, such as "str", stays whole because npos + 1 wraps to 0.
    static std::string doc(const char* name) {
        std::string t = pyType();
        std::string shortType = t.substr(t.rfind('.') + 1);
        std::string d = std::string(name) + ": ";
        if constexpr (kind == FieldKind::Text)
            d += "str, a copy: reading gives a new str, and a str set is copied in.";
        else if constexpr (kind == FieldKind::Number)
            d += "int (int64): the number itself, read and written unchanged.";
        else if constexpr (kind == FieldKind::Sequence)
            d += shortType + ", a view: reading gives a sequence over the field inside the record\n"
                 "(writes and appends through it change the record; it keeps that storage alive\n"
                 "after the record is gone). Setting a " + shortType + " or a list (any iterable)\n"
                 "copies it in deeply: the field shares nothing with what was given.";
        else if constexpr (kind == FieldKind::Record)
            d += shortType + ", a view: reading gives the record inside this one (writes through\n"
                 "it change this record; it keeps this record alive). Setting a record of that\n"
                 "class, or a dict of its fields, copies it in deeply.";
        else
            d += shortType + " or None: the referenced value itself, shared, not copied; None when\n"
                 "the field is empty. Setting None empties the field; a value of another class\n"
                 "raises TypeError naming the field and both classes, and one of this class fails\n"
                 "as the flat setter does (nothing in the library can be referenced there).";
        return d;
    }
};

// ---- Class docstrings of the records

#define VZO_DOC(P, T, TEXT) \
    template <>             \
    inline constexpr const char* recordDoc<P::T> = TEXT;
// Each VZO_DOC line specialises recordDoc for one record. A record missing from this list falls
// back to the generated sentence in RecordInfo::doc.
VZO_DOC(zel, ResourceFileSpec, "A resource file: its Resources, a sequence of ResourceDeclSpec.")
VZO_DOC(zel, ZelProject,
        "A project of named models; Compile() compiles it.\n\n"
        "No record holds a whole project: its models are private and nothing fills them\n"
        "(LoadProject reads no folder), so a ZelProject has no fields. Keep models and tables\n"
        "together in a dict of your own, and hand that on with to_dict and json, or pickle.")
VZO_DOC(zel, ModeRefBuildSpec, "The build record of a model reference (its fields are private).")
VZO_DOC(zel, ProjectFileSpec, "A project file's record (no fields).")
VZO_DOC(zel, ResourceDeclSpec, "One resource declaration: its ResourceType text.")
VZO_DOC(base, BaseZelModel, "The common part of the models (no fields).")
VZO_DOC(base, SqlTemplate, "An SQL template; its Options refer to the template's options.")
VZO_DOC(base, ZelBuildSpec, "A model's build settings (no fields).")
VZO_DOC(base, ZelContext, "The context that models are compiled and run with (no fields).")
VZO_DOC(base, ZelMaterial,
        "One materialisation: the Model, its Name, its IZelContext and its SeqNo.")
VZO_DOC(base, ZelModel, "A model entry (no fields).")
VZO_DOC(base, ZelModelRef, "A reference to a model (no fields).")
VZO_DOC(features, MacroDeclaration, "A macro declaration: Macro, Description and Value texts.")
VZO_DOC(features, TableVarDeclaration,
        "A table-variable declaration: TableVar, Description, Filter and Value texts.")
VZO_DOC(features, EntityFeaturesModel,
        "An entity-features model: its Inputs and its IdStitcher; Compile(zelContext).\n\n"
        "Inputs holds the model's own inputs; the identifier inputs that its identity\n"
        "stitcher joins go in IdStitcher.Inputs, beside IdStitcher.IdEdgeSignals. The core\n"
        "reads neither (Compile does no work): each keeps what it is given.")
VZO_DOC(features, FeatureIdentifierDeclaration,
        "A feature identifier declaration: its table-variable part, as a TableVarDeclaration.\n\n"
        "The core record also embeds a feature-variable and a macro declaration, but only\n"
        "its first embedded record can be reached: TableVar, Description, Filter and Value\n"
        "are read and written, the other two parts stay empty, and copies, to_dict and\n"
        "pickle carry the four texts alone. Keep those parts in FeatureVarDeclaration and\n"
        "MacroDeclaration records.")
VZO_DOC(features, FeatureTableBuildSpec,
        "A feature table's build record: its Features, a sequence of "
        "FeatureIdentifierDeclaration.")
VZO_DOC(features, FeatureVarDeclaration,
        "A feature-variable declaration: Feature, Description and Value texts.")
VZO_DOC(identity, IdStitchingBuildSpec, "An identity-stitching build record (no accessible fields).")
VZO_DOC(identity, IdStitchingModel,
        "An identity-stitching model: its Inputs and its IdEdgeSignals.")
VZO_DOC(identity, IdStitchingModelInput, "One input of a model: its Model and its IdSql text.")
VZO_DOC(identity, IdEdgeSignal, "An edge signal: its ModelRef and the IdSql1 and IdSql2 texts.")
VZO_DOC(sources, ModelRefBuildSpec, "The build record of a model reference (no fields).")
VZO_DOC(sources, ModelSourceBuildSpec, "The build record of a model source (no fields).")
#undef VZO_DOC

}  // namespace vezor::objects
