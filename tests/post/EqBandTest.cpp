/*
 * Drives one equaliser band and a bank of six through setting lists and audio blocks, then checks
 * the result by exact bits, by level or against the designed coefficients. A band is first given a
 * clock, then a rate and block size, and after that takes lists and blocks in turn. A list holds
 * the band's id, the output selector, the matrix selector and, for each of two filters, type,
 * frequency, gain in dB and Q. Lists change state that later blocks use, so where a list falls
 * between blocks matters to the timing tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "patcher/post/ClockQueue.h"
#include "patcher/post/EqBand.h"
#include "tests/post/PostFixtures.h"

using namespace GRAPH::post;
using namespace posttest;

namespace {

// A prepared band with a block helper.
struct BandRig {
    // Declared before the band so that it outlives it: members are destroyed in reverse order, and
    // the band is given a pointer to this clock.
    ClockQueue clock;
    EqBand band;
    std::int64_t block;

    BandRig(double id, BandLayout layout, double rate = 48000.0, std::int64_t blockSize = 512)
        : band(id, layout), block(blockSize)
    {
        band.initialize(&clock);
        band.prepareToProcess(rate, blockSize, false);
    }
    // The same list goes to both inputs because each takes its own part: the output selectors come
    // from the first, the input selectors from the second. Sending only one would leave the band
    // half set.
    void set(const std::vector<double>& listWithId)
    {
        band.selectListIn(view(listWithId));
        band.filterListIn(view(listWithId));
    }
    // Runs whole blocks over the two inputs.
    void run(const std::vector<double>& l, const std::vector<double>& r, std::vector<double>& o1,
             std::vector<double>& o2)
    {
        o1.assign(l.size(), 0.0);
        o2.assign(r.size(), 0.0);
        // The last block is shorter when the length is no multiple of the block size. The loop
        // counts by the left input, so the right one must be at least as long. Filter state
        // carries over from one call of run to the next.
        for (std::size_t i = 0; i < l.size(); i += static_cast<std::size_t>(block)) {
            const auto n = std::min<std::int64_t>(block, static_cast<std::int64_t>(l.size() - i));
            band.eqband_perform(l.data() + i, r.data() + i, o1.data() + i, o2.data() + i, n);
        }
    }
};

// The response in dB at f, from the transfer function at z = e^(jw). The a terms are the numerator
// and the b terms the denominator, whose leading 1 is implied; b1 and b2 enter with a plus sign,
// so coefficients of the opposite sign convention would give wrong gains here.
double gainAt(const BiquadCoefficients& c, double f, double rate)
{
    const double w = 2.0 * M_PI * f / rate;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    const auto h = (c.a0 + c.a1 * z1 + c.a2 * z2) / (1.0 + c.b1 * z1 + c.b2 * z2);
    return 20.0 * std::log10(std::abs(h));
}

} // namespace

TEST(EqBand, StartValuesPassTheInputBitForBit)
{
    for (BandLayout layout : {BandLayout::A, BandLayout::B, BandLayout::C}) {
        BandRig rig(116, layout);
        auto l = noise(2048, 1.0, 1), r = noise(2048, 1.0, 2);
        // Negative zero equals 0.0 under ==, and adding +0.0 to it loses the sign, so only a
        // comparison of bits shows that the path does no arithmetic on the sample.
        l[5] = -0.0;
        r[9] = 1e-310; // a denormal passes unchanged too
        std::vector<double> o1, o2;
        rig.run(l, r, o1, o2);
        EXPECT_TRUE(bitEqual(o1.data(), l.data(), l.size()));
        EXPECT_TRUE(bitEqual(o2.data(), r.data(), r.size()));
    }
}

TEST(EqBand, MatrixPathsScaleByTheirConstant)
{
    struct Case {
        double matrixChoice, expectedScale;
    };
    // Through sum/difference and back: 2 * 0.707^2; left and right directly: 1.
    for (const Case c : {Case{2, 2 * 0.707 * 0.707}, Case{1, 1.0}}) {
        BandRig rig(23, BandLayout::A);
        // Output selector 2 takes the processed pair, and type 15 leaves both filters without
        // effect, so the matrix constants alone remain to be measured.
        rig.set({23, 2, c.matrixChoice, 15, 1000, 0, 1, 15, 1000, 0, 1});
        const auto l = noise(1024, 1.0, 3), r = noise(1024, 1.0, 4);
        std::vector<double> o1, o2;
        rig.run(l, r, o1, o2);
        for (std::size_t i = 0; i < l.size(); ++i) {
            ASSERT_NEAR(o1[i], c.expectedScale * l[i], 1e-15) << i;
            ASSERT_NEAR(o2[i], c.expectedScale * r[i], 1e-15) << i;
        }
    }
    // 0.707 squared is 0.499849, doubled 0.999698: a trip through sum and difference costs about
    // 0.0026 dB rather than being exact.
    EXPECT_NEAR(2 * 0.707 * 0.707, 0.999698, 1e-12);
}

TEST(EqBand, SettingsListConversions)
{
    BandRig rig(113, BandLayout::A);
    rig.set({113, 2, 1, 4, 1000, 6, 0.7, 4, 2000, 3, 0.5});
    // The list's gain is in dB and is stored as a linear factor: 10^(6/20) = 1.995 and 10^(3/20) =
    // 1.413.
    EXPECT_EQ(rig.band.filterSettings(0).gain, 1.9952623149688795);
    EXPECT_EQ(rig.band.filterSettings(1).gain, 1.4125375446227544);
    EXPECT_EQ(rig.band.filterSettings(1).frequency, 2000.0);

    struct Case {
        double given;
        std::int64_t used;
    };
    // The type drops its fraction and is held to 0..15, with NaN taken as 0. The limit has to come
    // before the conversion, since turning NaN or -1e300 into an integer is undefined in C++.
    const Case types[] = {{-3, 0}, {2.9, 2}, {40, 15}, {4.9, 4}, {17.5, 15}, {std::nan(""), 0}, {-1e300, 0}};
    for (const Case& c : types) {
        rig.set({113, 2, 1, c.given});
        EXPECT_EQ(rig.band.filterSettings(0).type, c.used) << c.given;
    }
}

TEST(EqBand, ListsReachOnlyTheirBandAndRepeat)
{
    BandRig rig(115, BandLayout::A);
    // The id must match exactly: 115.0000001 is another band's list, so the selector keeps its
    // start value 1 and the filter type stays 15.
    rig.set({115.0000001, 2, 2, 4});
    EXPECT_EQ(rig.band.outputSelect1, 1.0);
    EXPECT_EQ(rig.band.filterSettings(0).type, 15);

    rig.set({115, 2, 2, 4, 500, 3, 2});
    rig.set({115, 1, 1, 0, 100, 0, 1}); // a later list ...
    rig.set({115, 3});                  // ... then one that changes only the output selectors
    EXPECT_EQ(rig.band.outputSelect1, 3.0);
    EXPECT_EQ(rig.band.outputSelect2, 3.0);
    EXPECT_EQ(rig.band.decodeSelect1, 1.0);
    EXPECT_EQ(rig.band.inputSelect1, 1.0);
    EXPECT_EQ(rig.band.filterSettings(0).type, 0);

    // The id alone re-applies each input's last list.
    rig.band.outputSelect1 = rig.band.inputSelect1 = 9.0;
    // The 9.0 written just before is a marker that shows which selectors get rewritten. Each input
    // remembers its last list as a whole, here [3], and not the fuller one before it.
    rig.band.selectListIn(std::vector<double>{115});
    rig.band.filterListIn(std::vector<double>{115});
    EXPECT_EQ(rig.band.outputSelect1, 3.0);
    EXPECT_EQ(rig.band.inputSelect1, 9.0); // the filter input's last list [3] sets no input selector
    // An empty list has no id to compare and must leave the selector as it was.
    rig.set({});
    EXPECT_EQ(rig.band.outputSelect1, 3.0);
}

TEST(EqBand, SelectorOutsideItsRangeSilences)
{
    // Output selector 1 gives the input and 2 the processed pair; the values here are neither.
    // Only the second output's selector is changed, so the first must still carry its input.
    for (double v : {0.0, 3.0, -1.0, std::nan("")}) {
        BandRig rig(21, BandLayout::A);
        rig.band.outputSelect2 = v;
        const auto l = noise(512, 1.0, 5), r = noise(512, 1.0, 6);
        std::vector<double> o1, o2;
        rig.run(l, r, o1, o2);
        EXPECT_EQ(o1, l);
        EXPECT_EQ(rms(o2.data(), o2.size()), 0.0) << v;
    }
}

TEST(EqBand, LayoutBNeverFiltersChannelTwo)
{
    BandRig rig(113, BandLayout::B);
    // Both filter groups ask for a 200 Hz low-pass, so an unchanged second channel shows that its
    // group is ignored and not merely unset.
    rig.set({113, 2, 1, 0, 200, 0, 1, 0, 200, 0, 1});
    const auto l = noise(2048, 1.0, 7), r = noise(2048, 1.0, 8);
    std::vector<double> o1, o2;
    rig.run(l, r, o1, o2);
    EXPECT_TRUE(bitEqual(o2.data(), r.data(), r.size()));
    EXPECT_LT(rms(o1.data(), o1.size()), 0.5 * rms(l.data(), l.size())); // 200 Hz low-pass on noise
}

TEST(EqBand, PeakAtOneKilohertzMeasuresItsGain)
{
    BandRig rig(116, BandLayout::A, 48000.0, 512);
    rig.set({116, 2, 1, 4, 1000, 6, 1, 4, 1000, 6, 1});
    const auto x = sine(48000, 1000.0, 48000.0);
    std::vector<double> o1, o2;
    rig.run(x, x, o1, o2);
    // The first half second is left out so that the filter's start does not count. The 24000
    // samples after it are 500 whole periods of 48 samples, so no partial period shifts the level.
    const std::size_t settled = 24000;
    const double db = 20.0 * std::log10(rms(o1.data() + settled, 24000) / rms(x.data() + settled, 24000));
    EXPECT_NEAR(db, 6.0, 0.005);
    EXPECT_NEAR(gainAt(rig.band.designer(0).coeffs, 1000.0, 48000.0), 6.0, 1e-9);
}

TEST(EqBand, DesignerTypesAndLimits)
{
    // designBiquad takes the gain as a linear factor, unlike the lists: 10^0.3 is 6 dB.
    const double fs = 48000.0, G = std::pow(10.0, 0.3);
    struct Case {
        std::int64_t type;
        double f, gain, q, probe, expectedDb;
    };
    // Each probe frequency sits where the response is known in advance. Type 0 at its corner gives
    // Q itself, 20*log10(0.7071) = -3.01 dB; type 7 with Q 4 gives 12.04 dB; type 13 multiplies
    // gain and Q. Type 15 stays at 0 dB although it is given a gain. Type 4 is measured in the
    // peak test above.
    const Case cases[] = {
        {0, 1000, 1, 0.7071, 10, 0.0},
        {0, 1000, 1, 0.7071, 1000, -3.0},
        {1, 1000, 1, 0.7071, 20000, 0.0},
        {2, 1000, 1, 1, 1000, 0.0},
        {3, 1000, 1, 1, 1000, -300.0},
        {5, 200, G, 1, 2, 6.0},
        {6, 8000, G, 1, 23000, 6.0},
        {7, 1000, 1, 4, 1000, 20 * std::log10(4.0)},
        {8, 1000, 1, 1, 300, 0.0},
        {9, 1000, G, 0.7071, 10, 6.0},
        {10, 1000, G, 0.7071, 20000, 6.0},
        {11, 1000, G, 1, 1000, 6.0},
        {12, 1000, G, 1, 10, 6.0},
        {14, 1000, G, 1, 300, 6.0},
        {13, 1000, G, 2, 1000, 6.0 + 20 * std::log10(2.0)},
        {15, 1000, G, 1, 5000, 0.0},
    };
    for (const Case& c : cases) {
        BiquadCoefficients k;
        ASSERT_TRUE(designBiquad(c.type, c.f, c.gain, c.q, fs, k));
        const double db = gainAt(k, c.probe, fs);
        // The -300 in the table is a marker for a null, whose depth depends on rounding, so it is
        // only required to lie below -100 dB.
        if (c.expectedDb < -200.0)
            EXPECT_LT(db, -100.0) << "type " << c.type;
        else
            EXPECT_NEAR(db, c.expectedDb, 0.05) << "type " << c.type;
    }
    // Above half the rate acts as fs/2, 0 Hz as 1 Hz, Q 0 as 1e-9.
    BiquadCoefficients a, b;
    designBiquad(0, 30000, 1, 1, fs, a);
    designBiquad(0, 24000, 1, 1, fs, b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    designBiquad(1, 0, 1, 1, fs, a);
    designBiquad(1, 1, 1, 1, fs, b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    designBiquad(2, 1000, 1, 0, fs, a);
    designBiquad(2, 1000, 1, 1e-9, fs, b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // 16 is the first number past the types. A list cannot ask for it, since its type is held to
    // 15 before.
    EXPECT_FALSE(designBiquad(16, 1000, 1, 1, fs, a));
}

TEST(EqBand, NewFilterSettingsWaitForTheReloadCount)
{
    BandRig rig(116, BandLayout::A, 48000.0, 512);
    const auto x = noise(512 * 3, 1.0, 9);
    std::vector<double> o1(x.size()), o2(x.size());
    // The band is called directly, not through run, because the settings must arrive between the
    // first and second blocks.
    rig.band.eqband_perform(x.data(), x.data(), o1.data(), o2.data(), 512);
    // After the first block: a low-pass, the processed pair selected.
    rig.set({116, 2, 1, 0, 300, 0, 1, 0, 300, 0, 1});
    rig.band.eqband_perform(x.data() + 512, x.data() + 512, o1.data() + 512, o2.data() + 512, 512);
    rig.band.eqband_perform(x.data() + 1024, x.data() + 1024, o1.data() + 1024, o2.data() + 1024, 512);
    // The selectors switch at once; the first 512 samples still use the "off" filter.
    EXPECT_TRUE(bitEqual(o1.data() + 512, x.data() + 512, 512));
    // Sample 1024 is the first one after the 512 of the second block, and so the first to pass
    // through the low-pass.
    EXPECT_NE(o1[1024], x[1024]);
    BiquadCoefficients lowpass;
    designBiquad(0, 300, 1, 1, 48000.0, lowpass);
    EXPECT_EQ(rig.band.designer(0).coeffs.a0, lowpass.a0);
}

TEST(EqBand, CoefficientsFollowASampleRateChange)
{
    // An 8 kHz shelf designed at 44.1 kHz must stay at 8 kHz at 96 kHz.
    BandRig rig(114, BandLayout::A, 44100.0, 256);
    rig.set({114, 2, 1, 6, 8000, 6, 1, 6, 8000, 6, 1});
    const auto x = noise(512, 1.0, 10);
    std::vector<double> o1, o2;
    rig.run(x, x, o1, o2);
    // No block runs after this call, so preparing must itself design both filters again.
    // Coefficients depend on frequency over rate: those from 44.1 kHz would put the shelf at 8000
    // * 96 / 44.1, about 17.4 kHz.
    rig.band.prepareToProcess(96000.0, 256, false);
    BiquadCoefficients expected;
    designBiquad(6, 8000, std::pow(10.0, 0.3), 1, 96000.0, expected);
    for (int k = 0; k < 2; ++k) {
        const auto& c = rig.band.designer(k).coeffs;
        EXPECT_EQ(c.a0, expected.a0);
        EXPECT_EQ(c.b2, expected.b2);
        EXPECT_NEAR(gainAt(c, 23000.0, 96000.0), 6.0, 0.1);
    }
}

TEST(EqBank, StoredListsSetTheirBandsAndRunInReverseKeyOrder)
{
    ClockQueue clock;
    // Bands are reached by index, not id: band(0) is 116 and band(5) is 111.
    const double ids[6] = {116, 115, 114, 113, 112, 111};
    const BandLayout layouts[6] = {BandLayout::A, BandLayout::A, BandLayout::A,
                                   BandLayout::B, BandLayout::B, BandLayout::C};
    EqBank bank(ids, layouts, "POST/MUSIC/EQ[5]/message_obj-13");
    bank.initialize(&clock);
    bank.prepareToProcess(48000.0, 128, false);

    // At start values the bank is transparent.
    const auto l = noise(1024, 1.0, 11), r = noise(1024, 1.0, 12);
    std::vector<double> o1(l.size()), o2(r.size());
    for (std::size_t i = 0; i < l.size(); i += 128)
        bank.process(l.data() + i, r.data() + i, o1.data() + i, o2.data() + i, 128);
    EXPECT_TRUE(bitEqual(o1.data(), l.data(), l.size()));
    EXPECT_TRUE(bitEqual(o2.data(), r.data(), r.size()));

    for (const BandList& b : storedBandLists())
        bank.offerSettings(view(withId(b.bandId, b.list)));
    const EqBand& eq5 = bank.band(5);
    EXPECT_EQ(eq5.filterSettings(0).type, 5);
    EXPECT_EQ(eq5.filterSettings(0).frequency, 500.0);
    // -4.3 dB becomes 10^-0.215, about 0.61.
    EXPECT_EQ(eq5.filterSettings(0).gain, std::pow(10.0, -4.3 * 0.05));
    EXPECT_EQ(eq5.filterSettings(0).q, 0.5);
    EXPECT_EQ(eq5.outputSelect1, 2.0);
    EXPECT_EQ(eq5.inputSelect1, 2.0);
    EXPECT_EQ(eq5.filterSettings(1).type, 15); // layout C drops the second group
    // The message box keeps the list without its id and in full, including the second group that
    // this band's filters do not take.
    EXPECT_EQ(std::vector<double>(eq5.messageBox().begin(), eq5.messageBox().end()),
              (std::vector<double>{2, 2, 5, 500, -4.3, 0.5, 5, 20, 0, 1}));
    EXPECT_EQ(bank.band(0).filterSettings(1).frequency, 8000.0);
    EXPECT_EQ(bank.band(0).decodeSelect2, 1.0);
    EXPECT_EQ(bank.band(3).filterSettings(0).frequency, 11000.0);

    // Order: "EQ[5]" as a 200 Hz low-pass first, then "EQ" as a 100 Hz high-pass.
    ClockQueue clock2;
    EqBank chain(ids, layouts, nullptr);
    chain.initialize(&clock2);
    chain.prepareToProcess(48000.0, 64, false);
    // The other four bands stay at their start values, which pass samples bit for bit, so the
    // chain must equal these two bands alone. Linear filters give nearly the same response in
    // either order; it is the rounding, and so the exact bits, that tells the order.
    chain.offerSettings(std::vector<double>{111, 2, 1, 0, 200, 0, 1});
    chain.offerSettings(std::vector<double>{116, 2, 1, 1, 100, 0, 1, 1, 100, 0, 1});
    EqBand low(111, BandLayout::C), high(116, BandLayout::A);
    for (EqBand* b : {&low, &high}) {
        b->initialize(&clock2);
        b->prepareToProcess(48000.0, 64, false);
    }
    low.selectListIn(std::vector<double>{111, 2, 1, 0, 200, 0, 1});
    low.filterListIn(std::vector<double>{111, 2, 1, 0, 200, 0, 1});
    high.selectListIn(std::vector<double>{116, 2, 1, 1, 100, 0, 1, 1, 100, 0, 1});
    high.filterListIn(std::vector<double>{116, 2, 1, 1, 100, 0, 1, 1, 100, 0, 1});
    std::vector<double> c1(64), c2(64), t1(64), t2(64), e1(64), e2(64);
    for (std::size_t i = 0; i < l.size(); i += 64) {
        chain.process(l.data() + i, r.data() + i, c1.data(), c2.data(), 64);
        low.eqband_perform(l.data() + i, r.data() + i, t1.data(), t2.data(), 64);
        high.eqband_perform(t1.data(), t2.data(), e1.data(), e2.data(), 64);
        ASSERT_TRUE(bitEqual(c1.data(), e1.data(), 64));
        ASSERT_TRUE(bitEqual(c2.data(), e2.data(), 64));
    }
}

// The bank runs its six bands together, sample by sample: bit for bit what the bands
// give one after another, with the stored lists and with selectors of every kind
// (bypass, silence, a filtered sum without its decode), at blocks shorter than the
// bank and in place, and across a settings change (a block where the bands run
// one by one).
TEST(EqBank, RunsBitForBitAsItsBandsOneByOne)
{
    const double ids[6] = {116, 115, 114, 113, 112, 111};
    const BandLayout layouts[6] = {BandLayout::A, BandLayout::A, BandLayout::A,
                                   BandLayout::B, BandLayout::B, BandLayout::C};
    // These come after the stored lists and replace those of four bands; 115 and 111 keep their
    // stored settings.
    const std::vector<std::vector<double>> mixed = {
        {114, 1, 1, 4, 5500, 0.9, 0.75, 4, 5500, 0.9, 0.75}, // bypassed
        {113, 2, 1, 4, 11000, 0.7, 1.5, 4, 20, 0, 1},        // sum filtered, not decoded
        {116, 2, 2, 6, 8000, 0.8, 1, 6, 3000, 0.8, 1},       // two filters on the sum/difference
        {112, 0, 2, 4, 1800, 3, 1.5, 4, 20, 0, 1},           // silenced
    };
    for (const bool other : {false, true}) {
        ClockQueue clock;
        EqBank bank(ids, layouts, nullptr);
        bank.initialize(&clock);
        bank.prepareToProcess(48000.0, 512, false);
        std::vector<EqBand> bands;
        for (int k = 0; k < 6; ++k)
            bands.emplace_back(ids[k], layouts[k]);
        // The bands are initialized only once all six are in the vector, because a growing vector
        // moves its elements to new addresses.
        for (EqBand& b : bands) {
            b.initialize(&clock);
            b.prepareToProcess(48000.0, 512, false);
        }
        // Every band is offered every list and picks its own by id, as the bank has to do inside.
        auto offer = [&](const std::vector<double>& list) {
            bank.offerSettings(view(list));
            for (EqBand& b : bands) {
                b.selectListIn(view(list));
                b.filterListIn(view(list));
            }
        };
        for (const BandList& b : storedBandLists())
            offer(withId(b.bandId, b.list));
        if (other)
            for (const auto& list : mixed)
                offer(list);
        const auto l = noise(6000, 1.0, 21), r = noise(6000, 1.0, 22);
        // The bank works in place, so o1 and o2 start as copies and l and r stay intact as the
        // reference's input.
        std::vector<double> o1 = l, o2 = r, e1(l.size()), e2(r.size()), t1(512), t2(512);
        std::size_t at = 0;
        // The sizes 1, 3 and 5 are below the six bands, 6 equals them and 7 is just above. None
        // may exceed 512, the prepared size and the length of t1 and t2.
        for (const std::int64_t n : {1, 3, 5, 6, 7, 64, 512, 400, 512, 300, 512}) {
            // 1+3+5+6+7+64+512+400 = 998, so the change lands before the second block of 512. If
            // the sizes are edited so that no block starts at 998, the change is silently never
            // offered and the test still passes.
            if (at == 998) // a new low shelf: its count-down runs with the old coefficients
                offer({111, 2, 2, 5, 700, -2.0, 0.5, 5, 20, 0, 1});
            bank.process(o1.data() + at, o2.data() + at, o1.data() + at, o2.data() + at, n); // in place
            const double* in1 = l.data() + at;
            const double* in2 = r.data() + at;
            // Key 5 runs first, as in the bank. Each band writes to t1 and t2, which are then
            // copied, so the reference never processes in place; after the first band the inputs
            // point at the previous band's result.
            for (int k = 5; k >= 0; --k) {
                bands[static_cast<std::size_t>(k)].eqband_perform(in1, in2, t1.data(), t2.data(), n);
                std::copy_n(t1.data(), n, e1.data() + at);
                std::copy_n(t2.data(), n, e2.data() + at);
                in1 = e1.data() + at;
                in2 = e2.data() + at;
            }
            at += static_cast<std::size_t>(n);
        }
        // The blocks add up to 2322 of the 6000 samples. Past that point o1 still holds input and
        // e1 zeros, so the comparison stops there.
        EXPECT_TRUE(bitEqual(o1.data(), e1.data(), at)) << other;
        EXPECT_TRUE(bitEqual(o2.data(), e2.data(), at)) << other;
    }
}
