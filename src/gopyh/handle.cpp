#include "gopyh/handle.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vezor::gopyh {

namespace {

struct Entry {
    std::shared_ptr<void> ptr;
    const Type* type = nullptr;  // null: free slot
    int64_t count = 0;
};

// Handles index a table of fixed-size pages. A page is released once every handle it can
// hold has been issued and removed, so memory follows the live handles, not the issued ones.
constexpr int kPageBits = 10;
constexpr int64_t kPageSize = int64_t{1} << kPageBits;

struct Page {
    Entry slots[kPageSize];
    int64_t live = 0;
};

struct Registry {
    std::shared_mutex lock;
    std::vector<std::unique_ptr<Page>> pages;
    GoHandle lastHandle = 0;
    int64_t live = 0;
    std::atomic<bool> trace{false};  // set once at start-up

    // The entry of a registered handle, or null. Caller holds the lock.
    Entry* find(GoHandle h) {
        uint64_t i = static_cast<uint64_t>(h - 1);
        uint64_t p = i >> kPageBits;
        if (h < 1 || p >= pages.size() || !pages[p]) return nullptr;
        Entry& e = pages[p]->slots[i & (kPageSize - 1)];
        return e.type ? &e : nullptr;
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: handles outlive static destructors
    return *r;
}

// One line, formatted whole, written with one call to descriptor 1 (the caller holds the
// exclusive lock, so lines keep the order of the events).
void traceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void traceLine(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = n < static_cast<int>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf - 1;
    const char* p = buf;
    while (len > 0) {
        ssize_t w = ::write(1, p, len);
        if (w < 0) return;
        p += w;
        len -= static_cast<size_t>(w);
    }
}

}  // namespace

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
    registry().trace.store(v != nullptr && v[0] != '\0', std::memory_order_relaxed);
}

std::string Render(const Var& value) {
    char buf[128] = "&{}";
    if (value.type && value.type->render) value.type->render(value.ptr.get(), buf, sizeof buf);
    return buf;
}

GoHandle Register(const char* typeName, Var value) {
    if (IfaceIsNil(value)) return -1;
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    GoHandle h = ++r.lastHandle;
    uint64_t i = static_cast<uint64_t>(h - 1);
    uint64_t p = i >> kPageBits;
    if (p >= r.pages.size()) r.pages.resize(p + 1);
    if (!r.pages[p]) r.pages[p] = std::make_unique<Page>();
    Page& page = *r.pages[p];
    if (r.trace.load(std::memory_order_relaxed))
        traceLine("gopy Registered: %s %s %lld\n", typeName, Render(value).c_str(),
                  static_cast<long long>(h));
    page.slots[i & (kPageSize - 1)] = Entry{std::move(value.ptr), value.type, 0};
    ++page.live;
    ++r.live;
    return h;
}

void IncRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    Entry* e = r.find(handle);
    if (!e) return;
    ++e->count;
    if (r.trace.load(std::memory_order_relaxed)) traceLine("gopy IncRef: %lld: %lld\n", handle, static_cast<long long>(e->count));
}

void DecRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    // Released after the lock, so that no value is destroyed while the registry is held.
    std::shared_ptr<void> released;
    std::unique_ptr<Page> emptyPage;
    std::unique_lock guard(r.lock);
    Entry* e = r.find(handle);
    if (!e) return;
    int64_t c = e->count - 1;
    if (c < 0)
        raise(Fault::Value, "gopy DecRef ref count %lld for handle: %lld, ifc %s",
              static_cast<long long>(c), handle, Render(Var{e->ptr, e->type}).c_str());
    if (c > 0) {
        e->count = c;
        if (r.trace.load(std::memory_order_relaxed)) traceLine("gopy DecRef: %lld: %lld\n", handle, static_cast<long long>(c));
        return;
    }
    released = std::move(e->ptr);
    *e = Entry{};
    --r.live;
    uint64_t p = static_cast<uint64_t>(handle - 1) >> kPageBits;
    if (--r.pages[p]->live == 0 && r.lastHandle >= static_cast<GoHandle>((p + 1) << kPageBits))
        emptyPage = std::move(r.pages[p]);
    if (r.trace.load(std::memory_order_relaxed)) traceLine("gopy DecRef: %lld\n", handle);
}

Var VarFromHandleTry(GoHandle handle, const char*, std::string* error) {
    if (handle < 1) {
        if (error) *error = "gopy: nil handle";
        return {};
    }
    Registry& r = registry();
    {
        std::shared_lock guard(r.lock);
        if (Entry* e = r.find(handle)) return Var{e->ptr, e->type};
    }
    if (error) *error = "gopy: variable handle not registered: " + std::to_string(handle);
    return {};
}

Var VarFromHandle(GoHandle handle, const char* typeName) {
    return VarFromHandleTry(handle, typeName, nullptr);
}

int64_t NumHandles() {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    return r.live;
}

Var Embed(const Var& value, const Type& want) {
    if (IfaceIsNil(value)) return {};
    const Type* t = value.type;
    if (t == &want || t->id == want.id) return value;
    if (t->kind != Type::Record) raise(Fault::Type, "a %s is not a record", t->name);
    if (!t->hasFields || !t->first) return {};
    Var inner{std::shared_ptr<void>(value.ptr, t->firstOf(value.ptr.get())), t->first};
    if (t->first == &want) return inner;
    return Embed(inner, want);
}

}  // namespace vezor::gopyh
