#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "patcher/post/ClockQueue.h"
#include "patcher/post/Limiter.h"
#include "tests/post/PostFixtures.h"

using namespace GRAPH::post;
using namespace posttest;

namespace {

struct LimiterRig {
    ClockQueue clock;
    Subpatcher_3357 lim;
    std::int64_t block;
    std::vector<double> o1, o2, g1, g2;

    explicit LimiterRig(double rate = 48000.0, std::int64_t blockSize = 256) : block(blockSize)
    {
        lim.initialize(&clock);
        lim.prepareToProcess(rate, blockSize, false);
    }
    void run(const std::vector<double>& l, const std::vector<double>& r)
    {
        o1.assign(l.size(), 0.0);
        o2 = g1 = g2 = o1;
        for (std::size_t i = 0; i < l.size(); i += static_cast<std::size_t>(block)) {
            const auto n = std::min<std::int64_t>(block, static_cast<std::int64_t>(l.size() - i));
            lim.process(l.data() + i, r.data() + i, o1.data() + i, o2.data() + i, g1.data() + i, g2.data() + i, n);
        }
    }
};

double peak(const std::vector<double>& x, std::size_t from = 0)
{
    double m = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        m = std::max(m, std::fabs(x[i]));
    return m;
}

} // namespace

TEST(Limiter, SettingsListConvertsAtTheCurrentRate)
{
    LimiterRig rig(48000.0);
    rig.lim.limiter_settings_set(std::vector<double>{0, 0, 5, -1, 1, 100, 0.5});
    for (int c = 0; c < 2; ++c) {
        const auto& ch = rig.lim.channel(c);
        EXPECT_NEAR(ch.ceiling, 0.8913, 1e-4);
        EXPECT_EQ(ch.lookahead, 240.0);
        EXPECT_EQ(ch.smoothing, std::exp(-6.9077552789821 / 48.0));
        EXPECT_NEAR(ch.release, std::exp(6.9077552789821 / 4800.0), 1e-15);
        EXPECT_EQ(ch.outputGain, 1.0);
        EXPECT_EQ(ch.link, 0.5);
    }
    // A missing item leaves its setting; a smoothing time of 0 counts as one second.
    rig.lim.limiter_settings_set(std::vector<double>{0, -6, 5, -1, 0});
    EXPECT_EQ(rig.lim.channel(0).smoothing, std::exp(-6.9077552789821 / 48000.0));
    EXPECT_EQ(rig.lim.channel(1).link, 0.5);
    EXPECT_NEAR(rig.lim.channel(1).outputGain, 0.501187, 1e-6);
}

TEST(Limiter, TimesFollowASampleRateChange)
{
    LimiterRig rig(44100.0);
    rig.lim.limiter_settings_set(std::vector<double>{0, 0, 5, -1, 1, 100});
    EXPECT_EQ(rig.lim.channel(0).lookahead, 220.5);
    rig.lim.prepareToProcess(96000.0, 256, false);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(rig.lim.channel(c).lookahead, 480.0);
        EXPECT_EQ(rig.lim.channel(c).smoothing, std::exp(-6.9077552789821 / 96.0));
        EXPECT_NEAR(rig.lim.channel(c).release, std::exp(6.9077552789821 / 9600.0), 1e-15);
    }
}

TEST(Limiter, CeilingHoldsForLoudNoiseWithAndWithoutLink)
{
    for (double link : {0.0, 1.0}) {
        LimiterRig rig(48000.0);
        rig.lim.limiter_settings_set(std::vector<double>{0, 0, 5, -1, 1, 100, link});
        const auto l = noise(48000, 10.0, 21), r = noise(48000, 3.0, 22); // +20 dB and about +10 dB
        rig.run(l, r);
        const double ceiling = std::pow(10.0, -1.0 / 20.0);
        EXPECT_LE(peak(rig.o1), ceiling) << link;
        EXPECT_LE(peak(rig.o2), ceiling) << link;
        EXPECT_GT(peak(rig.o1, 24000), 0.5 * ceiling); // limiting, not silence
    }
}

TEST(Limiter, StoredListHoldsFullScaleNoiseUnderItsCeiling)
{
    LimiterRig rig(48000.0, 512);
    rig.lim.limiter_settings_set(view(limiterList));
    const auto l = noise(96000, 1.0, 23), r = noise(96000, 1.0, 24);
    rig.run(l, r);
    const double limit = std::pow(10.0, -0.1 / 20.0);
    EXPECT_LE(peak(rig.o1), limit);
    EXPECT_LE(peak(rig.o2), limit);
    EXPECT_GT(peak(rig.o1, 48000), 0.9 * limit);
}

TEST(Limiter, StereoLinkSharesTheReduction)
{
    struct Case {
        double link;
        bool rightReduced;
    };
    for (const Case c : {Case{1.0, true}, Case{0.0, false}}) {
        LimiterRig rig(48000.0);
        rig.lim.limiter_settings_set(std::vector<double>{0, 0, 1, -6, 1, 50, c.link});
        // Quiet on both until the gains have released, then a full-scale step on the left.
        std::vector<double> l(48000), r(48000);
        for (std::size_t i = 0; i < l.size(); ++i) {
            const double sign = i % 2 ? 1.0 : -1.0;
            l[i] = (i < 24000 ? 0.1 : 1.0) * sign;
            r[i] = 0.1 * sign;
        }
        rig.run(l, r);
        EXPECT_EQ(rig.g1[23999], 1.0);
        EXPECT_EQ(rig.g2[23999], 1.0);
        EXPECT_LT(rig.g1[24100], 0.6);
        if (c.rightReduced)
            EXPECT_LT(rig.g2[24100], 0.6);
        else
            EXPECT_EQ(rig.g2[24100], 1.0);
    }
}

TEST(Limiter, SilenceReleasesTheGainFromItsStart)
{
    LimiterRig rig(48000.0);
    rig.lim.limiter_settings_set(std::vector<double>{0, 0, 1, 0, 1, 10});
    std::vector<double> zero(4800, 0.0);
    rig.run(zero, zero);
    EXPECT_EQ(rig.g1[0], 0.0);    // the gain state starts at 0
    EXPECT_EQ(rig.g1[4799], 1.0); // a detector of 0 never counts as an overshoot
}

TEST(Limiter, LookaheadBeyondTheBufferStillSetsTheHold)
{
    // 200 ms reads at most 100 ms back, but the gain is still held for 200 ms.
    struct Case {
        double lookaheadMs;
        std::size_t firstRelease;
    };
    for (const Case c : {Case{200.0, 9601}, Case{5.0, 241}}) {
        LimiterRig rig(48000.0);
        rig.lim.limiter_settings_set(std::vector<double>{0, 0, c.lookaheadMs, 0, 1, 10});
        std::vector<double> zero(12000, 0.0);
        rig.run(zero, zero);
        EXPECT_EQ(rig.g1[c.firstRelease - 1], 0.0) << c.lookaheadMs;
        EXPECT_GT(rig.g1[c.firstRelease], 0.0) << c.lookaheadMs;
    }
}

TEST(Limiter, BypassPassesTheInputAndCrossfadesIn30ms)
{
    LimiterRig rig(48000.0, 480);
    rig.lim.limiter_settings_set(std::vector<double>{0, -6, 5, -1, 1, 100});
    rig.lim.limiterValueSet(0.0);
    const auto l = noise(4800, 2.0, 25), r = noise(4800, 2.0, 26);
    rig.run(l, r);
    const double g = std::pow(10.0, -6.0 / 20.0);
    EXPECT_EQ(rig.o1[0], 0.0); // position 1 (the limited path, still at gain 0) at first ...
    // ... fully off after 1440 samples: the input times the output gain, no latency
    for (std::size_t i = 1440; i < l.size(); ++i) {
        ASSERT_EQ(rig.o1[i], g * l[i]) << i;
        ASSERT_EQ(rig.o2[i], g * r[i]) << i;
    }
    EXPECT_EQ(rig.lim.bypassPosition(), 0.0);
    rig.lim.limiterValueSet(1.0);
    std::vector<double> zero(480, 0.0);
    rig.run(zero, zero);
    EXPECT_NEAR(rig.lim.bypassPosition(), 480.0 / 1440.0, 1e-12);
}

TEST(Led, TruthTable)
{
    struct Case {
        double selection, gainSum, expected;
    };
    const Case cases[] = {
        {1, 2.0, 0}, {1, 1.999, 1}, {1, 0.0, 1},          {0, 1.0, 0},
        {0, 0.0, 0}, {0.5, 0.0, 0}, {1, std::nan(""), 0}, {1, 2.5, 0},
    };
    for (const Case& c : cases) {
        ClockQueue clock;
        Subpatcher_3359 led;
        led.initialize(&clock);
        led.prepareToProcess(48000.0, 4, false);
        led.limiterValueSet(c.selection);
        const double s[4] = {c.gainSum, c.gainSum, c.gainSum, c.gainSum};
        double out[4];
        led.process(s, out, 4);
        EXPECT_EQ(out[3], c.expected) << c.selection << " " << c.gainSum;
    }
}

TEST(Limiter, RepeatedPrepareKeepsTheLookaheadContents)
{
    LimiterRig rig(48000.0, 256);
    rig.lim.limiter_settings_set(std::vector<double>{0, 0, 5, 0, 1, 10});
    const auto x = noise(100, 0.5, 27);
    rig.run(x, x); // a short block
    const auto reader = rig.lim.channel(0).delay.reader();
    ASSERT_NE(reader, 0);
    rig.lim.prepareToProcess(48000.0, 256, false); // the same rate and size
    EXPECT_EQ(rig.lim.channel(0).delay.reader(), reader);
    EXPECT_EQ(rig.lim.channel(0).delay.read(1.0), rig.lim.channel(0).y1); // the last DC-blocked sample
    rig.lim.prepareToProcess(96000.0, 256, false);                        // a new rate sets the lines up again: cleared
    EXPECT_EQ(rig.lim.channel(0).delay.read(1.0), 0.0);
    EXPECT_EQ(rig.lim.channel(0).delay.maxDelay(), 9600);
}

TEST(Limiter, ALoudSineIsTurnedDownNotClipped)
{
    // -6 dB ceiling, 5 ms lookahead, a 1 kHz sine at twice full scale: the limiter
    // turns the whole wave down by ceiling / peak and delays it by the lookahead;
    // the output is that wave, not a sine clipped at the ceiling.
    LimiterRig rig(48000.0, 480);
    rig.lim.limiter_settings_set(std::vector<double>{0, 0, 5, -6, 1, 100, 0});
    const std::size_t quiet = 24000, loud = 24000, lookahead = 240;
    std::vector<double> l(quiet, 0.0), r(quiet + loud, 0.0);
    const auto wave = sine(loud, 1000.0, 48000.0, 2.0);
    l.insert(l.end(), wave.begin(), wave.end());
    rig.run(l, r);
    const double ceiling = std::pow(10.0, -6.0 / 20.0), gain = ceiling / 2.0;
    for (std::size_t i = quiet + 4800; i < l.size(); ++i) {
        const double x = l[i - lookahead];
        if (std::fabs(x) > 0.5) { // the gain applied to the wave, within its small release ripple
            ASSERT_NEAR(rig.o1[i] / x, gain, 0.05 * gain) << i;
        }
        ASSERT_NEAR(rig.g1[i], gain, 0.05 * gain) << i;
    }
    EXPECT_LE(peak(rig.o1, quiet), ceiling);
    EXPECT_GT(peak(rig.o1, quiet), 0.9 * ceiling);
    EXPECT_EQ(rig.g2.back(), 1.0); // a silent right channel keeps full gain without link
}

TEST(Limiter, ADcOffsetDecaysWithTheBlockerTimeConstant)
{
    // Below the ceiling the limited path is the DC-blocked input, y[n] = x[n] - x[n-1]
    // + 0.9997 y[n-1], delayed by the lookahead: a step of 0.25 decays as 0.25 * 0.9997^k.
    LimiterRig rig(48000.0, 256);
    rig.lim.limiter_settings_set(std::vector<double>{0, 0, 1, 0, 1, 10});
    const std::size_t start = 9600, lookahead = 48;
    std::vector<double> x(start, 0.0);
    x.resize(start + 6000, 0.25);
    rig.run(x, x);
    for (std::size_t k : {0u, 1u, 1000u, 3000u, 5000u}) {
        const double expected = 0.25 * std::pow(0.9997, static_cast<double>(k));
        EXPECT_NEAR(rig.o1[start + lookahead + k], expected, 1e-9) << k;
        EXPECT_NEAR(rig.o2[start + lookahead + k], expected, 1e-9) << k;
    }
    EXPECT_EQ(rig.o1[start + lookahead - 1], 0.0);
}

// The block's outputs against one channel stepped sample by sample
// (gen_limiter_perform) on the DC-blocked input: quiet stretches (the gain held at
// unity) between loud bursts, overshoots on a block's first and last samples,
// blocks of odd length, a silence long enough for the hold counter, a counter
// started at 2^53, and a release turned to falling (the gain no longer held at 1
// once the hold has run out) with a hold longer than a block.
TEST(Limiter, BlocksGiveTheSamplesOfOneStepAtATime)
{
    struct Case {
        const char* name;
        std::int64_t block;
        bool clearedFirst;
        double laterReleaseMs, laterLookaheadMs; // from the second half on
        double link = 0.0;
    };
    for (const Case c :
         {Case{"rising release", 256, false, 15.0, 1.0}, Case{"odd blocks", 77, false, 15.0, 1.0},
          Case{"after clearing", 128, true, 15.0, 1.0}, Case{"release turned falling", 64, false, -15.0, 10.625},
          Case{"linked, odd blocks", 77, false, 15.0, 1.0, 0.7}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t length = 48000, half = length / 2;
        std::mt19937 gen(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> in[2] = {std::vector<double>(length), std::vector<double>(length)};
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t stretch = i / 3000;
            const double level = stretch % 4 == 1 ? 3.0 : (stretch % 4 == 3 ? 0.0 : 0.2);
            in[0][i] = level * u(gen);
            in[1][i] = 0.5 * level * u(gen);
        }
        const auto blk = static_cast<std::size_t>(c.block);
        for (std::size_t at : {10 * blk, 20 * blk - 1, 40 * blk, half + 3 * blk}) // overshoots at a block's edges
            in[0][at] = in[1][at] = 5.0;
        LimiterRig rig(48000.0, c.block), ref(48000.0, c.block);
        rig.lim.limiterValueSet(1.0);
        std::vector<double> out[2], gains[2], limited[2], gain[2];
        double x1[2] = {}, y1[2] = {};
        for (std::size_t from : {std::size_t{0}, half}) {
            const std::vector<double> settings{
                0, 0, from == 0 ? 1.0 : c.laterLookaheadMs, -1, 1, from == 0 ? 15.0 : c.laterReleaseMs, c.link};
            rig.lim.limiter_settings_set(settings);
            ref.lim.limiter_settings_set(settings);
            if (c.clearedFirst && from == 0) {
                rig.lim.clearSignals();
                ref.lim.clearSignals();
            }
            const std::vector<double> l(in[0].begin() + static_cast<std::ptrdiff_t>(from),
                                        in[0].begin() + static_cast<std::ptrdiff_t>(from + half));
            const std::vector<double> r(in[1].begin() + static_cast<std::ptrdiff_t>(from),
                                        in[1].begin() + static_cast<std::ptrdiff_t>(from + half));
            rig.run(l, r);
            const std::vector<double>* rigOut[2][2] = {{&rig.o1, &rig.g1}, {&rig.o2, &rig.g2}};
            std::vector<double> x[2] = {std::vector<double>(half), std::vector<double>(half)};
            for (int k = 0; k < 2; ++k)
                for (std::size_t i = 0; i < half; ++i) {
                    const double v = in[k][from + i];
                    x[k][i] = v - x1[k] + Subpatcher_3357::dcBlockerCoefficient * y1[k];
                    x1[k] = v;
                    y1[k] = x[k][i];
                }
            for (int k = 0; k < 2; ++k) {
                out[k].insert(out[k].end(), rigOut[k][0]->begin(), rigOut[k][0]->end());
                gains[k].insert(gains[k].end(), rigOut[k][1]->begin(), rigOut[k][1]->end());
                std::vector<double> d(half), lim(half), g(half);
                for (std::size_t i = 0; i < half; ++i) {
                    // the channel's magnitude moved toward the pair's peak by the link
                    const double own = std::fabs(x[k][i]);
                    d[i] = own + (std::max(std::fabs(x[0][i]), std::fabs(x[1][i])) - own) * c.link;
                }
                Subpatcher_3357::gen_limiter_perform(ref.lim.channel(k), x[k].data(), d.data(), lim.data(), g.data(),
                                                     static_cast<std::int64_t>(half));
                limited[k].insert(limited[k].end(), lim.begin(), lim.end());
                gain[k].insert(gain[k].end(), g.begin(), g.end());
            }
        }
        for (int k = 0; k < 2; ++k) {
            std::size_t gainsDiffer = 0, outsDiffer = 0;
            for (std::size_t i = 0; i < length; ++i) {
                gainsDiffer += gains[k][i] != gain[k][i] ? 1u : 0u;
                // The bypass has ramped to the limited signal after 30 ms.
                outsDiffer += i >= 4800 && out[k][i] != limited[k][i] ? 1u : 0u;
            }
            EXPECT_EQ(gainsDiffer, 0u) << "channel " << k;
            EXPECT_EQ(outsDiffer, 0u) << "channel " << k;
            EXPECT_EQ(rig.lim.channel(k).h, ref.lim.channel(k).h) << "channel " << k;
            EXPECT_EQ(rig.lim.channel(k).c, ref.lim.channel(k).c) << "channel " << k;
        }
    }
}
