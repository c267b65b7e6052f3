// The room section's cost per audio second: 32 or 2 sources panned, given early
// reflections with the "Contour" 1 settings and reverberated by the late section
// set up as its start-up and its lists leave it, at 48000 Hz in blocks of 512.
// The room runs inside the engine, so that its start-up clocks (the late
// network's lengths, the early voices' delays) have run before it is timed.
// The counter "cpu_s_per_audio_s" is CPU seconds per second of audio.

#include <benchmark/benchmark.h>

#include <random>

#include "ContourRig.h"

using namespace GRAPH;

namespace {

constexpr double kRate = 48000.0;
constexpr Index kBlock = 512;

void BM_Room(benchmark::State& state)
{
    const auto sources = static_cast<int>(state.range(0));
    qvltest::RoomRig rig(kRate, kBlock);
    rig.run(static_cast<int>(0.2 * kRate / kBlock)); // the start-up clocks
    rig.open();
    Subpatcher_3388& room = rig.room();
    room.early_mix_list_set(list{0.5});
    room.filterstage_control_list_set(list{0, 0});
    room.early_filter_list_set(list{-63, 20});
    room.late_levels_list_set(list{-39.0, -10.0, 13.0, 50.0});
    room.late_output_list_set(list{3000.0});
    list positions;
    for (int k = 0; k < sources; ++k) {
        positions.push(-180.0 + 360.0 * k / sources);
        positions.push(k % 2 ? 30.0 : -10.0);
    }
    room.contour_positions_set(positions);

    std::mt19937 gen(1);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (int k = 0; k < sources; ++k)
        for (double& x : rig.inputs[static_cast<std::size_t>(k)])
            x = dist(gen);
    rig.run(static_cast<int>(0.5 * kRate / kBlock)); // the ramps and the delays' crossfades done

    for (auto _ : state) {
        rig.run();
        benchmark::DoNotOptimize(rig.outputs[0].data());
    }
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter(static_cast<double>(kBlock) / kRate,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_Room)->Arg(32)->Arg(2)->Unit(benchmark::kMicrosecond);
