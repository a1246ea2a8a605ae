// The exported boundary: texts in and out, one-byte booleans, 64-bit values, and the limit
// on the length of texts handed in.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "gopyh/handle.h"
#include "pyzel/exports.h"
#include "support.h"

namespace {

using namespace vezor::pyzel;  // the exported functions
using vtest::Gil;
using vtest::take;
using vtest::takeError;

// Drops a handle returned by a constructor or getter by raising its count and lowering it again;
// the tests that compare NumHandles() with its start value rely on this pair freeing a handle that
// nothing else holds.
void release(long long h) {
    IncRef(h);
    DecRef(h);
}

// One row per exported text field: a name for the trace, the record's constructor, and the field's
// getter and setter.
struct TextField {
    const char* name;
    long long (*ctor)();
    char* (*get)(long long);
    void (*set)(long long, char*);
};
// Stringizing and token pasting build the row, e.g. VT_TEXT(base, ZelMaterial, Name) gives the
// name "base_ZelMaterial_Name" and the functions base_ZelMaterial_CTor, base_ZelMaterial_Name_Get
// and base_ZelMaterial_Name_Set.
#define VT_TEXT(P, T, F) {#P "_" #T "_" #F, P##_##T##_CTor, P##_##T##_##F##_Get, P##_##T##_##F##_Set}
// Fifteen text fields from the zel, base, features and identity records; the tests below run the
// same checks over each row.
const TextField kTextFields[] = {
    VT_TEXT(zel, ResourceDeclSpec, ResourceType),
    VT_TEXT(base, ZelMaterial, Name),
    VT_TEXT(features, MacroDeclaration, Macro),
    VT_TEXT(features, MacroDeclaration, Description),
    VT_TEXT(features, MacroDeclaration, Value),
    VT_TEXT(features, TableVarDeclaration, TableVar),
    VT_TEXT(features, TableVarDeclaration, Description),
    VT_TEXT(features, TableVarDeclaration, Filter),
    VT_TEXT(features, TableVarDeclaration, Value),
    VT_TEXT(features, FeatureVarDeclaration, Feature),
    VT_TEXT(features, FeatureVarDeclaration, Description),
    VT_TEXT(features, FeatureVarDeclaration, Value),
    VT_TEXT(identity, IdStitchingModelInput, IdSql),
    VT_TEXT(identity, IdEdgeSignal, IdSql1),
    VT_TEXT(identity, IdEdgeSignal, IdSql2),
};
#undef VT_TEXT

// Every text setter takes a null pointer as the empty text; every getter hands out a
// one-byte buffer for it.
TEST(TextsIn, NullPointerIsTheEmptyText) {
    for (const TextField& f : kTextFields) {
        SCOPED_TRACE(f.name);
        long long h = f.ctor();
        // The value includes the field's name, so a getter that read a different field would fail
        // the comparison.
        std::string v = std::string("value of ") + f.name;
        f.set(h, v.data());
        EXPECT_EQ(take(f.get(h)), v);
        // The null comes after a non-empty value, so the check shows that null clears the field
        // rather than leaving the old text.
        f.set(h, nullptr);
        char* out = f.get(h);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out[0], '\0');
        // The caller owns the returned buffer and releases it with std::free.
        std::free(out);
        release(h);
    }
    // The same null rule holds for string sequences, both when appending and when setting an
    // element.
    long long s = Slice_string_CTor();
    Slice_string_append(s, nullptr);
    Slice_string_append(s, nullptr);
    std::string x = "x";
    // Element 0 is set to "x" before it is set to null, so reading "" proves that the null
    // overwrote it.
    Slice_string_set(s, 0, x.data());
    Slice_string_set(s, 0, nullptr);
    EXPECT_EQ(Slice_string_len(s), 2);
    EXPECT_EQ(take(Slice_string_elem(s, 0)), "");
    EXPECT_EQ(take(Slice_string_elem(s, 1)), "");
    release(s);
}

// Setters and appends copy the text during the call; the caller may change or free its buffer
// afterwards.
TEST(TextsIn, CallerBufferIsFreeOnceTheCallReturns) {
    long long m = features_MacroDeclaration_CTor();
    long long s = Slice_string_CTor();
    // Sixteen bytes hold "select 1" with its NUL (9 bytes), and later "changed" (8 bytes).
    char* buf = static_cast<char*>(std::malloc(16));
    std::strcpy(buf, "select 1");
    features_MacroDeclaration_Macro_Set(m, buf);
    Slice_string_append(s, buf);
    Slice_string_append(s, buf);
    // The same buffer is reused between calls; element 0 must keep "select 1" even though the
    // buffer has changed.
    std::strcpy(buf, "changed");
    Slice_string_set(s, 1, buf);
    // The buffer is overwritten and then freed, so a stored pointer into it would show up as a
    // wrong value in the checks below.
    std::memset(buf, 'z', 15);
    std::free(buf);
    EXPECT_EQ(take(features_MacroDeclaration_Macro_Get(m)), "select 1");
    EXPECT_EQ(take(Slice_string_elem(s, 0)), "select 1");
    EXPECT_EQ(take(Slice_string_elem(s, 1)), "changed");
    release(m);
    release(s);
}

// Each case goes through a record's text setter and through a string sequence's append, and both
// must store the same bytes.
TEST(TextsIn, BytesAreKeptUpToTheFirstNulWithoutValidation) {
    const struct {
        const char* what;
        std::string in;  // may hold a NUL
        std::string stored;
    } cases[] = {
        {"bytes after a NUL are dropped", std::string("ab\0cd", 5), "ab"},
        {"a leading NUL gives the empty text", std::string("\0cd", 3), ""},
        {"invalid UTF-8 is kept", "\xff\xfe\xc3(\x80 \xed\xa0\x80", "\xff\xfe\xc3(\x80 \xed\xa0\x80"},
        {"valid UTF-8 is kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing in.data() hands over a NUL-terminated buffer, so only the bytes before the first
        // NUL arrive; "ab\0cd" of length 5 is stored as "ab".
        std::string in = c.in;  // a buffer of the caller's, NUL-terminated by std::string
        long long r = identity_IdEdgeSignal_CTor();
        identity_IdEdgeSignal_IdSql2_Set(r, in.data());
        EXPECT_EQ(take(identity_IdEdgeSignal_IdSql2_Get(r)), c.stored);
        long long s = Slice_string_CTor();
        Slice_string_append(s, in.data());
        EXPECT_EQ(take(Slice_string_elem(s, 0)), c.stored);
        release(r);
        release(s);
    }
}

// Field getters and string-element getters both return a new malloc'd buffer on each call.
TEST(TextsOut, EveryCallHandsOutAFreshBuffer) {
    long long m = base_ZelMaterial_CTor();
    long long s = Slice_string_CTor();
    std::string v = "material";
    base_ZelMaterial_Name_Set(m, v.data());
    Slice_string_append(s, v.data());
    const struct {
        const char* what;
        std::function<char*()> get;
    } getters[] = {
        {"field getter", [m] { return base_ZelMaterial_Name_Get(m); }},
        {"string element", [s] { return Slice_string_elem(s, 0); }},
    };
    for (const auto& g : getters) {
        SCOPED_TRACE(g.what);
        const auto& get = g.get;
        char* a = get();
        char* b = get();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Two calls must return different pointers; the checks below then show that the buffers
        // share no storage.
        EXPECT_NE(a, b);
        EXPECT_STREQ(a, "material");
        // Writing into a and freeing it must leave b intact.
        std::memset(a, 'x', 8);  // the receiver owns the buffer
        std::free(a);
        EXPECT_STREQ(b, "material");
        EXPECT_EQ(take(get()), "material");
        std::free(b);
    }
    // The empty text is a buffer of its own as well, never null.
    base_ZelMaterial_Name_Set(m, nullptr);
    char* a = base_ZelMaterial_Name_Get(m);
    char* b = base_ZelMaterial_Name_Get(m);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[0], '\0');
    EXPECT_EQ(b[0], '\0');
    std::free(a);
    std::free(b);
    release(m);
    release(s);
}

// A one-byte boolean reads back as 1 for any non-zero input, such as 2, -1, (char)0x80 and 'x',
// and as 0 only for 0.
TEST(Booleans, AnyNonZeroCharIsTrueAndTrueReadsBackAsOne) {
    const struct {
        char in;
        char out;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {-1, 1}, {static_cast<char>(0x80), 1}, {'x', 1}};
    long long s = Slice_bool_CTor();
    // Every case is appended first, then read back by its position.
    for (const auto& c : cases) Slice_bool_append(s, c.in);
    ASSERT_EQ(Slice_bool_len(s), static_cast<long long>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Slice_bool_elem(s, static_cast<long long>(i)), cases[i].out)
            << "appended " << int(cases[i].in);
    // Element 0 is then set to each case in turn, so set follows the same rule as append.
    for (const auto& c : cases) {
        Slice_bool_set(s, 0, c.in);
        EXPECT_EQ(Slice_bool_elem(s, 0), c.out) << "set " << int(c.in);
    }
    release(s);
}

// The values sit on each side of the 32-bit limits, e.g. INT_MIN - 1LL is -2147483649; Slice_int
// holds them unchanged as well, and the uint64 sequence returns the same bits, so LLONG_MIN comes
// back as 2^63.
TEST(SixtyFourBits, NumbersCrossUnchanged) {
    const long long values[] = {LLONG_MIN, LLONG_MIN + 1, -(1LL << 32), INT_MIN - 1LL, -1, 0, 1,
                                INT_MAX, INT_MAX + 1LL, 1LL << 32, LLONG_MAX - 1, LLONG_MAX};
    long long m = base_ZelMaterial_CTor();
    long long i64 = Slice_int64_CTor();
    long long i = Slice_int_CTor();
    long long u64 = Slice_uint64_CTor();
    for (long long v : values) {
        base_ZelMaterial_SeqNo_Set(m, v);
        EXPECT_EQ(base_ZelMaterial_SeqNo_Get(m), v);
        Slice_int64_append(i64, v);
        Slice_int_append(i, v);
        Slice_uint64_append(u64, static_cast<unsigned long long>(v));
    }
    for (size_t k = 0; k < std::size(values); ++k) {
        long long idx = static_cast<long long>(k);
        EXPECT_EQ(Slice_int64_elem(i64, idx), values[k]);
        EXPECT_EQ(Slice_int_elem(i, idx), values[k]);
        EXPECT_EQ(Slice_uint64_elem(u64, idx), static_cast<unsigned long long>(values[k]));
    }
    for (long long h : {m, i64, i, u64}) release(h);
}

// 32-bit elements keep their low 32 bits and come out of `elem` widened to the 64-bit long:
// int32 and rune with their sign, uint32 with zeros.
TEST(ThirtyTwoBits, ElementsAreWidenedByTheirSignedness) {
    // The cases need a 64-bit long. For example, (1L << 32) + 5 keeps 5, (1L << 31) | (1L << 40)
    // keeps 0x80000000 (INT32_MIN when signed), and LONG_MIN keeps 0.
    const struct {
        long in;
        long asInt32;
        unsigned long asUint32;
    } cases[] = {
        {-1, -1, 0xFFFFFFFFUL},
        {INT32_MIN, INT32_MIN, 0x80000000UL},
        {INT32_MAX, INT32_MAX, 0x7FFFFFFFUL},
        {(1L << 32) - 1, -1, 0xFFFFFFFFUL},
        {(1L << 32) + 5, 5, 5},
        {(1L << 31) | (1L << 40), INT32_MIN, 0x80000000UL},
        {LONG_MIN, 0, 0},
    };
    const long long i32 = Slice_int32_CTor(), rune = Slice_rune_CTor(), u32 = Slice_uint32_CTor();
    for (const auto& c : cases) {
        Slice_int32_append(i32, c.in);
        Slice_rune_append(rune, c.in);
        Slice_uint32_append(u32, static_cast<unsigned long>(c.in));
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE("stored " + std::to_string(cases[k].in));
        long long idx = static_cast<long long>(k);
        EXPECT_EQ(Slice_int32_elem(i32, idx), cases[k].asInt32);
        EXPECT_EQ(Slice_rune_elem(rune, idx), cases[k].asInt32);
        EXPECT_EQ(Slice_uint32_elem(u32, idx), cases[k].asUint32);
    }
    for (long long h : {i32, rune, u32}) release(h);
}

// Handles beyond the 32-bit range reach the work unchanged: the caller error names them.
TEST(SixtyFourBits, HandlesCrossUnchanged) {
    Gil gil;
    const long long n0 = NumHandles();
    const std::string needed = "; a features.MacroDeclaration is needed";
    // A positive handle that was never registered is "not registered", while zero and negative
    // handles are "nil"; each error quotes the full 64-bit number.
    const struct {
        long long handle;
        std::string error;
    } cases[] = {
        {INT_MAX + 1LL, "ValueError: handle 2147483648 is not registered" + needed},
        {(1LL << 32) + 1, "ValueError: handle 4294967297 is not registered" + needed},
        {LLONG_MAX, "ValueError: handle 9223372036854775807 is not registered" + needed},
        {-(1LL << 32), "ValueError: handle -4294967296 is nil" + needed},
        {LLONG_MIN, "ValueError: handle -9223372036854775808 is nil" + needed},
    };
    for (const auto& c : cases) {
        // The returned buffer is passed to std::free whether or not the call failed.
        std::free(features_MacroDeclaration_Macro_Get(c.handle));
        EXPECT_EQ(takeError(), c.error);
        // IncRef, DecRef and Slice_int64_len on an unregistered handle leave no error, and len
        // returns 0; NumHandles() is unchanged at the end, so IncRef registered nothing.
        IncRef(c.handle);
        DecRef(c.handle);
        EXPECT_EQ(Slice_int64_len(c.handle), 0);
        EXPECT_EQ(takeError(), "");
    }
    EXPECT_EQ(NumHandles(), n0);
}

// 2^30 = 1073741824 bytes; the error text below gives 1073741823 as the longest text allowed.
constexpr size_t kTextLimit = size_t{1} << 30;
using Buffer = std::unique_ptr<char, decltype(&std::free)>;

// A NUL-terminated text of 2^30 bytes, one more than a text may hold.
Buffer tooLongText() {
    // One byte more than the length, for the NUL; the allocation can fail, and the caller asserts
    // on that.
    Buffer big(static_cast<char*>(std::malloc(kTextLimit + 1)), &std::free);
    if (big) {
        std::memset(big.get(), 'a', kTextLimit);
        big.get()[kTextLimit] = '\0';
    }
    return big;
}

// A text of 2^30 bytes is refused before anything is stored.
TEST(TextsIn, TextsOfTwoToTheThirtyBytesAreRefused) {
    Gil gil;
    Buffer big = tooLongText();
    ASSERT_NE(big, nullptr);

    long long m = base_ZelMaterial_CTor();
    long long s = Slice_string_CTor();
    std::string shortText = "short";
    base_ZelMaterial_Name_Set(m, shortText.data());
    Slice_string_append(s, shortText.data());
    // The error state is clear before the refused calls, so each refused() reads only that call's
    // error.
    ASSERT_EQ(takeError(), "");

    // rfind with position 0 tests only whether the error starts with "ValueError: ".
    auto refused = [](const char* what) {
        std::string e = takeError();
        EXPECT_EQ(e.rfind("ValueError: ", 0), 0u) << what << " gave \"" << e << "\"";
    };
    base_ZelMaterial_Name_Set(m, big.get());
    refused("a text field's setter");
    Slice_string_set(s, 0, big.get());
    refused("Slice_string_set");
    Slice_string_append(s, big.get());
    refused("Slice_string_append");
    // All three refusals left the stored values alone: the field still reads "short" and the
    // sequence still has its one element.
    EXPECT_EQ(take(base_ZelMaterial_Name_Get(m)), "short");
    EXPECT_EQ(Slice_string_len(s), 1);
    EXPECT_EQ(take(Slice_string_elem(s, 0)), "short");

    release(m);
    release(s);
}

// A setter looks its record up first (a handle of another type fails there), then `val`
// (looked up, or copied in), and needs the record only to write: a nil or unknown record
// fails after a bad `val` has been reported. One row per kind of setter and order of checks.
TEST(Setters, FirstFailingCheckInTheirOrderDecides) {
    // The test holds a too-long text, a record of an unrelated type, a sequence of another type,
    // and a handle that was never registered.
    Gil gil;
    Buffer big = tooLongText();
    ASSERT_NE(big, nullptr);
    const long long ctx = base_ZelContext_CTor();  // a record of no setter's type or field type
    const long long ints = Slice_int64_CTor();
    const long long fid = features_FeatureIdentifierDeclaration_CTor();
    // 2^40 is positive, so it counts as unregistered rather than nil.
    const long long unknown = 1LL << 40;
    std::string shortText = "short";
    auto str = [](long long v) { return std::to_string(v); };
    // nil(0, T) gives "ValueError: handle 0 is nil; a T is needed"; any h of 1 or more gives "is
    // not registered".
    auto nil = [&](long long h, const char* type) {
        return "ValueError: handle " + str(h) + (h < 1 ? " is nil" : " is not registered") + "; a " +
               type + " is needed";
    };
    auto wrong = [&](long long h, const char* is, const char* want) {
        return "TypeError: handle " + str(h) + " is a " + is + ", not a " + want;
    };
    const std::string tooLong = "ValueError: text of 1073741824 bytes is too long; texts are limited to 1073741823 bytes";
    // Each row pairs a call with the one error it must leave; e.g. IdStitcher_Set(-1, 0) names
    // handle 0 and the nested type, which shows that val is checked before the record, while
    // Model_Set(0, -5) names record 0, so a nil model val passes.
    const struct {
        const char* what;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        // a sequence field: `val` of another type before a nil record; an empty `val` is no error
        {"Resources: nil record, val of another type", [&] { zel_ResourceFileSpec_Resources_Set(0, ctx); },
         wrong(ctx, "base.ZelContext", "[]zel.ResourceDeclSpec")},
        {"Resources: unknown record, sequence of another type", [&] { zel_ResourceFileSpec_Resources_Set(unknown, ints); },
         wrong(ints, "[]int64", "[]zel.ResourceDeclSpec")},
        {"Resources: nil record, nil val", [&] { zel_ResourceFileSpec_Resources_Set(0, 0); },
         nil(0, "zel.ResourceFileSpec")},
        {"Resources: record of another type, val of another type", [&] { zel_ResourceFileSpec_Resources_Set(ctx, ints); },
         wrong(ctx, "base.ZelContext", "zel.ResourceFileSpec")},
        // a nested record: a nil `val` is an error of its own, reported before a nil record
        {"IdStitcher: nil record, val of another type", [&] { features_EntityFeaturesModel_IdStitcher_Set(0, ctx); },
         wrong(ctx, "base.ZelContext", "identity.IdStitchingModel")},
        {"IdStitcher: nil record, nil val", [&] { features_EntityFeaturesModel_IdStitcher_Set(-1, 0); },
         nil(0, "identity.IdStitchingModel")},
        {"IdStitcher: record of another type, nil val", [&] { features_EntityFeaturesModel_IdStitcher_Set(ints, 0); },
         wrong(ints, "[]int64", "features.EntityFeaturesModel")},
        {"ModelRef: unknown record, val of another type", [&] { identity_IdEdgeSignal_ModelRef_Set(unknown, ctx); },
         wrong(ctx, "base.ZelContext", "base.ZelModelRef")},
        {"ModelRef: nil record, unknown val", [&] { identity_IdEdgeSignal_ModelRef_Set(0, unknown); },
         nil(unknown, "base.ZelModelRef")},
        // interface and options fields
        {"Model: nil record, val that is no model", [&] { base_ZelMaterial_Model_Set(0, ctx); },
         wrong(ctx, "base.ZelContext", "base.IZelModel")},
        {"Model: nil record, nil val", [&] { base_ZelMaterial_Model_Set(0, -5); }, nil(0, "base.ZelMaterial")},
        {"Model: record of another type, val that is no model", [&] { base_ZelMaterial_Model_Set(ints, ctx); },
         wrong(ints, "[]int64", "base.ZelMaterial")},
        {"IZelContext: nil record, val that is no context", [&] { base_ZelMaterial_IZelContext_Set(0, ints); },
         wrong(ints, "[]int64", "context.Context")},
        {"Model of an input: unknown record, val that is no model",
         [&] { identity_IdStitchingModelInput_Model_Set(unknown, ctx); }, wrong(ctx, "base.ZelContext", "base.IZelModel")},
        {"Options: nil record, val that is no options record", [&] { base_SqlTemplate_Options_Set(0, ctx); },
         wrong(ctx, "base.ZelContext", "pongo2.Options")},
        {"Options: record of another type, val that is no options record", [&] { base_SqlTemplate_Options_Set(ctx, ctx); },
         wrong(ctx, "base.ZelContext", "base.SqlTemplate")},
        // a number: `val` is not looked up
        {"SeqNo: nil record", [&] { base_ZelMaterial_SeqNo_Set(0, ctx); }, nil(0, "base.ZelMaterial")},
        {"SeqNo: record of another type", [&] { base_ZelMaterial_SeqNo_Set(ctx, 0); },
         wrong(ctx, "base.ZelContext", "base.ZelMaterial")},
        // a text: copied in after the record lookup, before the write
        {"Macro: nil record, text too long", [&] { features_MacroDeclaration_Macro_Set(0, big.get()); }, tooLong},
        {"Macro: unknown record, text too long", [&] { features_MacroDeclaration_Macro_Set(unknown, big.get()); }, tooLong},
        {"Macro: nil record, short text", [&] { features_MacroDeclaration_Macro_Set(0, shortText.data()); },
         nil(0, "features.MacroDeclaration")},
        {"Macro: record of another type, text too long", [&] { features_MacroDeclaration_Macro_Set(fid, big.get()); },
         wrong(fid, "features.FeatureIdentifierDeclaration", "features.MacroDeclaration")},
        {"TableVar: nil record, text too long", [&] { features_TableVarDeclaration_TableVar_Set(-1, big.get()); }, tooLong},
    };
    // No failing setter may register a handle, so the count is compared after every row has run.
    const long long before = NumHandles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        EXPECT_EQ(takeError(), c.error);
    }
    EXPECT_EQ(NumHandles(), before);
    for (long long h : {ctx, ints, fid}) release(h);
}

}  // namespace
