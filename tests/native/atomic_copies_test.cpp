// Calls whose source is their own target, or a record that other threads set whole, from 8
// threads without the interpreter lock: each call is one atomic step. A self-copy
// (`x.F = x.F`, `s[i] = s[i]`) changes nothing, so no write that another thread completes
// meanwhile is lost; a record copied in is one that some writer wrote, never a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pyzel/exports.h"
#include "support.h"

namespace {

using namespace vezor::pyzel;  // the exported functions

constexpr unsigned kThreads = 8;  // half write, half copy
constexpr unsigned kWriters = kThreads / 2;
constexpr int kRounds = 3000;

void release(long long h) {
    IncRef(h);
    DecRef(h);
}
long long held(long long h) {
    IncRef(h);
    return h;
}

// The text that writer t writes in round i: every field of one whole write carries it.
std::string tag(unsigned t, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "w%u-%d", t, i);
    return text;
}

TEST(AtomicCopies, SelfCopiesLoseNoWrite) {
    const long long n0 = NumHandles();
    // A sequence field set to itself while writers append through a handle of it.
    long long stitcher = held(identity_IdStitchingModel_CTor());
    long long stitcherInputs = held(identity_IdStitchingModel_Inputs_Get(stitcher));
    // A nested record set to itself while writers append to its sequence field.
    long long model = held(features_EntityFeaturesModel_CTor());
    long long nested = held(features_EntityFeaturesModel_IdStitcher_Get(model));
    long long nestedInputs = held(identity_IdStitchingModel_Inputs_Get(nested));
    // Record elements set to themselves: writer t owns element t, which it sets whole or field
    // by field, and checks that it still holds what it wrote last.
    long long signals = held(Slice_identity_IdEdgeSignal_CTor());
    {
        long long blank = identity_IdEdgeSignal_CTor();
        for (unsigned t = 0; t < kWriters; ++t) Slice_identity_IdEdgeSignal_append(signals, blank);
        release(blank);
    }
    long long input = held(identity_IdStitchingModelInput_CTor());

    std::atomic<int> undone{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            if (t < kWriters) {
                long long mine = identity_IdEdgeSignal_CTor();
                std::string last;
                for (int i = 0; i < kRounds; ++i) {
                    Slice_identity_IdStitchingModelInput_append(stitcherInputs, input);
                    Slice_identity_IdStitchingModelInput_append(nestedInputs, input);
                    long long e = Slice_identity_IdEdgeSignal_elem(signals, t);
                    if (vtest::take(identity_IdEdgeSignal_IdSql1_Get(e)) != last ||
                        vtest::take(identity_IdEdgeSignal_IdSql2_Get(e)) != last)
                        undone.fetch_add(1, std::memory_order_relaxed);
                    last = tag(t, i);
                    if (i % 2) {  // whole
                        identity_IdEdgeSignal_IdSql1_Set(mine, last.data());
                        identity_IdEdgeSignal_IdSql2_Set(mine, last.data());
                        Slice_identity_IdEdgeSignal_set(signals, t, mine);
                    } else {  // field by field, through the element's handle
                        identity_IdEdgeSignal_IdSql1_Set(e, last.data());
                        identity_IdEdgeSignal_IdSql2_Set(e, last.data());
                    }
                    release(e);
                }
                release(mine);
            } else {
                for (int i = 0; i < kRounds; ++i) {
                    long long h = identity_IdStitchingModel_Inputs_Get(stitcher);
                    identity_IdStitchingModel_Inputs_Set(stitcher, h);
                    release(h);
                    h = features_EntityFeaturesModel_IdStitcher_Get(model);
                    features_EntityFeaturesModel_IdStitcher_Set(model, h);
                    release(h);
                    for (unsigned k = 0; k < kWriters; ++k) {
                        long long e = Slice_identity_IdEdgeSignal_elem(signals, k);
                        Slice_identity_IdEdgeSignal_set(signals, k, e);
                        release(e);
                    }
                }
            }
        });
    for (auto& th : threads) th.join();

    const long long appended = static_cast<long long>(kWriters) * kRounds;
    EXPECT_EQ(Slice_identity_IdStitchingModelInput_len(stitcherInputs), appended) << "x.F = x.F lost appends";
    EXPECT_EQ(Slice_identity_IdStitchingModelInput_len(nestedInputs), appended)
        << "a nested record set to itself lost appends";
    EXPECT_EQ(undone.load(), 0) << "s[i] = s[i] undid element writes";
    for (long long h : {stitcher, stitcherInputs, model, nested, nestedInputs, signals, input}) DecRef(h);
    EXPECT_EQ(NumHandles(), n0);
}

// Writers set one record element and one nested record whole, each from a record of their
// own whose fields all carry the same mark; copiers copy them (append and set of the element,
// the nested-record setter) and check that each copy carries one mark throughout.
TEST(AtomicCopies, CopiesAreOneVersionOfTheRecord) {
    const long long n0 = NumHandles();
    long long decls = held(Slice_features_FeatureIdentifierDeclaration_CTor());
    {
        long long blank = features_FeatureIdentifierDeclaration_CTor();
        Slice_features_FeatureIdentifierDeclaration_append(decls, blank);
        release(blank);
    }
    long long model = held(features_EntityFeaturesModel_CTor());

    using Text = char* (*)(long long);
    const Text texts[] = {features_TableVarDeclaration_TableVar_Get, features_TableVarDeclaration_Description_Get,
                          features_TableVarDeclaration_Filter_Get, features_TableVarDeclaration_Value_Get};
    std::atomic<int> mixed{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            if (t < kWriters) {
                long long mine = features_FeatureIdentifierDeclaration_CTor();
                // A nested record whose two sequences have one length, different for each
                // of the writer's versions.
                long long stitcher = identity_IdStitchingModel_CTor();
                std::vector<std::pair<long long, long long>> versions;
                long long input = identity_IdStitchingModelInput_CTor();
                long long signal = identity_IdEdgeSignal_CTor();
                for (unsigned k = 1; k <= 4; ++k) {
                    long long a = Slice_identity_IdStitchingModelInput_CTor();
                    long long b = Slice_identity_IdEdgeSignal_CTor();
                    for (unsigned n = 0; n < k + 4 * t; ++n) {
                        Slice_identity_IdStitchingModelInput_append(a, input);
                        Slice_identity_IdEdgeSignal_append(b, signal);
                    }
                    versions.emplace_back(held(a), held(b));
                }
                start.arrive_and_wait();
                for (int i = 0; i < kRounds; ++i) {
                    std::string mark = tag(t, i);
                    features_TableVarDeclaration_TableVar_Set(mine, mark.data());
                    features_TableVarDeclaration_Description_Set(mine, mark.data());
                    features_TableVarDeclaration_Filter_Set(mine, mark.data());
                    features_TableVarDeclaration_Value_Set(mine, mark.data());
                    Slice_features_FeatureIdentifierDeclaration_set(decls, 0, mine);
                    auto [a, b] = versions[static_cast<size_t>(i) % versions.size()];
                    identity_IdStitchingModel_Inputs_Set(stitcher, a);
                    identity_IdStitchingModel_IdEdgeSignals_Set(stitcher, b);
                    features_EntityFeaturesModel_IdStitcher_Set(model, stitcher);
                }
                for (auto [a, b] : versions) DecRef(a), DecRef(b);
                for (long long h : {mine, stitcher, input, signal}) release(h);
            } else {
                long long copies = Slice_features_FeatureIdentifierDeclaration_CTor();
                long long own = features_EntityFeaturesModel_CTor();
                start.arrive_and_wait();
                for (int i = 0; i < kRounds; ++i) {
                    long long e = Slice_features_FeatureIdentifierDeclaration_elem(decls, 0);
                    if (i % 2) {
                        Slice_features_FeatureIdentifierDeclaration_append(copies, e);
                    } else if (Slice_features_FeatureIdentifierDeclaration_len(copies) > 0) {
                        Slice_features_FeatureIdentifierDeclaration_set(copies, 0, e);
                    }
                    release(e);
                    long long n = Slice_features_FeatureIdentifierDeclaration_len(copies);
                    if (n > 0) {
                        long long c = Slice_features_FeatureIdentifierDeclaration_elem(copies, i % 2 ? n - 1 : 0);
                        std::string first = vtest::take(texts[0](c));
                        for (Text get : texts)
                            if (vtest::take(get(c)) != first) {
                                mixed.fetch_add(1, std::memory_order_relaxed);
                                break;
                            }
                        release(c);
                    }
                    long long h = features_EntityFeaturesModel_IdStitcher_Get(model);
                    features_EntityFeaturesModel_IdStitcher_Set(own, h);
                    release(h);
                    long long copy = features_EntityFeaturesModel_IdStitcher_Get(own);
                    long long a = identity_IdStitchingModel_Inputs_Get(copy);
                    long long b = identity_IdStitchingModel_IdEdgeSignals_Get(copy);
                    if (Slice_identity_IdStitchingModelInput_len(a) != Slice_identity_IdEdgeSignal_len(b))
                        mixed.fetch_add(1, std::memory_order_relaxed);
                    for (long long x : {a, b, copy}) release(x);
                }
                release(copies);
                release(own);
            }
        });
    for (auto& th : threads) th.join();

    EXPECT_EQ(mixed.load(), 0) << "copies that mix two whole writes of a record";
    DecRef(decls);
    DecRef(model);
    EXPECT_EQ(NumHandles(), n0);
}

}  // namespace
