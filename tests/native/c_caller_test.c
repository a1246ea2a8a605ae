/* A plain C program using the module's shared object as an outside caller would: it includes
 * vezor.h, links the built module and the interpreter's library (for the module's references
 * to it; no interpreter is started), and calls functions of every family from several threads
 * at once, without the interpreter lock. Each thread works on records and sequences of its
 * own, frees every text it receives and releases every handle it is given; at the end the
 * registry holds what it held before. Exits 0 when every check held. */
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vezor.h"

enum { THREADS = 8, ROUNDS = 500, MAX_HANDLES = 64 };

struct worker {
    int id;
    int failures;
    long long handles[MAX_HANDLES]; /* registered in the current round */
    int count;
};

#define CHECK(w, cond)                                                                   \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            if ((w)->failures++ < 5)                                                     \
                fprintf(stderr, "%s:%d: thread %d: check failed: %s\n", __FILE__, __LINE__, \
                        (w)->id, #cond);                                                 \
        }                                                                                \
    } while (0)

/* A new handle, kept to be released at the end of the round. */
static long long keep(struct worker *w, long long h) {
    CHECK(w, h > 0);
    if (w->count < MAX_HANDLES) w->handles[w->count++] = h;
    return h;
}

/* Compares a returned text with the expected one and frees it. */
static void text_is(struct worker *w, char *got, const char *want, int line) {
    if (got == NULL || strcmp(got, want) != 0) {
        if (w->failures++ < 5)
            fprintf(stderr, "%s:%d: thread %d: text \"%s\", expected \"%s\"\n", __FILE__, line,
                    w->id, got ? got : "(null)", want);
    }
    free(got);
}
#define TEXT_IS(w, got, want) text_is(w, got, want, __LINE__)

static void basic_sequences(struct worker *w) {
    long long s = keep(w, Slice_int32_CTor());
    Slice_int32_append(s, -2147483647L - 1);
    Slice_int32_append(s, 2147483647L);
    Slice_int32_append(s, w->id);
    Slice_int32_set(s, 1, 42);
    CHECK(w, Slice_int32_len(s) == 3);
    CHECK(w, Slice_int32_elem(s, 0) == -2147483647L - 1);
    CHECK(w, Slice_int32_elem(s, 1) == 42);
    long long sub = keep(w, Slice_int32_subslice(s, 1, 3));
    CHECK(w, Slice_int32_len(sub) == 2);
    CHECK(w, Slice_int32_elem(sub, 1) == w->id);
    Slice_int32_set(sub, 0, 7); /* shares the storage */
    CHECK(w, Slice_int32_elem(s, 1) == 7);

    long long u32 = keep(w, Slice_uint32_CTor());
    Slice_uint32_append(u32, 4294967295UL);
    CHECK(w, Slice_uint32_elem(u32, 0) == 4294967295UL);

    long long b = keep(w, Slice_bool_CTor());
    Slice_bool_append(b, 2);
    Slice_bool_append(b, 0);
    CHECK(w, Slice_bool_elem(b, 0) == 1 && Slice_bool_elem(b, 1) == 0);

    long long i8 = keep(w, Slice_int8_CTor());
    Slice_int8_append(i8, -128);
    CHECK(w, Slice_int8_elem(i8, 0) == -128);
    long long u8 = keep(w, Slice_uint8_CTor());
    Slice_uint8_append(u8, 255);
    CHECK(w, Slice_uint8_elem(u8, 0) == 255);
    long long by = keep(w, Slice_byte_CTor());
    Slice_byte_append(by, (char)0x7f);
    CHECK(w, Slice_byte_elem(by, 0) == 0x7f);
    long long i16 = keep(w, Slice_int16_CTor());
    Slice_int16_append(i16, -32768);
    CHECK(w, Slice_int16_elem(i16, 0) == -32768);
    long long u16 = keep(w, Slice_uint16_CTor());
    Slice_uint16_append(u16, 65535);
    CHECK(w, Slice_uint16_elem(u16, 0) == 65535);
    long long i64 = keep(w, Slice_int64_CTor());
    Slice_int64_append(i64, LLONG_MIN);
    CHECK(w, Slice_int64_elem(i64, 0) == LLONG_MIN);
    long long u64 = keep(w, Slice_uint64_CTor());
    Slice_uint64_append(u64, ULLONG_MAX);
    CHECK(w, Slice_uint64_elem(u64, 0) == ULLONG_MAX);
    long long f32 = keep(w, Slice_float32_CTor());
    Slice_float32_append(f32, 1.5f);
    CHECK(w, Slice_float32_elem(f32, 0) == 1.5f);
    long long f64 = keep(w, Slice_float64_CTor());
    Slice_float64_append(f64, -2.25);
    CHECK(w, Slice_float64_elem(f64, 0) == -2.25);

    /* Texts in are copied: the buffer is the caller's again once the call returns. */
    long long str = keep(w, Slice_string_CTor());
    char buf[32];
    snprintf(buf, sizeof buf, "thread %d", w->id);
    Slice_string_append(str, buf);
    memset(buf, 'x', sizeof buf - 1);
    Slice_string_append(str, NULL);
    char want[32];
    snprintf(want, sizeof want, "thread %d", w->id);
    TEXT_IS(w, Slice_string_elem(str, 0), want);
    TEXT_IS(w, Slice_string_elem(str, 1), "");
    Slice_string_set(str, 1, "set");
    TEXT_IS(w, Slice_string_elem(str, 1), "set");
}

static void records(struct worker *w) {
    /* Constructors and text fields: every get is a new buffer. */
    long long m = keep(w, features_MacroDeclaration_CTor());
    features_MacroDeclaration_Macro_Set(m, "macro");
    features_MacroDeclaration_Value_Set(m, NULL);
    char *a = features_MacroDeclaration_Macro_Get(m);
    char *b = features_MacroDeclaration_Macro_Get(m);
    CHECK(w, a != b);
    TEXT_IS(w, a, "macro");
    TEXT_IS(w, b, "macro");
    TEXT_IS(w, features_MacroDeclaration_Value_Get(m), "");

    /* A record sequence: append copies the record, elem designates the element in place. */
    long long decl = keep(w, features_FeatureIdentifierDeclaration_CTor());
    features_TableVarDeclaration_TableVar_Set(decl, "orders_total");
    long long seq = keep(w, Slice_features_FeatureIdentifierDeclaration_CTor());
    Slice_features_FeatureIdentifierDeclaration_append(seq, decl);
    features_TableVarDeclaration_TableVar_Set(decl, "changed later");
    long long e0 = keep(w, Slice_features_FeatureIdentifierDeclaration_elem(seq, 0));
    TEXT_IS(w, features_TableVarDeclaration_TableVar_Get(e0), "orders_total");
    features_TableVarDeclaration_Filter_Set(e0, "in place");
    long long e1 = keep(w, Slice_features_FeatureIdentifierDeclaration_elem(seq, 0));
    CHECK(w, e1 != e0);
    TEXT_IS(w, features_TableVarDeclaration_Filter_Get(e1), "in place");

    /* Fields holding a number, a sequence and a record. */
    long long mat = keep(w, base_ZelMaterial_CTor());
    base_ZelMaterial_SeqNo_Set(mat, LLONG_MIN);
    CHECK(w, base_ZelMaterial_SeqNo_Get(mat) == LLONG_MIN);
    base_ZelMaterial_Name_Set(mat, "material");
    TEXT_IS(w, base_ZelMaterial_Name_Get(mat), "material");

    long long model = keep(w, identity_IdStitchingModel_CTor());
    long long input = keep(w, identity_IdStitchingModelInput_CTor());
    identity_IdStitchingModelInput_IdSql_Set(input, "select 1");
    long long inputs = keep(w, identity_IdStitchingModel_Inputs_Get(model));
    Slice_identity_IdStitchingModelInput_append(inputs, input); /* into the field, in place */
    long long again = keep(w, identity_IdStitchingModel_Inputs_Get(model));
    CHECK(w, Slice_identity_IdStitchingModelInput_len(again) == 1);
    long long first = keep(w, Slice_identity_IdStitchingModelInput_elem(again, 0));
    TEXT_IS(w, identity_IdStitchingModelInput_IdSql_Get(first), "select 1");

    long long entity = keep(w, features_EntityFeaturesModel_CTor());
    features_EntityFeaturesModel_IdStitcher_Set(entity, model); /* copies the record */
    long long stitcher = keep(w, features_EntityFeaturesModel_IdStitcher_Get(entity));
    long long copied = keep(w, identity_IdStitchingModel_Inputs_Get(stitcher));
    CHECK(w, Slice_identity_IdStitchingModelInput_len(copied) == 1);

    /* Operations. */
    long long ctx = keep(w, base_ZelContext_CTor());
    features_EntityFeaturesModel_Compile(entity, ctx, 0);
    long long project = keep(w, zel_LoadProject("any folder"));
    zel_ZelProject_Compile(project, 0);
    TEXT_IS(w, base_IZelModel_GetSql(0), "");
    CHECK(w, base_IZelModel_GetInputs(-1) == -1);
}

static void *run(void *arg) {
    struct worker *w = arg;
    for (int round = 0; round < ROUNDS; ++round) {
        w->count = 0;
        GoPyInit();
        basic_sequences(w);
        records(w);
        CHECK(w, w->count < MAX_HANDLES);
        CHECK(w, NumHandles() >= w->count);
        for (int i = 0; i < w->count; ++i) {
            IncRef(w->handles[i]);
            DecRef(w->handles[i]);
        }
        IncRef(0); /* the nil handle: nothing happens */
        DecRef(0);
    }
    return NULL;
}

int main(void) {
    long long before = NumHandles();
    struct worker workers[THREADS];
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        workers[t] = (struct worker){.id = t};
        if (pthread_create(&threads[t], NULL, run, &workers[t]) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
    }
    int failures = 0;
    for (int t = 0; t < THREADS; ++t) {
        pthread_join(threads[t], NULL);
        failures += workers[t].failures;
    }
    if (NumHandles() != before) {
        fprintf(stderr, "NumHandles: %lld after, %lld before\n", NumHandles(), before);
        ++failures;
    }
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("%d threads x %d rounds: every check held\n", THREADS, ROUNDS);
    return 0;
}
