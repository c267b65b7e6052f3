// When things happen, through the built VST3 in a raw host: a save before the first
// activation changes nothing of what is heard after it, and an automation step takes
// effect in the engine block that holds its sample, whatever the host's period. Each
// comparison is between two runs forked from one instance (see ForkedRender.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/hosts/ForkedRender.h"
#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;

std::vector<std::vector<float>> noise(int channels, std::size_t frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.25f, 0.25f);
    std::vector<std::vector<float>> in(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (auto& c : in)
        for (auto& v : c)
            v = d(rng);
    return in;
}

std::vector<float> joined(const std::vector<std::vector<float>>& channels)
{
    std::vector<float> all;
    for (const auto& c : channels)
        all.insert(all.end(), c.begin(), c.end());
    return all;
}

// The engine block at a rate (a power of two near 2.7 ms), as the plug-in runs it.
int engineBlockAt(double rate)
{
    int e = 2;
    while (e < static_cast<int>(std::ceil(rate / 375.0)))
        e *= 2;
    return e;
}

// Mended: a save before the first activation (the framework's VST3 hosting makes one
// while it initialises) ran the graph's start-up events on the host's thread before the
// graph was prepared: for the first seconds the room sounded different at every rate
// but the one the graph assumes before it is prepared.
TEST(FirstSave, BeforeTheFirstActivationChangesNothingHeard)
{
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        const auto frames = static_cast<std::size_t>(5.0 * rate);
        const auto input = noise(2, frames, 7);
        RawHost host(qvltest::pluginPath());
        auto run = [&](bool earlySave) {
            return [&, earlySave] {
                if (earlySave)
                    host.save();
                host.activate(rate, 512);
                return joined(host.render(input, 512));
            };
        };
        bool okPlain = false, okSaved = false;
        const auto plain = qvltest::inChild(run(false), okPlain);
        const auto saved = qvltest::inChild(run(true), okSaved);
        ASSERT_TRUE(okPlain && okSaved);
        ASSERT_EQ(plain.size(), saved.size());
        double worst = 0.0, peak = 0.0;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(plain[i] - saved[i])));
            peak = std::max(peak, static_cast<double>(std::fabs(plain[i])));
        }
        std::printf("%.0f Hz: largest difference %.3g (%.1f dB of the peak %.3g)\n", rate, worst,
                    worst > 0 ? 20.0 * std::log10(worst / peak) : -999.0, peak);
        EXPECT_GT(peak, 0.01);
        EXPECT_EQ(worst, 0.0);
    }
}

// Mended: the block's parameter changes were applied when the block began, so an
// automation step landed up to a host period early (or, with periods shorter than the
// engine block, late), depending on the period. Now each takes effect in the engine block
// that holds its sample. The host here compensates the plug-in's latency as Ardour does
// (a step written at sample t reaches the plug-in at t + latency, in the block that holds
// that sample), and the output of the stepped run first differs from the run without
// the step, less the latency, never before t and less than one engine block after it,
// beside the graph's own millisecond after the Volume gain (its limiter's look-ahead),
// at every period alike.
TEST(Automation, LandsInTheEngineBlockOfItsSampleAtEveryPeriod)
{
    constexpr double rate = 48000.0;
    const int engineBlock = engineBlockAt(rate);
    const auto frames = static_cast<std::size_t>(rate * 0.75);
    const auto input = noise(2, frames, 11);
    for (int period : {64, 256, 2048}) {
        RawHost host(qvltest::pluginPath());
        host.activate(rate, period);
        const int latency = host.latency();
        auto run = [&](std::vector<RawHost::Point> points) {
            return [&, points] { return host.render(input, period, points)[0]; };
        };
        bool ok = false;
        const auto plain = qvltest::inChild(run({}), ok);
        ASSERT_TRUE(ok);
        for (long step : {12000L + 13, 12000L + 100, 12000L + 1077, 13000L + 1999}) {
            const double volume = (-6.0 + 18.0) / 36.0; // 0 dB to -6 dB
            const auto stepped = qvltest::inChild(run({{"Volume", step + latency, volume}}), ok);
            ASSERT_TRUE(ok);
            long first = -1;
            for (std::size_t i = 0; i < plain.size() && first < 0; ++i)
                if (plain[i] != stepped[i])
                    first = static_cast<long>(i);
            const long landed = first - latency;
            std::printf("period %4d: step written at %ld (handed over at offset %ld of its block) lands at %+ld\n",
                        period, step, (step + latency) % period, landed - step);
            EXPECT_GE(first, 0);
            EXPECT_GE(landed, step) << "period " << period;
            EXPECT_LT(landed, step + engineBlock + static_cast<long>(rate / 1000.0)) << "period " << period;
        }
    }
}

} // namespace
