#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <random>
#include <vector>

#include "patcher/post/AllpassBlur.h"
#include "patcher/post/ClockQueue.h"
#include "patcher/post/CrossFeedDelay.h"
#include "patcher/post/Externaliser.h"
#include "tests/post/PostFixtures.h"

using namespace GRAPH::post;
using namespace posttest;

namespace {

const SeedSource fixedSeeds = [] { return 1234.5; };

// Runs a two-in, two-out section block by block, delivering its clock events first.
template <typename Section> struct Rig {
    ClockQueue clock;
    Section section;
    double rate;
    std::int64_t block;
    double now = 0.0;

    Rig(double r, std::int64_t b) : rate(r), block(b) {}
    double blockMs() const { return static_cast<double>(block) * 1000.0 / rate; }
    void run(const std::vector<double>& x1, const std::vector<double>& x2, std::vector<double>& y1,
             std::vector<double>& y2)
    {
        y1.assign(x1.size(), 0.0);
        y2.assign(x2.size(), 0.0);
        for (std::size_t i = 0; i < x1.size(); i += static_cast<std::size_t>(block)) {
            const auto n = std::min<std::int64_t>(block, static_cast<std::int64_t>(x1.size() - i));
            const double ms = static_cast<double>(n) * 1000.0 / rate;
            clock.setCurrentTime(now);
            clock.runDue(now + ms);
            section.process(x1.data() + i, x2.data() + i, y1.data() + i, y2.data() + i, n);
            now += ms;
        }
        clock.setCurrentTime(now);
    }
    // Runs silence for a time.
    void idle(double ms)
    {
        const auto n = static_cast<std::size_t>(std::ceil(ms / blockMs())) * static_cast<std::size_t>(block);
        std::vector<double> z(n, 0.0), a, b;
        run(z, z, a, b);
    }
};

template <typename Section> void setUp(Rig<Section>& rig)
{
    rig.section.initialize(&rig.clock);
    rig.section.objects_init(fixedSeeds);
    rig.section.prepareToProcess(rig.rate, rig.block, false);
    rig.section.startup();
}

} // namespace

TEST(AllpassBlur, FirstSampleOfAStageIsMinusGTimesInput)
{
    AllpassTilde ap;
    ap.initialize("allpass_tilde_02_feedForward_bufferobj", "allpass_tilde_02_feedBack_bufferobj");
    ap.allpass_tilde_dspsetup();
    ap.gain = 0.625;
    EXPECT_EQ(ap.feedForward().length(), 65536);
    EXPECT_EQ(ap.feedForward().maxDelay(), 44100);
    const double delay[3] = {5.0, 5.0, 5.0}, x[3] = {0.8, 0.0, 0.0};
    double y[3];
    ap.perform(delay, x, y, 3, 1000.0); // 5 samples at 1 kHz
    EXPECT_EQ(y[0], -0.625 * 0.8);
    EXPECT_EQ(y[1], 0.0);
}

// An allpass stage and, as its reference, two lines of its size read and written
// one sample at a time.
struct StageAndLines {
    AllpassTilde stage;
    DelayBuffer ff, fb;
    explicit StageAndLines(double gain)
    {
        stage.initialize("allpass_tilde_test_ff", "allpass_tilde_test_fb");
        stage.allpass_tilde_dspsetup();
        stage.gain = gain;
        ff.initialize("allpass_tilde_test_ref_ff");
        fb.initialize("allpass_tilde_test_ref_fb");
        ff.setup(AllpassTilde::maxDelay);
        fb.setup(AllpassTilde::maxDelay);
    }
};

// The stage's loop gives bit for bit what reading and writing its two lines one
// sample at a time gives: swinging, constant, out-of-range and NaN delays, in place
// and into another block, over runs of any length.
TEST(AllpassBlur, StageMatchesItsLinesSampleBySample)
{
    StageAndLines rig(0.75);
    AllpassTilde& ap = rig.stage;
    DelayBuffer &ff = rig.ff, &fb = rig.fb;
    const auto x = noise(20000, 0.5, 3);
    std::vector<double> ms(x.size());
    for (std::size_t i = 0; i < ms.size(); ++i)
        ms[i] = 4.5 + std::cos(0.001 * static_cast<double>(i));
    ms[19990] = std::nan(""); // near the end: the NaN then circulates in the feedback line
    ms[701] = -3.0;
    ms[702] = 2000.0;
    std::fill(ms.begin() + 5000, ms.begin() + 6000, 0.01);
    std::vector<double> a(x.size()), b(x.size());
    const double rate = 48000.0;
    std::size_t at = 0;
    for (std::int64_t n : {1, 2, 511, 64, 4096, 3000, 12326}) {
        const bool inPlace = n % 2 == 0;
        if (inPlace) {
            std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(at), n, a.begin() + static_cast<std::ptrdiff_t>(at));
            ap.perform(ms.data() + at, a.data() + at, a.data() + at, n, rate);
        } else {
            ap.perform(ms.data() + at, x.data() + at, a.data() + at, n, rate);
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const std::size_t k = at + static_cast<std::size_t>(i);
            const double D = std::clamp(ms[k] * rate * 0.001, 0.0, static_cast<double>(AllpassTilde::maxDelay));
            const double D2 = std::isnan(ms[k]) ? ms[k] : D;
            const double y = ff.read(D2) - 0.75 * (x[k] - fb.read(D2));
            ff.write(x[k]);
            fb.write(y);
            b[k] = y;
        }
        at += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(at, x.size());
    EXPECT_TRUE(bitEqual(a.data(), b.data(), a.size()));
    EXPECT_TRUE(std::isnan(a[19990]));
    EXPECT_EQ(ap.feedBack().reader(), fb.reader());
}

// Over the lines' wrap, at the blur's shortest delays and at host-sized blocks, the
// delay swept fast or as slowly as the blur sweeps it (read positions one a sample
// apart but for single steps): still bit for bit the lines' own reads and writes,
// also where the stage runs short working rings (their length: how far back the
// delays reach, a little more or much more).
TEST(AllpassBlur, StageMatchesItsLinesAcrossTheWrap)
{
    struct Case {
        double rate, sweep;
        std::int64_t span; // the working span set, in samples (0: none)
        std::int64_t ring; // the working rings' length that gives
    };
    for (const Case& t : {Case{44100.0, 0.0007, 0, 0}, Case{96000.0, 0.0007, 0, 0}, Case{48000.0, 2e-5, 0, 0},
                          Case{48000.0, 2e-5, 230, 512}, Case{44100.0, 0.0007, 212, 512},
                          Case{96000.0, 0.0007, 458, 1024}, Case{192000.0, 0.0007, 2000, 4096}}) {
        const double rate = t.rate, sweep = t.sweep;
        StageAndLines rig(0.625);
        AllpassTilde& ap = rig.stage;
        ap.setWorkingSpan(t.span);
        EXPECT_EQ(ap.workingLength(), t.ring);
        DelayBuffer &ff = rig.ff, &fb = rig.fb;
        const std::size_t total = 150000; // past the 65536-sample lines twice
        const auto x = noise(total, 0.5, 7);
        std::vector<double> ms(total), out(total);
        for (std::size_t i = 0; i < total; ++i)
            ms[i] = 3.76 - std::cos(sweep * static_cast<double>(i)); // 2.76 ... 4.76 ms
        std::size_t at = 0;
        for (std::int64_t n = 97; at < total; n = n == 97 ? 128 : 97) {
            n = std::min<std::int64_t>(n, static_cast<std::int64_t>(total - at));
            ap.perform(ms.data() + at, x.data() + at, out.data() + at, n, rate);
            at += static_cast<std::size_t>(n);
        }
        for (std::size_t k = 0; k < total; ++k) {
            const double D = ms[k] * rate * 0.001;
            const double y = ff.read(D) - 0.625 * (x[k] - fb.read(D));
            ff.write(x[k]);
            fb.write(y);
            ASSERT_EQ(out[k], y) << rate << " " << t.span << " " << k;
        }
    }
}

// Settings given as a sweep about a base (rising, falling, or held with a block of
// zeros, as the blur gives them) read and write the lines as the settings
// base + sign * modulation given one by one do, in blocks and at the working rings
// the blur sets.
TEST(AllpassBlur, SweptStageMatchesItsLines)
{
    struct Case {
        double base, sign;
    };
    const double rate = 48000.0;
    const std::size_t total = 70000;
    std::vector<double> modulation(total), zeros(total, 0.0);
    for (std::size_t i = 0; i < total; ++i)
        modulation[i] = std::cos(0.0004 * static_cast<double>(i));
    for (const Case& t : {Case{4.5, 1.0}, Case{5.5, -1.0}, Case{3.58, 0.0}}) {
        StageAndLines rig(0.75);
        AllpassTilde& ap = rig.stage;
        ap.setWorkingSpan(313);
        const std::vector<double>& m = t.sign == 0.0 ? zeros : modulation;
        const auto x = noise(total, 0.5, 11);
        std::vector<double> out(total);
        for (std::size_t at = 0; at < total;) {
            const auto n = std::min<std::size_t>(at % 3 == 0 ? 512 : 89, total - at);
            ap.performSwept({t.base, t.sign, m.data() + at}, x.data() + at, out.data() + at,
                            static_cast<std::int64_t>(n), rate);
            at += n;
        }
        for (std::size_t k = 0; k < total; ++k) {
            const double D = (t.base + t.sign * m[k]) * rate * 0.001;
            const double y = rig.ff.read(D) - 0.75 * (x[k] - rig.fb.read(D));
            rig.ff.write(x[k]);
            rig.fb.write(y);
            ASSERT_EQ(out[k], y) << t.base << " " << k;
        }
    }
}

// The phasors' sums taken side by side are the sums taken one after another, bit
// for bit, wherever they are taken so; and they are not taken so where a sum would
// leave its binade, lands halfway between two doubles, or starts from zero.
TEST(AllpassBlur, BinadeSumsAreTheRunningSums)
{
    const auto running = [](double start, double step, std::vector<double>& out) {
        double p = start;
        for (double& o : out) {
            o = p;
            p += step;
        }
        return p;
    };
    const double unit = std::ldexp(1.0, -53); // in [0.5, 1)
    struct Case {
        double start, step;
        bool taken;
    };
    for (const Case& t : {Case{0.3, 0.1 / 48000.0, true}, Case{0.123456789, 0.0731 / 44100.0, true},
                          Case{0.6, -3e-6, true}, Case{0.9999, 0.0, true}, Case{0.75, 0.5 * unit, true},
                          Case{0.5 + 1e-9, -2e-6, false}, Case{0.4999999, 2e-6, false}, Case{0.9999999, 1e-6, false},
                          Case{0.75 + unit, 0.5 * unit, false}, Case{0.0, 1e-6, false}, Case{1e-310, 1e-6, false}}) {
        std::vector<double> fast(512, -1.0), slow(512);
        double end = 0.0;
        EXPECT_EQ(binadeSums(t.start, t.step, fast.data(), 512, end), t.taken) << t.start << " " << t.step;
        const double last = running(t.start, t.step, slow);
        if (t.taken) {
            EXPECT_TRUE(bitEqual(fast.data(), slow.data(), slow.size())) << t.start;
            EXPECT_EQ(end, last) << t.start;
        } else {
            EXPECT_EQ(fast[0], -1.0) << t.start;
        }
    }
    // Phases and rates as the blur draws them, at any block size.
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> phase(0.0, 1.0), rate(0.0, 0.1 / 44100.0);
    std::uniform_int_distribution<std::int64_t> size(1, 4096);
    int taken = 0;
    for (int k = 0; k < 2000; ++k) {
        const double start = phase(gen), step = (k % 2 == 0 ? 1.0 : -1.0) * rate(gen);
        std::vector<double> fast(static_cast<std::size_t>(size(gen))), slow(fast.size());
        double end = 0.0;
        if (!binadeSums(start, step, fast.data(), static_cast<std::int64_t>(fast.size()), end))
            continue;
        ++taken;
        const double last = running(start, step, slow);
        ASSERT_TRUE(bitEqual(fast.data(), slow.data(), slow.size())) << start << " " << step;
        ASSERT_EQ(end, last) << start << " " << step;
    }
    EXPECT_GT(taken, 1500);
}

// The section's phasors step as one phasor stepped sample by sample: wrapped, then
// advanced by rate / sample rate, bit for bit, over binades crossed and wraps.
TEST(AllpassBlur, PhasesAreSteppedSampleBySample)
{
    const double rate = 48000.0;
    Rig<Subpatcher_3335> rig(rate, 512);
    setUp(rig);
    const double hz[4] = {0.0731, 0.1, 3.0, 50.0};
    for (int k = 0; k < 4; ++k)
        rig.section.setRate(k, hz[k]);
    double expected[4] = {};
    for (int k = 0; k < 4; ++k)
        expected[k] = rig.section.phase(k);
    std::vector<double> in(512, 0.0), out1(512), out2(512);
    for (int b = 0; b < 300; ++b) {
        const std::int64_t n = b % 3 == 0 ? 97 : 512;
        rig.section.process(in.data(), in.data(), out1.data(), out2.data(), n);
        for (int k = 0; k < 4; ++k) {
            for (std::int64_t i = 0; i < n; ++i) {
                double p = expected[k];
                p = p < 0.0 ? p + 1.0 : p;
                p = p > 1.0 ? p - 1.0 : p;
                expected[k] = p + hz[k] * (1.0 / rate);
            }
            ASSERT_EQ(rig.section.phase(k), expected[k]) << k << " " << b;
        }
    }
}

TEST(AllpassBlur, BlockCosineIsTheCosineOfEachPhase)
{
    // Phases stepped as the phasor steps them: slow and fast rates, both directions,
    // the largest step taken without std::cos per sample and the first beyond it.
    struct Case {
        double start, step;
        std::int64_t n;
    };
    for (const Case c : {Case{0.0, 0.1 / 48000.0, 128}, Case{0.37, 0.31 / 44100.0, 480},
                         Case{0.999, -2.3 / 48000.0, 97}, Case{0.5, 0.25 / 6.28 / 127.0, 128},
                         Case{0.25, 0.26 / 6.28 / 127.0, 128}, Case{0.8, 0.0, 64}, Case{0.6, 1e-3, 1}}) {
        std::vector<double> x(static_cast<std::size_t>(c.n));
        double p = c.start;
        for (double& v : x) {
            v = p;
            p += c.step;
        }
        std::vector<double> y = x;
        blockCosine(y.data(), c.n, false);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(y[i], std::cos(6.28 * x[i]), 1e-15) << c.start << " " << c.step << " " << i;
    }
    // A wrap among the phases: each cosine on its own.
    std::vector<double> x = {0.9999, 0.99995, 0.00001, 0.00006}, y = x;
    blockCosine(y.data(), 4, true);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(y[i], std::cos(6.28 * x[i]));
}

TEST(AllpassBlur, SeededModulationRepeatsAndStaysInRange)
{
    Rig<Subpatcher_3335> a(48000.0, 512), b(48000.0, 512);
    setUp(a);
    setUp(b);
    b.section.muted = a.section.muted = 0;
    const auto x = noise(48000 * 3, 0.5, 41);
    std::vector<double> a1, a2, b1, b2;
    a.run(x, x, a1, a2);
    b.run(x, x, b1, b2);
    EXPECT_TRUE(a.section.metroOn());
    EXPECT_TRUE(bitEqual(a1.data(), b1.data(), a1.size()));
    EXPECT_TRUE(bitEqual(a2.data(), b2.data(), a2.size()));
    for (int k = 0; k < 4; ++k) {
        EXPECT_GE(a.section.rate(k), 0.0);
        EXPECT_LE(a.section.rate(k), 0.1);
        EXPECT_NE(a.section.rate(k), 1.0); // drawn at start-up, not the start value
    }
    EXPECT_EQ(a.clock.pending(clocks::metroTick), 1u); // one tick pending, a second away
}

namespace {

// The blur written out from its signal-flow description, one sample at a time.
struct ReferenceBlur {
    // allpass~: y = f - g (x - b), f and b read D samples back from the input and
    // output histories (linear interpolation, at least one sample back once written).
    struct Stage {
        double g;
        std::vector<double> in{}, out{};
        static double read(const std::vector<double>& h, double D)
        {
            D = std::clamp(D, h.empty() ? 0.0 : 1.0, 44100.0);
            const double r = static_cast<double>(h.size()) - D, i = std::floor(r);
            auto at = [&h](double k) {
                return k >= 0 && k < static_cast<double>(h.size()) ? h[static_cast<std::size_t>(k)] : 0.0;
            };
            return at(i) + (r - i) * (at(i + 1) - at(i));
        }
        double operator()(double x, double ms, double rate)
        {
            const double D = std::clamp(ms * rate * 0.001, 0.0, 44100.0);
            const double y = read(in, D) - g * (x - read(out, D));
            in.push_back(x);
            out.push_back(y);
            return y;
        }
    };
    struct LowPass {
        double y = 0.0;
        double operator()(double x, double rate)
        {
            const double b0 = std::clamp(1.0 - std::exp(-6.283185307179586 * 2000.0 / rate), 1e-5, 0.99999);
            return y = b0 * x + (1.0 - b0) * y;
        }
    };
    double rate;
    double hz[4];
    double phase[4] = {};
    Stage s1{0.625}, s2{0.625}, s3{0.625}, s4{0.625}, s5{0.75}, s6{0.75}, s7{0.75}, s8{0.75};
    LowPass a{}, b{}, c{}, d{};

    void operator()(double l, double r, double& outL, double& outR)
    {
        double m[4];
        for (int k = 0; k < 4; ++k) {
            phase[k] += phase[k] < 0.0 ? 1.0 : 0.0;
            phase[k] -= phase[k] > 1.0 ? 1.0 : 0.0;
            m[k] = std::cos(6.28 * phase[k]);
            phase[k] += hz[k] / rate;
        }
        const double A = a(s2(s1(l, 4.5 + m[0], rate), 5.5 - m[1], rate), rate);
        const double B = b(s4(s3(r, 4.5 + m[1], rate), 5.5 - m[0], rate), rate);
        const double C = c(s6(s5(A, 3.76 + m[2], rate), 4.58, rate), rate);
        const double D = d(s8(s7(B, 3.76 + m[3], rate), 3.58, rate), rate);
        outL = A + 0.5 * D;
        outR = B + 0.5 * C;
    }
};

} // namespace

TEST(AllpassBlur, MatchesItsSignalFlowSampleForSample)
{
    struct Case {
        double rate;
        std::int64_t block;
    };
    for (const Case c : {Case{48000.0, 480}, Case{44100.0, 97}}) {
        Rig<Subpatcher_3335> rig(c.rate, c.block);
        rig.section.initialize(&rig.clock);
        rig.section.objects_init(fixedSeeds);
        rig.section.prepareToProcess(c.rate, c.block, false);
        // Four distinct modulation rates through the number boxes (value / 10 Hz);
        // no start-up, so no metro redraws them.
        ReferenceBlur ref{c.rate, {0.9, 1.7, 2.3, 3.1}};
        const char* boxes[4] = {"POST/EXT/Blur~/number_obj-35", "POST/EXT/Blur~/number_obj-57",
                                "POST/EXT/Blur~/number_obj-67", "POST/EXT/Blur~/number_obj-75"};
        for (int k = 0; k < 4; ++k)
            rig.section.processNumMessage(GRAPH::hashString("valin"), GRAPH::hashString(boxes[k]), ref.hz[k] * 10.0);
        const auto l = noise(static_cast<std::size_t>(c.rate * 0.4), 0.5, 51), r = noise(l.size(), 0.5, 52);
        std::vector<double> o1, o2;
        rig.run(l, r, o1, o2);
        double worst = 0.0;
        for (std::size_t i = 0; i < l.size(); ++i) {
            double e1, e2;
            ref(l[i], r[i], e1, e2);
            worst = std::max({worst, std::fabs(o1[i] - e1), std::fabs(o2[i] - e2)});
        }
        EXPECT_LT(worst, 1e-9) << c.rate;
        EXPECT_GT(rms(o1.data(), o1.size()), 0.05) << c.rate;
    }
}

TEST(AllpassBlur, ZeroFrameBlockChangesNothing)
{
    Rig<Subpatcher_3335> rig(48000.0, 64);
    setUp(rig);
    const double p = rig.section.phase(0);
    rig.section.process(nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(rig.section.phase(0), p);
    EXPECT_EQ(rig.section.stage(1).feedForward().reader(), 0);
}

TEST(CrossFeed, DefaultsPassEachChannelBitForBit)
{
    Rig<Subpatcher_3334> rig(44100.0, 441);
    setUp(rig);
    EXPECT_EQ(rig.section.chain(0).delay.buffer().maxDelay(), 2205);
    EXPECT_EQ(rig.section.chain(0).delay.buffer().length(), 4096);
    EXPECT_EQ(rig.section.chain(0).delay.rampLength(), 2205);
    const auto l = noise(44100 * 5, 1.0, 42), r = noise(44100 * 5, 1.0, 43);
    std::vector<double> o1, o2;
    rig.run(l, r, o1, o2); // across two metro ticks
    EXPECT_TRUE(bitEqual(o1.data(), l.data(), l.size()));
    EXPECT_TRUE(bitEqual(o2.data(), r.data(), r.size()));
    const double target = rig.section.chain(0).product;
    EXPECT_GE(target, 0.75);
    EXPECT_LE(target, 1.25);
}

TEST(CrossFeed, MixPositionSwapsAndClamps)
{
    struct Case {
        double position, own, cross;
    };
    const Case cases[] = {{0, 1, 0}, {1, 0, 1}, {3, 0, 1}, {-2, 1, 0}, {0.5, std::sqrt(0.5), std::sqrt(0.5)}};
    for (const Case& c : cases) {
        double own, cross;
        Subpatcher_3334::mixWeights(c.position, own, cross);
        EXPECT_DOUBLE_EQ(own, c.own) << c.position;
        EXPECT_DOUBLE_EQ(cross, c.cross) << c.position;
    }
    // Position 1: output 1 is the delayed, low-passed right input.
    Rig<Subpatcher_3334> rig(48000.0, 480);
    setUp(rig);
    rig.section.setMix(1.0);
    std::vector<double> l(480 * 4, 0.0), r(480 * 4, 0.0), o1, o2;
    r[0] = 1.0;
    rig.run(l, r, o1, o2);
    EXPECT_EQ(rms(o2.data(), o2.size()), 0.0);
    std::size_t first = 0;
    while (first < o1.size() && o1[first] == 0.0)
        ++first;
    EXPECT_NEAR(static_cast<double>(first), 960.0, 1.0); // the line starts at 20 ms
}

TEST(CrossFeed, BaseDelayTakesEffectFromTheNextDraw)
{
    Rig<Subpatcher_3334> rig(48000.0, 480);
    setUp(rig);
    rig.idle(10);
    rig.section.number_obj_13_value_set(10.0);
    const double p = rig.section.chain(0).product;
    EXPECT_GE(p, 0.75);
    EXPECT_LE(p, 1.25);
    rig.idle(2000);
    EXPECT_GE(rig.section.chain(0).product, 7.5);
    EXPECT_LE(rig.section.chain(0).product, 12.5);
    // In format 0 the value is truncated.
    rig.section.processNumMessage(GRAPH::hashString("format"), GRAPH::hashString("POST/EXT/del/number_obj-37"), 0);
    rig.section.number_obj_37_value_set(10.7);
    EXPECT_EQ(rig.section.chain(1).numberValue, 10.0);
    EXPECT_EQ(rig.section.chain(1).right, 10.0);
}

TEST(CrossFeed, CrossPathIsAOnePoleLowPassAtItsCutoff)
{
    // Signal boxes in mode 0 hold the delay at one sample; at mix position 1 the right
    // output is the left input through the one-pole low-pass b0 / (1 - (1 - b0) z^-1),
    // b0 = 1 - exp(-2 pi fc / rate): a steady sine comes out scaled by its magnitude.
    for (const double cutoff : {0.0, 500.0}) { // 0: the start value, 2000 Hz
        Rig<Subpatcher_3334> rig(48000.0, 480);
        setUp(rig);
        for (const char* box : {"POST/EXT/del/number~_obj-22", "POST/EXT/del/number~_obj-29"})
            rig.section.processNumMessage(GRAPH::hashString("mode"), GRAPH::hashString(box), 1);
        rig.section.setMix(1.0);
        if (cutoff > 0.0)
            rig.section.setCutoff(cutoff);
        const double fc = cutoff > 0.0 ? cutoff : 2000.0, f = 1000.0, w = 2.0 * M_PI * f / 48000.0;
        const double b0 = 1.0 - std::exp(-2.0 * M_PI * fc / 48000.0), a1 = 1.0 - b0;
        const double gain = b0 / std::sqrt(1.0 - 2.0 * a1 * std::cos(w) + a1 * a1);
        const auto l = sine(48000, f, 48000.0), r = std::vector<double>(l.size(), 0.0);
        std::vector<double> o1, o2;
        rig.run(l, r, o1, o2);
        EXPECT_NEAR(rms(o2.data() + 24000, 24000), gain * std::sqrt(0.5), 1e-3 * gain) << fc;
        EXPECT_EQ(rms(o1.data(), o1.size()), 0.0) << fc; // nothing of the left reaches the left
    }
}

// Each ear gets its own side and the other side's delayed, low-passed signal, both
// added: an equal-power mix sqrt(1 - w) x own + sqrt(w) x cross. With the signal boxes
// holding the delay at one sample, steady inputs come out as that mix of the two inputs
// (the low-pass passes a steady signal whole), in both ears.
TEST(CrossFeed, SteadyInputsComeOutAsTheEqualPowerMixOfBothSides)
{
    struct Case {
        double position, left, right;
    };
    for (const Case& c : {Case{0.5, 1.0, 0.0}, Case{0.25, 1.0, -1.0}, Case{0.75, 0.5, 1.0}}) {
        Rig<Subpatcher_3334> rig(48000.0, 480);
        setUp(rig);
        for (const char* box : {"POST/EXT/del/number~_obj-22", "POST/EXT/del/number~_obj-29"})
            rig.section.processNumMessage(GRAPH::hashString("mode"), GRAPH::hashString(box), 1);
        rig.section.setMix(c.position);
        const std::vector<double> l(48000, c.left), r(48000, c.right);
        std::vector<double> o1, o2;
        rig.run(l, r, o1, o2);
        const double own = std::sqrt(1.0 - c.position), cross = std::sqrt(c.position);
        EXPECT_NEAR(o1.back(), own * c.left + cross * c.right, 1e-9) << c.position;
        EXPECT_NEAR(o2.back(), own * c.right + cross * c.left, 1e-9) << c.position;
    }
}

TEST(CrossFeed, DrawnDelaysSpreadOverAQuarterEitherSideOfTheBase)
{
    Rig<Subpatcher_3334> rig(48000.0, 480);
    setUp(rig);
    rig.section.number_obj_13_value_set(8.0);
    rig.section.number_obj_37_value_set(8.0);
    for (int k = 0; k < 2; ++k) {
        double low = 1e9, high = 0.0;
        for (int draw = 0; draw < 40; ++draw) {
            k == 0 ? rig.section.random_25_bang() : rig.section.random_26_bang();
            low = std::min(low, rig.section.chain(k).product);
            high = std::max(high, rig.section.chain(k).product);
        }
        EXPECT_GE(low, 6.0) << k;
        EXPECT_LE(high, 10.0) << k;
        EXPECT_LT(low, 6.8) << k; // the draws use the whole range
        EXPECT_GT(high, 9.2) << k;
    }
}

namespace {

struct ExtRig : Rig<Subpatcher_3356> {
    // settle: runs the start-up events (at time 0) before the test's first value.
    explicit ExtRig(bool settle = true) : Rig(48000.0, 480)
    {
        setUp(*this);
        if (settle)
            idle(10);
    }
    void contour(double x)
    {
        clock.setCurrentTime(now);
        section.clock.updateTime(now);
        section.contourDelivered(x);
    }
};

} // namespace

TEST(Externaliser, RampAtZeroGivesTheInputExactly)
{
    ExtRig rig;
    rig.section.settings_list_set(view(externaliserMusic)); // chain on, dry 1, wet 0.163117
    rig.contour(0);
    rig.idle(40);
    EXPECT_EQ(rig.section.rampValue(), 0.0);
    const auto l = noise(4800, 1.0, 44), r = noise(4800, 1.0, 45);
    std::vector<double> o1, o2;
    rig.run(l, r, o1, o2);
    EXPECT_TRUE(bitEqual(o1.data(), l.data(), l.size()));
    EXPECT_TRUE(bitEqual(o2.data(), r.data(), r.size()));
}

TEST(Externaliser, StartValuesGiveTheBlurTimesWet)
{
    ExtRig rig(false);
    Rig<Subpatcher_3335> blur(48000.0, 480);
    setUp(blur);
    blur.section.muted = 0;
    rig.contour(3); // chain unmuted at once; the ramp already stands at 1
    const auto l = noise(48000, 1.0, 46), r = noise(48000, 1.0, 47);
    std::vector<double> o1, o2, b1, b2;
    rig.run(l, r, o1, o2);
    blur.run(l, r, b1, b2);
    for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_EQ(o1[i], 0.17 * b1[i]) << i;
        ASSERT_EQ(o2[i], 0.17 * b2[i]) << i;
    }
}

TEST(Externaliser, HalfwayThroughTheRampMixesEqually)
{
    ExtRig rig;
    rig.section.settings_list_set(std::vector<double>{1, 0, 2000, 1}); // chain muted, no dry: the mix is 0
    rig.section.rampTargetSet(0.0);
    rig.idle(40);
    rig.section.rampTargetSet(1.0);
    const auto l = noise(1440, 1.0, 48), r = noise(1440, 1.0, 49);
    std::vector<double> o1, o2;
    rig.run(l, r, o1, o2);
    EXPECT_EQ(o1[0], l[0]);
    EXPECT_NEAR(o1[720], 0.5 * l[720], 1e-12); // 15 ms into 30 ms
    EXPECT_NEAR(o2[1080], 0.25 * r[1080], 1e-12);
    EXPECT_NEAR(rig.section.rampValue(), 1.0, 1e-12);
}

TEST(Externaliser, SettingsListFromTheStore)
{
    ExtRig rig;
    rig.section.settings_list_set(view(externaliserMovie));
    EXPECT_FALSE(rig.section.chainMuted());
    EXPECT_EQ(rig.section.dryGain[0], 1.0);
    EXPECT_EQ(rig.section.wetGain[1], 0.205353);
    EXPECT_EQ(rig.section.blur().cutoff(0), 7000.0);
    EXPECT_EQ(rig.section.blur().cutoff(3), 7000.0);
    EXPECT_EQ(rig.section.crossFeed().chain(0).mix, 0.3);
    EXPECT_EQ(rig.section.crossFeed().chain(1).lowpass.cutoff, 3000.0);
    EXPECT_EQ(rig.section.crossFeed().chain(0).right, 9.0);
    EXPECT_EQ(rig.section.crossFeed().chain(1).right, 9.0);

    // Truncation: a mute of 0.7 unmutes, a dry gain of 1.9 gives 1; a mute of -1 mutes.
    rig.section.settings_list_set(std::vector<double>{-1});
    EXPECT_TRUE(rig.section.chainMuted());
    rig.section.settings_list_set(std::vector<double>{0.7, 1.9});
    EXPECT_FALSE(rig.section.chainMuted());
    EXPECT_EQ(rig.section.dryGain[1], 1.0);
    // A "valin" of 0.3 to toggle -10 mutes.
    rig.section.processNumMessage(GRAPH::hashString("valin"), GRAPH::hashString("POST/EXT/toggle_obj-10"), 0.3);
    EXPECT_TRUE(rig.section.chainMuted());
}

TEST(Externaliser, ContourDrivesMuteAndRamp)
{
    ExtRig rig;
    EXPECT_TRUE(rig.section.chainMuted()); // muted until the first "Contour" value
    rig.contour(0);
    rig.idle(100);
    EXPECT_EQ(rig.section.rampValue(), 0.0);
    EXPECT_TRUE(rig.section.chainMuted());
    rig.contour(2);
    EXPECT_FALSE(rig.section.chainMuted()); // at once
    rig.idle(490);
    EXPECT_EQ(rig.section.rampValue(), 0.0);
    rig.idle(50);
    EXPECT_EQ(rig.section.rampValue(), 1.0); // 500 ms later, then 30 ms of ramp
}

TEST(Externaliser, ARoomSwitchedBackOnIsNotMutedByAnEarlierZero)
{
    ExtRig rig;
    rig.contour(3);
    rig.idle(600);
    rig.contour(0);
    rig.idle(200);
    rig.contour(2); // within 500 ms of the 0
    rig.idle(1000);
    EXPECT_FALSE(rig.section.chainMuted());
    EXPECT_EQ(rig.section.rampValue(), 1.0);
}

TEST(Externaliser, AZeroDropsAPendingRampToTheMix)
{
    ExtRig rig;
    rig.contour(0);
    rig.idle(100);
    rig.contour(1);
    rig.idle(200);
    rig.contour(0); // before the ramp to 1 was due
    rig.idle(1000);
    EXPECT_EQ(rig.section.rampValue(), 0.0);
    EXPECT_EQ(rig.section.rampTarget, 0.0);
    EXPECT_TRUE(rig.section.chainMuted());
}

TEST(Externaliser, DryPathAddsEachInputToItsOwnSide)
{
    // The stored settings with dry gain 1 and with dry gain 0: the difference of the
    // two outputs is the dry path alone, the left input on the left, the right on the right.
    auto settings = externaliserMusic;
    std::vector<double> out[2][2];
    const auto l = noise(9600, 1.0, 53), r = noise(9600, 1.0, 54);
    for (int dry = 0; dry < 2; ++dry) {
        ExtRig rig;
        settings[1] = dry;
        rig.section.settings_list_set(view(settings));
        rig.contour(3);
        rig.run(l, r, out[dry][0], out[dry][1]);
    }
    for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_NEAR(out[1][0][i] - out[0][0][i], l[i], 1e-12) << i;
        ASSERT_NEAR(out[1][1][i] - out[0][1][i], r[i], 1e-12) << i;
    }
}

TEST(Externaliser, ChainOffKeepsALeftOnlyInputOnTheLeft)
{
    // Chain muted, dry gain 1, the ramp at the mix: each input stays on its side.
    struct Case {
        double left, right;
    };
    for (const Case c : {Case{1.0, 0.0}, Case{0.0, 1.0}}) {
        ExtRig rig;
        rig.section.settings_list_set(std::vector<double>{1, 1, 2000, 0.5});
        const auto x = noise(4800, 1.0, 55);
        std::vector<double> l(x.size()), r(x.size()), o1, o2;
        for (std::size_t i = 0; i < x.size(); ++i) {
            l[i] = c.left * x[i];
            r[i] = c.right * x[i];
        }
        rig.run(l, r, o1, o2);
        EXPECT_EQ(o1, l) << c.left;
        EXPECT_EQ(o2, r) << c.left;
    }
}
