// Loads the module's shared object with this program's own operator new in place of the C++
// library's, so that the edge tests can make allocations fail or count them. The module's
// calls of operator new resolve to the definitions below (the program exports them).
//
//   edge_probe MODULE startup-fails        every operator new fails while the module loads;
//                                          then prints "n <NumHandles>" and, after one
//                                          Slice_int64_CTor, "h <handle>"
//   edge_probe MODULE startup-fails-again  operator new keeps failing for the first call too
//   edge_probe MODULE quiet-misses         prints "new <count>": the operator new calls made
//                                          by the compile and model-interface functions
//                                          given nil and unknown receivers
#include <Python.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "probe.h"

using probe::fail;
using probe::find;
using probe::say;

// The sanitizers' runtimes own operator new: built with one, the probe keeps theirs, and the
// tests that need this one skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VZ_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VZ_OWN_NEW 0
#endif
#endif
#ifndef VZ_OWN_NEW
#define VZ_OWN_NEW 1
#endif

namespace {
std::atomic<bool> failNew{false};
std::atomic<long> newCalls{0};
}  // namespace

#if VZ_OWN_NEW
namespace {
void* allocate(std::size_t n) {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    if (failNew.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

int main(int argc, char** argv) {
    probe::name = "edge_probe";
    if (argc != 3) fail("usage: edge_probe MODULE MODE");
    // The module resolves the interpreter's symbols against this program, which never
    // starts an interpreter.
    if (Py_IsInitialized()) fail("an interpreter is running");
    const std::string mode = argv[2];
    if (mode != "startup-fails" && mode != "startup-fails-again" && mode != "quiet-misses")
        fail("unknown mode " + mode);

    failNew = mode != "quiet-misses";
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (mode != "startup-fails-again") failNew = false;
    if (!lib) fail(dlerror());
    auto numHandles = find<long long (*)()>(lib, "NumHandles");

    if (mode != "quiet-misses") {
        say("n " + std::to_string(numHandles()));
        say("h " + std::to_string(find<long long (*)()>(lib, "Slice_int64_CTor")()));
        return 0;
    }

    numHandles();  // start-up has completed
    auto projectCompile = find<void (*)(long long, char)>(lib, "zel_ZelProject_Compile");
    auto modelCompile = find<void (*)(long long, long long, char)>(lib, "features_EntityFeaturesModel_Compile");
    auto izCompile = find<char* (*)(long long, long long)>(lib, "base_IZelModel_Compile");
    auto izInputs = find<long long (*)(long long)>(lib, "base_IZelModel_GetInputs");
    auto izSql = find<char* (*)(long long)>(lib, "base_IZelModel_GetSql");
    auto izRun = find<long long (*)(long long, long long, long long)>(lib, "base_IZelModel_Run");
    const long long misses[] = {0, -1, 1LL << 62};
    newCalls = 0;
    for (long long h : misses) {
        for (char goRun : {0, 1}) {
            projectCompile(h, goRun);
            modelCompile(h, 0, goRun);
        }
        std::free(izCompile(h, 0));  // texts handed out come from malloc, not operator new
        izInputs(h);
        std::free(izSql(h));
        izRun(h, 0, 7);
    }
    say("new " + std::to_string(newCalls.load()));
    return 0;
}
