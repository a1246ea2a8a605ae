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
#ifdef VZ_SANITIZED
    // ThreadSanitizer ends children that start threads after a fork; the runtimes' own
    // locks, inherited held, can hang such a child (the alarm below then fails the test by
    // load alone).
    GTEST_SKIP() << "the sanitizers' runtimes do not support threads after a multi-threaded fork";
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
    // The forks land while every submitter is busy handing out tasks.
    while (started.load() < kSubmitters) std::this_thread::yield();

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

// --- records without fields take no room --------------------------------------------------

namespace records {
using namespace vezor;

TEST(NoRoom, FieldsWithoutFieldsTakeNoSpaceInTheirRecords) {
    using Text = vezor::String;
    EXPECT_EQ(sizeof(identity::IdEdgeSignal), 2 * sizeof(Text));
    EXPECT_EQ(sizeof(identity::IdStitchingBuildSpec::Input), sizeof(Text));
    EXPECT_EQ(sizeof(identity::IdStitchingBuildSpec::EdgeSignal), 2 * sizeof(Text));
    EXPECT_EQ(sizeof(identity::IdStitchingModel), 2 * sizeof(Slice<identity::IdEdgeSignal>));
    EXPECT_EQ(sizeof(features::EntityFeaturesModel),
              sizeof(Slice<identity::IdStitchingModelInput>) + sizeof(identity::IdStitchingModel) +
                  2 * sizeof(std::shared_ptr<void>));
    EXPECT_EQ(sizeof(zel::ResourceDeclSpec), sizeof(Text) + sizeof(features::FeatureTableBuildSpec));
}

// The embedded first record still resolves: an IdStitchingModel handle serves a lookup of
// its BaseZelModel, and the record's own fields are untouched by a copy into it.
TEST(NoRoom, EmbeddedRecordWithoutFieldsStillResolves) {
    vtest::Gil gil;
    long long m = identity_IdStitchingModel_CTor();
    long long inputs = identity_IdStitchingModel_Inputs_Get(m);
    long long input = identity_IdStitchingModelInput_CTor();
    Slice_identity_IdStitchingModelInput_append(inputs, input);
    {
        vezor::gopyh::Scope inside;  // the records are used in place
        auto base = recordNeed<base::BaseZelModel>(m);
        auto model = recordNeed<identity::IdStitchingModel>(m);
        EXPECT_EQ(static_cast<void*>(base.ptr), static_cast<void*>(&model->BaseZelModel));
        *base = base::BaseZelModel{};
        model->BaseZelModel = base::BaseZelModel{};
    }
    EXPECT_EQ(Slice_identity_IdStitchingModelInput_len(inputs), 1);
    EXPECT_EQ(vtest::takeError(), "");
}

// A ZelModel sequence of any length has no storage of its own: it and every element handle
// refer to the empty location, through appends, growth and sub-sequences.
TEST(NoRoom, ZelModelSequencesAllocateNothing) {
    vtest::Gil gil;
    const void* empty = emptyLocation;
    auto storageOf = [](long long h) { return gopyh::VarFromHandle(h, "[]base.ZelModel"); };
    long long seq = Slice_base_ZelModel_CTor();
    long long value = base_ZelModel_CTor();
    for (int i = 0; i < 100000; ++i) Slice_base_ZelModel_append(seq, value);
    long long sub = Slice_base_ZelModel_subslice(seq, 3, 70000);
    Slice_base_ZelModel_append(sub, value);
    for (long long h : {seq, sub}) {
        auto s = std::static_pointer_cast<Slice<base::ZelModel>>(storageOf(h).ptr);
        gopyh::Scope inside;  // the window is read in place
        auto w = s->window();
        EXPECT_EQ(static_cast<const void*>(w.first), empty);
        EXPECT_EQ(w.store, nullptr) << "the sequence has a storage of its own";
    }
    EXPECT_EQ(Slice_base_ZelModel_len(seq), 100000);
    EXPECT_EQ(Slice_base_ZelModel_len(sub), 69998);
    for (long long idx : {0LL, 1LL, 99999LL}) {
        gopyh::Var e = gopyh::VarFromHandle(Slice_base_ZelModel_elem(seq, idx), "base.ZelModel");
        EXPECT_EQ(static_cast<const void*>(e.ptr.get()), empty);
    }
    EXPECT_EQ(static_cast<const void*>(gopyh::VarFromHandle(Slice_base_ZelModel_elem(sub, 69997), "").ptr.get()),
              empty);
    EXPECT_EQ(vtest::takeError(), "");
}
}  // namespace records
