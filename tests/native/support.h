// Helpers shared by the native tests: the interpreter lock, pending Python errors, texts
// handed out by the library, child processes and the process's thread count.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vtest {

// Holds the interpreter lock for its scope. The interpreter is started once per process;
// the thread that starts it lets the lock go at once, so that code outside such a scope
// runs without it (and caller errors there end the process).
class Gil {
public:
    Gil();
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// The pending Python exception as "TypeName: message", cleared; "" when none is pending.
// Needs the interpreter lock.
std::string takeError();

// The text of a buffer handed out by the library, which is then released. A null pointer
// is reported as a failure and gives "<null>".
std::string take(char* text);

// Runs a program to its end and collects what it wrote.
struct Outcome {
    int exitCode = -1;  // the exit status, or -(signal number) when a signal ended it
    std::string out;
    std::string err;
};
// `env` changes the current environment: a name with a value sets it, a name without one
// removes it.
Outcome runProgram(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

// The number of threads of this process, from /proc/self/status.
int processThreads();

// Threads for tests that ask for "one per core": at least 4.
unsigned coreThreads();

}  // namespace vtest
