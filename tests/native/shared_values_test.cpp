// One record and one family of sequences used by 8 threads at once, without the interpreter
// lock, as C callers may: every call is atomic on what it touches. Texts are read whole,
// lengths and elements agree, no append or count is lost, copies read each field whole, and
// every handle made comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pyzel/exports.h"
#include "support.h"

namespace {

using namespace vezor::pyzel;  // the exported functions

constexpr unsigned kThreads = 8;
constexpr int kAppends = 10000;  // per thread, to the one shared sequence of numbers

void release(long long h) {
    IncRef(h);
    DecRef(h);
}

// Ends the process with a named failure when the test is still running after `limit`: a
// writer that never lets go shows as this line, not as a run that lasts until CI's limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock guard(lock_);
              if (!done_.wait_for(guard, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "SharedValues: still running after %llds: a call hangs\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(lock_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// Thread t writes texts of one character, 'a' + t, repeated length(t) times: a text read
// that mixes two writes, or reads freed bytes, is not of that form.
size_t length(unsigned t) { return 5 + 23 * t; }  // 5 (short) to 166 (on the heap)
std::string textOf(unsigned t) { return std::string(length(t), static_cast<char>('a' + t)); }
bool whole(const std::string& s) {
    if (s.empty()) return true;  // never set yet
    const unsigned t = static_cast<unsigned>(s[0] - 'a');
    return t < kThreads && s == textOf(t);
}

// A number appended by thread t in its round i; never 0, so that a position read below
// the length that was never written shows.
long long mark(unsigned t, int i) { return (static_cast<long long>(t + 1) << 32) | i; }
bool marked(long long v) {
    return (v >> 32) >= 1 && (v >> 32) <= kThreads && (v & 0xffffffff) < kAppends;
}

TEST(SharedValues, MixedCallsOnOneRecordAndOneSequenceFamily) {
    Watchdog watchdog(std::chrono::seconds(240));
    const long long n0 = NumHandles();

    // The record whose text field every thread sets and reads, and which is copied into
    // a record sequence while it changes.
    long long decl = features_FeatureIdentifierDeclaration_CTor();
    // The numbers that every thread appends to (exact count), beside sub-sequences of it.
    long long numbers = Slice_int64_CTor();
    // Texts appended and set through a sequence and a window on the same storage.
    long long texts = Slice_string_CTor();
    long long textWindow = Slice_string_subslice(texts, 0, 0);
    // Copies of `decl`, appended through one handle (exact count).
    long long copies = Slice_features_FeatureIdentifierDeclaration_CTor();
    // A model whose Inputs field is set to a sequence that others append to, both directly
    // and through the field, while background compiles copy the model.
    long long model = features_EntityFeaturesModel_CTor();
    long long inputs = Slice_identity_IdStitchingModelInput_CTor();
    long long context = base_ZelContext_CTor();
    for (long long h : {decl, numbers, texts, textWindow, copies, model, inputs, context}) IncRef(h);

    std::atomic<int> torn{0}, disagree{0};
    std::atomic<int> copiesMade{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string mine = textOf(t);
            auto check = [&](char* text) {
                if (!whole(vtest::take(text))) torn.fetch_add(1, std::memory_order_relaxed);
            };
            start.arrive_and_wait();
            for (int i = 0; i < kAppends; ++i) {
                Slice_int64_append(numbers, mark(t, i));
                switch ((i + static_cast<int>(t)) % 12) {
                    case 0:
                        features_TableVarDeclaration_TableVar_Set(decl, mine.data());
                        break;
                    case 1:
                        check(features_TableVarDeclaration_TableVar_Get(decl));
                        break;
                    case 2: {  // a copy of the record while others set its text
                        Slice_features_FeatureIdentifierDeclaration_append(copies, decl);
                        copiesMade.fetch_add(1, std::memory_order_relaxed);
                        long long n = Slice_features_FeatureIdentifierDeclaration_len(copies);
                        long long e = Slice_features_FeatureIdentifierDeclaration_elem(copies, n - 1);
                        check(features_TableVarDeclaration_TableVar_Get(e));
                        release(e);
                        break;
                    }
                    case 3: {  // a window read whole: every element below its length written
                        long long n = Slice_int64_len(numbers);
                        long long sub = Slice_int64_subslice(numbers, n / 3, n);
                        long long len = Slice_int64_len(sub);
                        for (long long k = 0; k < len; k += 1 + len / 16)
                            if (!marked(Slice_int64_elem(sub, k))) disagree.fetch_add(1, std::memory_order_relaxed);
                        release(sub);
                        break;
                    }
                    case 4:
                        Slice_string_append(i % 2 ? texts : textWindow, mine.data());
                        break;
                    case 5: {
                        long long n = Slice_string_len(texts);
                        if (n > 0) {
                            Slice_string_set(texts, i % n, mine.data());
                            check(Slice_string_elem(texts, n - 1));
                        }
                        long long w = Slice_string_len(textWindow);
                        if (w > 0) check(Slice_string_elem(textWindow, w - 1));
                        break;
                    }
                    case 6: {  // the field and the sequence given to its setter
                        features_EntityFeaturesModel_Inputs_Set(model, inputs);
                        long long input = identity_IdStitchingModelInput_CTor();
                        identity_IdStitchingModelInput_IdSql_Set(input, mine.data());
                        Slice_identity_IdStitchingModelInput_append(inputs, input);
                        release(input);
                        break;
                    }
                    case 7: {
                        long long field = features_EntityFeaturesModel_Inputs_Get(model);
                        long long input = identity_IdStitchingModelInput_CTor();
                        identity_IdStitchingModelInput_IdSql_Set(input, mine.data());
                        Slice_identity_IdStitchingModelInput_append(field, input);
                        // The field may be set to another sequence at any time: read the
                        // one given to it, which only grows.
                        long long n = Slice_identity_IdStitchingModelInput_len(inputs);
                        if (n > 0) {
                            long long e = Slice_identity_IdStitchingModelInput_elem(inputs, n - 1);
                            check(identity_IdStitchingModelInput_IdSql_Get(e));
                            release(e);
                        }
                        for (long long h : {input, field}) release(h);
                        break;
                    }
                    case 8:
                        features_EntityFeaturesModel_Compile(model, context, 1);
                        break;
                    case 9:
                        IncRef(decl);
                        IncRef(numbers);
                        DecRef(numbers);
                        DecRef(decl);
                        break;
                    case 10: {  // a nested record copied in while its sequences grow
                        long long stitcher = identity_IdStitchingModel_CTor();
                        identity_IdStitchingModel_Inputs_Set(stitcher, inputs);
                        features_EntityFeaturesModel_IdStitcher_Set(model, stitcher);
                        long long nested = features_EntityFeaturesModel_IdStitcher_Get(model);
                        long long in = identity_IdStitchingModel_Inputs_Get(nested);
                        Slice_identity_IdStitchingModelInput_len(in);  // set again by others meanwhile
                        // The thread's own record keeps the length it was given.
                        long long own = identity_IdStitchingModel_Inputs_Get(stitcher);
                        long long n = Slice_identity_IdStitchingModelInput_len(own);
                        if (n > 0) {
                            long long e = Slice_identity_IdStitchingModelInput_elem(own, n - 1);
                            check(identity_IdStitchingModelInput_IdSql_Get(e));
                            release(e);
                        }
                        for (long long h : {own, in, nested, stitcher}) release(h);
                        break;
                    }
                    default:
                        features_TableVarDeclaration_Description_Set(decl, mine.data());
                        check(features_TableVarDeclaration_Description_Get(decl));
                        break;
                }
            }
        });
    for (auto& th : threads) th.join();

    EXPECT_EQ(torn.load(), 0) << "texts read torn or freed";
    EXPECT_EQ(disagree.load(), 0) << "elements below a length that were never written, or freed";
    ASSERT_EQ(Slice_int64_len(numbers), static_cast<long long>(kThreads) * kAppends) << "appends were lost";
    std::vector<int> next(kThreads, 0);
    std::set<long long> seen;
    int misplaced = 0;
    for (long long k = 0; k < static_cast<long long>(kThreads) * kAppends; ++k) {
        long long v = Slice_int64_elem(numbers, k);
        unsigned t = static_cast<unsigned>((v >> 32) - 1);
        // Each thread's numbers come in its own order, each once.
        if (t >= kThreads || (v & 0xffffffff) != next[t]++ || !seen.insert(v).second) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(Slice_features_FeatureIdentifierDeclaration_len(copies), copiesMade.load());
    EXPECT_TRUE(whole(vtest::take(features_TableVarDeclaration_TableVar_Get(decl))));

    for (long long h : {decl, numbers, texts, textWindow, copies, model, inputs, context}) DecRef(h);
    // Background compiles may still hold copies; they register nothing.
    EXPECT_EQ(NumHandles(), n0);
}

}  // namespace

namespace {

// Background compiles copy their receiver while other threads give its sequence field new
// sequences, each the only one on its storage: the copy must be made while the old storage
// cannot go yet.
TEST(SharedValues, CompilesCopyTheReceiverWhileItsFieldsAreSet) {
    Watchdog watchdog(std::chrono::seconds(240));
    const long long n0 = NumHandles();
    long long model = features_EntityFeaturesModel_CTor();
    long long context = base_ZelContext_CTor();
    IncRef(model);
    IncRef(context);
    constexpr int kRounds = 3000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string text = textOf(t);
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2) {
                    features_EntityFeaturesModel_Compile(model, context, 1);
                    continue;
                }
                long long inputs = Slice_identity_IdStitchingModelInput_CTor();
                long long input = identity_IdStitchingModelInput_CTor();
                identity_IdStitchingModelInput_IdSql_Set(input, text.data());
                for (int k = 0; k < 5; ++k) Slice_identity_IdStitchingModelInput_append(inputs, input);
                features_EntityFeaturesModel_Inputs_Set(model, inputs);
                release(input);
                release(inputs);
            }
        });
    for (auto& th : threads) th.join();
    DecRef(model);
    DecRef(context);
    EXPECT_EQ(NumHandles(), n0);
}

}  // namespace

namespace {

// Writers that move one sequence field to another storage at once: setters giving it new
// sequences and appends through a handle of the field that grow it. A writer that moved it
// still holds the old storage's lock while it publishes the new window, so one that comes in
// through the new storage must wait for that publishing to end; two publishes interleaved
// would leave the window's version odd for good, and every later read of it would spin.
TEST(SharedValues, WritersMovingOneSequenceToNewStoragesAtOnce) {
    Watchdog watchdog(std::chrono::seconds(120));
    const long long n0 = NumHandles();
    long long model = features_EntityFeaturesModel_CTor();
    IncRef(model);
    constexpr int kRounds = 20000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            long long field = features_EntityFeaturesModel_Inputs_Get(model);
            long long input = identity_IdStitchingModelInput_CTor();
            long long fresh = Slice_identity_IdStitchingModelInput_CTor();
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2) Slice_identity_IdStitchingModelInput_append(field, input);
                else features_EntityFeaturesModel_Inputs_Set(model, i % 8 ? -1 : fresh);
                Slice_identity_IdStitchingModelInput_len(field);
            }
            for (long long h : {field, input, fresh}) release(h);
        });
    for (auto& th : threads) th.join();
    features_EntityFeaturesModel_Inputs_Set(model, -1);
    DecRef(model);
    EXPECT_EQ(NumHandles(), n0);
}

}  // namespace
