// POST's cost per audio second: the whole section with the stored "Music" and
// "Movie" settings, the room on or off ("Contour" 2 or 0: the externaliser's chain
// stops half a second in), "Limiter" on, at 48000 Hz in blocks of 512, with
// loud input (the limiter at work) and quiet input (below its ceiling).
// The counter "cpu_s_per_audio_s" is CPU seconds per second of audio.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "patcher/post/ClockQueue.h"
#include "patcher/post/PostSection.h"

using namespace GRAPH::post;

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 512;

struct Bands {
    double id;
    std::vector<double> list;
};

const std::vector<Bands> kBandLists = {
    {116, {2, 1, 6, 8000, 0.8, 1, 6, 8000, 0.8, 1}},
    {115, {2, 1, 6, 2200, 1.1, 0.55, 6, 2200, 1.1, 0.55}},
    {114, {2, 1, 4, 5500, 0.9, 0.75, 4, 5500, 0.9, 0.75}},
    {113, {2, 2, 4, 11000, 0.7, 1.5, 4, 20, 0, 1}},
    {112, {2, 2, 4, 1800, 3, 1.5, 4, 20, 0, 1}},
    {111, {2, 2, 5, 500, -4.3, 0.5, 5, 20, 0, 1}},
    {216, {2, 1, 6, 12000, 2.8, 1.8, 6, 12000, 2.8, 1.8}},
    {215, {2, 1, 6, 2200, 0.5, 1, 6, 2200, 0.5, 1}},
    {214, {2, 2, 4, 12000, 2.4, 2, 4, 20, 0, 1}},
    {213, {2, 2, 4, 1700, 1, 1, 4, 20, 0, 1}},
    {212, {2, 2, 4, 1900, 4, 1.5, 4, 20, 0, 1}},
    {211, {2, 2, 5, 530, -3, 0.6, 5, 20, 0, 1}},
    {23, {2, 1, 4, 840, -8, 8, 4, 840, -8, 8}},
    {22, {2, 1, 4, 420, -4, 8, 4, 420, -4, 8}},
    {21, {2, 1, 5, 300, -1, 0.7, 5, 300, -1, 0.7}},
};

void BM_Post(benchmark::State& state)
{
    const double mode = static_cast<double>(state.range(0));
    ClockQueue clock;
    Subpatcher_3391 post;
    post.initialize(&clock);
    post.objects_init([] { return 7.0; });
    post.prepareToProcess(kRate, kBlock);
    post.startup();

    post.modeValueSet(0.0, mode);
    for (const Bands& b : kBandLists) {
        std::vector<double> l{b.id};
        l.insert(l.end(), b.list.begin(), b.list.end());
        post.eqSettingsBroadcast(0.0, Values(l.data(), l.size()));
    }
    const std::vector<double> ext = mode == 0 ? std::vector<double>{0, 1, 1900, 0.163117, 9, 0.3, 3000}
                                              : std::vector<double>{0, 1, 7000, 0.205353, 9, 0.3, 3000};
    const std::vector<double> lim{0, -0.1, 1, 0, 1, 15, 0, 2}, gain{2.137962};
    post.externaliser_settings_set(0.0, Values(ext.data(), ext.size()));
    post.limiter_settings_set(0.0, Values(lim.data(), lim.size()));
    post.post_mode_gain_set(0.0, Values(gain.data(), gain.size()));
    post.limiterValueSet(0.0, 1.0);
    post.volumeSet(0.0, 0.0);
    post.contourDelivered(0.0, state.range(2) != 0 ? 2.0 : 0.0);

    std::mt19937 gen(1);
    // Input peaks in hundredths: 50 keeps the limiter at work, 5 stays below its ceiling.
    const double peak = static_cast<double>(state.range(1)) / 100.0;
    std::uniform_real_distribution<double> d(-peak, peak);
    std::vector<double> in[4], out[3];
    for (auto& v : in) {
        v.resize(kBlock);
        for (auto& x : v)
            x = d(gen);
    }
    for (auto& v : out)
        v.assign(kBlock, 0.0);
    const double* ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
    double* outs[3] = {out[0].data(), out[1].data(), out[2].data()};

    const double blockMs = static_cast<double>(kBlock) * 1000.0 / kRate;
    double now = 0.0;
    for (auto _ : state) {
        clock.setCurrentTime(now);
        clock.runDue(now + blockMs);
        post.process(ins, 4, outs, 3, kBlock);
        benchmark::DoNotOptimize(out[0].data());
        now += blockMs;
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * kBlock / kRate;
    // (audio seconds / CPU seconds), inverted: CPU seconds per audio second.
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["audio_s"] = audioSeconds;
}

} // namespace

BENCHMARK(BM_Post)
    ->ArgsProduct({{0, 1}, {50, 5}, {1, 0}})
    ->ArgNames({"mode", "peak", "room"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
