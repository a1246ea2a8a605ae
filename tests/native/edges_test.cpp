// The library at the edges of a process: failures that are not caller errors, a start-up
// that fails at load, receivers that find nothing, and fork() while the background pool is
// busy. Loading cases run the built module in a child process (edge_probe).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pyzel/exports.h"
#include "pyzel/pyzel.h"
#include "support.h"

namespace {

using namespace vezor::pyzel;

// --- the boundary reports every kind of exception ---------------------------------------

TEST(Boundary, EveryExceptionBecomesARuntimeErrorAndANeutralResult) {
    vtest::Gil gil;
    char* text = guarded<char*>([]() -> char* { throw std::runtime_error("no luck"); });
    EXPECT_EQ(vtest::take(text), "");
    EXPECT_EQ(vtest::takeError(), "RuntimeError: no luck");

    EXPECT_EQ(guarded<long long>([]() -> long long {
                  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                          "thread");
              }),
              0);
    EXPECT_EQ(vtest::takeError().rfind("RuntimeError: thread: ", 0), 0u);

    guarded<void>([] { throw 42; });
    EXPECT_EQ(vtest::takeError(), "RuntimeError: unexpected failure inside the library");
}

// --- loading and the receivers of the operations -----------------------------------------

struct ProbeRun {
    int exitCode;
    std::vector<std::string> lines;
    std::string err;
};

ProbeRun probe(const std::string& mode) {
    vtest::Outcome o = vtest::runProgram({VEZOR_EDGE_PROBE_PATH, VEZOR_MODULE_PATH, mode},
                                         {{"GOPY_HANDLE_TRACE", "1"}});
    ProbeRun run{o.exitCode, {}, o.err};
    std::istringstream out(o.out);
    for (std::string line; std::getline(out, line);) run.lines.push_back(line);
    return run;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VZ_SANITIZED 1
#endif
#endif

// The probe replaces operator new, which the sanitizers' runtimes own.
#ifdef VZ_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "needs its own operator new"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

// No memory while the module loads: the import goes on, and the first call completes the
// start-up (the trace switch is read: its registration is traced).
TEST(EdgeStartup, StartupThatFailsAtLoadIsCompletedByTheFirstCall) {
    SKIP_UNDER_SANITIZERS();
    ProbeRun run = probe("startup-fails");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.lines, (std::vector<std::string>{"n 0", "gopy Registered: []int64 &[len=0 cap=0] 1", "h 1"}));
}

// A call whose start-up fails again reports it; a caller without the interpreter lock meets
// the fatal error, as for any failure there.
TEST(EdgeStartup, CallWhoseStartupFailsReportsIt) {
    SKIP_UNDER_SANITIZERS();
    ProbeRun run = probe("startup-fails-again");
    EXPECT_EQ(run.exitCode, -SIGABRT);
    EXPECT_EQ(run.err, "_vezor: fatal error: out of memory\n");
    EXPECT_TRUE(run.lines.empty());
}

// Nil and unknown receivers are a quiet no-op: nothing is allocated for them.
TEST(EdgeStartup, MissedReceiversAllocateNothing) {
    SKIP_UNDER_SANITIZERS();
    ProbeRun run = probe("quiet-misses");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.lines, std::vector<std::string>{"new 0"});
}

// --- fork() while the background pool is busy --------------------------------------------

// Threads without the interpreter lock keep handing compiles to the pool while the main
// thread forks: every child hands out compiles of its own, gets workers of its own and ends.
TEST(EdgeFork, ChildOfABusyPoolGetsAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends children that start threads after a fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer ends children that start threads after a fork";
#endif
#endif
    constexpr int kChildren = 25;
    long long project = zel_LoadProject(nullptr);
    long long model = features_EntityFeaturesModel_CTor();
    long long context = base_ZelContext_CTor();
    for (long long h : {project, model, context}) IncRef(h);
    constexpr int kSubmitters = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t)
        submitters.emplace_back([&] {
            zel_ZelProject_Compile(project, 1);
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                zel_ZelProject_Compile(project, 1);
                features_EntityFeaturesModel_Compile(model, context, 1);
            }
        });
    // Every thread has made its first use of the registry before the forks (its own
    // per-thread state is another matter), so that the children meet the pool's state alone.
    while (started.load() < kSubmitters) std::this_thread::yield();
    NumHandles();

    int hung = 0, failed = 0;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);  // a child stuck on a lock held at the fork dies
            for (int k = 0; k < 100; ++k) {
                zel_ZelProject_Compile(project, 1);
                features_EntityFeaturesModel_Compile(model, context, 1);
            }
            _exit(vtest::processThreads() > 1 ? 0 : 1);  // its workers are running
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    for (auto& t : submitters) t.join();
    for (long long h : {project, model, context}) DecRef(h);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
