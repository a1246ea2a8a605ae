/*
 * Implements the shared test helpers and the test program's entry point. Gil starts the embedded
 * interpreter on first use and gives up the lock at once, keeping the starting thread's state so
 * that main can restore it and finalize at the end. runProgram launches a child with an edited
 * environment, drains its stdout and stderr through pipes until both close, then waits for it to
 * exit.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "pyzel/pyzel.h"

extern char** environ;

namespace vtest {

std::once_flag pythonStarted;
// Stays null when no test ever builds a Gil; main then skips finalizing.
PyThreadState* mainThreadState = nullptr;  // set once the interpreter runs

Gil::Gil() {
    // Only the first Gil starts the interpreter; PyEval_SaveThread releases the lock, so
    // PyGILState_Ensure can take it from any thread, this one included.
    std::call_once(pythonStarted, [] {
        Py_InitializeEx(0);
        mainThreadState = PyEval_SaveThread();
    });
    state_ = PyGILState_Ensure();
}

Gil::~Gil() { PyGILState_Release(state_); }

std::string takeError() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // Normalizing makes `type` a class, so reading tp_name from it is valid.
    PyErr_NormalizeException(&type, &value, &trace);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    text += ": ";
    if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
        if (const char* u = PyUnicode_AsUTF8(s)) text += u;
        Py_DECREF(s);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

std::string take(char* text) {
    EXPECT_NE(text, nullptr) << "a text handed out is never a null pointer";
    if (!text) return "<null>";
    std::string s = text;
    std::free(text);
    return s;
}

Outcome runProgram(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    std::vector<std::string> envStrings;
    // Drops every inherited entry named in `env`, so a name given without a value ends up unset
    // and one given with a value appears only once; e.g. {"GOPY_HANDLE_TRACE", nullopt} removes
    // that variable.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool changed = std::any_of(env.begin(), env.end(), [&](auto& c) { return c.first == name; });
        if (!changed) envStrings.push_back(entry);
    }
    for (auto& [name, value] : env)
        if (value) envStrings.push_back(name + "=" + *value);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn needs non-const char*, so pointers are taken into a local copy that outlives the
    // spawn.
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    Outcome outcome;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these ends out of the child; the dup2 targets 1 and 2 do not inherit the
    // flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write ends, or reads would never see end-of-file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        close(outPipe[0]);
        close(errPipe[0]);
        return outcome;
    }
    // Polling both pipes avoids blocking on one while the child stalls on a full other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives -9.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return outcome;
}

int processThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    ADD_FAILURE() << "no Threads: line in /proc/self/status";
    return -1;
}

// hardware_concurrency may report 0, so the floor of 4 applies then too.
unsigned coreThreads() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace vtest

// Tests also call the registry's own operations, which (unlike the exported functions) do
// not wait for the library's start-up: every test, and the listing of the tests, begins
// after it.
int main(int argc, char** argv) {
    vezor::pyzel::awaitStartup();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (vtest::mainThreadState) {  // the thread that started the interpreter ends it
        PyEval_RestoreThread(vtest::mainThreadState);
        // A failed finalization turns the run's result into failure.
        if (Py_FinalizeEx() != 0) result = 1;
    }
    return result;
}
