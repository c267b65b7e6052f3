// The message-rate control of the late reverberation on its own: designers,
// generator, pairing, formatter and calculator.

#include "patcher/late/LateControl.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <vector>

namespace {

using namespace GRAPH::late;

// Collects every list a section hands on.
struct Capture {
    std::vector<std::vector<double>> lists;
    // Copies the items, so a test can still compare earlier lists after the section has worked out
    // new ones.
    void in(GRAPH::MillisecondTime, Values v) { lists.emplace_back(v.begin(), v.end()); }
    // The hook is made from this object's address, so the Capture must stay in place while a
    // section can still call it.
    ListHook hook() { return hookTo<Capture, &Capture::in>(this); }
};

// Set the outputs before calling this: preparing at a new rate can already send lists, as the
// decay designer does.
template <class S> void ready(S& s, double rate = 48000.0)
{
    s.initialize();
    s.prepareToProcess(rate, 64, false);
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol)
{
    // A wrong size ends only this helper, before an index could run past the end; the calling test
    // goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << "item " << i;
}

// |H| in dB of [a0, a1, a2, b1, b2] at z = e^{jw}.
double responseDb(const double* c, double w)
{
    // z1 is one sample of delay, with w in radians per sample: it is 1 at w = 0 and -1 at kPi, the
    // Nyquist frequency.
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> num = c[0] + c[1] * z1 + c[2] * z1 * z1;
    const std::complex<double> den = 1.0 + c[3] * z1 + c[4] * z1 * z1;
    return 20.0 * std::log10(std::abs(num / den));
}

TEST(LateThreeBandDesigner, KnownCoefficientsAtFortyEightKilohertz)
{
    Capture out;
    Subpatcher_3282 b;
    b.setOutput(out.hook());
    ready(b);
    // Both have the form tan(pi * f / rate): at 48000, f = 4000 gives pi / 12 and f = 250 gives pi
    // / 192.
    EXPECT_DOUBLE_EQ(b.kUpper(), std::tan(kPi / 12.0));
    EXPECT_DOUBLE_EQ(b.kLower(), std::tan(kPi / 192.0));
    EXPECT_TRUE(out.lists.empty()); // no list yet: nothing designed
    const double levels[4] = {0, 0, -3, -6};
    b.deliver(0.0, Values(levels, 4));
    ASSERT_EQ(out.lists.size(), 1u);
    expectNear(out.lists[0], {0.542247, -0.801857, 0.269605, -1.604889, 0.614884}, 2e-6);
    // The gain at 0 Hz is the sum of the first two levels, 0 + 0 dB; at Nyquist it is the first
    // plus the last, 0 - 6 dB.
    EXPECT_NEAR(responseDb(out.lists[0].data(), 0.0), 0.0, 1e-9);
    EXPECT_NEAR(responseDb(out.lists[0].data(), kPi), -6.0, 1e-9);

    Capture outA;
    Subpatcher_3274 a;
    a.setOutput(outA.hook());
    ready(a);
    EXPECT_DOUBLE_EQ(a.kUpper(), std::tan(kPi / 48.0));
    const double tilt[4] = {-0.57, -1.2, 0, 1.2};
    a.deliver(0.0, Values(tilt, 4));
    expectNear(outA.lists.back(), {1.057094, -1.870453, 0.827409, -1.737511, 0.754736}, 2e-6);

    // A new rate re-designs the last list.
    a.prepareToProcess(96000.0, 64, false);
    ASSERT_EQ(outA.lists.size(), 2u);
    // Still -0.57 - 1.2 = -1.77 dB: the coefficients change with the rate, the level at 0 Hz does
    // not.
    EXPECT_NEAR(responseDb(outA.lists[1].data(), 0.0), -1.77, 1e-9);
}

TEST(LateThreeBandDesigner, FlatAndScaledLists)
{
    Capture out;
    Subpatcher_3283 d;
    d.setOutput(out.hook());
    ready(d, 44100.0);
    const double flat[4] = {0, 0, 0, 0};
    d.deliver(0.0, Values(flat, 4));
    const std::vector<double> f = out.lists.back();
    // With flat levels the numerator equals the denominator (1, b1, b2), so the zeros cancel the
    // poles and the filter passes the signal unchanged.
    EXPECT_NEAR(f[0], 1.0, 1e-12);
    EXPECT_NEAR(f[1], f[3], 1e-12);
    EXPECT_NEAR(f[2], f[4], 1e-12);
    const double quiet[4] = {-6, 0, 0, 0};
    d.deliver(0.0, Values(quiet, 4));
    // -6 dB as a factor is 10^(-6/20) = 10^-0.3, about 0.501. The overall level scales only the
    // three numerator items; the feedback items must stay exactly equal.
    const double g = std::pow(10.0, -0.3);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out.lists.back()[static_cast<std::size_t>(i)], f[static_cast<std::size_t>(i)] * g, 1e-12);
    EXPECT_EQ(out.lists.back()[3], f[3]);
    // One item: only the level step, from the remembered factors.
    const double level[1] = {0};
    d.deliver(0.0, Values(level, 1));
    expectNear(out.lists.back(), f, 1e-12);
}

TEST(LateDecayDesigner, ShelfPerChannelFromLengthAndDecay)
{
    Capture out;
    Subpatcher_3280 d;
    d.setOutput(out.hook());
    ready(d); // the new rate designs the eight channels from the empty table
    ASSERT_EQ(out.lists.size(), 8u);
    for (int j = 0; j < 8; ++j) {
        // Item 0 is the channel, counted from 1; the five coefficients follow, hence the + 1
        // offsets in this test.
        EXPECT_EQ(out.lists[static_cast<std::size_t>(j)][0], j + 1);
        const std::vector<double> c(out.lists[static_cast<std::size_t>(j)].begin() + 1,
                                    out.lists[static_cast<std::size_t>(j)].end());
        expectNear(c, {0.645914, -0.690744, 0.063516, -1.387515, 0.406201}, 2e-6);
    }
    out.lists.clear();
    // One length serves all eight channels. By the rule given further down, x = -160 / (16 * 2) =
    // -5 dB at 0 Hz and 2 * -5 - 6 = -16 dB at Nyquist.
    const double one[1] = {160.0};
    d.lengths_set(Values(one, 1));
    d.decay_set(2.0);
    for (const auto& l : out.lists) { // the lookup keeps the last entry found
        const std::vector<double> c(l.begin() + 1, l.end());
        expectNear(c, {0.253233, -0.234461, -0.010276, -1.498599, 0.513708}, 2e-6);
    }

    // x dB at 0 Hz, 2x - 6 dB at the Nyquist frequency, x = -length / (16 T).
    for (double rate : {44100.0, 96000.0}) {
        Capture o;
        Subpatcher_3280 s;
        s.setOutput(o.hook());
        ready(s, rate);
        const double table[8] = {53.0, 62.5, 78.3, 97.8, 120.1, 145.0, 171.9, 200.8};
        s.lengths_set(Values(table, 8));
        // Drops whatever the set-up sent, so that the eight lists counted below come from
        // decay_set alone.
        o.lists.clear();
        s.decay_set(0.7);
        ASSERT_EQ(o.lists.size(), 8u);
        for (std::size_t j = 0; j < 8; ++j) {
            // For the first channel x = -53 / 11.2, about -4.73 dB, with about -15.46 dB at
            // Nyquist, at either rate.
            const double x = -table[j] / (16.0 * 0.7);
            EXPECT_NEAR(responseDb(o.lists[j].data() + 1, 0.0), x, 1e-9);
            EXPECT_NEAR(responseDb(o.lists[j].data() + 1, kPi), 2.0 * x - 6.0, 1e-9);
        }
    }
}

TEST(LateGenerator, ThreeSetsFromTheRangeBounds)
{
    Capture s1, s2, s3ms, s3;
    Subpatcher_3281 g;
    g.setOutputs({s1.hook(), s2.hook(), s3ms.hook(), s3.hook()});
    ready(g);
    EXPECT_EQ(g.rateFactor(), 48000.0);
    // Three pairs of lower and upper bound in milliseconds, one per set. The seventh item shows in
    // no set, so extra items are ignored.
    const double bounds[7] = {20, 39.9192, 20.5585, 65.5747, 53.0075, 200.7797, 999};
    g.delay_ranges_unpack_set(Values(bounds, 7));
    ASSERT_EQ(s1.lists.size(), 1u);
    // Set 1 runs from 20 ms * 48 = 960 samples to 39.9192 ms * 48 = 1916.121. Set 3 comes out
    // twice, in milliseconds and in samples.
    expectNear(s1.lists[0], {960, 1021.507, 1123.447, 1249.511, 1394.339, 1554.939, 1729.339, 1916.121}, 5e-3);
    expectNear(s3ms.lists[0], {53.0075, 62.5136, 78.2688, 97.7526, 120.1363, 144.9576, 171.9118, 200.7797}, 1e-4);
    for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_DOUBLE_EQ(s3.lists[0][n], s3ms.lists[0][n] * 0.001 * 48000.0);
        // The eight delays follow a power curve: n = 0 gives the lower bound, n = 7 the upper, and
        // n = 1 lies only about 6.4 % of the way up, so the short delays are closer together.
        const double ms = 20.5585 + (65.5747 - 20.5585) * std::pow(n / 7.0, 1.41);
        EXPECT_NEAR(s2.lists[0][n], ms * 48.0, 1e-9);
    }
    // Five items: set 3 with the previous upper bound.
    s3ms.lists.clear();
    // The fifth item is the lower bound of set 3; the missing sixth leaves 200.7797 from the list
    // before.
    const double five[5] = {1, 2, 3, 4, 10};
    g.delay_ranges_unpack_set(Values(five, 5));
    EXPECT_EQ(s3ms.lists[0][0], 10.0);
    EXPECT_NEAR(s3ms.lists[0][7], 200.7797, 1e-12);
}

TEST(LateSeedPairing, SzudzikCodesAndTheFourSeeds)
{
    struct Case {
        double a, b, r;
    };
    // The result is one over the pair's code: b * b + a when a < b, otherwise a * a + a + b. So
    // (2, 5) gives 25 + 2 = 27 and (5, 2) gives 25 + 5 + 2 = 32: the order matters. A code of 0
    // gives 0 instead of a division by zero.
    for (const Case& c : {Case{2, 5, 1.0 / 27}, Case{5, 2, 1.0 / 32}, Case{3, 5, 1.0 / 28}, Case{5, 3, 1.0 / 33},
                          Case{4, 4, 1.0 / 24}, Case{0, 0, 0.0}, Case{0.5, 1.5, 1.0 / 2.75}}) {
        SeedPairVoice v;
        v.initialize();
        // The right operand goes in first, because setting the left one computes and returns the
        // result.
        v.right_set(c.b);
        EXPECT_DOUBLE_EQ(v.pair_szudzik_set(c.a), c.r) << c.a << ", " << c.b;
    }
    Capture out;
    Subpatcher_3284 p;
    p.setOutput(out.hook());
    ready(p);
    // Neighbours are paired, items 1 and 2, 3 and 4, and so on, which makes four seeds from eight
    // delays; the ninth item has no effect.
    const double set1[9] = {960, 1021.507, 1123.447, 1249.511, 1394.339, 1554.939, 1729.339, 1916.121, 5};
    p.seed_pairs_unpack_set(Values(set1, 9));
    ASSERT_EQ(out.lists.size(), 1u);
    const double want[4] = {9.5745e-7, 6.4004e-7, 4.1335e-7, 2.7224e-7};
    // The tolerance is relative, since an absolute one suited to ordinary values would swallow
    // numbers near 1e-7.
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(out.lists[0][k], want[k], want[k] * 1e-4);
    EXPECT_DOUBLE_EQ(out.lists[0][0], 1.0 / (960.0 + 1021.507 * 1021.507));
}

TEST(LateFormatter, LevelAndTiltToTheDesignList)
{
    struct Case {
        double level, l0;
    };
    // From -100 to 0 the level is 20 * log10((1 + level / 100)^2): -50 gives 0.25, or -12.04 dB,
    // and -100, whose logarithm has no finite value, gives -999. Outside that range it is 0.09 *
    // level: 5 gives 0.45 and -100.5 gives -9.045.
    for (const Case& c :
         {Case{0, 0}, Case{-50, -12.041199826559248}, Case{-100, -999}, Case{-100.5, -9.045}, Case{5, 0.45}}) {
        Subpatcher_3290 f;
        ready(f);
        f.number_obj_8_value_set(c.level);
        EXPECT_NEAR(f.levels().v[0], c.l0, 1e-12) << c.level;
    }
    Capture out;
    Subpatcher_3290 f;
    f.designer().setOutput(out.hook());
    ready(f);
    f.number_obj_10_value_set(10.0); // three lists for one tilt
    EXPECT_EQ(out.lists.size(), 3u);
    EXPECT_NEAR(f.levels().v[0], -0.57, 1e-12);
    EXPECT_NEAR(f.levels().v[1], -1.2, 1e-12);
    EXPECT_EQ(f.levels().v[2], 0.0);
    EXPECT_NEAR(f.levels().v[3], 1.2, 1e-12);
    // The format has to arrive before the value it applies to. With 2.5 the value loses its
    // fraction toward zero: -12.9 becomes -12, not -13.
    f.processNumMessage(kTagFormat, GRAPH::hashString("CONTOUR/late/p_obj-4/number_obj-8"), 0.0, 2.5);
    f.processNumMessage(kTagValin, GRAPH::hashString("CONTOUR/late/p_obj-4/number_obj-8"), 0.0, -12.9);
    EXPECT_EQ(f.levelBox().value, -12.0);
    // The tilt set earlier still counts: the level of -12 gives about -2.22 dB, and -0.57 dB is
    // added to it.
    EXPECT_NEAR(f.levels().v[0], 20.0 * std::log10(0.88 * 0.88) - 0.57, 1e-12);
}

// The calculator inside its control section, with the object set-up's boxes.
struct ControlFixture : ::testing::Test {
    Subpatcher_3296 control;
    Capture netA, netB, bankB, bankC, seeds, designerA;
    void SetUp() override
    {
        // The outputs are connected first because preparing already sends eight lists to bank C,
        // which the first test counts.
        control.setOutputs(netA.hook(), netB.hook(), bankB.hook(), bankC.hook(), seeds.hook(), designerA.hook());
        control.initialize();
        control.calculator().initializeObjects();
        control.prepareToProcess(48000.0, 64, false);
    }
};

TEST_F(ControlFixture, DefaultPairGivesTheRangesDelaysAndSeeds)
{
    Subpatcher_3279& calc = control.calculator();
    const double pair[2] = {50, 50};
    calc.input_pair_unpack_set(Values(pair, 2));
    EXPECT_NEAR(calc.decayTime(), 1.9999995103614108, 1e-12);
    EXPECT_NEAR(calc.sizeFactor(), 1.0000005201105897, 1e-12);
    // The room scale is the product of the two values above: 1.99999951 * 1.00000052 = 2.00000055.
    EXPECT_NEAR(calc.roomScale(), 2.0000005505823357, 1e-12);
    const std::array<double, 6> want = {20, 39.9192, 20.5585, 65.5747, 53.0075, 200.7797};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(calc.rangeBounds()[i], want[i], 1e-4) << i;
    // Network A gets set 2, network B set 3, in samples at 48 kHz.
    ASSERT_EQ(netA.lists.size(), 1u);
    ASSERT_EQ(netB.lists.size(), 1u);
    // The first items are the lower bounds in samples: 20.5585 * 48 = 986.808 for A and 53.0075 *
    // 48 = 2544.36 for B.
    expectNear(netA.lists[0], {986.808, 1125.811, 1356.192, 1641.086, 1968.389, 2331.336, 2725.469, 3147.586}, 1e-2);
    expectNear(netB.lists[0], {2544.36, 3000.653, 3756.902, 4692.125, 5766.542, 6957.965, 8251.766, 9637.426}, 1e-2);
    ASSERT_EQ(seeds.lists.size(), 1u);
    EXPECT_NEAR(seeds.lists[0][0], 9.5745e-7, 1e-10);
    // Inside [0, 2.5] the boxes give [0, 0, -3, -6] to designer B; designer A always gets its list.
    ASSERT_EQ(bankB.lists.size(), 1u);
    EXPECT_EQ(designerA.lists.size(), 1u);
    EXPECT_EQ(calc.gainListB().v[0], 0.0);
    EXPECT_EQ(calc.gainListB().v[3], -6.0);
    EXPECT_EQ(bankC.lists.size(), 16u); // eight at the new rate, eight from the delivery
    // A tolerance of 0 asks for the very same number: the designer must hold the calculator's
    // decay time itself, not one worked out again.
    EXPECT_NEAR(control.decayDesigner().decayTime(), calc.decayTime(), 0.0);
}

TEST_F(ControlFixture, LargeRoomsUseTheScalers)
{
    Subpatcher_3279& calc = control.calculator();
    const double big[2] = {100, 100};
    calc.input_pair_unpack_set(Values(big, 2));
    EXPECT_EQ(calc.roomScale(), 5.5);
    // Above a room scale x of 2.5 the expected values grow in a straight line: the offset is 10 *
    // (x - 2.5), so 5.5 gives 30, and list B's first item is -2 * (x - 2.5) = -6. Its last two
    // items fall by x - 2.5 = 3 dB from -3 and -6.
    EXPECT_NEAR(calc.extensionOffset(), 30.0, 1e-12);
    EXPECT_NEAR(calc.gainListB().v[0], -6.0, 1e-12);
    EXPECT_NEAR(calc.gainListB().v[2], -6.0, 1e-12);
    EXPECT_NEAR(calc.gainListB().v[3], -9.0, 1e-12);
    EXPECT_NEAR(calc.rangeBounds()[0], 45.0, 1e-12);
    EXPECT_NEAR(calc.rangeBounds()[5], 330.0, 1e-12);

    // x = 4: offset 15, B = (-3, 0, -4.5, -7.5), A = (0, 0, -4.5, -7.5).
    const double size = 100.0 * std::pow(0.2, 1.0 / 1.584961);
    const double four[2] = {100, size};
    calc.input_pair_unpack_set(Values(four, 2));
    EXPECT_NEAR(calc.roomScale(), 4.0, 1e-9);
    EXPECT_NEAR(calc.extensionOffset(), 15.0, 1e-8);
    EXPECT_NEAR(calc.gainListB().v[0], -3.0, 1e-8);
    // List A keeps its first item at exactly 0 where list B is lowered; their last two items are
    // the same.
    EXPECT_NEAR(calc.gainListA().v[0], 0.0, 0.0);
    EXPECT_NEAR(calc.gainListA().v[2], -4.5, 1e-8);
    EXPECT_NEAR(calc.gainListA().v[3], -7.5, 1e-8);
}

TEST_F(ControlFixture, NumberBoxesDeliverAtOnceWithTheirFormat)
{
    const auto decayId = GRAPH::hashString("CONTOUR/late/p_obj-95/p_obj-27/number_obj-29");
    // Sending a format delivers nothing: after the value that follows, network A has exactly one
    // list.
    control.processNumMessage(kTagFormat, decayId, 0.0, 3.7);
    control.processNumMessage(kTagValin, decayId, 0.0, 2.9);
    EXPECT_EQ(control.calculator().decayBox().value, 2.0);
    EXPECT_EQ(netA.lists.size(), 1u);
    EXPECT_NEAR(control.calculator().decayTime(), scaleValue(2.0, 0, 100, 0.125, 5, 1.378512), 1e-15);
    control.processNumMessage(kTagFormat, decayId, 0.0, 9.0);
    control.processNumMessage(kTagValin, decayId, 0.0, 120.0); // extrapolates
    // An input of 120 is not limited to the 0 to 100 range: 120 / 100 = 1.2 goes into the power,
    // giving about 6.39 where 100 would give 5.
    EXPECT_NEAR(control.calculator().decayTime(), 0.125 + 4.875 * std::pow(1.2, 1.378512), 1e-12);
    // A "listin" list into the offset box, then its bang: the first item only.
    GRAPH::list three{7.0, 8.0, 9.0};
    const auto offsetId = GRAPH::hashString("CONTOUR/late/p_obj-95/p_obj-27/message_obj-146");
    control.processListMessage(kTagListin, offsetId, 0.0, three);
    control.processBangMessage(kTagListin, offsetId, 0.0);
    EXPECT_EQ(control.calculator().extensionOffset(), 7.0);
}

} // namespace
