// JSON and introspection of records and sequences: to_json, which writes the text that
// json.dumps(x.to_dict()) gives straight from the values (no Python object per value), from_json
// (CPython's own json parses, from_dict builds), json_schema, vezor.fields and the class
// attributes that pattern matching and collections.abc read.
#include "objects/objects.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <unordered_map>

namespace vezor::objects {

namespace {

PyObject* newRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// A handle the writer holds for the life of a scope (its count taken as hold does).
struct HeldHandle {
    long long h;
    explicit HeldHandle(long long handle) : h(hold(handle)) {}
    ~HeldHandle() { drop(h); }
    HeldHandle(const HeldHandle&) = delete;
    HeldHandle& operator=(const HeldHandle&) = delete;
};

// The text being written, a growing block of chars: the ASCII str that will be the result,
// resized as it grows (so that the text is not copied again at the end), or plain memory when
// the text may not be ASCII. std::bad_alloc when it cannot grow, which to_json reports as
// MemoryError.
struct Buf {
    bool ascii = true;
    PyObject* str = nullptr;  // ascii: a str of our own that nothing else has seen
    char* p = nullptr;
    size_t n = 0, cap = 0;
    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() {
        if (ascii) Py_XDECREF(str);
        else std::free(p);
    }
    // Room for `more` chars after the last one.
    void room(size_t more) {
        if (cap - n >= more) return;
        size_t want = std::max(cap * 2, n + more + 64);
        if (!ascii) {
            char* q = static_cast<char*>(std::realloc(p, want));
            if (!q) throw std::bad_alloc();
            p = q;
        } else if (!str) {
            str = PyUnicode_New(static_cast<Py_ssize_t>(want), 127);
            if (!str) throw std::bad_alloc();
            p = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str));
        } else {
            if (PyUnicode_Resize(&str, static_cast<Py_ssize_t>(want)) < 0) throw std::bad_alloc();
            p = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str));
        }
        cap = want;
    }
    // The text written, as a str; null with the error set.
    PyObject* result() {
        if (!ascii) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
        if (!str) return PyUnicode_New(0, 127);
        if (PyUnicode_Resize(&str, static_cast<Py_ssize_t>(n)) < 0) return nullptr;
        PyObject* r = str;
        str = nullptr;
        return r;
    }
    void reserve(size_t c) {
        if (c > cap) room(c - n);
    }
    Buf& operator+=(char c) {
        room(1);
        p[n++] = c;
        return *this;
    }
    void append(const char* s, size_t k) {
        room(k);
        put(s, k);
    }
    // Copies k chars for which there is room; short ones (separators, names) without a call.
    void put(const char* s, size_t k) {
        if (k <= 16) {
            for (size_t i = 0; i < k; ++i) p[n + i] = s[i];
        } else {
            std::memcpy(p + n, s, k);
        }
        n += k;
    }
    Buf& operator+=(const char* s) {
        append(s, std::strlen(s));
        return *this;
    }
    Buf& operator+=(const std::string& s) {
        append(s.data(), s.size());
        return *this;
    }
    size_t size() const { return n; }
    const char* data() const { return p; }
    void resize(size_t k) { n = k; }  // only ever shorter
};

// ---------------------------------------------------------------------------------------
// Scalar elements: what the writer and the schema need of each sequence family whose elements
// are no records, by the family's C type.

struct ScalarOps {
    bool (*write)(Buf& out, long long h, long long i);  // element i as JSON
    PyObject* (*schema)();                                      // the elements' schema
};
std::unordered_map<const SeqDef*, ScalarOps> scalarOps;

void writeDouble(Buf& out, double d) {
    // As json.dumps writes a float: its repr, and NaN, Infinity, -Infinity.
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        char* s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (s) out += s;
        PyMem_Free(s);
    }
}

template <class I>
void writeInt(Buf& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool writeText(Buf& out, char* t);

PyObject* textSchema() {
    // from_dict refuses NUL characters and lone surrogates, but for U+DC80..U+DCFF, which stand
    // for the bytes of a text that is not UTF-8 (surrogateescape).
    return Py_BuildValue("{s:s,s:s}", "type", "string", "pattern", "^[^\\u0000\\ud800-\\udc7f\\udd00-\\udfff]*$");
}

template <class E>
struct Scalars {
    using S = typename E::S;
    using C = typename E::C;
    using Info = SeqInfo<E>;
    static inline C (*elem)(long long, long long);

    static bool write(Buf& out, long long h, long long i) {
        C c = elem(h, i);
        if constexpr (Info::elemKind == ElemKind::Text) {
            return writeText(out, c);
        } else {
            if (PyErr_Occurred()) return false;
            if constexpr (Info::elemKind == ElemKind::Bool) out += static_cast<unsigned char>(c) ? "true" : "false";
            else if constexpr (Info::elemKind == ElemKind::Float) writeDouble(out, static_cast<double>(c));
            else writeInt(out, static_cast<S>(c));
            return true;
        }
    }

    static PyObject* schema() {
        if constexpr (Info::elemKind == ElemKind::Text) {
            return textSchema();
        } else if constexpr (Info::elemKind == ElemKind::Bool) {
            return Py_BuildValue("{s:s}", "type", "boolean");
        } else if constexpr (Info::elemKind == ElemKind::Float) {
            if constexpr (std::is_same_v<S, float>) {
                // A finite value beyond single precision is refused; infinities (beyond the
                // largest double) and NaN (which no comparison refuses) are taken.
                constexpr double f32 = 3.4028234663852886e+38, f64 = 1.7976931348623157e+308;
                return Py_BuildValue("{s:s,s:[{s:d,s:d},{s:d},{s:d}]}", "type", "number", "anyOf", "minimum", -f32,
                                     "maximum", f32, "exclusiveMinimum", f64, "exclusiveMaximum", -f64);
            }
            return Py_BuildValue("{s:s}", "type", "number");
        } else {
            return Py_BuildValue("{s:s,s:L,s:K}", "type", "integer", "minimum", Info::minimum(), "maximum",
                                 Info::maximum());
        }
    }
};

void addScalarOps() {
#define VZO_SEQ(E)                                                                              \
    if constexpr (!SeqInfo<pyzel::E_##E>::alias && !SeqInfo<pyzel::E_##E>::isRecord) {         \
        Scalars<pyzel::E_##E>::elem = api.Slice_##E##_elem;                                    \
        scalarOps[&Cls<pyzel::E_##E>::sdef] = {Scalars<pyzel::E_##E>::write, Scalars<pyzel::E_##E>::schema}; \
    }
#include "objects/classes.h"
}

// ---------------------------------------------------------------------------------------
// Texts as json.dumps writes a str (ensure_ascii): printable ASCII as it is, the short escapes,
// \u00XX for the other control characters and DEL, \uXXXX (a surrogate pair beyond the BMP)
// for the rest.

constexpr char hexDigits[] = "0123456789abcdef";

void escapeUnit(Buf& out, unsigned u) {
    char buf[6] = {'\\', 'u', hexDigits[(u >> 12) & 15], hexDigits[(u >> 8) & 15], hexDigits[(u >> 4) & 15],
                   hexDigits[u & 15]};
    out.append(buf, 6);
}

// 0: as it is; otherwise the letter of its short escape, or 'u'.
struct AsciiTable {
    char esc[128];
    constexpr AsciiTable() : esc() {
        for (int c = 0; c < 128; ++c) esc[c] = c < 0x20 || c == 0x7f ? 'u' : 0;
        const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                                 {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}};
        for (const auto& pair : pairs) esc[static_cast<unsigned char>(pair[0])] = pair[1];
    }
};
constexpr AsciiTable ascii;

void escapeAscii(Buf& out, unsigned c) {
    char e = ascii.esc[c];
    if (e == 'u') {
        escapeUnit(out, c);
    } else {
        out += '\\';
        out += e;
    }
}

// A text that is not all ASCII: as to_dict reads it into a str, then its code points.
bool writeWide(Buf& out, PyObject* s) {
    if (!s) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128) {
            if (ascii.esc[c]) escapeAscii(out, c);
            else out += static_cast<char>(c);
        } else if (c < 0x10000) {
            escapeUnit(out, c);
        } else {
            c -= 0x10000;
            escapeUnit(out, 0xd800 | (c >> 10));
            escapeUnit(out, 0xdc00 | (c & 0x3ff));
        }
    }
    Py_DECREF(s);
    return true;
}

// Whether any of the 8 bytes of w needs more than a copy: a control character, '"', '\\',
// DEL or a byte of a non-ASCII character (a false alarm now and then is harmless).
inline bool special(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    auto zeroByte = [](uint64_t x) { return (x - ones) & ~x & high; };
    return ((w - 0x2020202020202020ull) | w | (w + ones) | zeroByte(w ^ 0x2222222222222222ull) |
            zeroByte(w ^ 0x5c5c5c5c5c5c5c5cull)) & high;
}

// Writes the text the library handed out, and frees it. Clean 8-byte words are copied whole;
// room for the text and its quotes is made first, and more at each escape.
bool writeText(Buf& out, char* t) {
    if (PyErr_Occurred()) {
        std::free(t);
        return false;
    }
    const size_t start = out.size(), n = std::strlen(t);
    out.room(n + 2);
    char* o = out.p + out.n;
    *o++ = '"';
    size_t i = 0;
    while (i < n) {
        uint64_t w;
        if (i + 8 <= n) {
            std::memcpy(&w, t + i, 8);
            if (!special(w)) {
                std::memcpy(o, &w, 8);
                o += 8;
                i += 8;
                continue;
            }
        } else if (n >= 8) {
            // The last 8 bytes, overlapping some written already: one word for the tail. When
            // they are clean, the bytes before i among them were copied as they are.
            std::memcpy(&w, t + n - 8, 8);
            if (!special(w)) {
                std::memcpy(o - (i - (n - 8)), &w, 8);
                o += n - i;
                break;
            }
        }
        for (size_t end = std::min(i + 8, n); i < end; ++i) {
            unsigned c = static_cast<unsigned char>(t[i]);
            if (c >= 128) {
                // Not all ASCII: the text goes through str as to_dict reads it (textOut frees it).
                out.resize(start + 1);
                if (!writeWide(out, textOut(t))) return false;
                out += '"';
                return true;
            }
            if (!ascii.esc[c]) {
                *o++ = static_cast<char>(c);
                continue;
            }
            out.n = static_cast<size_t>(o - out.p);
            out.room(6 + (n - i) + 1);
            escapeAscii(out, c);
            o = out.p + out.n;
        }
    }
    *o++ = '"';
    out.n = static_cast<size_t>(o - out.p);
    std::free(t);
    return true;
}

// ---------------------------------------------------------------------------------------
// The writer: the separators and indentation of json.dumps (", " and ": " on one line; with
// an indent, "," and ": " with each item on its own line).

struct Writer {
    Buf out;
    std::string indent;
    bool pretty = false;
    bool exclude = false;  // fields at their empty value left out
    int depth = 0;

    void newline() {
        out += '\n';
        for (int i = 0; i < depth; ++i) out += indent;
    }
    void item(bool first) {
        if (!first) {
            if (pretty) out += ',';
            else out.append(", ", 2);
        }
        if (pretty) newline();
    }
    void close(char c, bool any) {
        --depth;
        if (any && pretty) newline();
        out += c;
    }

    // Whether the value written from `at` on is a field's empty value.
    bool emptyFrom(size_t at) const {
        size_t n = out.size() - at;
        const char* v = out.data() + at;
        if (n == 1) return v[0] == '0';
        if (n == 2) return (v[0] == '"' && v[1] == '"') || (v[0] == '[' && v[1] == ']') || (v[0] == '{' && v[1] == '}');
        return n == 4 && std::memcmp(v, "null", 4) == 0;
    }

    bool record(RecordDef* r, long long h) {
        out += '{';
        ++depth;
        bool first = true;
        for (FieldDef* f : r->fields) {
            size_t mark = out.size();
            item(first);
            size_t k = static_cast<size_t>(PyUnicode_GET_LENGTH(f->key));  // an ASCII name
            out.room(k + 4);
            out.p[out.n++] = '"';
            out.put(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(f->key)), k);
            out.put("\": ", 3);
            size_t at = out.size();
            if (!field(f, h)) return false;
            if (exclude && emptyFrom(at)) out.resize(mark);
            else first = false;
        }
        close('}', !first);
        return true;
    }

    // The sequence as it is at one moment (Snapshot), so that another thread that shortens it
    // meanwhile cannot make an element vanish under the walk.
    bool seq(SeqDef* s, long long seq) {
        Snapshot w(s, seq);
        if (PyErr_Occurred()) return false;
        const long long h = w.h, n = w.n;
        const ScalarOps* ops = nullptr;
        if (!s->elem) ops = &scalarOps.at(s);
        out += '[';
        ++depth;
        for (long long i = 0; i < n; ++i) {
            item(i == 0);
            if (ops) {
                if (!ops->write(out, h, i)) return false;
            } else {
                HeldHandle x(s->elemHandle(h, i));
                if (!x.h || !record(s->elem, x.h)) return false;
            }
        }
        close(']', n > 0);
        return true;
    }

    bool field(FieldDef* f, long long h) {
        switch (f->kind) {
            case FieldKind::Text: return writeText(out, f->getText(h));
            case FieldKind::Number: {
                long long v = f->get(h);
                if (PyErr_Occurred()) return false;
                writeInt(out, v);
                return true;
            }
            case FieldKind::Reference: {
                HeldHandle v(f->get(h));
                if (PyErr_Occurred()) return false;
                if (v.h < 1) {
                    out += "null";
                    return true;
                }
                return noPlainForm(f, v.h) != nullptr;
            }
            case FieldKind::Record: {
                if (f->record->empty) {
                    out += "{}";
                    return true;
                }
                HeldHandle v(f->get(h));
                if (!v.h) return false;
                RecordSnapshot w(f->record, v.h, true);  // one version of a record set whole
                return w.h && record(f->record, w.h);
            }
            case FieldKind::Sequence: {
                HeldHandle v(f->get(h));
                return v.h && seq(f->seq, v.h);
            }
        }
        return false;
    }
};

// The class table's record or sequence of `t`, or of the nearest base of t that has one.
RecordDef* recordOf(PyTypeObject* t) {
    RecordDef* r = nullptr;
    for (; t && !r; t = t->tp_base) r = recordDefOf(t);
    return r;
}
SeqDef* seqOf(PyTypeObject* t) {
    SeqDef* s = nullptr;
    for (; t && !s; t = t->tp_base) s = seqDefOf(t);
    return s;
}

// exclude_defaults as a keyword: its truth value, or -1 with the error set.
int excludeArg(PyObject* v) { return v ? PyObject_IsTrue(v) : 0; }

// x.to_json(indent=None, *, exclude_defaults=False)
PyObject* toJson(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "to_json() takes at most 1 positional argument (%zd given)", nargs);
        return nullptr;
    }
    if (!parseArgs("to_json", args, nargs, kwnames, {"indent", "exclude_defaults"}, 0, a)) return nullptr;
    Writer w;
    int exclude = excludeArg(a[1]);
    if (exclude < 0) return nullptr;
    w.exclude = exclude;
    if (a[0] && a[0] != Py_None) {
        w.pretty = true;
        if (PyUnicode_Check(a[0])) {
            Py_ssize_t n;
            const char* s = PyUnicode_AsUTF8AndSize(a[0], &n);
            if (!s) return nullptr;
            w.indent.assign(s, static_cast<size_t>(n));
        } else if (PyLong_Check(a[0])) {
            long n = PyLong_AsLong(a[0]);
            if (n == -1 && PyErr_Occurred()) return nullptr;
            if (n > 0) w.indent.assign(static_cast<size_t>(n), ' ');
        } else {
            PyErr_Format(PyExc_TypeError, "indent must be None, an int or a str, not %s", Py_TYPE(a[0])->tp_name);
            return nullptr;
        }
    }
    // Room for as much as the last text of the class took on this thread, so that a large
    // value grows its text rarely. Everything written is ASCII, unless an indent given as a
    // str is not.
    thread_local std::unordered_map<PyTypeObject*, size_t> lastSize;
    size_t& hint = lastSize[Py_TYPE(self)];
    w.out.ascii = std::all_of(w.indent.begin(), w.indent.end(), [](char c) { return (c & 0x80) == 0; });
    bool ok;
    try {
        w.out.reserve(hint + hint / 8);
        if (RecordDef* r = recordOf(Py_TYPE(self))) {
            RecordSnapshot one(r, handleOf(self), isPlaced(self));
            ok = one.h && w.record(r, one.h);
        } else {
            ok = w.seq(seqOf(Py_TYPE(self)), handleOf(self));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    if (!ok) return nullptr;
    hint = w.out.size();
    return w.out.result();
}

// T.from_json(text): json.loads, then T.from_dict.
PyObject* jsonLoads;
PyObject* fromDictName;

PyObject* fromJson(PyObject* cls, PyObject* text) {
    PyObject* data = PyObject_CallFunctionObjArgs(jsonLoads, text, nullptr);
    if (!data) return nullptr;
    PyObject* result = PyObject_CallMethodObjArgs(cls, fromDictName, data, nullptr);
    Py_DECREF(data);
    return result;
}

// ---------------------------------------------------------------------------------------
// JSON Schema (draft 2020-12): what to_dict gives and from_dict takes. Nested record classes
// are in $defs, under their qualified names.

PyObject* recordSchema(RecordDef* r, PyObject* defs);

PyObject* refTo(RecordDef* r, PyObject* defs) {
    const char* name = r->type->tp_name;
    if (!PyDict_GetItemString(defs, name)) {
        PyObject* s = recordSchema(r, defs);
        if (!s || PyDict_SetItemString(defs, name, s) < 0) {
            Py_XDECREF(s);
            return nullptr;
        }
        Py_DECREF(s);
    }
    std::string ref = std::string("#/$defs/") + name;
    return Py_BuildValue("{s:s}", "$ref", ref.c_str());
}

PyObject* elemSchema(SeqDef* s, PyObject* defs) {
    if (s->elem) return refTo(s->elem, defs);
    return scalarOps.at(s).schema();
}

PyObject* fieldSchema(FieldDef* f, PyObject* defs) {
    switch (f->kind) {
        case FieldKind::Text: {
            PyObject* s = textSchema();
            if (s && PyDict_SetItemString(s, "default", PyUnicode_FromString("") ) < 0) Py_CLEAR(s);
            return s;
        }
        case FieldKind::Number:
            return Py_BuildValue("{s:s,s:L,s:L,s:i}", "type", "integer", "minimum", LLONG_MIN, "maximum", LLONG_MAX,
                                 "default", 0);
        case FieldKind::Reference: return Py_BuildValue("{s:s,s:O}", "type", "null", "default", Py_None);
        case FieldKind::Record: return refTo(f->record, defs);
        case FieldKind::Sequence: {
            PyObject* items = elemSchema(f->seq, defs);
            return items ? Py_BuildValue("{s:s,s:N,s:[]}", "type", "array", "items", items, "default") : nullptr;
        }
    }
    return nullptr;
}

PyObject* recordSchema(RecordDef* r, PyObject* defs) {
    PyObject* props = PyDict_New();
    for (FieldDef* f : r->fields) {
        if (!props) break;
        PyObject* s = fieldSchema(f, defs);
        if (!s || PyDict_SetItem(props, f->key, s) < 0) Py_CLEAR(props);
        Py_XDECREF(s);
    }
    if (!props) return nullptr;
    return Py_BuildValue("{s:s,s:s,s:N,s:O}", "title", r->name, "type", "object", "properties", props,
                         "additionalProperties", Py_False);
}

// T.json_schema()
PyObject* jsonSchema(PyObject* cls, PyObject*) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* defs = PyDict_New();
    if (!defs) return nullptr;
    PyObject* schema;
    if (RecordDef* r = recordOf(type)) {
        schema = recordSchema(r, defs);
    } else {
        SeqDef* s = seqOf(type);
        PyObject* items = elemSchema(s, defs);
        schema = items ? Py_BuildValue("{s:s,s:s,s:N}", "title", s->name, "type", "array", "items", items) : nullptr;
    }
    PyObject* dialect = schema ? PyUnicode_FromString("https://json-schema.org/draft/2020-12/schema") : nullptr;
    bool ok = dialect && PyDict_SetItemString(schema, "$schema", dialect) == 0 &&
              (PyDict_GET_SIZE(defs) == 0 || PyDict_SetItemString(schema, "$defs", defs) == 0);
    Py_XDECREF(dialect);
    Py_DECREF(defs);
    if (!ok) Py_CLEAR(schema);
    return schema;
}

// ---------------------------------------------------------------------------------------
// vezor.fields(class_or_value): the fields as Field(name, type, default) in field order.

PyObject* fieldClass;  // vezor.Field, a named tuple

PyObject* fieldType(FieldDef* f) {
    switch (f->kind) {
        case FieldKind::Text: return reinterpret_cast<PyObject*>(&PyUnicode_Type);
        case FieldKind::Number: return reinterpret_cast<PyObject*>(&PyLong_Type);
        default: return reinterpret_cast<PyObject*>(*f->cls);
    }
}

PyObject* fieldsOf(PyObject*, PyObject* arg) {
    PyTypeObject* type = PyType_Check(arg) ? reinterpret_cast<PyTypeObject*>(arg) : Py_TYPE(arg);
    RecordDef* r = recordOf(type);
    if (!r) {
        PyErr_Format(PyExc_TypeError, "fields() takes a record class or record, not %R", arg);
        return nullptr;
    }
    PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(r->fields.size()));
    for (size_t i = 0; out && i < r->fields.size(); ++i) {
        FieldDef* f = r->fields[i];
        PyObject* dflt;
        switch (f->kind) {
            case FieldKind::Text: dflt = PyUnicode_FromString(""); break;
            case FieldKind::Number: dflt = PyLong_FromLong(0); break;
            case FieldKind::Reference: dflt = newRef(Py_None); break;
            default: dflt = PyObject_CallObject(fieldType(f), nullptr);  // a new empty value
        }
        PyObject* item = dflt ? PyObject_CallFunction(fieldClass, "OON", f->key, fieldType(f), dflt) : nullptr;
        if (!item) Py_CLEAR(out);
        else PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

// to_dict(*, exclude_defaults=False)
PyObject* toDictMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (nargs) {
        PyErr_SetString(PyExc_TypeError, "to_dict() takes no positional arguments");
        return nullptr;
    }
    if (!parseArgs("to_dict", args, nargs, kwnames, {"exclude_defaults"}, 0, a)) return nullptr;
    int exclude = excludeArg(a[0]);
    return exclude < 0 ? nullptr : plainOf(self, exclude);
}

}  // namespace

void jsonMembers(std::vector<PyMethodDef>& methods, bool record) {
    auto& docs = record ? recordMethodDocs : seqMethodDocs;
    for (PyMethodDef& m : methods)
        if (std::strcmp(m.ml_name, "to_dict") == 0)
            m = {"to_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(toDictMethod)),
                 METH_FASTCALL | METH_KEYWORDS, docs.at("to_dict")};
    methods.push_back({"to_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(toJson)),
                       METH_FASTCALL | METH_KEYWORDS, docs.at("to_json")});
    methods.push_back({"from_json", fromJson, METH_O | METH_CLASS, docs.at("from_json")});
    methods.push_back({"json_schema", jsonSchema, METH_NOARGS | METH_CLASS, docs.at("json_schema")});
}

static PyMethodDef fieldsDef = {
    "fields", fieldsOf, METH_O,
    "fields(class_or_record, /)\n--\n\n"
    "Returns the fields of a record class (or of a record's class) in field order, those of its\n"
    "bases first, as Field(name, type, default) named tuples: type is str, int, or the class of\n"
    "a sequence, record or reference value; default is the field's value in a new record ('',\n"
    "0, None, or a new empty sequence or record). TypeError for anything else."};

// Sets a class attribute of a class made by this layer.
static bool setClassAttr(PyTypeObject* t, const char* name, PyObject* value) {
    bool ok = value && PyDict_SetItemString(t->tp_dict, name, value) == 0;
    Py_XDECREF(value);
    if (ok) PyType_Modified(t);
    return ok;
}

bool finishJson(PyObject* module) {
    addScalarOps();
    PyObject* json = PyImport_ImportModule("json");
    jsonLoads = json ? PyObject_GetAttrString(json, "loads") : nullptr;
    Py_XDECREF(json);
    fromDictName = PyUnicode_InternFromString("from_dict");
    if (!jsonLoads || !fromDictName) return false;

    // vezor.Field and vezor.fields.
    PyObject* collections = PyImport_ImportModule("collections");
    fieldClass = collections ? PyObject_CallMethod(collections, "namedtuple", "ss", "Field", "name type default")
                             : nullptr;
    Py_XDECREF(collections);
    PyObject* module_ = PyUnicode_FromString("vezor");
    PyObject* doc = PyUnicode_FromString("Field(name, type, default): one field of a record class, as "
                                         "vezor.fields gives it.");
    bool named = fieldClass && module_ && doc && PyObject_SetAttrString(fieldClass, "__module__", module_) == 0 &&
                 PyObject_SetAttrString(fieldClass, "__doc__", doc) == 0;
    Py_XDECREF(module_);
    Py_XDECREF(doc);
    if (!named) return false;
    Py_INCREF(fieldClass);
    if (PyModule_AddObject(module, "Field", fieldClass) < 0) {
        Py_DECREF(fieldClass);
        return false;
    }
    PyObject* name = PyUnicode_FromString("vezor");
    PyObject* fn = name ? PyCFunction_NewEx(&fieldsDef, nullptr, name) : nullptr;
    Py_XDECREF(name);
    if (!fn || PyModule_AddObject(module, "fields", fn) < 0) {
        Py_XDECREF(fn);
        return false;
    }

    // Positional patterns match the fields in field order.
    bool ok = true;
#define VZO_RECORD(P, T)                                                              \
    if (ok) {                                                                         \
        RecordDef& r = Cls<P::T>::rdef;                                               \
        PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(r.fields.size()));       \
        for (size_t i = 0; names && i < r.fields.size(); ++i)                         \
            PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), newRef(r.fields[i]->key)); \
        ok = setClassAttr(r.type, "__match_args__", names);                           \
    }
#include "objects/classes.h"
    if (!ok) return false;

    // The sequences are collections.abc.Sequence.
    PyObject* abc = PyImport_ImportModule("collections.abc");
    PyObject* sequence = abc ? PyObject_GetAttrString(abc, "Sequence") : nullptr;
    Py_XDECREF(abc);
    ok = sequence != nullptr;
#define VZO_SEQ(E)                                                                                     \
    if (ok && !SeqInfo<pyzel::E_##E>::alias) {                                                        \
        PyObject* r = PyObject_CallMethod(sequence, "register", "O", Cls<pyzel::E_##E::Canon>::type); \
        ok = r != nullptr;                                                                            \
        Py_XDECREF(r);                                                                                \
    }
#include "objects/classes.h"
    Py_XDECREF(sequence);
    return ok;
}

}  // namespace vezor::objects
