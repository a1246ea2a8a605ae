// Helpers of the probe programs, which load the built module with dlopen in a child process
// and print what the tests read.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace probe {

inline const char* name = "probe";  // the program's name in its messages

// One line to descriptor 1, after whatever the library wrote there.
inline void say(const std::string& line) {
    std::string s = line + "\n";
    if (write(1, s.data(), s.size()) < 0) std::_Exit(3);
}

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", name, why.c_str());
    std::exit(2);
}

template <class F>
F find(void* lib, const char* symbol) {
    void* f = dlsym(lib, symbol);
    if (!f) fail(std::string("no symbol ") + symbol);
    return reinterpret_cast<F>(f);
}

}  // namespace probe
