// Exported C calls, no interpreter: ns per call of the exported functions, called as a C
// program calls them. Registrations are timed in batches whose handles are released
// untimed afterwards, so that the registry stays at its working size however long the
// benchmark runs; every benchmark reports the calls
// timed per iteration as `batch`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pyzel/exports.h"
#include "zel/features/model.h"

using namespace vezor::pyzel;

namespace {

constexpr long long kBig = 1LL << 40;
constexpr int kBatch = 1024;

long long int64Seq() {
    long long s = Slice_int64_CTor();
    for (int i = 0; i < 16; ++i) Slice_int64_append(s, kBig + i);
    return s;
}

void release(long long h) {
    IncRef(h);
    DecRef(h);
}

void Slice_int64_len_(benchmark::State& state) {
    long long s = int64Seq();
    for (auto _ : state) benchmark::DoNotOptimize(Slice_int64_len(s));
    state.counters["batch"] = 1;
    release(s);
}

void Slice_int64_elem_(benchmark::State& state) {
    long long s = int64Seq();
    long long i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Slice_int64_elem(s, i++ & 15));
    state.counters["batch"] = 1;
    release(s);
}

// A new sequence every 64Ki appends keeps memory bounded; its creation is in the time.
void Slice_int64_append_(benchmark::State& state) {
    long long s = Slice_int64_CTor();
    long long n = 0;
    for (auto _ : state) {
        Slice_int64_append(s, n);
        if ((++n & 0xffff) == 0) {
            release(s);
            s = Slice_int64_CTor();
        }
    }
    state.counters["batch"] = 1;
    release(s);
}

// The text handed out is the caller's to free; freeing it is part of the call's cost.
void features_MacroDeclaration_Macro_Get_(benchmark::State& state) {
    long long r = features_MacroDeclaration_CTor();
    char text[] = "orders_total";
    features_MacroDeclaration_Macro_Set(r, text);
    for (auto _ : state) {
        char* t = features_MacroDeclaration_Macro_Get(r);
        benchmark::DoNotOptimize(t);
        std::free(t);
    }
    state.counters["batch"] = 1;
    release(r);
}

void Slice_string_elem_(benchmark::State& state) {
    long long s = Slice_string_CTor();
    char text[] = "orders_total";
    Slice_string_append(s, text);
    for (auto _ : state) {
        char* t = Slice_string_elem(s, 0);
        benchmark::DoNotOptimize(t);
        std::free(t);
    }
    state.counters["batch"] = 1;
    release(s);
}

void features_MacroDeclaration_Macro_Set_(benchmark::State& state) {
    long long r = features_MacroDeclaration_CTor();
    char text[] = "orders_total";
    for (auto _ : state) features_MacroDeclaration_Macro_Set(r, text);
    state.counters["batch"] = 1;
    release(r);
}

// The pair on a handle whose count is already raised, so that it is never removed.
void IncRef_DecRef(benchmark::State& state) {
    long long s = int64Seq();
    IncRef(s);
    for (auto _ : state) {
        IncRef(s);
        DecRef(s);
    }
    state.counters["batch"] = 1;
    release(s);
    DecRef(s);
}

// Floors: what a call cannot avoid, whatever the library. A text that crosses the interface
// is a copy in a block of its own (malloc, copy, free), which is what a text getter hands out
// and what a text setter keeps.
void Floor_text_copy(benchmark::State& state) {
    static const char text[] = "orders_total";
    for (auto _ : state) {
        char* t = static_cast<char*>(std::malloc(sizeof text));
        std::memcpy(t, text, sizeof text);
        benchmark::DoNotOptimize(t);
        std::free(t);
    }
    state.counters["batch"] = 1;
}

// Batches of kBatch registrations, timed by hand; the handles are released untimed.
template <class F>
void registrations(benchmark::State& state, F call) {
    std::vector<long long> hs(kBatch);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < kBatch; ++k) hs[k] = call(k);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (long long h : hs) release(h);
    }
    state.counters["batch"] = kBatch;
}

void features_MacroDeclaration_CTor_(benchmark::State& state) {
    registrations(state, [](int) { return features_MacroDeclaration_CTor(); });
}

void base_ZelModel_CTor_(benchmark::State& state) {
    registrations(state, [](int) { return base_ZelModel_CTor(); });
}

void Slice_identity_IdEdgeSignal_elem_(benchmark::State& state) {
    long long s = Slice_identity_IdEdgeSignal_CTor();
    for (int i = 0; i < 16; ++i) {
        long long r = identity_IdEdgeSignal_CTor();
        Slice_identity_IdEdgeSignal_append(s, r);
        release(r);
    }
    registrations(state, [s](int k) { return Slice_identity_IdEdgeSignal_elem(s, k & 15); });
    release(s);
}

// Floor: a new record needs a block of its own that stays (here features.MacroDeclaration's
// size, zeroed); the blocks of a batch are freed untimed, as the handles are released above.
void Floor_record_block(benchmark::State& state) {
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (auto& b : blocks) b = std::calloc(1, sizeof(vezor::features::MacroDeclaration));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(blocks.data());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (void* b : blocks) std::free(b);
    }
    state.counters["batch"] = kBatch;
}

}  // namespace

// Time against size: len and subslice on sequences of 16 to 4Mi elements, and appends per
// element while building sequences of 1Ki to 4Mi elements from empty (growth included).
// Constant and amortised constant time show as the same ns per call at every size.
long long int64SeqOf(long long n) {
    long long s = Slice_int64_CTor();
    for (long long i = 0; i < n; ++i) Slice_int64_append(s, i);
    return s;
}

void Scaling_len(benchmark::State& state) {
    long long s = int64SeqOf(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Slice_int64_len(s));
    state.counters["batch"] = 1;
    release(s);
}

void Scaling_subslice(benchmark::State& state) {
    long long s = int64SeqOf(state.range(0));
    long long n = state.range(0);
    std::vector<long long> cuts(kBatch);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (auto& c : cuts) c = Slice_int64_subslice(s, 1, n);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (long long c : cuts) release(c);
    }
    state.counters["batch"] = kBatch;
    release(s);
}

void Scaling_append(benchmark::State& state) {
    long long n = state.range(0);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        long long s = Slice_int64_CTor();
        for (long long i = 0; i < n; ++i) Slice_int64_append(s, i);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        release(s);
    }
    state.counters["batch"] = static_cast<double>(n);
}

BENCHMARK(Scaling_len)->Arg(16)->Arg(1 << 16)->Arg(1 << 22);
BENCHMARK(Scaling_subslice)->Arg(16)->Arg(1 << 16)->Arg(1 << 22)->UseManualTime();
BENCHMARK(Scaling_append)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22)->UseManualTime();

BENCHMARK(Slice_int64_len_);
BENCHMARK(Slice_int64_elem_);
BENCHMARK(Slice_int64_append_);
BENCHMARK(features_MacroDeclaration_Macro_Get_);
BENCHMARK(features_MacroDeclaration_CTor_)->UseManualTime();
BENCHMARK(base_ZelModel_CTor_)->UseManualTime();
BENCHMARK(Slice_identity_IdEdgeSignal_elem_)->UseManualTime();
BENCHMARK(Slice_string_elem_);
BENCHMARK(features_MacroDeclaration_Macro_Set_);
BENCHMARK(IncRef_DecRef);
BENCHMARK(Floor_text_copy);
BENCHMARK(Floor_record_block)->UseManualTime();

BENCHMARK_MAIN();
