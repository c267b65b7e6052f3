#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/post/PostRig.h"
#include "tests/support/AllocCounter.h"

using namespace GRAPH::post;
using namespace posttest;

namespace {

double peakOf(const std::vector<double>& x, std::size_t from = 0)
{
    double m = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        m = std::max(m, std::fabs(x[i]));
    return m;
}

} // namespace

TEST(Post, ModeRunsExactlyOneBank)
{
    struct Case {
        double mode;
        bool music, movie;
    };
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{0.5, false, false}}) {
        PostRig rig;
        rig.idle(20);
        rig.post.modeValueSet(rig.now, c.mode);
        EXPECT_EQ(rig.post.music().muted == 0, c.music) << c.mode;
        EXPECT_EQ(rig.post.movie().muted == 0, c.movie) << c.mode;
        const auto musicBefore = rig.post.music().clock.sampleCounter;
        const auto movieBefore = rig.post.movie().clock.sampleCounter;
        rig.idle(20);
        EXPECT_EQ(rig.post.music().clock.sampleCounter > musicBefore, c.music) << c.mode;
        EXPECT_EQ(rig.post.movie().clock.sampleCounter > movieBefore, c.movie) << c.mode;
    }
}

TEST(Post, ToggleMessageMutesABank)
{
    PostRig rig;
    rig.post.modeValueSet(0.0, 0.0);
    EXPECT_EQ(rig.post.music().muted, 0);
    rig.post.processNumMessage(GRAPH::hashString("valin"), GRAPH::hashString("POST/toggle_obj-20"), 0.0, 0.2);
    EXPECT_EQ(rig.post.toggle20, 1.0);
    EXPECT_EQ(rig.post.music().muted, 1);
}

TEST(Post, OnlyTheBankOfTheModeShapesTheOutput)
{
    // A Movie list that silences its bank's output must not matter in "Music", and must in "Movie".
    for (double mode : {0.0, 1.0}) {
        PostRig rig;
        rig.idle(20);
        rig.post.modeValueSet(rig.now, mode);
        rig.post.eqSettingsBroadcast(rig.now, std::vector<double>{216, 0});
        rig.post.limiter_settings_set(rig.now, std::vector<double>{0, 0});
        rig.post.limiterValueSet(rig.now, 0.0);
        rig.post.contourDelivered(rig.now, 0.0);
        rig.idle(40);
        const auto x = noise(4800, 0.5, 61);
        const std::vector<double>* in[4] = {&x, &x, nullptr, nullptr};
        std::vector<double> out[3];
        rig.run(in, x.size(), out);
        if (mode == 0.0)
            EXPECT_TRUE(bitEqual(out[0].data(), x.data(), x.size()));
        else
            EXPECT_EQ(peakOf(out[0]), 0.0);
    }
}

TEST(Post, VolumeScalesBeforeTheLimiter)
{
    PostRig rig;
    rig.idle(20);
    rig.post.modeValueSet(rig.now, 0.0);
    rig.post.limiter_settings_set(rig.now, std::vector<double>{0, 0}); // output gain 0 dB
    rig.post.limiterValueSet(rig.now, 0.0);                            // bypassed: the pair passes unlimited
    rig.post.contourDelivered(rig.now, 0.0);                           // the externaliser passes its input
    rig.post.volumeSet(rig.now, 18.0);
    EXPECT_NEAR(rig.post.volumeGain[0], 7.943, 5e-4);
    rig.post.volumeSet(rig.now, 30.0); // clamped
    EXPECT_EQ(rig.post.volumeGain[1], std::pow(10.0, 18.0 / 20.0));
    rig.idle(40);
    const auto a = noise(2048, 0.05, 62), b = noise(2048, 0.05, 63), c = noise(2048, 0.05, 64);
    const std::vector<double>* in[4] = {&a, &b, &c, nullptr}; // input 4 missing: zeros
    std::vector<double> out[3];
    rig.run(in, a.size(), out);
    const double g = std::pow(10.0, 18.0 / 20.0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_DOUBLE_EQ(out[0][i], g * (a[i] + c[i])) << i; // the ear pairs are summed first
        ASSERT_DOUBLE_EQ(out[1][i], g * b[i]) << i;
        ASSERT_EQ(out[2][i], 0.0) << i; // "Limiter" off: no activity
    }
}

TEST(Post, StoredSettingsKeepFullScaleNoiseUnderTheCeiling)
{
    for (double mode : {0.0, 1.0}) {
        PostRig rig;
        rig.idle(20);
        rig.applyStoredSettings(mode, 3.0, 18.0);
        const auto a = noise(48000 * 2, 1.0, 65), b = noise(48000 * 2, 1.0, 66);
        const std::vector<double>* in[4] = {&a, &b, &a, &b};
        std::vector<double> out[3];
        rig.run(in, a.size(), out);
        const double ceiling = std::pow(10.0, -0.1 / 20.0);
        EXPECT_LE(peakOf(out[0]), ceiling) << mode;
        EXPECT_LE(peakOf(out[1]), ceiling) << mode;
        EXPECT_GT(peakOf(out[0], 48000), 0.5) << mode;
        EXPECT_EQ(out[2].back(), 1.0); // limiting all the time
    }
}

// Every band of the two banks and of the externaliser holds the list stated for it
// in the graph's list store, and heard alone in POST's output with the list the
// store sends it (for each "Mode" that sends it one) sounds the stated list: at its
// frequency a peak changes the level by the stated gain and a shelf by half of it
// (the middle of its slope). The level is taken against the same list with 0 dB
// gains, so that the rest of the path divides out.
TEST(Post, EachBandSoundsItsStatedGainAtItsFrequency)
{
    std::vector<double> ids; // every equaliser band of POST
    {
        PostRig rig;
        for (int k = 0; k < 6; ++k)
            ids.insert(ids.end(), {rig.post.music().band(k).bandId(), rig.post.movie().band(k).bandId()});
        for (int k = 0; k < 3; ++k)
            ids.push_back(rig.post.externaliser().band(k).bandId());
    }
    const std::size_t settle = 24000, window = 24000; // whole periods of every frequency below
    for (const double id : ids) {
        const BandList* stated = bandListOf(statedBandLists(), id);
        ASSERT_NE(stated, nullptr) << "band " << id;
        // Without the id: output and matrix choices, then type, frequency, gain and Q per filter.
        const double type = stated->list[2], frequency = stated->list[3], gainDb = stated->list[4];
        ASSERT_TRUE(type == 4 || type == 5 || type == 6) << stated->cell;
        const double expectedDb = type == 4 ? gainDb : gainDb / 2.0;
        const bool externaliser = id < 100;
        const auto x = sine(settle + window, frequency, 48000.0, 0.05);
        // the banks run in their "Mode"; the externaliser in both
        for (const double mode : {0.0, 1.0}) {
            if (!externaliser && (mode == 1.0) != (id >= 200))
                continue;
            const BandList* stored = bandListOf(storedBandLists(mode), id);
            ASSERT_NE(stored, nullptr) << stated->cell << " in mode " << mode;
            EXPECT_EQ(stored->list, stated->list) << stored->cell << " in mode " << mode;
            auto level = [&](bool withGains) {
                PostRig rig;
                rig.idle(20);
                rig.post.modeValueSet(rig.now, mode);
                rig.post.limiter_settings_set(rig.now, std::vector<double>{0, 0}); // output gain 0 dB
                rig.post.limiterValueSet(rig.now, 0.0);                            // unlimited
                if (externaliser) {
                    // The chain on and no dry part: the externaliser's output is its chain.
                    rig.post.externaliser_settings_set(rig.now,
                                                       std::vector<double>{0, 0, 1900, 0.163117, 9, 0.3, 3000});
                    rig.post.contourDelivered(rig.now, 3.0);
                } else {
                    rig.post.contourDelivered(rig.now, 0.0); // the externaliser passes its input
                }
                auto list = withId(id, stored->list);
                if (!withGains)
                    list[5] = list[9] = 0.0;
                rig.post.eqSettingsBroadcast(rig.now, view(list));
                rig.idle(600);
                const std::vector<double>* in[4] = {&x, &x, nullptr, nullptr};
                std::vector<double> out[3];
                rig.run(in, x.size(), out);
                return rms(out[0].data() + settle, window);
            };
            const double measuredDb = 20.0 * std::log10(level(true) / level(false));
            // The blur before the externaliser's bands moves the phase a little, which a narrow band hears.
            EXPECT_NEAR(measuredDb, expectedDb, externaliser ? 0.05 : 0.005)
                << stored->cell << " (band " << id << ", mode " << mode << ")";
        }
    }
}

TEST(Post, SilentUntilTheLimiterListArrivesAndIndicatorFollowsTheGains)
{
    PostRig rig;
    rig.idle(20);
    rig.post.modeValueSet(rig.now, 0.0);
    rig.post.limiterValueSet(rig.now, 1.0);
    rig.post.contourDelivered(rig.now, 0.0);
    const auto a = noise(4800, 0.5, 67);
    const std::vector<double>* in[4] = {&a, &a, nullptr, nullptr};
    std::vector<double> out[3];
    rig.run(in, a.size(), out);
    EXPECT_EQ(peakOf(out[0]), 0.0); // output gains 0 until the list comes
    EXPECT_EQ(out[2][0], 1.0);      // gains start at 0: the indicator is lit

    rig.post.limiter_settings_set(rig.now, view(limiterList));
    std::vector<double> quiet(48000, 0.0);
    for (std::size_t i = 0; i < quiet.size(); ++i)
        quiet[i] = 0.01 * std::sin(0.01 * static_cast<double>(i));
    const std::vector<double>* q[4] = {&quiet, &quiet, nullptr, nullptr};
    rig.run(q, quiet.size(), out);
    EXPECT_EQ(out[2].back(), 0.0); // released: both gains back at 1
    EXPECT_GT(peakOf(out[0], 24000), 0.005);
}

TEST(Post, SecondPairPassesThroughTheMutedFeedbackDelay)
{
    PostRig rig;
    rig.idle(20);
    rig.post.modeValueSet(rig.now, 0.0);
    rig.post.limiter_settings_set(rig.now, std::vector<double>{0, 0});
    rig.post.limiterValueSet(rig.now, 0.0);
    rig.post.contourDelivered(rig.now, 0.0);
    rig.idle(40);
    const auto c = noise(1024, 0.5, 68), d = noise(1024, 0.5, 69);
    const std::vector<double>* in[4] = {nullptr, nullptr, &c, &d};
    std::vector<double> out[3];
    rig.run(in, c.size(), out);
    EXPECT_TRUE(bitEqual(out[0].data(), c.data(), c.size()));
    EXPECT_TRUE(bitEqual(out[1].data(), d.data(), d.size()));
}

TEST(Post, NoAllocationWhileRunningOrTakingSettings)
{
    PostRig rig(48000.0, 512);
    rig.idle(20);
    const auto a = noise(512 * 8, 1.0, 70);
    const std::vector<double>* in[4] = {&a, &a, &a, &a};
    std::vector<double> out[3];
    for (auto& o : out)
        o.assign(a.size(), 0.0);
    const std::vector<std::vector<double>> lists = [] {
        std::vector<std::vector<double>> v;
        for (const BandList& b : storedBandLists())
            v.push_back(withId(b.bandId, b.list));
        return v;
    }();
    const std::vector<double> delayOn{0.5};
    qvltest::AllocationScope scope;
    for (double mode : {0.0, 1.0}) {
        rig.post.modeValueSet(rig.now, mode);
        for (const auto& l : lists)
            rig.post.eqSettingsBroadcast(rig.now, view(l));
        rig.post.externaliser_settings_set(rig.now, view(externaliserMovie));
        rig.post.limiter_settings_set(rig.now, view(limiterList));
        rig.post.post_mode_gain_set(rig.now, view(modeGainList));
        rig.post.limiterValueSet(rig.now, 1.0);
        rig.post.contourDelivered(rig.now, 2.0);
        rig.post.delay_wrapper_list_set(rig.now, view(delayOn));
        rig.run(in, a.size(), out);
        rig.post.contourDelivered(rig.now, 0.0);
        rig.run(in, a.size(), out);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(Post, LongerBlockThanPreparedRunsInPieces)
{
    PostRig small(48000.0, 64), large(48000.0, 64);
    small.idle(20);
    large.idle(20);
    for (PostRig* r : {&small, &large}) {
        r->post.modeValueSet(r->now, 0.0);
        r->post.limiter_settings_set(r->now, view(limiterList));
        r->post.limiterValueSet(r->now, 1.0);
        r->post.contourDelivered(r->now, 0.0);
    }
    const auto a = noise(640, 0.5, 71);
    const std::vector<double>* in[4] = {&a, &a, nullptr, nullptr};
    std::vector<double> o1[3], o2[3];
    small.run(in, a.size(), o1, 64);
    large.run(in, a.size(), o2, 640);
    EXPECT_TRUE(bitEqual(o1[0].data(), o2[0].data(), a.size()));
    EXPECT_TRUE(bitEqual(o1[2].data(), o2[2].data(), a.size()));
}

TEST(Post, BandListsReachOnlyTheBandOfTheirId)
{
    PostRig rig;
    rig.post.eqSettingsBroadcast(0.0, std::vector<double>{113, 2, 1, 0, 300, 0, 1});
    EXPECT_EQ(rig.post.music().band(3).filterSettings(0).type, 0);
    EXPECT_EQ(rig.post.movie().band(3).filterSettings(0).type, 15);
    rig.post.eqSettingsBroadcast(0.0, std::vector<double>{213, 2, 1, 1, 300, 0, 1});
    EXPECT_EQ(rig.post.movie().band(3).filterSettings(0).type, 1);
    EXPECT_EQ(rig.post.music().band(3).filterSettings(0).type, 0);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(rig.post.externaliser().band(k).outputSelect1, 1.0);
    rig.post.eqSettingsBroadcast(0.0, std::vector<double>{22, 2});
    EXPECT_EQ(rig.post.externaliser().band(1).outputSelect1, 2.0);
    EXPECT_EQ(rig.post.externaliser().band(0).outputSelect1, 1.0);
}

TEST(PostRandom, SeedNumbersOutsideTheRangeAreGuarded)
{
    GRAPH::RandomState a{}, b{};
    seedRandomState(2.5, a);
    GRAPH::seedRandomStateFrom(b, 2500000);
    EXPECT_EQ(a, b);
    seedRandomState(std::nan(""), a);
    GRAPH::seedRandomStateFrom(b, std::uint64_t(1) << 63);
    EXPECT_EQ(a, b);
    seedRandomState(-1.0, a); // wraps as the hardware conversion does
    GRAPH::seedRandomStateFrom(b, static_cast<std::uint64_t>(std::int64_t(-1000000)));
    EXPECT_EQ(a, b);
    for (int k = 0; k < 1000; ++k) {
        const double u = xoshiroUnit(a);
        ASSERT_GE(u, 0.0);
        ASSERT_LE(u, 1.0);
    }
}

// After bursts of NaN, +-Inf, 1e30 and denormals on every input, at every "Contour",
// POST's output is finite, under the ceiling and back to what clean input gives: no
// state (the limiter's clamp, DC blocker, equaliser, allpass, cross-feed) keeps a
// NaN or an Inf.
TEST(Post, NonFiniteBurstsNeverLatchAndTheCeilingHolds)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double burst[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e30, -1e30, 1e-310};
    for (double mode : {0.0, 1.0})
        for (double contour : {0.0, 3.0}) {
            PostRig clean, dirty;
            for (auto* r : {&clean, &dirty}) {
                r->idle(20);
                r->applyStoredSettings(mode, contour);
                r->idle(700);
            }
            const auto a = noise(48000 * 3, 0.3, 71), b = noise(48000 * 3, 0.3, 72);
            auto da = a, db = b;
            for (std::size_t i = 0; i < 200; ++i) {
                da[4800 + i] = burst[i % std::size(burst)];
                db[4800 + i] = burst[(i + 3) % std::size(burst)];
            }
            const std::vector<double>* cin[4] = {&a, &b, &a, &b};
            const std::vector<double>* din[4] = {&da, &db, &da, &db};
            std::vector<double> cout[3], dout[3];
            clean.run(cin, a.size(), cout);
            dirty.run(din, a.size(), dout);
            const double ceiling = std::pow(10.0, -0.1 / 20.0);
            for (int ch = 0; ch < 2; ++ch) {
                SCOPED_TRACE("mode " + std::to_string(mode) + " contour " + std::to_string(contour) + " ear " +
                             std::to_string(ch));
                for (double v : dout[ch])
                    ASSERT_TRUE(std::isfinite(v));
                EXPECT_LE(peakOf(dout[ch]), ceiling);
                // The last second equals the clean run's (up to the random delays' seeds,
                // which are fixed in this rig).
                double diff = 0.0;
                for (std::size_t i = a.size() - 48000; i < a.size(); ++i)
                    diff = std::max(diff, std::fabs(dout[ch][i] - cout[ch][i]));
                EXPECT_LT(diff, 1e-3);
                EXPECT_GT(peakOf(cout[ch], a.size() - 48000), 0.05); // sound, not silence
            }
        }
}

TEST(PostRandom, GeneratorAndSeedingFollowThePublishedSteps)
{
    // From the state (1, 2, 3, 4): the sum 5 >> 11 is 0, so the value is |0 - 1| = 1,
    // and one xoshiro256+ step leaves (7, 0, 262146, 6 rotated left by 45).
    GRAPH::RandomState s{1, 2, 3, 4};
    EXPECT_EQ(xoshiroUnit(s), 1.0);
    const GRAPH::RandomState after{7, 0, 262146, (std::uint64_t(6) << 45) | (std::uint64_t(6) >> 19)};
    EXPECT_EQ(s, after);

    // Seed 0: word 0 is the first output of the standard splitmix64 seeded with 0;
    // each later word mixes the one before it.
    auto mix = [](std::uint64_t a) {
        a += 0x9E3779B97F4A7C15ull;
        a = (a ^ (a >> 30)) * 0xBF58476D1CE4E5B9ull;
        a = (a ^ (a >> 27)) * 0x94D049BB133111EBull;
        return a ^ (a >> 31);
    };
    GRAPH::RandomState seeded{};
    seedRandomState(0.0, seeded);
    EXPECT_EQ(seeded[0], 0xE220A8397B1DCDAFull);
    for (std::size_t k = 1; k < 4; ++k)
        EXPECT_EQ(seeded[k], mix(seeded[k - 1])) << k;
}

TEST(Post, ListinReplacesTheMessageBoxOfTheNamedBankOnly)
{
    struct Case {
        const char* box;
        bool music; // the box of the Music bank, else the Movie bank's
        bool asList;
    };
    for (const Case c :
         {Case{"POST/MUSIC/EQ[5]/message_obj-13", true, false}, Case{"POST/MOVIE/EQ[5]/message_obj-13", false, true}}) {
        PostRig rig;
        const std::uint32_t listin = GRAPH::hashString("listin"), id = GRAPH::hashString(c.box);
        const std::vector<double> items{4, 5};
        const bool taken = c.asList ? rig.post.processListMessage(listin, id, 0.0, view(items))
                                    : rig.post.processNumMessage(listin, id, 0.0, 4.0);
        EXPECT_TRUE(taken) << c.box;
        const auto named = (c.music ? rig.post.music() : rig.post.movie()).band(5).messageBox();
        const auto other = (c.music ? rig.post.movie() : rig.post.music()).band(5).messageBox();
        EXPECT_EQ(std::vector<double>(named.begin(), named.end()), c.asList ? items : std::vector<double>{4}) << c.box;
        EXPECT_EQ(other.size(), 0u) << c.box;
    }
}

// After loud sound that drives the limiter deep into gain reduction, clearSignals
// leaves POST exactly as one that heard only silence: whatever comes next sounds
// the same, bit for bit, on all three outputs. The room is on (the externaliser's
// chain runs) and the feedback delay is unmuted; each mode's bank in turn.
TEST(Post, ClearedSectionSoundsAsOneThatHeardOnlySilence)
{
    struct Case {
        double mode, rate;
        std::int64_t block;
    };
    for (const Case c : {Case{0, 48000, 512}, Case{1, 44100, 96}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " rate " + std::to_string(c.rate));
        PostRig loud(c.rate, c.block), quiet(c.rate, c.block);
        for (PostRig* r : {&loud, &quiet}) {
            r->idle(20);
            r->applyStoredSettings(c.mode, 3.0, 18.0);
            r->post.delay_wrapper_list_set(r->now, std::vector<double>{0.5});
            r->idle(700);
        }
        const auto seconds = [&c](double s) { return static_cast<std::size_t>(s * c.rate); };
        std::vector<double> burst[4];
        for (unsigned k = 0; k < 4; ++k) {
            burst[k] = noise(seconds(1.5), 1.0, 80 + k);
            for (std::size_t i = 0; i < burst[k].size(); i += 997)
                burst[k][i] = k % 2 == 0 ? 4.0 : -4.0;
        }
        const std::vector<double> silence(burst[0].size(), 0.0);
        std::vector<double> outLoud[3], outQuiet[3];
        const std::vector<double>* loudIn[4] = {&burst[0], &burst[1], &burst[2], &burst[3]};
        const std::vector<double>* quietIn[4] = {&silence, &silence, &silence, &silence};
        loud.run(loudIn, silence.size(), outLoud);
        quiet.run(quietIn, silence.size(), outQuiet);
        ASSERT_LT(loud.post.limiter().channel(0).c, 0.1);
        ASSERT_EQ(outLoud[2].back(), 1.0);

        qvltest::AllocationScope scope;
        loud.post.clearSignals();
        EXPECT_EQ(scope.count(), 0u);

        // Quiet noise, then loud enough to limit again, on every input.
        std::vector<double> probe[4];
        for (unsigned k = 0; k < 4; ++k) {
            probe[k] = noise(seconds(1.0), 0.02, 90 + k);
            for (std::size_t i = probe[k].size() / 2; i < probe[k].size(); ++i)
                probe[k][i] *= 40.0;
        }
        const std::vector<double>* probeIn[4] = {&probe[0], &probe[1], &probe[2], &probe[3]};
        loud.run(probeIn, probe[0].size(), outLoud);
        quiet.run(probeIn, probe[0].size(), outQuiet);
        for (int k = 0; k < 3; ++k) {
            std::size_t first = 0;
            while (first < outLoud[k].size() && bitEqual(&outLoud[k][first], &outQuiet[k][first], 1))
                ++first;
            EXPECT_EQ(first, outLoud[k].size()) << "output " << k + 1 << " differs from sample " << first;
        }
        EXPECT_GT(peakOf(outQuiet[0]), 0.1); // the probe is heard
    }
}
