// Writes the type stubs of the package `vezor` from its class table (objects/classes.h) and the
// traits of the core's types (objects/describe.h), so that the stubs cannot describe another
// class, field or method than the ones the package builds:
//   DIR/vezor/__init__.pyi   the sequence classes and the submodules
//   DIR/vezor/<module>.pyi   the record and reference classes and functions of vezor.<module>
// Usage: vezor_stubs DIR   (run by the build)
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "objects/describe.h"

namespace vezor::objects {
namespace {

struct Method {
    std::string name, textSig, pySig, doc;
};

struct Property {
    std::string name, getType, setType, doc;  // setType empty: read-only
};

struct Class {
    enum Kind { Record, Reference, Sequence } kind;
    std::string module;  // "vezor", "vezor.features"
    std::string name;
    std::string base;    // qualified base class, or empty
    std::string doc;
    std::string init;    // a sequence constructor's parameters after cls
    std::vector<std::string> extra;  // lines of protocol methods written as they are
    std::vector<Property> properties;
    std::vector<Method> methods;
    std::string elem;    // a sequence's element type
};

std::vector<Class> classes;
std::map<std::string, std::vector<Method>> functions;  // by module
std::vector<std::pair<std::string, std::string>> aliases;  // name -> class, in vezor
std::vector<Method> seqMethods, commonMethods;
std::vector<Property> commonAttrs;

Class& find(const std::string& qualified) {
    for (Class& c : classes)
        if (c.module + "." + c.name == qualified) return c;
    std::fprintf(stderr, "vezor_stubs: no class %s\n", qualified.c_str());
    std::exit(1);
}

std::string optional(const std::string& type, bool nullable) {
    return nullable ? "Optional[" + type + "]" : type;
}

// ---- Reading the class table

template <class R>
void record() {
    using I = RecordInfo<R>;
    Class c{Class::Record, I::module(), I::name(), "", I::doc(), "", {}, {}, {}, ""};
    if constexpr (!std::is_void_v<typename I::Base>) c.base = RecordInfo<typename I::Base>::qualified();
    classes.push_back(std::move(c));
}

// Keyword-only constructor parameters, one per field; the class's own fields are added to
// those of its bases once every record is read.
std::map<std::string, std::vector<std::string>> ownParams;

template <auto F>
void field(const char* name) {
    using I = FieldInfo<F>;
    std::string type = optional(I::pyType(), I::nullable);
    Class& c = find(RecordInfo<typename I::R>::qualified());
    c.properties.push_back({name, type, type, I::doc(name)});
    ownParams[c.module + "." + c.name].push_back(std::string(name) + ": " + type + " = " + I::textDefault);
}

template <class E>
void sequence(const char* familyName) {
    using I = SeqInfo<E>;
    if (I::alias) {
        aliases.push_back({std::string("Slice_") + familyName, I::className()});
        return;
    }
    std::string doc = I::doc();
    size_t sig = doc.find("\n--\n\n");
    if (sig != std::string::npos) doc = doc.substr(sig + 5);  // the runtime's text signature
    std::string self = I::qualified(), e = I::pyElem();
    Class c{Class::Sequence, "vezor", I::className(), "", doc, "iterable: Iterable[" + e + "] = ..., /", {}, {}, {}, e};
    c.extra = {
        "def __len__(self) -> int: ...",
        "@overload",
        "def __getitem__(self, index: SupportsIndex, /) -> " + e + ": ...",
        "@overload",
        "def __getitem__(self, index: slice, /) -> " + self + ": ...",
        "def __setitem__(self, index: SupportsIndex, value: " + e + ", /) -> None: ...",
        "def __iter__(self) -> Iterator[" + e + "]: ...",
        "def __contains__(self, value: object, /) -> bool: ...",
        "def __eq__(self, other: object, /) -> bool: ...",
        "def __ne__(self, other: object, /) -> bool: ...",
        "__hash__: ClassVar[None]  # type: ignore[assignment]",
    };
    classes.push_back(std::move(c));
}

void reference(const char* module, const char* name, const char* doc) {
    classes.push_back({Class::Reference, std::string("vezor.") + module, name, "", doc, "", {}, {}, {}, ""});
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
#define VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC) seqMethods.push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC) commonMethods.push_back({#NAME, TEXTSIG, PYSIG, DOC});
#define VZO_COMMON_ATTR(NAME, PYTYPE, DOC) commonAttrs.push_back({#NAME, PYTYPE, "", DOC});
#include "objects/classes.h"
}

// ---- Writing Python

bool isIdent(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// Names in the table's signatures are relative to `vezor` ("base.ZelContext",
// "Slice_base_ZelModel"); `Elem` is a sequence's element type and `Self` stays as it is.
std::string qualify(const std::string& sig, const std::set<std::string>& modules, const std::string& elem) {
    std::string out;
    for (size_t i = 0; i < sig.size();) {
        if (!isIdent(sig[i]) || (i > 0 && (isIdent(sig[i - 1]) || sig[i - 1] == '.'))) {
            out += sig[i++];
            continue;
        }
        size_t j = i;
        while (j < sig.size() && isIdent(sig[j])) ++j;
        std::string word = sig.substr(i, j - i);
        if (word == "Elem") out += elem;
        else if (word.rfind("Slice_", 0) == 0 || (modules.count(word) && j < sig.size() && sig[j] == '.'))
            out += "vezor." + word;
        else out += word;
        i = j;
    }
    return out;
}

// The parameters of "(a, b: T = x) -> R" split at the commas outside brackets.
std::vector<std::string> params(const std::string& sig, std::string& rest) {
    size_t close = 0;
    int depth = 0;
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 1; i < sig.size(); ++i) {
        char ch = sig[i];
        if (ch == '(' || ch == '[') ++depth;
        if (ch == ']' || (ch == ')' && depth > 0)) --depth;
        else if (ch == ')' && depth == 0) {
            close = i;
            break;
        }
        if (ch == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else if (!(ch == ' ' && cur.empty())) {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    rest = sig.substr(close + 1);
    return out;
}

// The typed signature with the runtime's parameter kinds: a `/` of the text signature (the
// parameters before it are positional-only) is placed at the same position.
std::string withKinds(const std::string& textSig, const std::string& pySig) {
    std::string ignored, rest;
    std::vector<std::string> text = params(textSig, ignored), typed = params(pySig, rest);
    std::vector<std::string> out;
    size_t t = 0;
    for (const std::string& p : text) {
        if (p == "/" || p == "*") out.push_back(p);
        else if (t < typed.size()) out.push_back(typed[t++]);
    }
    while (t < typed.size()) out.push_back(typed[t++]);
    std::string s = "(";
    for (size_t i = 0; i < out.size(); ++i) s += (i ? ", " : "") + out[i];
    return s + ")" + rest;
}

std::string docstring(const std::string& text, const std::string& indent) {
    std::string body;
    for (char ch : text) {
        if (ch == '\\' || ch == '"') body += '\\';
        body += ch;
    }
    std::string out = indent + "\"\"\"";
    for (char ch : body) {
        out += ch;
        if (ch == '\n') out += indent;
    }
    // Blank lines carry no indentation.
    std::string clean;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') {
            size_t j = i + 1;
            while (j < out.size() && out[j] == ' ') ++j;
            if (j < out.size() && out[j] == '\n') {
                clean += '\n';
                i = j - 1;
                continue;
            }
        }
        clean += out[i];
    }
    return clean + "\"\"\"\n";
}

void method(std::string& out, const Method& m, const std::set<std::string>& modules, const std::string& elem,
            const std::string& indent) {
    bool cls = m.textSig.rfind("($type", 0) == 0;
    if (cls) out += indent + "@classmethod\n";
    std::string sig = qualify(withKinds(m.textSig, m.pySig), modules, elem);
    out += indent + "def " + m.name + sig + ":\n" + docstring(m.doc, indent + "    ");
}

void property(std::string& out, const Property& p) {
    out += "    @property\n    def " + p.name + "(self) -> " + p.getType + ":\n" + docstring(p.doc, "        ");
    if (!p.setType.empty())
        out += "    @" + p.name + ".setter\n    def " + p.name + "(self, value: " + p.setType + ") -> None: ...\n";
}

const char* const top = R"(# Type stubs of the package vezor. Written by the build from the package's class table;
# do not edit.

from typing import ClassVar, Iterable, Iterator, NoReturn, Optional, SupportsIndex, overload

from typing_extensions import Self, final

import vezor
)";

bool write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace
}  // namespace vezor::objects

int main(int argc, char** argv) {
    using namespace vezor::objects;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    read();

    std::set<std::string> modules;
    for (Class& c : classes)
        if (c.module != "vezor") modules.insert(c.module.substr(6));
    std::map<std::string, std::string> files;
    for (const std::string& m : modules) files["vezor." + m] = top;
    // The package names its submodules (`X as X`: a stub re-exports only what it says so).
    std::string& package = files["vezor"] = top;
    for (const std::string& m : modules) package += "from vezor import " + m + " as " + m + "\n";

    // Classes come base-first, so that every base is defined before its subclasses.
    std::set<std::string> written;
    std::map<std::string, std::vector<std::string>> names;  // __all__ of each module
    while (written.size() < classes.size()) {
        for (Class& c : classes) {
            std::string q = c.module + "." + c.name;
            if (written.count(q) || (!c.base.empty() && !written.count(c.base))) continue;
            written.insert(q);
            std::string& out = files[c.module];
            // No class can be subclassed in Python, not even those that other classes of the
            // package derive from: the type checker is told that the package may do so.
            out += "\n@final\nclass " + c.name;
            out += c.base.empty() ? ":\n" : "(" + c.base + "):  # type: ignore[misc]\n";
            names[c.module].push_back(c.name);
            out += docstring(c.doc, "    ");
            // The classes are made by __new__: records take their fields, and those of their
            // bases, as keyword-only arguments; reference classes have no constructor.
            if (c.kind == Class::Record) {
                std::vector<std::string> ps;
                for (std::string b = q; !b.empty(); b = find(b).base) {
                    auto it = ownParams.find(b);
                    if (it != ownParams.end()) ps.insert(ps.begin(), it->second.begin(), it->second.end());
                }
                std::string init;
                for (const std::string& p : ps) init += ", " + p;
                out += "    def __new__(cls" + (init.empty() ? "" : ", *" + init) + ") -> Self: ...\n";
            } else if (c.kind == Class::Sequence) {
                out += "    def __new__(cls, " + c.init + ") -> Self: ...\n";
            }
            for (const std::string& line : c.extra) out += "    " + line + "\n";
            for (const Property& p : c.properties) property(out, p);
            for (const Method& m : c.methods) method(out, m, modules, c.elem, "    ");
            if (c.kind == Class::Sequence)
                for (const Method& m : seqMethods) method(out, m, modules, c.elem, "    ");
            // Every class states the common methods itself: in a final class `Self` is that
            // class, so a subclass's from_handle must not be the one it inherits.
            for (const Method& m : commonMethods) method(out, m, modules, c.elem, "    ");
            if (c.base.empty())
                for (const Property& p : commonAttrs) property(out, p);
        }
    }
    for (auto& [module, fns] : functions)
        for (const Method& m : fns) {
            files[module] += "\n";
            method(files[module], m, modules, "", "");
            names[module].push_back(m.name);
        }
    for (auto& [alias, cls] : aliases) {
        files["vezor"] += "\n" + alias + " = " + cls + "\n";
        names["vezor"].push_back(alias);
    }
    for (const std::string& m : modules) names["vezor"].push_back(m);
    for (auto& [module, list] : names) {
        files[module] += "\n__all__ = [\n";
        for (const std::string& n : list) files[module] += "    \"" + n + "\",\n";
        files[module] += "]\n";
    }

    std::string dir = std::string(argv[1]) + "/vezor/";
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [module, text] : files)
        out.push_back({module == "vezor" ? dir + "__init__.pyi" : dir + module.substr(6) + ".pyi", text});
    for (auto& [path, text] : out) {
        if (!write(path, text)) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
