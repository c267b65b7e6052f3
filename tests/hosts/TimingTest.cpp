// When things happen, through the built VST3 in a raw host: a save before the first
// activation changes nothing of what is heard after it, and an automation step is heard
// from its sample to less than an engine block after it, alike at every period. Each
// comparison is between two runs forked from one instance (see ForkedRender.h).
#include <gtest/gtest.h>

#include <algorithm>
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

// A save before the first activation (the framework's VST3 hosting makes one while it
// initialises) changes nothing heard: at every supported rate, the first five seconds
// are the same to the sample as those of an instance never saved before.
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

// A value set before activation is in force from the first sample: the start-up's
// report of the parameter's initial value does not put it back. Whether the host hands
// the value over again to the first block (as the framework's VST3 hosting does) or
// saves before activating, what is heard is the same. With the room off the output is
// the same in every instance, so the runs need no fork (and keep the plug-in's message
// thread, which delivers the engine's reports).
TEST(FirstSave, ValuesSetBeforeActivationAreInForceFromTheFirstSample)
{
    constexpr double rate = 48000.0;
    const auto input = noise(2, static_cast<std::size_t>(0.5 * rate), 5);
    enum Run { plain, handedAgain, savedFirst };
    std::vector<std::vector<float>> outputs;
    for (Run run : {plain, handedAgain, savedFirst}) {
        RawHost host(qvltest::pluginPath());
        if (run == savedFirst)
            host.save();
        host.setParameter("Contour", 0.0);
        host.activate(rate, 512);
        std::vector<RawHost::Point> points;
        if (run != plain)
            points.push_back({"Contour", 0, 0.0});
        outputs.push_back(joined(host.render(input, 512, points)));
    }
    for (std::size_t run : {1u, 2u}) {
        SCOPED_TRACE(run);
        ASSERT_EQ(outputs[run].size(), outputs[0].size());
        std::size_t first = outputs[0].size();
        for (std::size_t i = 0; i < outputs[0].size() && first == outputs[0].size(); ++i)
            if (outputs[run][i] != outputs[0][i])
                first = i;
        EXPECT_EQ(first, outputs[0].size()) << "first differs at sample " << first;
    }
}

// A state restored between activations at the same rate and block size (deactivate,
// restore, activate: what hosts do to load a preset while stopped) is settled before
// the next blocks: what is heard then is what an instance that loaded the state before
// its first activation gives, within -80 dB.
TEST(FirstSave, ARestoreBetweenActivationsIsSettledBeforeTheNextBlocks)
{
    constexpr double rate = 48000.0;
    const auto input = noise(2, static_cast<std::size_t>(0.25 * rate), 9);
    std::vector<std::uint8_t> state;
    {
        RawHost maker(qvltest::pluginPath());
        maker.setParameter("Contour", 0.0);
        maker.setParameter("Volume", 0.25);
        state = maker.save();
    }
    RawHost again(qvltest::pluginPath());
    again.activate(rate, 512);
    again.deactivate();
    ASSERT_TRUE(again.restore(state));
    again.activate(rate, 512);
    const auto heard = joined(again.render(input, 512));

    RawHost fresh(qvltest::pluginPath());
    ASSERT_TRUE(fresh.restore(state));
    fresh.activate(rate, 512);
    const auto expected = joined(fresh.render(input, 512));

    ASSERT_EQ(heard.size(), expected.size());
    double difference = 0.0, level = 0.0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        difference += (heard[i] - expected[i]) * (heard[i] - expected[i]);
        level += expected[i] * expected[i];
    }
    const double db = 10.0 * std::log10((difference + 1e-30) / (level + 1e-30));
    std::printf("[figures] restored between activations against restored before the first: %.1f dB\n", db);
    EXPECT_LT(db, -80.0);
}

// An automation step lands where it was written, whatever the host's period: not at
// the start of the host block that brings it (early, or late with periods shorter than
// the engine block), nor an engine block and the limiter's look-ahead late. The host
// here compensates the plug-in's latency as Ardour does (a step written at sample
// t reaches the plug-in at t + latency, in the block that holds that sample), and the
// output of the stepped run first differs from the run without the step, less the
// latency, never before t and less than one engine block after it, at the same sample
// at every period. The steps include those that land at the sample itself, at the
// most an engine block less one after it, and at the start of a host block.
TEST(Automation, LandsWithinAnEngineBlockOfItsSampleAlikeAtEveryPeriod)
{
    constexpr double rate = 48000.0;
    const int engineBlock = engineBlockAt(rate);
    const auto frames = static_cast<std::size_t>(rate * 0.75);
    const auto input = noise(2, frames, 11);
    const std::vector<long> steps = {12000L + 1,   12000L + 13,   12000L + 49,  12000L + 50,
                                     12000L + 100, 12000L + 1077, 13000L + 1999};
    std::vector<long> firstLandings;
    for (int period : {64, 256, 2048, 4096}) {
        RawHost host(qvltest::pluginPath());
        host.activate(rate, period);
        const int latency = host.latency();
        auto run = [&](std::vector<RawHost::Point> points) {
            return [&, points] { return host.render(input, period, points)[0]; };
        };
        bool ok = false;
        const auto plain = qvltest::inChild(run({}), ok);
        ASSERT_TRUE(ok);
        std::vector<long> landings;
        for (long step : steps) {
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
            EXPECT_LT(landed, step + engineBlock) << "period " << period;
            landings.push_back(landed - step);
        }
        if (firstLandings.empty())
            firstLandings = landings;
        else
            EXPECT_EQ(landings, firstLandings) << "period " << period;
    }
}

// Through the VST3 component as a host drives it: a deactivate and activate after sound
// starts as one after silence (the room off: its modulation is seeded per instance),
// alike when nothing came from outside meanwhile and when a host's set while inactive
// has the engine warm up again: nothing of the loud sound's tail, however faint, is in
// the output that follows.
TEST(Activation, AgainAfterSoundStartsAsAfterSilence)
{
    constexpr double rate = 48000.0;
    const auto frames = static_cast<std::size_t>(rate);
    auto loud = noise(2, frames, 21);
    for (auto& c : loud)
        for (float& v : c)
            v *= 4.0f; // full scale: the limiter works
    const std::vector<std::vector<float>> silence(2, std::vector<float>(frames, 0.0f));
    const auto probe = noise(2, frames, 22);
    for (const bool setWhileInactive : {false, true}) {
        std::vector<std::vector<float>> heard[2];
        for (int k = 0; k < 2; ++k) {
            RawHost host(qvltest::pluginPath());
            host.setParameter("Contour", host.plainToNormalised("Contour", 0.0));
            host.activate(rate, 512);
            host.render(silence, 512); // the setting arrives and settles
            host.deactivate();
            host.activate(rate, 512);
            host.render(k == 0 ? loud : silence, 512);
            host.deactivate();
            if (setWhileInactive)
                host.setParameter("Volume", 0.25);
            host.activate(rate, 512);
            heard[k] = host.render(probe, 512);
            host.deactivate();
        }
        for (std::size_t c = 0; c < 2; ++c) {
            const auto diff = std::mismatch(heard[0][c].begin(), heard[0][c].end(), heard[1][c].begin());
            EXPECT_TRUE(diff.first == heard[0][c].end())
                << (setWhileInactive ? "after a set while inactive: " : "") << "channel " << c
                << " first differs at sample " << (diff.first - heard[0][c].begin());
        }
    }
}

// In long blocks (offline renders of 16384 samples) with a change in each of 100 engine
// blocks, a change after them still lands within an engine block of its sample, not
// early at the last cut the block has room for.
TEST(Automation, EveryChangeOfADenseLaneInALongBlockLandsAtItsEngineBlock)
{
    constexpr double rate = 48000.0;
    constexpr int period = 16384;
    const int engineBlock = engineBlockAt(rate);
    const auto input = noise(2, 3 * period, 12);
    RawHost host(qvltest::pluginPath());
    host.activate(rate, period);
    const int latency = host.latency();
    // A change in each of the second block's first 100 engine blocks, then the step.
    std::vector<RawHost::Point> lane;
    for (long k = 0; k < 100; ++k)
        lane.push_back({"Volume", period + k * engineBlock + 5 + latency, k % 2 == 0 ? 0.5 : 0.45});
    const long step = period + 110L * engineBlock + 37;
    auto withStep = lane;
    withStep.push_back({"Volume", step + latency, 0.2});
    bool ok = false;
    const auto plain = qvltest::inChild([&] { return host.render(input, period, lane)[0]; }, ok);
    ASSERT_TRUE(ok);
    const auto stepped = qvltest::inChild([&] { return host.render(input, period, withStep)[0]; }, ok);
    ASSERT_TRUE(ok);
    long first = -1;
    for (std::size_t i = 0; i < plain.size() && first < 0; ++i)
        if (plain[i] != stepped[i])
            first = static_cast<long>(i);
    ASSERT_GE(first, 0);
    EXPECT_GE(first - latency, step);
    EXPECT_LT(first - latency, step + engineBlock);
}

// At periods that are neither a multiple nor an even part of the engine block (100, 441
// and 1000 samples at 48 kHz, where the engine block is 128) the engine's runs fall
// anywhere in a host block. A change lands within an engine block of its sample, but
// for one whose sample comes no later than the limiter's look-ahead after a run made in
// the host's previous block: that run's output was handed over before the change came,
// so the change lands with the next run, less than an engine block and the look-ahead
// after its sample (README, "Latency"). The frames tried include, after each of the
// first blocks that follow such a run, the block's first frame, the last frame that
// run leaves late and the frame after it, and frames elsewhere in blocks.
TEST(Automation, AtPeriodsOutOfStepWithTheEngineOnlyAChangeRightAfterARunOfThePreviousBlockIsLate)
{
    constexpr double rate = 48000.0;
    const int engineBlock = engineBlockAt(rate);
    const int lookahead = static_cast<int>(std::lround(rate * 0.001)); // the limiter's
    const auto frames = static_cast<std::size_t>(rate * 0.75);
    const auto input = noise(2, frames, 13);
    for (int period : {100, 441, 1000}) {
        RawHost host(qvltest::pluginPath());
        host.activate(rate, period);
        const int latency = host.latency();
        // The engine runs at every engine block from the activation's first frame; a
        // change at frame x enters the first run at or after x - lookahead, which is
        // late when it came in an earlier host block.
        auto firstRunFor = [&](long x) {
            const long from = std::max(0L, x - lookahead);
            return (from + engineBlock - 1) / engineBlock * engineBlock;
        };
        auto late = [&](long x) { return firstRunFor(x) < x / period * period; };
        std::vector<long> handed;
        const long begin = 12000L + latency;
        for (long block = (begin + period - 1) / period * period; handed.size() < 6; block += period) {
            const long run = firstRunFor(block);
            if (run >= block)
                continue;
            for (long x : {block, run + lookahead, run + lookahead + 1})
                if (x / period == block / period)
                    handed.push_back(x);
        }
        for (long x : {begin + 3, begin + period / 2 + 7, begin + 2L * period - 1})
            handed.push_back(x);
        auto run = [&](std::vector<RawHost::Point> points) {
            return [&, points] { return host.render(input, period, points)[0]; };
        };
        bool ok = false;
        const auto plain = qvltest::inChild(run({}), ok);
        ASSERT_TRUE(ok);
        int lateOnes = 0;
        for (long x : handed) {
            const auto stepped = qvltest::inChild(run({{"Volume", x, 0.2}}), ok);
            ASSERT_TRUE(ok);
            long first = -1;
            for (std::size_t i = 0; i < plain.size() && first < 0; ++i)
                if (plain[i] != stepped[i])
                    first = static_cast<long>(i);
            const long after = first - x; // from its sample to where it is heard
            const bool expectLate = late(x);
            lateOnes += expectLate ? 1 : 0;
            std::printf("period %4d: change at offset %4ld of its block lands at %+ld%s\n", period, x % period, after,
                        expectLate ? " (after a run of the previous block)" : "");
            EXPECT_GE(first, 0) << "period " << period << ", frame " << x;
            EXPECT_GE(after, 0) << "period " << period << ", frame " << x;
            EXPECT_LT(after, expectLate ? engineBlock + lookahead : engineBlock)
                << "period " << period << ", frame " << x;
        }
        EXPECT_GT(lateOnes, 0) << "the frames tried include those after a run of the previous block";
    }
}

} // namespace
