// The parts of the registry that do not touch its table: caller errors, the trace switch
// and its writer, renderings, and Embed.
#include "gopyh/handle.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gopyh/trace.h"

namespace vezor::gopyh {

// The tests' hooks; the core reaches some of them too (a sequence's window), so they live
// here, beside every registry the library is built with.
namespace inspect {
Hooks hooks;
}

bool handleTrace = false;

void raise(Fault fault, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    throw CallerError{fault, buf};
}

void initTrace() {
    const char* v = std::getenv("GOPY_HANDLE_TRACE");
    handleTrace = v != nullptr && v[0] != '\0';
}

void traceLine(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = n < static_cast<int>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf - 1;
    // A signal may interrupt a write that waits for room (EINTR, nothing written), and a
    // write may take only part of the line: both go on with what is left.
    const char* p = buf;
    while (len > 0) {
        ssize_t w = ::write(1, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
}

std::string Render(const Var& value) {
    char buf[128] = "&{}";
    if (value.type && value.type->render) value.type->render(value.ptr.get(), buf, sizeof buf);
    return buf;
}

namespace {
// The type of the record of type `want` in a value of type `t` and where it lies, starting
// from `address`: the value itself or its first embedded record, followed through first
// fields. Null when there is none; Fault::Type when the value is not a record.
const Type* embedded(const Type* t, const Type& want, void*& address) {
    for (;;) {
        if (t == &want || t->id == want.id) return t;
        if (t->kind != Type::Record) raise(Fault::Type, "a %s is not a record", t->name);
        if (!t->hasFields || !t->first) return nullptr;
        address = t->firstOf(address);
        t = t->first;
    }
}
}  // namespace

Var Embed(const Var& value, const Type& want) {
    if (IfaceIsNil(value)) return {};
    void* address = value.ptr.get();
    const Type* t = embedded(value.type, want, address);
    if (!t) return {};
    return Var{std::shared_ptr<void>(value.ptr, address), t};
}

Ref Embed(const Ref& value, const Type& want) {
    if (!value) return {};
    void* address = value.ptr;
    const Type* t = embedded(value.type, want, address);
    if (!t) return {};
    return Ref{address, t, value.owner};
}

}  // namespace vezor::gopyh
