// The reference registry of the thread benchmark: the library's registry operations over an
// unordered_map guarded by one std::shared_mutex, taken exclusively by Register, IncRef and
// DecRef and shared by lookups and NumHandles; lookups copy the value out (held_copies.h).
// It replaces the library's table (the rest of the library is built unchanged beside it), so
// that the benchmark shows what the library's registry gains over the plain shape under the
// same calls.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "gopyh/handle.h"
#include "gopyh/trace.h"
#include "held_copies.h"

namespace vezor::gopyh {

namespace {

struct Entry {
    Var var;
    int64_t count = 0;
};

struct Registry {
    std::shared_mutex lock;
    std::unordered_map<GoHandle, Entry> table;
    GoHandle lastHandle = 0;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed, as the library's
    return *r;
}

}  // namespace

GoHandle Register(const char* typeName, Var value) {
    if (IfaceIsNil(value)) return -1;
    Registry& r = registry();
    std::string shown = handleTrace ? Render(value) : std::string();
    std::unique_lock guard(r.lock);
    GoHandle h = r.lastHandle + 1;
    r.table.emplace(h, Entry{std::move(value), 0});
    r.lastHandle = h;
    if (handleTrace) traceLine("gopy Registered: %s %s %lld\n", typeName, shown.c_str(), static_cast<long long>(h));
    return h;
}

void IncRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    std::unique_lock guard(r.lock);
    auto it = r.table.find(handle);
    if (it == r.table.end()) return;
    ++it->second.count;
    if (handleTrace) traceLine("gopy IncRef: %lld: %lld\n", handle, static_cast<long long>(it->second.count));
}

void DecRef(CGoHandle handle) {
    if (handle < 1) return;
    Registry& r = registry();
    Var released;  // destroyed after the lock is released
    std::unique_lock guard(r.lock);
    auto it = r.table.find(handle);
    if (it == r.table.end()) return;
    int64_t c = it->second.count - 1;
    if (c < 0) {
        Var v = it->second.var;
        guard.unlock();
        raise(Fault::Value, "gopy DecRef ref count %lld for handle: %lld, ifc %s", static_cast<long long>(c), handle,
              Render(v).c_str());
    }
    if (c > 0) {
        it->second.count = c;
        if (handleTrace) traceLine("gopy DecRef: %lld: %lld\n", handle, static_cast<long long>(c));
        return;
    }
    released = std::move(it->second.var);
    r.table.erase(it);
    if (handleTrace) traceLine("gopy DecRef: %lld\n", handle);
}

Var VarFromHandleTry(GoHandle handle, const char*, std::string* error) {
    if (handle < 1) {
        if (error) *error = "gopy: nil handle";
        return {};
    }
    Registry& r = registry();
    {
        std::shared_lock guard(r.lock);
        auto it = r.table.find(handle);
        if (it != r.table.end()) return it->second.var;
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
    return static_cast<int64_t>(r.table.size());
}

VZ_HELD_COPIES_INTERFACE

}  // namespace vezor::gopyh
