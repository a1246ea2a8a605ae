// Start-up: the first calls into a freshly loaded module, made from many threads at once,
// return only after start-up (trace switch, model factories) has completed. These run the
// built module in a child process (startup_probe) so that every call really is a first one.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pyzel/exports.h"
#include "support.h"
#include "zel/base/base.h"
#include "zel/features/model.h"


namespace {

using namespace vezor;

constexpr int kThreads = 16;

struct ProbeRun {
    int exitCode;
    std::vector<std::string> lines;
    std::string err;
};

// Runs the probe on the built module with GOPY_HANDLE_TRACE set to `trace` (unset when empty).
ProbeRun probe(std::vector<std::string> args, const std::optional<std::string>& trace) {
    args.insert(args.begin(), {VEZOR_PROBE_PATH, VEZOR_MODULE_PATH});
    vtest::Outcome o = vtest::runProgram(args, {{"GOPY_HANDLE_TRACE", trace}});
    ProbeRun run{o.exitCode, {}, o.err};
    std::istringstream out(o.out);
    for (std::string line; std::getline(out, line);) run.lines.push_back(line);
    return run;
}

std::vector<long long> oneToN(int n) {
    std::vector<long long> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

TEST(Startup, FirstCallsFromManyThreadsSeeAnEmptyRegistry) {
    ProbeRun run = probe({"numhandles", std::to_string(kThreads)}, std::nullopt);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.lines, std::vector<std::string>(kThreads, "n 0"));
}

// Handles 1 to N, each once; with the trace switch on, the very first registrations
// already write their lines.
TEST(Startup, FirstRegistrationsFromManyThreadsGetHandlesOneToN) {
    const struct {
        std::optional<std::string> trace;
        bool traced;
    } cases[] = {{std::nullopt, false}, {"", false}, {"1", true}, {"0", true}, {"off", true}};
    const std::string registered = "gopy Registered: []int64 ";
    for (const auto& c : cases) {
        SCOPED_TRACE("GOPY_HANDLE_TRACE=" + c.trace.value_or("<unset>"));
        ProbeRun run = probe({"ctor", std::to_string(kThreads)}, c.trace);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<long long> handles, traced;
        for (const std::string& line : run.lines) {
            if (line.rfind("h ", 0) == 0) {
                handles.push_back(std::stoll(line.substr(2)));
            } else if (line.rfind(registered, 0) == 0) {
                EXPECT_TRUE(handles.empty()) << "trace lines come before the probe's output";
                traced.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
            } else {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
        std::sort(handles.begin(), handles.end());
        std::sort(traced.begin(), traced.end());
        EXPECT_EQ(handles, oneToN(kThreads));
        EXPECT_EQ(traced, c.traced ? oneToN(kThreads) : std::vector<long long>{});
    }
}

TEST(Startup, TraceLinesOfCountsAndNoneOfGoPyInit) {
    ProbeRun run = probe({"counts"}, "1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 6u) << testing::PrintToString(run.lines);
    EXPECT_EQ(run.lines[0].rfind("gopy Registered: []int64 ", 0), 0u) << run.lines[0];
    EXPECT_EQ(run.lines[0].substr(run.lines[0].size() - 2), " 1") << run.lines[0];
    const std::vector<std::string> rest = {"gopy IncRef: 1: 1", "gopy IncRef: 1: 2",
                                           "gopy DecRef: 1: 1", "gopy DecRef: 1", "done"};
    EXPECT_EQ(std::vector<std::string>(run.lines.begin() + 1, run.lines.end()), rest);
}

// A process may end right after loading the module, while start-up is still running:
// nothing that start-up fills may be destroyed at exit under it.
TEST(Startup, ProcessMayExitRightAfterLoading) {
    for (int i = 0; i < 10; ++i) {
        ProbeRun run = probe({"exit"}, "1");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.lines.empty()) << "start-up registers nothing";
    }
}

// Closing the module, while threads that used it are alive and after they have ended, and
// opening it again, never crashes: nothing of it runs from code that is gone.
TEST(Startup, ModuleMayBeClosedWithThreadsThatUsedIt) {
    for (int i = 0; i < 3; ++i) {
        ProbeRun run = probe({"unload"}, std::nullopt);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.lines, std::vector<std::string>{"done"});
    }
}

// After any exported call has returned, start-up is complete: the factory registry holds
// the features factory under "FeatureTableModel", and every factory makes an empty model.
TEST(Startup, ModelFactoriesAfterStartup) {
    long long n = pyzel::NumHandles();
    pyzel::GoPyInit();
    EXPECT_EQ(pyzel::NumHandles(), n) << "GoPyInit changes nothing";

    ASSERT_TRUE(base::modelFactories);
    ASSERT_EQ(base::modelFactories->count("FeatureTableModel"), 1u);
    const std::string texts[] = {"", "FeatureTableModel", "no such model \xff"};
    const base::IZelBuildSpec specs[] = {std::any{}, base::ZelBuildSpec{},
                                         features::FeatureTableBuildSpec{}, std::string("build")};
    for (const auto& [key, factory] : *base::modelFactories) {
        ASSERT_NE(factory, nullptr) << key;
        for (const std::string& text : texts) {
            for (const base::IZelBuildSpec& buildSpec : specs) {
                auto [model, error] = factory(text, buildSpec);
                EXPECT_EQ(model, nullptr) << key << " given \"" << text << "\"";
                EXPECT_FALSE(error) << key << " given \"" << text << "\"";
            }
        }
    }
}

}  // namespace
