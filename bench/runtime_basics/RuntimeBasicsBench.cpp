// Costs of the runtime's small types: list growth, the tag hash, preset JSON in
// both directions and base64 of a sample buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/Base64.h"
#include "runtime/PresetJson.h"
#include "runtime/RuntimeBasics.h"

namespace {

// Times list growth, string hashing, preset JSON and base64, each in a benchmark of its own. The
// two JSON benchmarks share one generated preset state, built before their timed loops, and the
// parser reads the text the writer made from it.
void BM_ListPush(benchmark::State& state)
{
    const auto n = state.range(0);
    for (auto _ : state) {
        GRAPH::list l;
        for (int64_t i = 0; i < n; ++i)
            l.push(static_cast<double>(i));
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListPush)->Arg(8)->Arg(64)->Arg(1024);

void BM_HashString(benchmark::State& state)
{
    const char* text = "CONTOUR/meter~_obj-130";
    for (auto _ : state) {
        // Makes the compiler treat the pointer as unknown, so that the hash of a constant string
        // is not worked out ahead of the loop.
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(GRAPH::hashString(text));
    }
}
BENCHMARK(BM_HashString);

// Builds a nested state of fixed shape: 14 sections of 8 voices give 112 voice states, beside six
// single-value ones.
std::unique_ptr<GRAPH::PatcherState> graphLikeState()
{
    auto state = std::make_unique<GRAPH::PatcherState>();
    auto& s = *state;
    s.add("__presetid", "graph");
    for (const char* name : {"Mode", "Contour", "Orientation", "Limiter", "Head Tracker", "Volume"})
        s.getSubState(name).add("value", 1.0);
    auto& sps = s.getSubState("__sps");
    for (int section = 0; section < 14; ++section) {
        auto& sub = sps.getSubState(("section" + std::to_string(section)).c_str());
        for (std::uint64_t voice = 0; voice < 8; ++voice)
            sub.getSubStateAt("voices", voice).add("gain", 0.5);
        sub.add("list", GRAPH::list{1, 2, 3, 4});
    }
    return state;
}

void BM_PresetToJSONText(benchmark::State& state)
{
    const auto s = graphLikeState();
    for (auto _ : state)
        benchmark::DoNotOptimize(GRAPH::presetToJSONText(*s));
}
BENCHMARK(BM_PresetToJSONText);

void BM_PresetFromJSONText(benchmark::State& state)
{
    const std::string text = GRAPH::presetToJSONText(*graphLikeState());
    for (auto _ : state)
        benchmark::DoNotOptimize(GRAPH::presetFromJSONText(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PresetFromJSONText);

void BM_Base64RoundTrip(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    // The factor is odd, so the bytes run through all 256 values before repeating; index 9 gives
    // 279, stored as 23.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state)
        benchmark::DoNotOptimize(GRAPH::base64Decode(GRAPH::base64Encode(bytes)));
    // Counts the raw bytes once per round trip, not the longer base64 text.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Neither size is a multiple of three (8000 leaves 2, 1048576 leaves 1), so both end in a partial
// group.
BENCHMARK(BM_Base64RoundTrip)->Arg(8000)->Arg(1 << 20);

} // namespace
