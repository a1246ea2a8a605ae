// The handle registry: lookups and their error texts, registration, reference counts,
// ownership of registered values, Embed, record lookups through the exported functions,
// and memory that follows the live handles.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gopyh/handle.h"
#include "pyzel/exports.h"
#include "pyzel/pyzel.h"
#include "support.h"

namespace {

using namespace vezor;
using namespace vezor::pyzel;  // the exported functions
using gopyh::Fault;
using gopyh::Type;
using gopyh::Var;
using vtest::Gil;
using vtest::take;
using vtest::takeError;

// Pairs the shared pointer with the static descriptor of R, the form in which the exported
// constructors register records.
template <class R>
Var recordVar(std::shared_ptr<R> r) {
    return Var{std::move(r), &RecordType<R>::type};
}

std::string str(long long v) { return std::to_string(v); }

// The error text of a failed lookup; the lookup must fail.
std::string lookupError(long long h) {
    // A sentinel value, so a lookup that fails without writing its error text is caught by the
    // comparison.
    std::string error = "<untouched>";
    Var v = gopyh::VarFromHandleTry(h, "features.MacroDeclaration", &error);
    EXPECT_FALSE(v) << "handle " << h;
    // The lookup without an out parameter must fail for the same handle as well.
    EXPECT_FALSE(gopyh::VarFromHandle(h, "features.MacroDeclaration"));
    return error;
}

// Takes a handle out of the registry: raises its count and lowers it again.
void release(long long h) {
    // Works because a new registration has a count of 0: the IncRef raises it to 1 and the DecRef
    // brings it back to 0, which removes the entry.
    gopyh::IncRef(h);
    gopyh::DecRef(h);
}

// A value whose release the tests can see.
struct Probe {
    // Points at a counter owned by the test; the destructor bumps it, so the test sees when the
    // registry drops the last owner.
    int* released;
    ~Probe() { ++*released; }
};
const char probeId = 0;
// Has no `as` hook, so a Probe converts to no interface.
const Type probeType{.name = "test.Probe",
                     .kind = Type::Record,
                     .hasFields = true,
                     .id = &probeId,
                     .first = nullptr,
                     .firstOf = nullptr,
                     .as = nullptr,
                     .render = nullptr};

TEST(Registry, LookupErrorTexts) {
    long long removed = gopyh::Register("features.MacroDeclaration",
                                        recordVar(std::make_shared<features::MacroDeclaration>()));
    release(removed);
    const std::string notRegistered = "gopy: variable handle not registered: ";
    const struct {
        long long handle;
        std::string error;
    } cases[] = {
        {0, "gopy: nil handle"},
        {-1, "gopy: nil handle"},
        {LLONG_MIN, "gopy: nil handle"},
        {removed, notRegistered + str(removed)},
        {1LL << 40, notRegistered + "1099511627776"},
        {LLONG_MAX, notRegistered + "9223372036854775807"},
    };
    for (const auto& c : cases) EXPECT_EQ(lookupError(c.handle), c.error) << "handle " << c.handle;
}

// What only a process without any registration yet can show. Runs in a child process and
// exits 0 when every check holds; otherwise it names the failed checks on stderr.
[[noreturn]] void freshProcessChecks() {
    std::string failed;
    // Collects failures instead of stopping at the first, so the parent's report names every check
    // that failed.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failed += what + "\n";
    };
    check(NumHandles() == 0, "NumHandles is 0 before any registration");
    // In the child, 42 has never been issued, so these calls find no entry and must add none.
    for (long long h : {0LL, -1LL, 42LL}) {
        IncRef(h);
        DecRef(h);
    }
    check(NumHandles() == 0, "IncRef/DecRef of unknown handles register nothing");
    std::string error;
    gopyh::VarFromHandleTry(42, "features.MacroDeclaration", &error);
    check(error == "gopy: variable handle not registered: 42", "lookup of 42 gave \"" + error + "\"");
    long long first = Slice_int64_CTor();
    check(first == 1, "first handle is 1, got " + str(first));
    // An empty Var gives -1 and uses no number, so the next registration gets 2 rather than 3.
    long long nil = gopyh::Register("base.IZelModel", Var{});
    check(nil == -1, "nil value gives -1, got " + str(nil));
    long long second = features_MacroDeclaration_CTor();
    check(second == 2, "a nil registration uses no number: second handle is 2, got " + str(second));
    check(NumHandles() == 2, "NumHandles counts the two registrations");
    // _exit runs no atexit handlers and does not flush stdio buffers, so stderr is flushed
    // explicitly first.
    std::fputs(failed.c_str(), stderr);
    std::fflush(stderr);
    _exit(failed.empty() ? 0 : 1);
}

TEST(Registry, FreshProcessIssuesHandlesFromOne) {
    // In the threadsafe style the child re-runs the test binary for this test alone, so its
    // registry has seen none of the parent's registrations.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(freshProcessChecks(), testing::ExitedWithCode(0), "");
}

// In a process that has never had a second thread, what a call defers goes when its
// outermost Scope ends, not before, and a Scope alone leaves nothing behind. Runs in a child
// process (no thread there) and exits 0 when every check holds.
[[noreturn]] void aloneScopeChecks() {
    // Static because the destroy hook below is a lambda without captures, so it can reach only
    // static state.
    static int destroyed = 0;
    // Each Item counts its own destruction when the registry destroys it through the hook.
    struct Item : gopyh::Deferred {
        Item() {
            destroy = [](gopyh::Deferred* d) {
                ++destroyed;
                delete static_cast<Item*>(d);
            };
        }
    };
    std::string failed;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failed += what + "\n";
    };
    // glibc's flag that stays true until the process creates its first thread.
    check(__libc_single_threaded, "the child has no thread");
    const long long s = Slice_int64_CTor();
    {
        gopyh::Scope outer;
        {
            gopyh::Scope inner;
            check(static_cast<bool>(gopyh::Lookup(s)), "the sequence is found");
            gopyh::Defer(new Item);
        }
        // The inner Scope ended but the outer one is still open, so nothing may have been
        // destroyed yet.
        check(destroyed == 0, "deferred storage gone when an inner Scope ended");
        gopyh::Defer(new Item);
    }
    // Both items, deferred at different depths, go together when the outermost Scope ends.
    check(destroyed == 2, "deferred storage kept after the outermost Scope ended: " + str(destroyed));
    gopyh::Defer(new Item);
    // With no Scope open, a deferred item is destroyed at once.
    check(destroyed == 3, "storage deferred outside any Scope kept: " + str(destroyed));
    check(gopyh::InsideAlone(), "still alone");
    std::fputs(failed.c_str(), stderr);
    std::fflush(stderr);
    _exit(failed.empty() ? 0 : 1);
}

TEST(Registry, AloneDeferredGoesWhenTheOutermostScopeEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(aloneScopeChecks(), testing::ExitedWithCode(0), "");
}

TEST(Registry, NilValueGetsMinusOneAndUsesNoNumber) {
    long long n0 = gopyh::NumHandles();
    long long h1 = gopyh::Register("features.MacroDeclaration",
                                   recordVar(std::make_shared<features::MacroDeclaration>()));
    // Both forms of nil give -1: an empty Var, and a Var with a type but a null pointer.
    EXPECT_EQ(gopyh::Register("base.IZelModel", Var{}), -1);
    EXPECT_EQ(gopyh::Register("test.Probe", Var{nullptr, &probeType}), -1);
    EXPECT_EQ(gopyh::NumHandles(), n0 + 1);
    long long h2 = Slice_int64_CTor();
    // Consecutive numbers prove that neither nil registration used a number.
    EXPECT_EQ(h2, h1 + 1);
    release(h1);
    release(h2);
    EXPECT_EQ(gopyh::NumHandles(), n0);
}

TEST(Registry, CountsDecideWhenAnEntryGoes) {
    int released = 0;
    long long n0 = gopyh::NumHandles();
    // Moved into the Var, so the registry's entry becomes the only owner of the Probe.
    auto value = std::shared_ptr<Probe>(new Probe{&released});
    long long h = gopyh::Register("test.Probe", Var{std::move(value), &probeType});
    ASSERT_GT(h, 0);
    EXPECT_EQ(gopyh::NumHandles(), n0 + 1);

    gopyh::IncRef(h);
    gopyh::IncRef(h);
    // Two IncRefs and one DecRef leave the count at 1.
    gopyh::DecRef(h);  // count 1: stays
    EXPECT_TRUE(gopyh::VarFromHandle(h, "test.Probe"));
    EXPECT_EQ(gopyh::NumHandles(), n0 + 1);
    EXPECT_EQ(released, 0) << "the registry holds a strong reference";

    gopyh::DecRef(h);  // count 0: removed, and the value with it
    EXPECT_EQ(lookupError(h), "gopy: variable handle not registered: " + str(h));
    EXPECT_EQ(gopyh::NumHandles(), n0);
    EXPECT_EQ(released, 1);

    // A removed handle, nil handles and never-issued ones are ignored.
    for (long long x : {h, 0LL, -1LL, LLONG_MIN, 1LL << 40, LLONG_MAX}) {
        EXPECT_NO_THROW(gopyh::IncRef(x)) << x;
        EXPECT_NO_THROW(gopyh::DecRef(x)) << x;
    }
    EXPECT_EQ(gopyh::NumHandles(), n0);
    EXPECT_EQ(released, 1);
}

TEST(Registry, DecRefBelowZeroIsRefusedAndLeavesTheCountAtZero) {
    long long h = base_ZelContext_CTor();
    const std::string message = "gopy DecRef ref count -1 for handle: " + str(h) + ", ifc &{}";
    // Run twice: the refused DecRef leaves the count at 0, so the second attempt gives the same
    // text rather than a count of -2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            gopyh::DecRef(h);
            ADD_FAILURE() << "DecRef of a count of 0 went through";
        } catch (const gopyh::CallerError& e) {
            EXPECT_EQ(e.fault, Fault::Value);
            EXPECT_EQ(e.message, message);
        }
        EXPECT_TRUE(gopyh::VarFromHandle(h, "base.ZelContext")) << "the entry stays";
    }
    // The count is still 0: one IncRef and one DecRef remove the entry.
    long long n = gopyh::NumHandles();
    // The count is 0, so this single round removes the entry.
    release(h);
    EXPECT_EQ(gopyh::NumHandles(), n - 1);
}

TEST(Registry, DecRefBelowZeroThroughTheExportIsAValueError) {
    Gil gil;
    long long h = base_ZelContext_CTor();
    // With the lock held, the refusal becomes a pending ValueError carrying the same text, instead
    // of an exception reaching this code.
    DecRef(h);
    EXPECT_EQ(takeError(), "ValueError: gopy DecRef ref count -1 for handle: " + str(h) + ", ifc &{}");
    EXPECT_TRUE(gopyh::VarFromHandle(h, "base.ZelContext"));
    IncRef(h);
    DecRef(h);
    EXPECT_EQ(takeError(), "");
    EXPECT_FALSE(gopyh::VarFromHandle(h, "base.ZelContext"));
}

TEST(Registry, SameValueTwiceGivesTwoHandles) {
    int released = 0;
    auto value = std::shared_ptr<Probe>(new Probe{&released});
    void* address = value.get();
    long long h1 = gopyh::Register("test.Probe", Var{value, &probeType});
    long long h2 = gopyh::Register("test.Probe", Var{value, &probeType});
    // After the reset, the two registry entries are the only owners of the Probe.
    value.reset();
    EXPECT_NE(h1, h2);
    // An empty type name is passed here; the test only checks which address comes back.
    EXPECT_EQ(gopyh::VarFromHandle(h1, "").ptr.get(), address);
    EXPECT_EQ(gopyh::VarFromHandle(h2, "").ptr.get(), address);

    release(h1);
    EXPECT_FALSE(gopyh::VarFromHandle(h1, ""));
    Var still = gopyh::VarFromHandle(h2, "");
    EXPECT_EQ(still.ptr.get(), address);
    EXPECT_EQ(still.type, &probeType);
    // Drops the test's own owner, so that releasing h2 is what destroys the Probe.
    still = {};
    EXPECT_EQ(released, 0);
    release(h2);
    EXPECT_EQ(released, 1);
}

TEST(Registry, EmbedFindsTheRecordOrItsFirstEmbeddedRecord) {
    auto fid = std::make_shared<features::FeatureIdentifierDeclaration>();
    auto table = std::make_shared<features::FeatureTableBuildSpec>();
    auto resource = std::make_shared<zel::ResourceDeclSpec>();
    auto entity = std::make_shared<features::EntityFeaturesModel>();
    auto stitching = std::make_shared<identity::IdStitchingModel>();
    auto macro = std::make_shared<features::MacroDeclaration>();
    auto context = std::make_shared<base::ZelContext>();
    const Type& tableVar = RecordType<features::TableVarDeclaration>::type;

    const struct {
        const char* what;
        Var value;
        const Type& want;
        const void* found;  // null: an empty result
    } cases[] = {
        {"a record of the wanted type", recordVar(fid),
         RecordType<features::FeatureIdentifierDeclaration>::type, fid.get()},
        {"first embedded record", recordVar(fid), tableVar, &fid->TableVarDeclaration},
        {"second embedded record", recordVar(fid),
         RecordType<features::FeatureVarDeclaration>::type, nullptr},
        {"third embedded record", recordVar(fid), RecordType<features::MacroDeclaration>::type,
         nullptr},
        {"first embedded build record", recordVar(table),
         RecordType<identity::IdStitchingBuildSpec>::type, &table->IdStitchingBuildSpec},
        {"embedded as second field", recordVar(resource),
         RecordType<features::FeatureTableBuildSpec>::type, nullptr},
        {"embedded as third field", recordVar(resource),
         RecordType<sources::ModelSourceBuildSpec>::type, nullptr},
        {"first embedded record without fields", recordVar(entity),
         RecordType<base::BaseZelModel>::type, &entity->BaseZelModel},
        {"first embedded record without fields", recordVar(stitching),
         RecordType<base::BaseZelModel>::type, &stitching->BaseZelModel},
        {"first field is not embedded", recordVar(macro), tableVar, nullptr},
        {"record without fields", recordVar(context), tableVar, nullptr},
        {"empty value", Var{}, tableVar, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Var r = gopyh::Embed(c.value, c.want);
        EXPECT_EQ(r.ptr.get(), c.found);
        // Nothing else can be checked for an empty result.
        if (!c.found) continue;
        // The result carries the descriptor of the wanted type, not that of the outer record.
        EXPECT_EQ(r.type->id, c.want.id);
        // The result refers into the registered value and shares its ownership.
        EXPECT_FALSE(r.ptr.owner_before(c.value.ptr) || c.value.ptr.owner_before(r.ptr));
    }

    // Writes through the result change the outer record.
    Var tv = gopyh::Embed(recordVar(fid), tableVar);
    // The cast is needed because Embed returns an untyped pointer; tv points into fid itself.
    static_cast<features::TableVarDeclaration*>(tv.ptr.get())->Filter = "x > 1";
    EXPECT_EQ(fid->TableVarDeclaration.Filter, "x > 1");
}

TEST(Registry, EmbedOnASequenceIsATypeError) {
    long long s = Slice_int64_CTor();
    // Looked up under the slice's own type name, so the lookup itself succeeds.
    Var seq = gopyh::VarFromHandle(s, "[]int64");
    ASSERT_TRUE(seq);
    try {
        gopyh::Embed(seq, RecordType<features::TableVarDeclaration>::type);
        ADD_FAILURE() << "Embed on a sequence went through";
    } catch (const gopyh::CallerError& e) {
        // The error is a type fault, not a value fault.
        EXPECT_EQ(e.fault, Fault::Type);
    }
    release(s);
}

// The record lookups behind the exported functions, with the interpreter lock held so
// that caller errors become exceptions.
TEST(RecordLookup, EmbeddedFirstRecordServesAndOthersAreCallerErrors) {
    Gil gil;
    long long fid = features_FeatureIdentifierDeclaration_CTor();
    long long resource = zel_ResourceDeclSpec_CTor();
    long long seq = Slice_int64_CTor();
    std::string v = "only the table variable";

    // Accepted on the outer record's handle because TableVarDeclaration is its first embedded
    // field.
    features_TableVarDeclaration_TableVar_Set(fid, v.data());
    EXPECT_EQ(takeError(), "");
    EXPECT_EQ(take(features_TableVarDeclaration_TableVar_Get(fid)), v);
    auto* record = static_cast<features::FeatureIdentifierDeclaration*>(
        gopyh::VarFromHandle(fid, "").ptr.get());
    EXPECT_EQ(record->TableVarDeclaration.TableVar, v);
    // The other embedded records are left untouched by the setter.
    EXPECT_EQ(record->FeatureVarDeclaration.Feature, "");
    EXPECT_EQ(record->MacroDeclaration.Macro, "");

    using Call = void (*)(long long);
    // Lambdas without captures convert to the plain function pointers that the table holds.
    Call featureGet = [](long long h) { std::free(features_FeatureVarDeclaration_Feature_Get(h)); };
    Call macroGet = [](long long h) { std::free(features_MacroDeclaration_Value_Get(h)); };
    Call featuresGet = [](long long h) { features_FeatureTableBuildSpec_Features_Get(h); };
    Call seqNoSet = [](long long h) { base_ZelMaterial_SeqNo_Set(h, 1); };
    // Builds the expected text for a handle whose record is not the wanted type.
    auto wrong = [](long long h, const std::string& is, const std::string& want) {
        return "TypeError: handle " + str(h) + " is a " + is + ", not a " + want;
    };
    const struct {
        const char* what;
        Call call;
        long long handle;
        std::string error;
    } cases[] = {
        {"FeatureVarDeclaration is not the first field", featureGet, fid,
         wrong(fid, "features.FeatureIdentifierDeclaration", "features.FeatureVarDeclaration")},
        {"MacroDeclaration is not the first field", macroGet, fid,
         wrong(fid, "features.FeatureIdentifierDeclaration", "features.MacroDeclaration")},
        {"FeatureTableBuildSpec is the second field", featuresGet, resource,
         wrong(resource, "zel.ResourceDeclSpec", "features.FeatureTableBuildSpec")},
        {"a sequence is not a record", macroGet, seq,
         wrong(seq, "[]int64", "features.MacroDeclaration")},
        {"nil handle where a record is needed", macroGet, 0,
         "ValueError: handle 0 is nil; a features.MacroDeclaration is needed"},
        {"unknown handle where a record is needed", seqNoSet, 1LL << 40,
         "ValueError: handle 1099511627776 is not registered; a base.ZelMaterial is needed"},
    };
    for (const auto& c : cases) {
        // The returned values are discarded; only the pending error is compared.
        c.call(c.handle);
        EXPECT_EQ(takeError(), c.error) << c.what;
    }
    for (long long h : {fid, resource, seq}) release(h);
}

// Without the interpreter lock a caller error ends the process with one line on stderr.
TEST(CallerErrorDeathTest, DecRefBelowZeroWithoutTheLockAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex anchors both ends, so stderr must hold exactly this one line and nothing else.
    EXPECT_DEATH(DecRef(base_ZelContext_CTor()),
                 "^_vezor: fatal error: gopy DecRef ref count -1 for handle: [0-9]+, ifc &\\{\\}\n$");
}

TEST(CallerErrorDeathTest, WrongRecordTypeWithoutTheLockAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The returned text is freed so that the call is complete; the process should abort before it
    // returns.
    EXPECT_DEATH(std::free(features_MacroDeclaration_Macro_Get(Slice_int64_CTor())),
                 "^_vezor: fatal error: handle [0-9]+ is a \\[\\]int64, not a "
                 "features\\.MacroDeclaration\n$");
}

// The registry's memory follows the live handles, not the handles ever issued.
TEST(Registry, MemoryFollowsLiveHandles) {
    constexpr int kHandles = 64 * 1024;
    std::vector<long long> handles;
    handles.reserve(kHandles);
    long long n0 = gopyh::NumHandles();
    // mallinfo2's uordblks is glibc's count of bytes in allocated chunks.
    auto inUse = [] { return static_cast<long long>(mallinfo2().uordblks); };

    long long before = inUse();
    for (int i = 0; i < kHandles; ++i) handles.push_back(base_ZelContext_CTor());
    // Growth caused by 65536 new handles, measured from the same starting point as left below.
    long long grown = inUse() - before;
    EXPECT_EQ(gopyh::NumHandles(), n0 + kHandles);
    for (long long h : handles) release(h);
    long long left = inUse() - before;
    EXPECT_EQ(gopyh::NumHandles(), n0);

    // Below 8 bytes per handle (524288 bytes for 65536 handles), the statistics do not reflect the
    // registry, so the memory check is skipped rather than failed.
    if (grown < kHandles * 8) GTEST_SKIP() << "the allocator's statistics do not show the registry";
    // After removal, less than an eighth of the growth may remain.
    EXPECT_LT(left, grown / 8) << "grew by " << grown << " bytes for " << kHandles
                               << " handles; " << left << " bytes stay after removing them";
}

// Lookups take no reference of their own to the value they read: its reference count does
// not move while threads look it up through the exported functions.
TEST(RegistryThreadsLookup, LookupsLeaveTheValueUntouched) {
    NumHandles();
    std::thread([] { NumHandles(); }).join();  // two threads have used the registry: it is shared
    long long s = Slice_int64_CTor();
    // Sixteen elements, so k & 15 below always indexes within the slice.
    for (int i = 0; i < 16; ++i) Slice_int64_append(s, i);
    Var held = gopyh::VarFromHandle(s, "");
    // The baseline count: the registry entry plus held.
    const long count = held.ptr.use_count();
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&] {
            long long sum = 0;
            // The length term alone is 16 on every pass, so the sum is positive once any pass has
            // run.
            for (unsigned k = 0; !stop.load(std::memory_order_relaxed); ++k) sum += Slice_int64_len(s) + Slice_int64_elem(s, k & 15);
            EXPECT_GT(sum, 0);
        });
    // Tracks the highest owner count seen while the readers run; a lookup that took its own
    // reference would push it above the baseline.
    long most = count;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) most = std::max(most, held.ptr.use_count());
    stop = true;
    for (auto& t : pool) t.join();
    EXPECT_EQ(most, count);
    // Drops the test's owner before the handle is removed.
    held = {};
    IncRef(s);
    DecRef(s);
}

}  // namespace
