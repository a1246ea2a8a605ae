// The process-wide handle registry.
//
// Every value that crosses the library's interface lives here under a handle: a signed
// 64-bit number issued from 1 upward and never reused. The registry keeps a strong
// reference to each value with a reference count that starts at 0; IncRef raises it and
// DecRef lowers it, removing the entry when a raised count comes back to 0. Any thread may
// call. Registrations, count changes and lookups run side by side, each entry changing by
// atomic steps of its own; a lookup writes nothing: it hands out the value in place, valid
// while the calling thread stays inside the registry (Lookup, Scope). A removed value is
// destroyed once no thread that could have looked it up is inside any more, within
// milliseconds, by the thread that removed it where it can (table.cpp, registry_lock.h). NumHandles waits until no operation is halfway, so its count is one that
// the registry really had. With GOPY_HANDLE_TRACE set at start-up, every registration and
// count change writes one line to standard output, in the order of the events.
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

// A registered value seen in place: valid while the calling thread stays inside the
// registry. `owner` is the registry's own reference, for what must outlive the call.
struct Ref {
    void* ptr = nullptr;
    const Type* type = nullptr;
    const std::shared_ptr<void>* owner = nullptr;
    explicit operator bool() const { return ptr != nullptr; }
    // A reference of its own to `part`, a place inside the value.
    std::shared_ptr<void> share(void* part) const { return std::shared_ptr<void>(*owner, part); }
};

struct Deferred;

// What a Scope needs inline: whether the process has only ever had one thread, and that
// thread's depth of Scopes and what it deferred meanwhile (table.cpp). Only the one thread
// of a process without threads touches them.
namespace detail {
inline bool processAlone() noexcept {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
}
extern int aloneDepth;
extern Deferred* aloneDeferred;
}  // namespace detail

// Keeps the calling thread inside the registry, once a lookup has entered, until the end of
// the outermost Scope: the exported functions run their work in one. Registrations and count
// changes made inside never wait for anybody; nothing inside may call into Python, start a
// thread or wait for another thread that uses the registry. In a process that has never had
// a second thread, a Scope only counts its depth, inline.
class Scope {
public:
    Scope() noexcept {
        if (detail::processAlone()) {
            ++detail::aloneDepth;
            how_ = kAlone;
        } else {
            how_ = enterScope();
        }
    }
    ~Scope() {
        if (how_ == kAlone) {
            if (--detail::aloneDepth == 0 && detail::aloneDeferred) destroyAloneDeferred();
            // A call that began alone may have started a thread (background tasks) and
            // entered afterwards.
            if (detail::processAlone()) return;
        } else if (how_ == kNested) {
            return;
        }
        leaveScope(how_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    // kAlone: begun in a process without threads; kOwner: the outermost of the thread that
    // holds the registry's bias, whose state lies beside the bias (registry_lock.h).
    enum { kNested, kOuter, kAlone, kOwner };
    static int enterScope() noexcept;
    static void leaveScope(int how) noexcept;
    static void destroyAloneDeferred() noexcept;
    static void leaveOwner() noexcept;
    int how_;
};

// Leaves the registry now: what the calling thread looked up in place may go. A later
// lookup enters again.
void Leave() noexcept;

// Storage that a writer has just unpublished, destroyed by `destroy` once no thread that may
// have reached it is inside the registry: never before the calling thread's outermost Scope
// has ended, nor while another thread that was inside at the call is still inside.
struct Deferred {
    Deferred* next = nullptr;
    void (*destroy)(Deferred*) = nullptr;
};
void Defer(Deferred* d) noexcept;
// True while no other thread can be inside the registry together with the calling thread,
// which is inside (a process with one thread, or the thread that owns the registry's bias):
// a writer may then skip its lock.
bool InsideAlone() noexcept;

// The value of a handle in place; empty for a nil or unknown handle. The calling thread is
// inside from then on (until its Scope ends, or Leave).
Ref Lookup(GoHandle handle);

GoHandle Register(const char* typeName, Var value);  // -1 for a nil value, nothing stored
void IncRef(CGoHandle handle);
// Below 0: Fault::Value, count left as it was. Leaves the registry (see Leave).
void DecRef(CGoHandle handle);
// The value of a handle, or an empty Var with `*error` set (when given) to the reason.
Var VarFromHandleTry(GoHandle handle, const char* typeName, std::string* error);
Var VarFromHandle(GoHandle handle, const char* typeName);
// The handles registered. The calling thread must not be inside (it leaves first).
int64_t NumHandles();

// True when the value holds nothing.
inline bool IfaceIsNil(const Var& value) { return !value; }

// The record of type `want` in `value`: the value itself, or the record embedded as its
// first field, followed through first fields. Empty when there is none; Fault::Type when
// the value is not a record.
Var Embed(const Var& value, const Type& want);
Ref Embed(const Ref& value, const Type& want);

// The trace rendering of a value (the %v of the trace lines).
std::string Render(const Var& value);

// What the tests observe of the registry's lock.
namespace inspect {
// The reader slot through which the calling thread takes the registry shared.
int ReaderSlot();
// The threads inside the registry now, summed over the reader slots.
int64_t ReadersInside();
// The table's nodes and pages made and not yet deleted.
int64_t TableParts();
// The table's pages allocated so far (pages kept for reuse not counted again).
int64_t PagesAllocated();
// The table's nodes and pages linked into it so far, whether deleted since or not.
int64_t PartsLinked();
// Whether one thread holds the registry's bias now.
bool Biased();
// Points where the tests can hold a thread or make a step fail; null when unused. Set only
// by tests, while no other thread uses the registry.
struct Hooks {
    void (*advance)(GoHandle h) = nullptr;  // registration of h, before it makes the next page
    void (*allocate)() = nullptr;           // before a table part is allocated; may throw
    void (*backoff)() = nullptr;            // a reader that found a writer, its counter raised
    void (*forkPrepared)() = nullptr;       // fork holds the registry, before the fork itself
    void (*counting)() = nullptr;           // NumHandles, while it has the registry to itself
    // The reclaimer, before it destroys what a live thread has left past its grace period:
    // false leaves it to that thread. Set and read atomically (the reclaimer runs meanwhile).
    bool (*reapLeft)() = nullptr;
    // The points between the steps of the grace periods and of a sequence's window, where a
    // test holds a thread to force an interleaving. Set and read atomically (other threads,
    // the reclaimer among them, run meanwhile); each costs a load and a branch, on the ways
    // of a process that has had threads only.
    // A reader that has read the epoch (given), before it raises its counter.
    void (*entering)(uint64_t epoch) = nullptr;
    // The advancer, having seen no reader counted in the parity it moves to, before it
    // stores the epoch (given: the one it moves from).
    void (*advancing)(uint64_t epoch) = nullptr;
    // A writer that has stored half of a sequence's new window (its version odd).
    void (*publishing)() = nullptr;
};
extern Hooks hooks;
// Calls a hook when set.
template <class... A>
inline void hook(void (*Hooks::*which)(A...), A... args) {
    if (auto f = __atomic_load_n(&(hooks.*which), __ATOMIC_ACQUIRE)) f(args...);
}
// The grace periods' epoch.
uint64_t Epoch();
// Moves the epoch on as far as the readers allow, as the reclaimer does; waits for a
// collection that runs.
void Collect();
}  // namespace inspect

}  // namespace vezor::gopyh
