// Writes the type stubs of the package `vezor` from its class table (objects/classes.h) and the
// traits of the core's types (objects/describe.h), so that the stubs cannot describe another
// class, field or method than the ones the package builds:
//   DIR/vezor/__init__.pyi   the sequence classes and the submodules
//   DIR/vezor/<module>.pyi   the record and reference classes and functions of vezor.<module>
// Usage: vezor_stubs DIR   (run by the build)
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "objects/describe.h"
#include "pyzel/write_file.h"

namespace vezor::objects {
namespace {

struct Method {
    std::string name, textSig, pySig, doc;
};

struct Property {
    std::string name, type, doc;
    bool writable;
    std::string setType;  // what the setter takes, when it takes more than the getter gives
};

struct Class {
    enum Kind { Record, Reference, Sequence } kind;
    std::string module;  // "vezor", "vezor.features"
    std::string name;
    std::string base;  // the qualified base class, or empty
    std::string doc;
    std::string elem;    // a sequence's element type
    std::string elemIn;  // what its writes take: a record sequence takes a mapping as well
    std::vector<Property> properties;
    std::vector<Method> methods;
    std::vector<std::string> params;  // a record's own constructor parameters (its fields)
    std::vector<std::string> plainKeys;  // a record's own keys of its plain form ("Name: str")
    std::string plainElem;               // a sequence's elements' plain form

    std::string qualified() const { return module + "." + name; }
};

// What the class table says.
std::vector<Class> classes;
std::map<std::string, std::vector<Method>> functions;      // by module
std::vector<std::pair<std::string, std::string>> aliases;  // vezor.<name> is vezor.<class>
std::vector<Method> seqMethods, recordMethods, commonMethods;
std::vector<Property> commonAttrs;

Class& find(const std::string& qualified) {
    for (Class& c : classes)
        if (c.qualified() == qualified) return c;
    std::fprintf(stderr, "vezor_stubs: no class %s\n", qualified.c_str());
    std::exit(1);
}

// The TypedDict of a record class's plain form (to_dict, from_dict): "vezor.base.ZelMaterial"
// -> "vezor.base.ZelMaterialDict".
std::string dictOf(const std::string& qualified) {
    size_t dot = qualified.rfind('.');
    return qualified.substr(0, dot + 1) + "_" + qualified.substr(dot + 1) + "Dict";
}

// ---- Reading the class table

template <class R>
void record() {
    using I = RecordInfo<R>;
    Class c{Class::Record, I::module(), I::name(), "", I::doc(), "", "", {}, {}, {}, {}, ""};
    if constexpr (!std::is_void_v<typename I::Base>)
        c.base = RecordInfo<typename I::Base>::qualified();
    classes.push_back(std::move(c));
}

template <auto F>
void field(const char* name) {
    using I = FieldInfo<F>;
    std::string type = I::nullable ? "Optional[" + I::pyType() + "]" : I::pyType();
    // A write copies what it is given, and takes plain data as well: the record's TypedDict
    // for a record, any iterable for a sequence. The plain form: what to_dict gives.
    std::string in = type, plain = type;
    if constexpr (I::kind == FieldKind::Record) {
        in = "Union[" + type + ", " + dictOf(type) + "]";
        plain = dictOf(type);
    } else if constexpr (I::kind == FieldKind::Sequence) {
        using E = typename IsSlice<typename I::M>::family;
        std::string elem = SeqInfo<E>::pyElem();
        plain = "List[" + (SeqInfo<E>::isRecord ? dictOf(elem) : elem) + "]";
        if (SeqInfo<E>::isRecord) elem = "Union[" + elem + ", " + dictOf(elem) + "]";
        in = "Union[" + type + ", Iterable[" + elem + "]]";
    } else if constexpr (I::kind == FieldKind::Reference) {
        plain = "None";
    }
    Class& c = find(RecordInfo<typename I::R>::qualified());
    c.plainKeys.push_back(std::string(name) + ": " + plain);
    c.properties.push_back({name, type, I::doc(name), true, in == type ? "" : in});
    c.params.push_back(std::string(name) + ": " + in + " = " + I::textDefault);
}

template <class E>
void sequence(const char* family) {
    using I = SeqInfo<E>;
    if (I::alias) {
        aliases.push_back({std::string("Slice_") + family, I::className()});
        return;
    }
    // The docstring without the runtime's text signature, which the stub states itself.
    std::string doc = I::doc();
    size_t sig = doc.find("\n--\n\n");
    if (sig != std::string::npos) doc = doc.substr(sig + 5);
    std::string in = I::isRecord ? "Union[" + I::pyElem() + ", " + dictOf(I::pyElem()) + "]" : I::pyElem();
    classes.push_back({Class::Sequence, "vezor", I::className(), "", doc, I::pyElem(), in, {}, {}, {}, {},
                       I::isRecord ? dictOf(I::pyElem()) : I::pyElem()});
}

void reference(const char* module, const char* name, const char* doc) {
    classes.push_back({Class::Reference, std::string("vezor.") + module, name, "", doc, "", "", {}, {}, {}, {}, ""});
}

void read() {
#define VZO_RECORD(P, T) record<P::T>();
#define VZO_FIELD(P, T, F) field<&P::T::F>(#F);
#define VZO_SEQ(E) sequence<pyzel::E_##E>(#E);
#define VZO_REF(M, T, GONAME, DOC) reference(#M, #T, DOC);
#define VZO_METHOD(P, T, NAME, FLAT, TEXTSIG, PYSIG, DOC) \
    find("vezor." #P "." #T).methods.push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_FUNCTION(P, NAME, FLAT, TEXTSIG, PYSIG, DOC) \
    functions["vezor." #P].push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC) \
    seqMethods.push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_RECORD_METHOD(NAME, TEXTSIG, PYSIG, DOC) \
    recordMethods.push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC) \
    commonMethods.push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_COMMON_ATTR(NAME, PYTYPE, DOC) commonAttrs.push_back({#NAME, PYTYPE, DOC, false, ""});
#include "objects/classes.h"
}

// ---- Signatures

bool isIdent(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// Names in the table's signatures are relative to `vezor` ("base.ZelContext",
// "Slice_base_ZelModel"); `Elem` is a sequence's element type and `Self` stays as it is.
std::string qualify(const std::string& sig, const std::set<std::string>& modules,
                    const std::string& elem, const std::string& elemIn, const std::string& plain) {
    std::string out;
    for (size_t i = 0; i < sig.size();) {
        if (!isIdent(sig[i]) || (i > 0 && (isIdent(sig[i - 1]) || sig[i - 1] == '.'))) {
            out += sig[i++];
            continue;
        }
        size_t j = i;
        while (j < sig.size() && isIdent(sig[j])) ++j;
        std::string word = sig.substr(i, j - i);
        bool module = modules.count(word) && j < sig.size() && sig[j] == '.';
        if (word == "Elem") out += elem;
        else if (word == "ElemIn") out += elemIn;
        else if (word == "PlainSelf" || word == "PlainElem") out += plain;
        else if (module || word.rfind("Slice_", 0) == 0) out += "vezor." + word;
        else out += word;
        i = j;
    }
    return out;
}

// The parameters of "(a, b: T = x) -> R", split at the commas outside brackets; `rest` gets
// what follows the parameter list.
std::vector<std::string> params(const std::string& sig, std::string& rest) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    size_t i = 1;
    for (; i < sig.size(); ++i) {
        char ch = sig[i];
        if (ch == ')' && depth == 0) break;
        if (ch == '(' || ch == '[') ++depth;
        if (ch == ')' || ch == ']') --depth;
        if (ch == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else if (ch != ' ' || !cur.empty()) {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    rest = i < sig.size() ? sig.substr(i + 1) : "";
    return out;
}

// The typed signature with the runtime's parameter kinds: a `/` or `*` of the text signature
// is placed at the same position among the typed parameters.
std::string withKinds(const std::string& textSig, const std::string& pySig) {
    std::string ignored, rest;
    std::vector<std::string> text = params(textSig, ignored), typed;
    for (const std::string& p : params(pySig, rest))
        if (p != "/" && p != "*") typed.push_back(p);
    std::string s = "(";
    size_t t = 0;
    for (const std::string& p : text) {
        if (p != "/" && p != "*" && t == typed.size()) continue;
        s += (s.size() > 1 ? ", " : "") + (p == "/" || p == "*" ? p : typed[t++]);
    }
    for (; t < typed.size(); ++t) s += (s.size() > 1 ? ", " : "") + typed[t];
    return s + ")" + rest;
}

// ---- Writing Python

std::string docstring(const std::string& text, const std::string& indent) {
    std::string out = indent + "\"\"\"";
    bool lineStart = false;
    for (char ch : text) {
        if (lineStart && ch != '\n') out += indent;
        lineStart = ch == '\n';
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    return out + "\"\"\"\n";
}

struct Writer {
    std::set<std::string> modules;  // the submodules: "base", "features", ...

    std::string method(const Method& m, const std::string& elem, const std::string& indent,
                       const std::string& elemIn = "", const std::string& plain = "") {
        std::string out;
        if (m.textSig.rfind("($type", 0) == 0) out += indent + "@classmethod\n";
        std::string sig = qualify(withKinds(m.textSig, m.pySig), modules, elem, elemIn, plain);
        return out + indent + "def " + m.name + sig + ":\n" + docstring(m.doc, indent + "    ");
    }

    static std::string property(const Property& p) {
        std::string out = "    @property\n    def " + p.name + "(self) -> " + p.type + ":\n" +
                          docstring(p.doc, "        ");
        if (p.writable)
            out += "    @" + p.name + ".setter\n    def " + p.name + "(self, value: " +
                   (p.setType.empty() ? p.type : p.setType) + ") -> None: ...\n";
        return out;
    }

    // What Python's sequence protocol gives the sequence classes.
    static std::string sequenceProtocol(const Class& c) {
        const std::string& e = c.elem;
        std::string out;
        for (const std::string& line : {
                 "def __new__(cls, iterable: Iterable[" + c.elemIn + "] = ..., /) -> Self: ...",
                 "def __init__(self, iterable: Iterable[" + c.elemIn + "] = ..., /) -> None: ...",
                 std::string("def __len__(self) -> int: ..."),
                 std::string("@overload"),
                 "def __getitem__(self, index: SupportsIndex, /) -> " + e + ": ...",
                 std::string("@overload"),
                 "def __getitem__(self, index: slice, /) -> " + c.qualified() + ": ...",
                 "def __setitem__(self, index: SupportsIndex, value: " + c.elemIn + ", /) -> None: ...",
                 "def __iter__(self) -> Iterator[" + e + "]: ...",
                 std::string("def __contains__(self, value: object, /) -> bool: ..."),
                 std::string("def __eq__(self, other: object, /) -> bool: ..."),
                 std::string("def __ne__(self, other: object, /) -> bool: ..."),
                 std::string("__hash__: ClassVar[None]  # type: ignore[assignment]"),
             })
            out += "    " + line + "\n";
        return out + copyProtocol();
    }

    // A record is made by __new__ with its fields, and those of its bases, as keyword-only
    // arguments.
    static std::string recordConstructor(const Class& c) {
        std::vector<std::string> ps;
        for (const Class* b = &c;; b = &find(b->base)) {
            ps.insert(ps.begin(), b->params.begin(), b->params.end());
            if (b->base.empty()) break;
        }
        std::string params;
        if (!ps.empty()) params += ", *";
        for (const std::string& p : ps) params += ", " + p;
        // A subclass's own __init__ may call this one with the fields.
        return "    def __new__(cls" + params + ") -> Self: ...\n    def __init__(self" + params +
               ") -> None: ...\n" + valueProtocol();
    }

    // Records compare by value and are not hashable.
    static std::string valueProtocol() {
        return "    def __eq__(self, other: object, /) -> bool: ...\n"
               "    def __ne__(self, other: object, /) -> bool: ...\n"
               "    __hash__: ClassVar[None]  # type: ignore[assignment]\n" + copyProtocol();
    }

    // copy.copy and copy.deepcopy of records and sequences: deep copies.
    static std::string copyProtocol() {
        return "    def __copy__(self) -> Self: ...\n"
               "    def __deepcopy__(self, memo: Any, /) -> Self: ...\n";
    }

    // The TypedDict of a record's plain form, every key optional: its own keys, those of its
    // base by inheritance.
    static std::string plainDict(const Class& c) {
        std::string out = "\nclass _" + c.name + "Dict(" + (c.base.empty() ? "TypedDict" : dictOf(c.base)) +
                          ", total=False):\n";
        out += docstring("The plain form of " + c.name + " (to_dict, from_dict, and what its\n"
                         "constructor and setters take for a " + c.name + "): every key optional.", "    ");
        for (const std::string& k : c.plainKeys) out += "    " + k + "\n";
        return out;
    }

    // Positional patterns: the fields in order, those of the bases first.
    static std::string matchArgs(const Class& c) {
        std::vector<std::string> names;
        for (const Class* b = &c;; b = &find(b->base)) {
            std::vector<std::string> own;
            for (const Property& p : b->properties) own.push_back("\"" + p.name + "\"");
            names.insert(names.begin(), own.begin(), own.end());
            if (b->base.empty()) break;
        }
        std::string out = "    __match_args__ = (";
        for (const std::string& n : names) out += n + (names.size() == 1 ? "," : n == names.back() ? "" : ", ");
        return out + ")\n";
    }

    // A reference class cannot be made: its constructor takes nothing that a caller has.
    static std::string referenceConstructor() {
        return "    def __new__(cls, _cannot_be_made: NoReturn, /) -> Self: ...\n";
    }

    std::string cls(const Class& c) {
        // Records and sequences can be subclassed in Python; the reference classes are final.
        // Their objects' layout is the package's own, which no other such class shares: a
        // class of them cannot also derive from another (a disjoint base).
        std::string out;
        if (c.kind == Class::Record) out += plainDict(c);
        out += c.kind == Class::Reference ? "\n@final" : c.base.empty() ? "\n@disjoint_base" : "";
        out += "\nclass " + c.name;
        // The sequence classes are registered as collections.abc.Sequence.
        if (c.kind == Class::Sequence) out += "(Sequence[" + c.elem + "]):\n";
        else out += c.base.empty() ? ":\n" : "(" + c.base + "):\n";
        out += docstring(c.doc, "    ");
        if (c.kind == Class::Record) out += recordConstructor(c);
        if (c.kind == Class::Reference) out += referenceConstructor();
        if (c.kind == Class::Sequence) out += sequenceProtocol(c);
        if (c.kind == Class::Record) out += matchArgs(c);
        for (const Property& p : c.properties) out += property(p);
        for (const Method& m : c.methods) out += method(m, c.elem, "    ");
        if (c.kind == Class::Sequence)
            for (const Method& m : seqMethods) out += method(m, c.elem, "    ", c.elemIn, c.plainElem);
        if (c.kind == Class::Record)
            for (const Method& m : recordMethods) {
                std::string text = method(m, c.elem, "    ", "", dictOf(c.qualified()));
                // A subclass's from_dict takes its own, larger TypedDict.
                size_t colon = text.find("-> Self:");
                if (!c.base.empty() && m.name == "from_dict" && colon != std::string::npos)
                    text.insert(colon + 8, "  # type: ignore[override]");
                out += text;
            }
        // Every class states the common methods itself, each with its own docstring.
        for (const Method& m : commonMethods) out += method(m, c.elem, "    ");
        if (c.base.empty())
            for (const Property& p : commonAttrs) out += property(p);
        return out;
    }
};

const char* const top = R"(# Type stubs of the package vezor. Written by the build from the package's class table;
# do not edit.

from typing import (Any, ClassVar, Dict, Iterable, Iterator, List, Mapping, NamedTuple, NoReturn,
                    Optional, Sequence, SupportsIndex, Tuple, Union, overload)

from typing_extensions import Self, TypedDict, disjoint_base, final

import vezor
)";


}  // namespace
}  // namespace vezor::objects

int main(int argc, char** argv) {
    using namespace vezor::objects;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    read();

    Writer w;
    for (const Class& c : classes)
        if (c.module != "vezor") w.modules.insert(c.module.substr(std::strlen("vezor.")));
    std::map<std::string, std::string> files;               // by module
    std::map<std::string, std::vector<std::string>> names;  // __all__ of each module
    for (const std::string& m : w.modules) files["vezor." + m] = top;
    // The package names its submodules (`X as X`: a stub re-exports only what it says so).
    files["vezor"] = top;
    for (const std::string& m : w.modules) files["vezor"] += "from vezor import " + m + " as " + m + "\n";
    // vezor.fields and its named tuple.
    files["vezor"] += "\nclass Field(NamedTuple):\n"
                      "    \"\"\"One field of a record class, as fields() gives it.\"\"\"\n"
                      "    name: str\n    type: type\n    default: Any\n\n"
                      "def fields(class_or_record: Any, /) -> Tuple[Field, ...]:\n"
                      "    \"\"\"The fields of a record class (or of a record's class) in field order, those\n"
                      "    of its bases first: name, type (str, int or a class of the package) and the\n"
                      "    field's value in a new record.\"\"\"\n";
    names["vezor"].push_back("Field");
    names["vezor"].push_back("fields");

    // Classes come base-first, so that every base is defined before its subclasses.
    std::set<std::string> written;
    while (written.size() < classes.size()) {
        for (const Class& c : classes) {
            if (written.count(c.qualified()) || (!c.base.empty() && !written.count(c.base))) continue;
            written.insert(c.qualified());
            files[c.module] += w.cls(c);
            names[c.module].push_back(c.name);
        }
    }
    for (auto& [module, fns] : functions) {
        for (const Method& m : fns) {
            files[module] += "\n" + w.method(m, "", "");
            names[module].push_back(m.name);
        }
    }
    for (auto& [alias, cls] : aliases) {
        files["vezor"] += "\n" + alias + " = " + cls + "\n";
        names["vezor"].push_back(alias);
    }
    for (const std::string& m : w.modules) names["vezor"].push_back(m);
    for (auto& [module, list] : names) {
        files[module] += "\n__all__ = [\n";
        for (const std::string& n : list) files[module] += "    \"" + n + "\",\n";
        files[module] += "]\n";
    }

    std::string dir = std::string(argv[1]) + "/vezor/";
    for (auto& [module, text] : files) {
        std::string path = module == "vezor" ? dir + "__init__.pyi" : dir + module.substr(6) + ".pyi";
        if (!vezor::writeFile(path, text)) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
