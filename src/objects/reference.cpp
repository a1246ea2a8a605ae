// Writes the README's reference of the package `vezor` from its class table (objects/classes.h)
// and the traits of the core's types (objects/describe.h): every record class by submodule with
// its fields, their Python types and its base class, the reference classes, the sequence
// classes with their element types, and the methods of each. It is Markdown, written whole into
// one file; the README holds a copy of it between two marker lines, which a test compares with
// the file, so the README cannot describe another class or field than the package builds.
// Usage: vezor_reference FILE   (run by the build)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "objects/describe.h"
#include "pyzel/write_file.h"

namespace vezor::objects {
namespace {

// A name of the table relative to the package: "vezor.identity.IdEdgeSignal" ->
// "identity.IdEdgeSignal", "vezor.Slice_int64" -> "Slice_int64".
std::string relative(const std::string& qualified) {
    const std::string prefix = "vezor.";
    return qualified.rfind(prefix, 0) == 0 ? qualified.substr(prefix.size()) : qualified;
}

// "(self, zelContext: base.ZelContext, goRun: bool = False) -> None" as a call is written:
// "(zelContext: base.ZelContext, goRun: bool = False) -> None".
std::string withoutSelf(std::string sig) {
    for (const char* self : {"(self, ", "(cls, ", "(self", "(cls"})
        if (sig.rfind(self, 0) == 0) return "(" + sig.substr(std::string(self).size());
    return sig;
}

// The first sentence of a docstring, on one line.
std::string firstSentence(const std::string& doc) {
    std::string s = doc.substr(0, doc.find("\n\n"));
    std::replace(s.begin(), s.end(), '\n', ' ');
    size_t stop = s.find(". ");
    return stop == std::string::npos ? s : s.substr(0, stop + 1);
}

std::string code(const std::string& s) { return "`" + s + "`"; }

// Whether `word` stands in `text` as a name of its own ("Elem" is not in "ElemIn").
bool hasWord(const std::string& text, const std::string& word) {
    auto ident = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || !ident(text[at - 1])) && (end == text.size() || !ident(text[end]))) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : sep) + item;
    return out;
}

struct Record {
    std::string module, name, base;  // module "features"; base relative, or empty
    std::vector<std::string> fields;  // "Name: str"
    std::vector<std::string> methods;
    std::string note;  // what the docstring says beyond its summary line, on one line
};

// A class docstring's paragraphs after the first (the summary), as one line: what a user of
// the class must know that its fields do not show.
std::string beyondSummary(const char* doc) {
    std::string s = doc ? doc : "";
    size_t at = s.find("\n\n");
    if (at == std::string::npos) return "";
    s = s.substr(at + 2);
    for (size_t p; (p = s.find("\n\n")) != std::string::npos;) s.replace(p, 2, " ");
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

struct Reference {
    std::string module, name, doc;
    std::vector<std::string> methods;
};

struct Sequence {
    std::string name, elem, goElem;  // "Slice_int8", "int", "int8"
};

std::vector<Record> records;
std::vector<Reference> references;
std::vector<Sequence> sequences;
std::vector<std::pair<std::string, std::string>> aliases;  // Slice_uint8 is Slice_byte
std::map<std::string, std::vector<std::string>> functions;  // by module
std::vector<std::string> seqMethods, recordMethods, commonMethods, commonAttrs;

template <class R>
void record() {
    using I = RecordInfo<R>;
    Record r{packageOf(I::goName), I::name(), "", {}, {}, beyondSummary(recordDoc<R>)};
    if constexpr (!std::is_void_v<typename I::Base>)
        r.base = relative(RecordInfo<typename I::Base>::qualified());
    records.push_back(std::move(r));
}

template <auto F>
void field(const char* name) {
    using I = FieldInfo<F>;
    std::string type = relative(I::pyType());
    if (I::nullable) type = "Optional[" + type + "]";
    using Owner = RecordInfo<typename I::R>;
    for (Record& r : records)
        if (r.module == packageOf(Owner::goName) && r.name == Owner::name())
            r.fields.push_back(std::string(name) + ": " + type);
}

template <class E>
void sequence(const char* family) {
    using I = SeqInfo<E>;
    if (I::alias) {
        aliases.push_back({std::string("Slice_") + family, I::className()});
        return;
    }
    sequences.push_back({I::className(), relative(I::pyElem()), I::elemGoName()});
}

void method(const std::string& module, const std::string& cls, const std::string& call) {
    for (Record& r : records)
        if (r.module == module && r.name == cls) r.methods.push_back(call);
    for (Reference& r : references)
        if (r.module == module && r.name == cls) r.methods.push_back(call);
}

void read() {
#define VZO_RECORD(P, T) record<P::T>();
#define VZO_FIELD(P, T, F) field<&P::T::F>(#F);
#define VZO_SEQ(E) sequence<pyzel::E_##E>(#E);
#define VZO_REF(M, T, GONAME, DOC) references.push_back({#M, #T, DOC, {}});
#define VZO_METHOD(P, T, NAME, FLAT, TEXTSIG, PYSIG, DOC) method(#P, #T, #NAME + withoutSelf(PYSIG));
#define VZO_FUNCTION(P, NAME, FLAT, TEXTSIG, PYSIG, DOC) functions[#P].push_back(#NAME PYSIG);
#define VZO_SEQ_METHOD(NAME, TEXTSIG, PYSIG, DOC) seqMethods.push_back(#NAME + withoutSelf(PYSIG));
#define VZO_RECORD_METHOD(NAME, TEXTSIG, PYSIG, DOC) recordMethods.push_back(#NAME + withoutSelf(PYSIG));
#define VZO_COMMON(NAME, TEXTSIG, PYSIG, DOC) commonMethods.push_back(#NAME + withoutSelf(PYSIG));
#define VZO_COMMON_ATTR(NAME, PYTYPE, DOC) commonAttrs.push_back(#NAME ": " PYTYPE);
#include "objects/classes.h"
}

// Whether the record `qualified` (relative, "features.TableVarDeclaration") or a base of it
// has fields.
bool hasFields(const std::string& qualified) {
    for (const Record& r : records)
        if (r.module + "." + r.name == qualified) return !r.fields.empty() || hasFields(r.base);
    return false;
}

std::string write() {
    std::string out;
    if (!recordMethods.empty()) {
        std::vector<std::string> calls;
        for (const std::string& c : recordMethods) calls.push_back(code(c));
        out += "Methods of every record class: " + joined(calls, ", ") + ", where `Self` is the class" +
               (hasWord(joined(calls, " "), "PlainSelf")
                    ? " and `PlainSelf` its plain form: a dict, which the stubs type as a TypedDict "
                      "`_<class>Dict` of its fields (every key optional), so that a misspelt key is a "
                      "type error"
                    : "") +
               ". A record class's `__match_args__` is its fields in order (those of its bases "
               "first), for positional patterns; `vezor.fields(cls)` gives them as "
               "`vezor.Field(name, type, default)` named tuples.\n\n";
    }
    // Records, a table per submodule, in the order the core's packages come in the table.
    std::vector<std::string> modules;
    for (const Record& r : records)
        if (std::find(modules.begin(), modules.end(), r.module) == modules.end())
            modules.push_back(r.module);
    for (const std::string& m : modules) {
        std::vector<const Record*> rs;
        for (const Record& r : records)
            if (r.module == m) rs.push_back(&r);
        std::sort(rs.begin(), rs.end(), [](auto* a, auto* b) { return a->name < b->name; });
        out += "### `vezor." + m + "`\n\n| class | base | fields |\n| --- | --- | --- |\n";
        std::vector<std::string> calls;
        for (const Record* r : rs) {
            std::vector<std::string> fields;
            for (const std::string& f : r->fields) fields.push_back(code(f));
            std::string cell = joined(fields, ", ");
            if (hasFields(r->base))
                cell += (cell.empty() ? "" : "; ") + std::string("those of ") + code(r->base);
            out += "| " + code(r->name) + " | " + (r->base.empty() ? "" : code(r->base)) + " | " +
                   (cell.empty() ? "none" : cell) + " |\n";
            for (const std::string& c : r->methods) calls.push_back(code(r->name + "." + c));
        }
        for (const std::string& f : functions[m]) calls.push_back(code(f));
        std::string notes;
        for (const Record* r : rs)
            if (!r->note.empty()) notes += "- " + code(r->name) + ": " + r->note + "\n";
        if (!notes.empty()) out += "\n" + notes;
        if (!calls.empty()) out += "\nOperations: " + joined(calls, "; ") + ".\n";
        out += "\n";
    }

    out += "### Reference classes\n\n"
           "The values of the reference fields; they have no constructor.\n\n"
           "| class | what it is | methods |\n| --- | --- | --- |\n";
    for (const Reference& r : references) {
        std::vector<std::string> calls;
        for (const std::string& c : r.methods) calls.push_back(code(c));
        out += "| " + code(r.module + "." + r.name) + " | " + firstSentence(r.doc) + " | " +
               (calls.empty() ? "none" : joined(calls, ", ")) + " |\n";
    }

    out += "\n### Sequence classes\n\nIn `vezor` itself, by element type.\n\n"
           "| class | elements (core type) |\n| --- | --- |\n";
    for (const Sequence& s : sequences) {
        std::string elem = code(s.elem);
        if (s.goElem != s.elem && relative("vezor." + s.goElem) != s.elem) elem += " (" + s.goElem + ")";
        out += "| " + code(s.name) + " | " + elem + " |\n";
    }
    std::vector<std::string> same;
    for (auto& [alias, cls] : aliases) same.push_back(code(alias) + " is " + code(cls));
    if (!same.empty()) out += "\n" + joined(same, " and ") + ".\n";
    std::vector<std::string> calls;
    for (const std::string& c : seqMethods) calls.push_back(code(c));
    std::string all = joined(calls, ", ");
    std::vector<std::string> words;
    if (hasWord(all, "Elem")) words.push_back("`Elem` is the element type");
    if (hasWord(all, "ElemIn"))
        words.push_back("`ElemIn` what a write takes (for records, a mapping of the fields too)");
    if (hasWord(all, "Self")) words.push_back("`Self` the class");
    out += "\nMethods of every sequence class: " + all +
           (words.empty() ? "" : ", where " + joined(words, ", ")) +
           ". Every sequence class is registered as a `collections.abc.Sequence`.\n";

    calls.clear();
    for (const std::string& c : commonMethods) calls.push_back(code(c));
    for (const std::string& a : commonAttrs) calls.push_back(code(a));
    out += "\nEvery class, record, reference or sequence, has " + joined(calls, " and ") + ".\n";
    out += "\nRecord and sequence classes can be subclassed in Python (`__init__` takes what the "
           "constructor takes); the reference classes are final. Records and sequences pickle by "
           "their class alone (`__reduce_ex__`, `__setstate__`), and what takes a record's dict "
           "takes any `Mapping`.\n";
    return out;
}

}  // namespace
}  // namespace vezor::objects

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    vezor::objects::read();
    if (!vezor::writeFile(argv[1], vezor::objects::write())) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
