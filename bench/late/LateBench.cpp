// One block of the late reverberation "CONTOUR/late" (16 in, 16 out) with its
// network set up as for "Contour" 2, reverberating noise.

#include "LateRig.h"

#include <benchmark/benchmark.h>

namespace {

void lateBlock(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const auto block = static_cast<GRAPH::Index>(state.range(1));
    qvltest::LateRig rig(rate, block);
    rig.runFor(200.0);
    rig.configure();
    std::uint32_t seed = 7;
    for (int k = 0; k < 8; ++k)
        for (double& v : rig.inputs[static_cast<std::size_t>(k)]) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        }
    for (auto _ : state) {
        rig.run();
        benchmark::DoNotOptimize(rig.outputs[0].data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
}
BENCHMARK(lateBlock)->Args({48000, 512})->Args({48000, 64})->Args({96000, 1024});

} // namespace

BENCHMARK_MAIN();
