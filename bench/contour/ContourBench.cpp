// The room section's cost per audio second: 32 or 2 sources panned and given
// early reflections with the "Contour" 1 settings, at 48000 Hz in blocks of 512.
// The counter "cpu_s_per_audio_s" is CPU seconds per second of audio.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "patcher/contour/ContourSection.h"

using namespace GRAPH;

namespace {

constexpr double kRate = 48000.0;
constexpr Index kBlock = 512;

void BM_Room(benchmark::State& state)
{
    const auto sources = static_cast<int>(state.range(0));
    Subpatcher_3388 room;
    room.initialize();
    room.initializeObjects();
    room.prepareToProcess(kRate, kBlock, false);
    // The start-up actions the engine's start-up clocks would run.
    for (int k = 0; k < 32; ++k)
        room.voice(k).startupAction();
    for (int k = 0; k < 8; ++k) {
        auto& v = room.earlyVoice(k);
        v.loadbang_obj_2_bang();
        v.network().delayTimes().loadbang_obj_1_bang();
        v.network().early_taps_gains_startup(0);
    }
    room.muteFlag = 0;
    room.room_gain_out(1.0);
    room.early_mix_list_set(list{0.5});
    room.filterstage_control_list_set(list{0, 0});
    room.early_filter_list_set(list{-63, 20});
    list positions;
    for (int k = 0; k < sources; ++k) {
        positions.push(-180.0 + 360.0 * k / sources);
        positions.push(k % 2 ? 30.0 : -10.0);
    }
    room.contour_positions_set(positions);

    std::mt19937 gen(1);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    std::vector<std::vector<double>> in(48, std::vector<double>(kBlock, 0.0)), out(24, std::vector<double>(kBlock));
    const double* ip[48];
    double* op[24];
    for (int k = 0; k < 48; ++k) {
        if (k < sources)
            for (double& x : in[static_cast<std::size_t>(k)])
                x = dist(gen);
        ip[k] = in[static_cast<std::size_t>(k)].data();
    }
    for (int k = 0; k < 24; ++k)
        op[k] = out[static_cast<std::size_t>(k)].data();

    for (auto _ : state) {
        room.process(ip, 48, op, 24, kBlock);
        benchmark::DoNotOptimize(out[0].data());
    }
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter(static_cast<double>(kBlock) / kRate,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_Room)->Arg(32)->Arg(2)->Unit(benchmark::kMicrosecond);
