// Loads the module's shared object and makes the first calls into it, for the start-up
// tests, which run it as a child process and read what it prints.
//
//   startup_probe MODULE numhandles THREADS  every thread's first call is NumHandles;
//                                            prints "n <count>" per thread
//   startup_probe MODULE ctor THREADS        every thread's first call is Slice_int64_CTor;
//                                            prints "h <handle>" per thread
//   startup_probe MODULE counts              one thread: Slice_int64_CTor, GoPyInit, two
//                                            IncRef and two DecRef of the handle, then
//                                            IncRef(0) and DecRef(42); prints "done"
//   startup_probe MODULE exit                loads the module and exits at once, while its
//                                            start-up may still be running
//   startup_probe MODULE unload              threads register, set texts and release; the
//                                            module is closed while some of them are alive,
//                                            which then end; it is opened and used again;
//                                            prints "done"
//
// The threads are started and spinning before the library is loaded, and all are let go
// the moment its functions are found, so their first calls meet a start-up that has only
// just begun. Output goes straight to descriptor 1, after the trace lines the calls write.
#include <Python.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"

using probe::fail;
using probe::find;
using probe::say;

namespace {

// Registers texts and sequences and releases them from several threads (so that the
// registry's background thread starts and the threads' records are made), closes the module
// while half of the threads are still alive and the background thread may be at work, lets
// those threads end some time later, and opens and uses the module again.
void unload(const char* module) {
    struct Calls {
        long long (*ctor)();
        void (*append)(long long, char*);
        void (*inc)(long long);
        void (*dec)(long long);
    };
    auto open = [module] {
        void* lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!lib) fail(dlerror());
        return std::make_pair(lib, Calls{find<long long (*)()>(lib, "Slice_string_CTor"),
                                         find<void (*)(long long, char*)>(lib, "Slice_string_append"),
                                         find<void (*)(long long)>(lib, "IncRef"),
                                         find<void (*)(long long)>(lib, "DecRef")});
    };
    auto churn = [](const Calls& c) {
        char text[] = "a text that lives in its own block";
        for (int i = 0; i < 2000; ++i) {
            long long h = c.ctor();
            c.inc(h);
            for (int k = 0; k < 5; ++k) c.append(h, text);
            c.dec(h);
        }
    };
    const auto [lib, calls0] = open();
    const Calls calls = calls0;  // a lambda may not capture a structured binding (C++17)
    constexpr int kThreads = 8;
    std::atomic<int> worked{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            churn(calls);
            worked.fetch_add(1);
            // Half of the threads outlive the module's closing.
            if (t % 2) return;
            while (!closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    }
    while (worked.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int t = 1; t < kThreads; t += 2) pool[static_cast<size_t>(t)].join();
    if (dlclose(lib) != 0) fail(dlerror());
    closed.store(true);
    for (int t = 0; t < kThreads; t += 2) pool[static_cast<size_t>(t)].join();
    // Whatever the module left running has had time to run on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto [again, more0] = open();
    const Calls more = more0;
    std::thread([&] { churn(more); }).join();
    churn(more);
    if (dlclose(again) != 0) fail(dlerror());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
    probe::name = "startup_probe";
    if (argc < 3) fail("usage: startup_probe MODULE MODE [THREADS]");
    // The module resolves the interpreter's symbols against this program, which never
    // starts an interpreter.
    if (Py_IsInitialized()) fail("an interpreter is running");
    const char* module = argv[1];
    std::string mode = argv[2];

    if (mode == "exit") {
        if (!dlopen(module, RTLD_NOW | RTLD_LOCAL)) fail(dlerror());
        return 0;
    }

    if (mode == "counts") {
        void* lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!lib) fail(dlerror());
        auto ctor = find<long long (*)()>(lib, "Slice_int64_CTor");
        auto init = find<void (*)()>(lib, "GoPyInit");
        auto inc = find<void (*)(long long)>(lib, "IncRef");
        auto dec = find<void (*)(long long)>(lib, "DecRef");
        long long h = ctor();
        init();
        inc(h);
        inc(h);
        dec(h);
        dec(h);
        inc(0);
        dec(42);
        say("done");
        return 0;
    }

    if (mode == "unload") {
        unload(module);
        say("done");
        return 0;
    }

    int threads = argc > 3 ? std::atoi(argv[3]) : 0;
    if (threads < 1) fail("THREADS must be positive");
    if (mode != "numhandles" && mode != "ctor") fail("unknown mode " + mode);

    std::atomic<long long (*)()> first{nullptr};
    std::atomic<int> spinning{0};
    std::vector<long long> results(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            spinning.fetch_add(1);
            long long (*f)() = nullptr;
            while (!(f = first.load(std::memory_order_acquire))) std::this_thread::yield();
            results[static_cast<size_t>(t)] = f();
        });
    }
    while (spinning.load() < threads) std::this_thread::yield();

    void* lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail(dlerror());
    first.store(find<long long (*)()>(lib, mode == "ctor" ? "Slice_int64_CTor" : "NumHandles"),
                std::memory_order_release);
    for (auto& t : pool) t.join();
    for (long long r : results) say((mode == "ctor" ? "h " : "n ") + std::to_string(r));
    return 0;
}
