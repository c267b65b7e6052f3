// The graph's top level: one second of audio at 48000 Hz in blocks of 512 with
// 12 input channels through the whole graph, and the 40 x 40 matrix alone
// (sparse path against the full product).

#include "patcher/core/MainPatcher.h"
#include "patcher/core/SignalMatrix.h"
#include "resources/BinaryData.h"
#include "runtime/CoreObject.h"
#include "runtime/Engine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Times the graph by running it in blocks over fixed sine input after an untimed warm-up, and
// times the matrix alone with a sparse set of unity cells through either of its two entry points.
// All input and output buffers are allocated before the timed loops, which then only call the
// processing code. Both halves share the block size and source count below.
constexpr double kRate = 48000.0;
constexpr GRAPH::Index kBlock = 512;
constexpr int kSources = 12;

GRAPH::PatcherInterface* createGraphWithDatasets() { return GRAPH::createMainPatcher(&BinaryData::getNamedResource); }

// The core gets no event handler, and builds its graph through the factory above.
void BM_GraphOneSecond12Inputs(benchmark::State& state)
{
    GRAPH::CoreObject core(nullptr, &createGraphWithDatasets);
    core.prepareToProcess(kRate, kBlock);
    // The graph is driven with 32 inputs, but only the first 12 carry a signal; the other 20 stay
    // at zero.
    std::vector<std::vector<double>> in(32, std::vector<double>(kBlock, 0.0)), out(3, std::vector<double>(kBlock));
    for (int c = 0; c < kSources; ++c)
        for (GRAPH::Index i = 0; i < kBlock; ++i)
            in[static_cast<std::size_t>(c)][i] = std::sin(0.01 * (c + 1) * i);
    // These pointers stay valid only because the vectors are not resized after this point.
    const double* ins[32];
    double* outs[3];
    for (std::size_t c = 0; c < 32; ++c)
        ins[c] = in[c].data();
    for (std::size_t c = 0; c < 3; ++c)
        outs[c] = out[c].data();
    // Twelve pairs spaced 30 apart, from -180 to 150, with 0.0 as each second value: 24 numbers in
    // all.
    GRAPH::list positions;
    for (int c = 0; c < kSources; ++c) {
        positions.push(-180.0 + 30.0 * c);
        positions.push(0.0);
    }
    core.sendMessage(GRAPH::hashString("positions-to-GRAPH"), std::move(positions), core.getCurrentTime());
    // 48000 / 512 is 93.75, rounded up to 94 blocks, so an iteration really covers 48128 samples.
    const int blocksPerSecond = static_cast<int>(std::ceil(kRate / kBlock));
    for (int b = 0; b < blocksPerSecond; ++b) // start-up and crossfades settle
        core.process(ins, 32, outs, 3, kBlock);
    for (auto _ : state) {
        for (int b = 0; b < blocksPerSecond; ++b)
            core.process(ins, 32, outs, 3, kBlock);
        benchmark::DoNotOptimize(out[0].data());
    }
    state.SetLabel("one second per iteration");
}
BENCHMARK(BM_GraphOneSecond12Inputs)->Unit(benchmark::kMillisecond);

void matrixBench(benchmark::State& state, bool full)
{
    GRAPH::core::SignalMatrix m;
    // Only 20 of the 1600 cells are set: 12 on the diagonal, then (32, 12) to (39, 19). No two
    // share a first or a second index.
    for (int k = 0; k < kSources; ++k)
        m.setCell(k, k, 1.0);
    for (int k = 0; k < 8; ++k)
        m.setCell(32 + k, kSources + k, 1.0);
    std::vector<std::vector<double>> in(40, std::vector<double>(kBlock, 0.25)), out(40, std::vector<double>(kBlock));
    const double* ins[40];
    double* outs[40];
    for (std::size_t c = 0; c < 40; ++c) {
        ins[c] = in[c].data();
        outs[c] = out[c].data();
    }
    for (auto _ : state) {
        if (full)
            m.performFull(ins, outs, kBlock);
        else
            m.perform(ins, outs, kBlock);
        benchmark::DoNotOptimize(out[0].data());
    }
    // Items are sample frames, not frames times channels.
    state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(kBlock));
}
void BM_MatrixSparseBlock(benchmark::State& state) { matrixBench(state, false); }
void BM_MatrixFullBlock(benchmark::State& state) { matrixBench(state, true); }
BENCHMARK(BM_MatrixSparseBlock);
BENCHMARK(BM_MatrixFullBlock);

} // namespace
