// The process-wide handle registry.
//
// Every value that crosses the library's interface lives here under a handle: a signed
// 64-bit number issued from 1 upward and never reused. The registry keeps a strong
// reference to each value with a reference count that starts at 0; IncRef raises it and
// DecRef lowers it, removing the entry when a raised count comes back to 0. Any thread may
// call: every operation holds the registry's lock shared while it touches the table, and
// each entry changes by atomic steps of its own (table.cpp, registry_lock.h). With
// GOPY_HANDLE_TRACE set at start-up, every registration and count change holds the
// registry exclusively and writes one line to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vezor::gopyh {

using GoHandle = int64_t;
using CGoHandle = long long;

// What the registry knows of a registered value's dynamic type.
struct Type {
    enum Kind : uint8_t { Record, Sequence, Interface };

    const char* name;    // "features.MacroDeclaration", "[]int64", "base.IZelModel"
    Kind kind;
    bool hasFields;      // records: false for the records without fields
    const void* id;      // values whose types have equal ids are of one type
    const Type* first;   // records: the record embedded as the first field, or null
    void* (*firstOf)(void* record);  // where that first field lies in a record
    // The value seen as the interface `iface`, or null when its type does not implement it.
    void* (*as)(const void* iface, void* value);
    // Writes the trace rendering of a value; null renders "&{}".
    int (*render)(const void* value, char* buf, size_t size);
};

// A registered value: a strong reference and its dynamic type. A reference into a larger
// value (a field, an element) shares ownership of that value.
struct Var {
    std::shared_ptr<void> ptr;
    const Type* type = nullptr;
    explicit operator bool() const { return ptr.get() != nullptr; }
};

// Misuse by the caller, reported once at the exported boundary.
enum class Fault : uint8_t { Type, Value, Index, Memory, Runtime };

struct CallerError {
    Fault fault;
    std::string message;
};

[[noreturn]] void raise(Fault fault, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads the trace switch; the library's start-up calls it once, before any registration.
void initTrace();

GoHandle Register(const char* typeName, Var value);  // -1 for a nil value, nothing stored
void IncRef(CGoHandle handle);
void DecRef(CGoHandle handle);  // below 0: Fault::Value, count left as it was
// The value of a handle, or an empty Var with `*error` set (when given) to the reason.
Var VarFromHandleTry(GoHandle handle, const char* typeName, std::string* error);
Var VarFromHandle(GoHandle handle, const char* typeName);
int64_t NumHandles();

// True when the value holds nothing.
inline bool IfaceIsNil(const Var& value) { return !value; }

// The record of type `want` in `value`: the value itself, or the record embedded as its
// first field, followed through first fields. Empty when there is none; Fault::Type when
// the value is not a record.
Var Embed(const Var& value, const Type& want);

// The trace rendering of a value (the %v of the trace lines).
std::string Render(const Var& value);

// What the tests observe of the registry's lock.
namespace inspect {
// The reader slot through which the calling thread takes the registry shared.
int ReaderSlot();
// The threads inside the registry now, summed over the reader slots.
int64_t ReadersInside();
}  // namespace inspect

}  // namespace vezor::gopyh
