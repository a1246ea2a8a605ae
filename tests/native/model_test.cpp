// The four model-interface functions, driven through a model type that only these tests
// have, with the interpreter lock held: success and failure results, the neutral results
// of nil and unknown receivers, the context argument, and models held in fields.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "gopyh/handle.h"
#include "pyzel/exports.h"
#include "pyzel/pyzel.h"
#include "support.h"

namespace {

using namespace vezor;
using namespace vezor::pyzel;  // the exported functions
using gopyh::Type;
using gopyh::Var;
using vtest::Gil;
using vtest::take;
using vtest::takeError;

// Answers every operation with what the test set up, and counts the calls.
struct Scripted : base::IZelModel {
    // Incremented by each of the four operations, so a test can compare it before and after a call
    // to see whether the call reached this object.
    int count = 0;
    Error error;  // returned by every operation when set, beside the result below
    Slice<base::ZelModel> inputs;
    std::string sql;
    base::ZelMaterial material;
    // Holds the seq argument of the most recent Run, so a test can check that an extreme value
    // such as LLONG_MIN arrives unchanged.
    long long seqNo = 0;

    Error Compile(base::ZelContext) override {
        ++count;
        return error;
    }
    std::pair<Slice<base::ZelModel>, Error> GetInputs() override {
        ++count;
        return {inputs, error};
    }
    std::pair<std::string, Error> GetSql() override {
        ++count;
        return {sql, error};
    }
    std::pair<base::ZelMaterial, Error> Run(base::ZelContext, int64_t seq) override {
        ++count;
        seqNo = seq;
        base::ZelMaterial m = material;
        // The returned material is a copy with SeqNo overwritten by the argument, so its SeqNo
        // always equals the seq passed in, whatever material.SeqNo holds.
        m.SeqNo = seq;
        return {m, error};
    }
};

// Tagged is polymorphic and comes first in FakeModel's base list, so the Scripted part of a
// FakeModel lies at a nonzero offset from the start of the object.
struct Tagged {
    virtual ~Tagged() = default;
    const char* tag = "fake";
};

// The model lies at an offset inside the registered object, behind a base with a virtual
// table of its own: whoever calls it must have asked the type descriptor for it.
struct FakeModel : Tagged, Scripted {};

// Conversion hook of fakeType. It answers only for the base.IZelModel interface and returns null
// for any other. The two static_casts adjust the address from the FakeModel to its IZelModel part,
// so a caller that used the raw pointer instead would land on Tagged.
void* fakeAs(const void* iface, void* value) {
    if (iface != &typeId<base::IZelModel>) return nullptr;
    return static_cast<base::IZelModel*>(static_cast<FakeModel*>(value));
}
// Only the address is used, as the identity of fakeType; the value itself is never read.
const char fakeId = 0;
// A record type with no embedded-record lookups (first and firstOf are null), whose only route to
// the model interface is fakeAs.
const Type fakeType{.name = "test.FakeModel",
                    .kind = Type::Record,
                    .hasFields = true,
                    .id = &fakeId,
                    .first = nullptr,
                    .firstOf = nullptr,
                    .as = &fakeAs,
                    .render = nullptr};

// The registry keeps a shared owner of the model, so the test's pointer and the handle refer to
// the same object.
long long registerModel(const std::shared_ptr<FakeModel>& m) {
    return gopyh::Register("test.FakeModel", Var{m, &fakeType});
}

// A new registration starts with a reference count of 0, so one IncRef followed by one DecRef
// brings it back to 0 and removes the entry.
void release(long long h) {
    IncRef(h);
    DecRef(h);
}

std::string str(long long v) { return std::to_string(v); }

class ModelOps : public testing::Test {
protected:
    // Every test must consume each error it provokes with takeError; anything still pending here
    // fails the test.
    void TearDown() override { EXPECT_EQ(takeError(), "") << "an error was left pending"; }

    // Declared first, so the interpreter lock is held before the members below register handles
    // and is released only after them.
    Gil gil;
    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    long long h = registerModel(model);
    // A live base.ZelContext used as the context argument; each test gets a fresh one.
    long long context = base_ZelContext_CTor();
};

TEST_F(ModelOps, SuccessResults) {
    // An empty returned text means Compile succeeded. The result is a heap string owned by the
    // caller; other tests pass it to std::free.
    EXPECT_EQ(take(base_IZelModel_Compile(h, context)), "");
    EXPECT_EQ(takeError(), "");
    EXPECT_EQ(model->count, 1) << "the registered model itself is called";

    // The zero case checks that an empty slice still gets a real handle above 0, not the -1 used
    // for a nil result.
    for (int n : {3, 0}) {
        SCOPED_TRACE("inputs of length " + str(n));
        model->inputs = {};
        for (int i = 0; i < n; ++i) model->inputs.append({});
        long long before = NumHandles();
        long long seq = base_IZelModel_GetInputs(h);
        EXPECT_EQ(takeError(), "");
        EXPECT_GT(seq, 0);
        // Each successful GetInputs registers exactly one new handle, the slice, which release
        // removes again below.
        EXPECT_EQ(NumHandles(), before + 1);
        EXPECT_EQ(Slice_base_ZelModel_len(seq), n);
        EXPECT_EQ(takeError(), "") << "the handle is a []base.ZelModel";
        release(seq);
    }

    // The text includes bytes above 0x7f, which must come back byte for byte.
    model->sql = "select * from t where name = 'caf\xc3\xa9'";
    char* a = base_IZelModel_GetSql(h);
    char* b = base_IZelModel_GetSql(h);
    // Each call returns its own allocation, so both results can be taken and freed on their own.
    EXPECT_NE(a, b);
    EXPECT_EQ(take(a), model->sql);
    EXPECT_EQ(take(b), model->sql);

    // Never registered directly; it becomes reachable only through the material's Model field.
    auto inner = std::make_shared<FakeModel>();
    inner->sql = "inner";
    model->material.Name = "material";
    model->material.Model = inner;
    long long before = NumHandles();
    long long material = base_IZelModel_Run(h, context, LLONG_MIN);
    EXPECT_EQ(takeError(), "");
    EXPECT_GT(material, 0);
    // Only the material itself is registered by Run; its Model field gets a handle later, when the
    // getter is called.
    EXPECT_EQ(NumHandles(), before + 1);
    EXPECT_EQ(model->seqNo, LLONG_MIN);
    EXPECT_EQ(take(base_ZelMaterial_Name_Get(material)), "material");
    EXPECT_EQ(base_ZelMaterial_SeqNo_Get(material), LLONG_MIN);
    long long innerHandle = base_ZelMaterial_Model_Get(material);
    EXPECT_EQ(take(base_IZelModel_GetSql(innerHandle)), "inner") << "the material refers to the same model";
    // The call through the field's handle reached the very object stored in the material, not a
    // copy.
    EXPECT_EQ(inner->count, 1);
    EXPECT_EQ(takeError(), "");
    for (long long x : {material, innerHandle}) release(x);
}

// A failing operation leaves a RuntimeError with its text pending, also an empty text;
// what it returns beside the error is dropped and nothing is registered.
TEST_F(ModelOps, FailureResults) {
    // Non-neutral values are set up here so that a result returned in spite of the error would
    // show up in the comparison.
    model->inputs.append({});
    model->sql = "dropped";
    model->material.Name = "dropped";
    using Op = std::function<std::string(long long, long long)>;  // the result, as text
    const struct {
        const char* name;
        Op call;
        // Compile's only result is the error text itself, so on failure it returns that text; the
        // others return their neutral value.
        bool returnsErrorText;
    } ops[] = {
        {"Compile", [](long long m, long long c) { return take(base_IZelModel_Compile(m, c)); }, true},
        {"GetInputs", [](long long m, long long) { return str(base_IZelModel_GetInputs(m)); }, false},
        {"GetSql", [](long long m, long long) { return take(base_IZelModel_GetSql(m)); }, false},
        {"Run", [](long long m, long long c) { return str(base_IZelModel_Run(m, c, 7)); }, false},
    };
    // Indexed like ops: an empty string for text results and -1 for handle results.
    const std::string neutral[] = {"", "-1", "", "-1"};
    // The empty text checks that a set error with no words still counts as a failure and gives
    // "RuntimeError: " with nothing after it.
    for (const std::string& text : {std::string("compile failed: no table t"), std::string()}) {
        model->error = text;
        for (size_t i = 0; i < std::size(ops); ++i) {
            SCOPED_TRACE(std::string(ops[i].name) + " failing with \"" + text + "\"");
            long long before = NumHandles();
            int calls = model->count;
            std::string result = ops[i].call(h, context);
            EXPECT_EQ(takeError(), "RuntimeError: " + text);
            EXPECT_EQ(result, ops[i].returnsErrorText ? text : neutral[i]);
            // A failed operation registers nothing, including the slice or material that came back
            // beside the error.
            EXPECT_EQ(NumHandles(), before);
            EXPECT_EQ(model->count, calls + 1);
        }
    }
}

// A nil, unknown or removed receiver gives the neutral result without an error, and the
// context is not looked at.
TEST_F(ModelOps, NilOrUnknownReceiverGivesNeutralResults) {
    // Registered and at once released, so the number has been issued but is no longer live.
    long long removed = registerModel(model);
    release(removed);
    long long before = NumHandles();
    // 0, -1 and LLONG_MIN are nil handles, 1<<40 was never issued, and removed is gone.
    for (long long r : {0LL, -1LL, LLONG_MIN, 1LL << 40, removed}) {
        SCOPED_TRACE("receiver " + str(r));
        // Passing the nil context 0 raises no error here, which shows the receiver is checked
        // first and a bad receiver returns before the context is looked at.
        for (long long c : {0LL, context}) {
            EXPECT_EQ(take(base_IZelModel_Compile(r, c)), "");
            EXPECT_EQ(base_IZelModel_GetInputs(r), -1);
            EXPECT_EQ(take(base_IZelModel_GetSql(r)), "");
            EXPECT_EQ(base_IZelModel_Run(r, c, 1), -1);
            EXPECT_EQ(takeError(), "");
        }
    }
    // None of these calls registered anything or reached the model.
    EXPECT_EQ(NumHandles(), before);
    EXPECT_EQ(model->count, 0);
}

TEST_F(ModelOps, ContextMustBeAZelContext) {
    // The number was issued as a context but is released at once, so it is no longer registered.
    long long removed = base_ZelContext_CTor();
    release(removed);
    long long other = base_ZelModel_CTor();
    long long seq = Slice_int64_CTor();
    const struct {
        long long handle;
        std::string error;
    } contexts[] = {
        {0, "ValueError: handle 0 is nil; a base.ZelContext is needed"},
        {-1, "ValueError: handle -1 is nil; a base.ZelContext is needed"},
        {1LL << 40, "ValueError: handle 1099511627776 is not registered; a base.ZelContext is needed"},
        {removed, "ValueError: handle " + str(removed) + " is not registered; a base.ZelContext is needed"},
        {other, "TypeError: handle " + str(other) + " is a base.ZelModel, not a base.ZelContext"},
        {seq, "TypeError: handle " + str(seq) + " is a []int64, not a base.ZelContext"},
        {h, "TypeError: handle " + str(h) + " is a test.FakeModel, not a base.ZelContext"},
    };
    long long before = NumHandles();
    for (const auto& c : contexts) {
        SCOPED_TRACE("context " + str(c.handle));
        // Only the pending error matters here; the returned text is freed without being read.
        std::free(base_IZelModel_Compile(h, c.handle));
        EXPECT_EQ(takeError(), c.error);
        base_IZelModel_Run(h, c.handle, 1);
        EXPECT_EQ(takeError(), c.error);
    }
    // A rejected context registers nothing, not even a partial result.
    EXPECT_EQ(NumHandles(), before);
    EXPECT_EQ(model->count, 0) << "no operation runs after a caller error";
}

TEST_F(ModelOps, ReceiverOfAnotherTypeIsATypeError) {
    // Yields a live handle of type zel.ZelProject, as the expected error text shows; it is
    // released at the end.
    long long project = zel_LoadProject(nullptr);
    long long entity = features_EntityFeaturesModel_CTor();
    // A slice of models is itself not a model, even when it is empty.
    long long seq = Slice_base_ZelModel_CTor();
    const struct {
        long long handle;
        const char* type;
    } receivers[] = {{project, "zel.ZelProject"}, {entity, "features.EntityFeaturesModel"},
                     {seq, "[]base.ZelModel"}, {context, "base.ZelContext"}};
    long long before = NumHandles();
    for (const auto& r : receivers) {
        SCOPED_TRACE(r.type);
        const std::string error =
            "TypeError: handle " + str(r.handle) + " is a " + r.type + ", not a base.IZelModel";
        std::free(base_IZelModel_Compile(r.handle, context));
        EXPECT_EQ(takeError(), error);
        base_IZelModel_GetInputs(r.handle);
        EXPECT_EQ(takeError(), error);
        std::free(base_IZelModel_GetSql(r.handle));
        EXPECT_EQ(takeError(), error);
        base_IZelModel_Run(r.handle, context, 1);
        EXPECT_EQ(takeError(), error);
    }
    EXPECT_EQ(NumHandles(), before);
    EXPECT_EQ(model->count, 0);
    for (long long x : {project, entity, seq}) release(x);
}

// A model set into a field comes back from the getter under a handle of its own,
// registered as a base.IZelModel, that serves as a receiver.
TEST_F(ModelOps, ModelFieldsHoldTheModel) {
    model->sql = "from the field";
    const struct {
        const char* field;
        // Plain function pointers into the exported API, so the same steps can run against both
        // record types.
        long long (*ctor)();
        long long (*get)(long long);
        void (*set)(long long, long long);
    } fields[] = {
        {"ZelMaterial.Model", base_ZelMaterial_CTor, base_ZelMaterial_Model_Get, base_ZelMaterial_Model_Set},
        {"IdStitchingModelInput.Model", identity_IdStitchingModelInput_CTor,
         identity_IdStitchingModelInput_Model_Get, identity_IdStitchingModelInput_Model_Set},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        long long record = f.ctor();
        // An empty model field reads as -1, the nil result.
        EXPECT_EQ(f.get(record), -1) << "a new record holds no model";
        f.set(record, h);
        EXPECT_EQ(takeError(), "");
        long long got = f.get(record);
        // The getter issues a new handle rather than returning h, and new handles are numbered
        // above earlier ones.
        EXPECT_GT(got, h);
        // The field's value is registered under the interface type name, not as a test.FakeModel.
        Var v = gopyh::VarFromHandle(got, "base.IZelModel");
        ASSERT_TRUE(v);
        EXPECT_STREQ(v.type->name, "base.IZelModel");
        // Clears the local Var so that it no longer holds the model while the calls below run.
        v = {};
        int calls = model->count;
        // A call through the new handle reaches the same FakeModel registered as h.
        EXPECT_EQ(take(base_IZelModel_GetSql(got)), "from the field");
        EXPECT_EQ(model->count, calls + 1);

        // A value that is not a model is refused and the field keeps what it held.
        f.set(record, context);
        EXPECT_EQ(takeError(),
                  "TypeError: handle " + str(context) + " is a base.ZelContext, not a base.IZelModel");
        // Another fresh handle, still referring to the unchanged model.
        long long again = f.get(record);
        EXPECT_EQ(take(base_IZelModel_GetSql(again)), "from the field");

        f.set(record, 0);  // empties the field
        EXPECT_EQ(takeError(), "");
        EXPECT_EQ(f.get(record), -1);
        // Each getter call registered its own handle, so got and again are released along with the
        // record.
        for (long long x : {record, got, again}) release(x);
    }
}

}  // namespace
