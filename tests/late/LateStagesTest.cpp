// The signal stages of the late reverberation on their own: mixers, banks, delay
// networks and loop stages.

#include "patcher/late/BiquadLanes.h"
#include "patcher/late/ChannelMixes.h"
#include "patcher/late/LateStages.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace GRAPH::late;

constexpr double kInvRoot8 = 0.35355339059327373;

// Eight input and eight output blocks of n samples for a stage.
struct Blocks {
    explicit Blocks(std::size_t n) : in(8, std::vector<double>(n, 0.0)), out(8, std::vector<double>(n, 0.0))
    {
        for (std::size_t k = 0; k < 8; ++k) {
            inPtr[k] = in[k].data();
            outPtr[k] = out[k].data();
        }
    }
    void run(Section& stage) { stage.process(inPtr, 8, outPtr, 8, static_cast<GRAPH::Index>(in[0].size())); }
    std::vector<std::vector<double>> in, out;
    const double* inPtr[8];
    double* outPtr[8];
};

template <class S> void ready(S& s, double rate = 48000.0, GRAPH::Index block = 64)
{
    s.initialize();
    s.prepareToProcess(rate, block, false);
}

TEST(LateHadamard, SilentBeforeItsLoadMessageThenOrthonormalRows)
{
    Subpatcher_3289 h;
    ready(h);
    Blocks b(4);
    b.in[0][0] = 1.0;
    b.run(h);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(b.out[static_cast<std::size_t>(k)][0], 0.0);

    h.processClockEvent(0.0, kLoadMessClock, false, 0.0);
    EXPECT_DOUBLE_EQ(h.factor(0), kInvRoot8);
    // Output k carries row r(k) of the natural-order matrix, signs (-1)^popcount(r & c).
    constexpr int rows[8] = {7, 4, 1, 5, 6, 2, 0, 3};
    for (int c = 0; c < 8; ++c) {
        Blocks one(1);
        one.in[static_cast<std::size_t>(c)][0] = 1.0;
        one.run(h);
        for (int k = 0; k < 8; ++k) {
            const double sign = (__builtin_popcount(static_cast<unsigned>(rows[k] & c)) % 2) ? -1.0 : 1.0;
            EXPECT_DOUBLE_EQ(one.out[static_cast<std::size_t>(k)][0], sign * kInvRoot8)
                << "input " << c << " output " << k;
        }
    }
    // Output 7 is the plain sum, output 2 the first four minus the last four.
    Blocks v(1);
    const double x[8] = {0.3, -1.1, 2.0, 0.25, -0.7, 1.5, 0.9, -0.4};
    for (std::size_t k = 0; k < 8; ++k)
        v.in[k][0] = x[k];
    v.run(h);
    EXPECT_NEAR(v.out[6][0], kInvRoot8 * (0.3 - 1.1 + 2.0 + 0.25 - 0.7 + 1.5 + 0.9 - 0.4), 1e-15);
    EXPECT_NEAR(v.out[1][0], kInvRoot8 * ((0.3 - 1.1 + 2.0 + 0.25) - (-0.7 + 1.5 + 0.9 - 0.4)), 1e-15);
    double ein = 0.0, eout = 0.0;
    for (std::size_t k = 0; k < 8; ++k) {
        ein += x[k] * x[k];
        eout += v.out[k][0] * v.out[k][0];
    }
    EXPECT_NEAR(eout, ein, 1e-12);
}

TEST(LateHadamard, StartupBangAddressedToItsLoadMessage)
{
    Subpatcher_3295 h;
    ready(h);
    h.processBangMessage(kTagStartupbang, GRAPH::hashString("CONTOUR/late/p_obj-60/loadmess_obj-1"), 0.0);
    EXPECT_EQ(h.factor(3), 0.0); // matrix A's id: not this one
    h.processBangMessage(kTagStartupbang, GRAPH::hashString("CONTOUR/late/p_obj-53/loadmess_obj-1"), 0.0);
    EXPECT_DOUBLE_EQ(h.factor(3), kInvRoot8);
    EXPECT_STREQ(h.resolveTag(GRAPH::hashString("CONTOUR/late/p_obj-53/loadmess_obj-1")),
                 "CONTOUR/late/p_obj-53/loadmess_obj-1");
}

TEST(LateMixingMatrix, PermutationAndMinusQuarterSum)
{
    Subpatcher_3286 m;
    ready(m);
    // Input c alone: 0.75 on the output it is sent to, -0.25 elsewhere.
    constexpr int to[8] = {6, 2, 5, 7, 1, 3, 4, 0}; // input 1 -> output 7, 2 -> 3, ...
    for (int c = 0; c < 8; ++c) {
        Blocks b(2);
        b.in[static_cast<std::size_t>(c)][1] = 2.0;
        b.run(m);
        for (int k = 0; k < 8; ++k)
            EXPECT_DOUBLE_EQ(b.out[static_cast<std::size_t>(k)][1], k == to[c] ? 1.5 : -0.5) << c << "->" << k;
    }
    Blocks same(1);
    for (auto& in : same.in)
        in[0] = 0.8;
    same.run(m);
    for (auto& out : same.out)
        EXPECT_DOUBLE_EQ(out[0], -0.8);
}

TEST(LateFilterBanks, CoefficientListsAndPerChannelRouting)
{
    Subpatcher_3285 a;
    ready(a);
    const double unity[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
    a.channels_unpack_list_set(Values(unity, 5));
    Blocks b(3);
    b.in[4] = {0.5, -0.25, 1.0};
    b.run(a);
    EXPECT_EQ(b.out[4], b.in[4]);
    const double half[1] = {0.5};
    a.channels_unpack_list_set(Values(half, 1));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(a.channel(k).a0, 0.5);

    Subpatcher_3293 c;
    ready(c);
    struct Case {
        std::vector<double> list;
        int channel; // changed channel, -1: none
        double a0, b2;
    };
    const Case cases[] = {
        {{3, 0.1, 0.2, 0.3, 0.4, 0.5, 9.0}, 2, 0.1, 0.5},
        {{5, 0.7}, 4, 0.7, 0.0},
        {{9, 1, 0, 0, 0, 0}, -1, 0, 0},
        {{0, 1, 0, 0, 0, 0}, -1, 0, 0},
        {{3}, -1, 0, 0},
    };
    for (const Case& t : cases) {
        Subpatcher_3293 bank;
        ready(bank);
        bank.channelCoefficients_set(Values(t.list.data(), t.list.size()));
        for (int k = 0; k < 8; ++k) {
            const bool hit = k == t.channel;
            EXPECT_EQ(bank.channel(k).a0, hit ? t.a0 : 0.0) << "list head " << t.list[0];
            EXPECT_EQ(bank.channel(k).b2, hit ? t.b2 : 0.0);
        }
    }
}

TEST(LateFilterBanks, EachChannelIsItsOwnBiquad)
{
    Subpatcher_3293 bank;
    ready(bank);
    for (int k = 0; k < 8; ++k) {
        const double c[6] = {static_cast<double>(k + 1), 0.2 + 0.1 * k, -0.3, 0.05 * k, -1.1 + 0.1 * k, 0.3};
        bank.channelCoefficients_set(Values(c, 6));
    }
    Blocks b(50);
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t i = 0; i < 50; ++i)
            b.in[k][i] = std::sin(0.3 * static_cast<double>(i * (k + 1)));
    b.run(bank);
    b.run(bank); // the state carries over
    for (std::size_t k = 0; k < 8; ++k) {
        const BiquadChannel& c = bank.channel(static_cast<int>(k));
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0, y = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < 50; ++i) {
                const double x = b.in[k][i];
                y = (c.a0 * x + c.a1 * x1) + c.a2 * x2 - (c.b1 * y1 + c.b2 * y2);
                x2 = x1, x1 = x, y2 = y1, y1 = y;
                if (pass == 1) {
                    ASSERT_EQ(b.out[k][i], y) << "channel " << k << " sample " << i;
                }
            }
    }
}

TEST(LateFilterBanks, NewRateClearsStateKeepsCoefficients)
{
    Subpatcher_3287 bank;
    ready(bank);
    const double c[5] = {0.5, 0.1, 0.0, -0.5, 0.0};
    bank.channels_unpack_list_set(Values(c, 5));
    Blocks b(4);
    b.in[0] = {1, 1, 1, 1};
    b.run(bank);
    EXPECT_NE(bank.channel(0).y1, 0.0);
    bank.prepareToProcess(48000.0, 64, false); // same settings: state kept
    EXPECT_NE(bank.channel(0).y1, 0.0);
    bank.prepareToProcess(96000.0, 64, false);
    EXPECT_EQ(bank.channel(0).y1, 0.0);
    EXPECT_EQ(bank.channel(0).a0, 0.5);
}

TEST(LateDelayNetworks, TapGainsFromStartupAndDelayedCopies)
{
    Subpatcher_3288 a;
    ready(a, 48000.0, 64);
    a.processClockEvent(0.0, kLoadBangClock, false, 0.0);
    for (int k = 0; k < 8; ++k)
        EXPECT_DOUBLE_EQ(a.gain(k), (8 - k) * 0.125);
    const double lengths[10] = {3, 5, 7, 9, 11, 13, 15, 5000, 99, 99};
    a.networkA_lengths_set(Values(lengths, 10));
    EXPECT_EQ(a.delay(7), 5000.0);
    EXPECT_EQ(a.line(0).buffer().maxDelay(), 1680);
    EXPECT_EQ(a.line(0).buffer().length(), 2048);

    Blocks b(64);
    for (auto& in : b.in)
        in[0] = 1.0;
    b.run(a);
    for (std::size_t k = 0; k < 7; ++k) {
        const std::size_t d = static_cast<std::size_t>(lengths[k]);
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_DOUBLE_EQ(b.out[k][i], i == d ? (8.0 - k) * 0.125 : 0.0) << "line " << k << " sample " << i;
    }
}

TEST(LateDelayNetworks, NetworkBUnityGainAndSizes)
{
    struct Case {
        double rate;
        std::int64_t maxA, bufA, maxB, bufB, ramp;
    };
    for (const Case& c : {Case{44100, 1543, 2048, 7056, 8192, 11025}, Case{96000, 3360, 4096, 15360, 16384, 24000},
                          Case{192000, 6720, 8192, 30720, 32768, 48000}}) {
        Subpatcher_3288 a;
        Subpatcher_3294 b;
        ready(a, c.rate);
        ready(b, c.rate);
        EXPECT_EQ(a.line(3).buffer().maxDelay(), c.maxA);
        EXPECT_EQ(a.line(3).buffer().length(), c.bufA);
        EXPECT_EQ(b.line(3).buffer().maxDelay(), c.maxB);
        EXPECT_EQ(b.line(3).buffer().length(), c.bufB);
        EXPECT_EQ(b.line(3).rampLength(), c.ramp);
    }
    Subpatcher_3294 b;
    ready(b, 48000.0, 32);
    const double lengths[3] = {10.0, 20.5, 4.0};
    b.networkB_lengths_set(Values(lengths, 3));
    EXPECT_EQ(b.delay(3), 0.0); // a short list leaves the other lines
    Blocks blk(32);
    blk.in[0][0] = 1.0;
    blk.in[1][0] = 1.0;
    blk.run(b);
    EXPECT_DOUBLE_EQ(blk.out[0][10], 1.0);
    EXPECT_DOUBLE_EQ(blk.out[1][20] + blk.out[1][21], 1.0); // fractional: shared by two samples
    EXPECT_DOUBLE_EQ(blk.out[1][20], 0.5);
}

TEST(LateLoopStages, GainsDampingAndCopies)
{
    Subpatcher_3291 g;
    ready(g);
    Blocks b(2);
    b.in[5] = {1.0, -2.0};
    b.run(g);
    EXPECT_EQ(b.out[5][0], 0.0); // silent until its load message
    g.processClockEvent(0.0, kLoadMessClock, false, 0.0);
    b.run(g);
    EXPECT_DOUBLE_EQ(b.out[5][1], -2.0 * kInvRoot8);

    struct Case {
        double rate, cutoff, c;
    };
    for (const Case& c : {Case{44100, 20000, 0.942128}, Case{48000, 20000, 0.927051}, Case{48000, 0, 1e-5},
                          Case{48000, 1e9, 0.99999}}) {
        Subpatcher_3298 d;
        ready(d, c.rate);
        if (c.cutoff != 20000) {
            const double v[1] = {c.cutoff};
            d.cutoff_list_set(Values(v, 1));
        }
        Blocks one(1);
        one.in[7][0] = 1.0;
        one.run(d);
        EXPECT_NEAR(d.coefficient(7), c.c, 1e-6) << c.rate << " " << c.cutoff;
        EXPECT_NEAR(one.out[7][0], c.c, 1e-6);
    }

    Subpatcher_3298 d;
    ready(d);
    const double nan[1] = {std::nan("")};
    d.cutoff_list_set(Values(nan, 1)); // would poison the loop for good: ignored
    EXPECT_EQ(d.cutoff(0), 20000.0);
    d.processNumMessage(kTagValin, GRAPH::hashString("CONTOUR/late/p_obj-3/number_obj-5"), 0.0, 500.0);
    EXPECT_EQ(d.box().value, 500.0);
    EXPECT_EQ(d.cutoff(0), 20000.0); // the box shows, it does not set
    d.processNumMessage(kTagFormat, GRAPH::hashString("CONTOUR/late/p_obj-3/number_obj-5"), 0.0, 0.0);
    const double fractional[1] = {2999.7};
    d.cutoff_list_set(Values(fractional, 1));
    EXPECT_EQ(d.box().value, 2999.0);
    EXPECT_EQ(d.cutoff(5), 2999.7);

    Subpatcher_3297 readout;
    ready(readout);
    Blocks c(3);
    c.in[2] = {1, 2, 3};
    c.run(readout);
    EXPECT_EQ(c.out[2], c.in[2]);
}

// Values in [-1, 1), the same run for a seed.
struct Noise {
    std::uint32_t seed;
    double operator()() noexcept
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    }
};

} // namespace

// Banks of many sections in one pass: every channel as its own section would give,
// bit for bit, whatever the count (lanes past the last section) and length (samples
// past the last full vector), with one channel filtered in place.
TEST(LateBiquadLanes, EveryChannelAsItsOwnSection)
{
    using GRAPH::contour::Biquad;
    const struct {
        int count;
        GRAPH::Index frames;
    } cases[] = {{1, 67}, {3, 9}, {8, 512}, {13, 130}, {16, 64}, {24, 203}, {32, 40}, {24, 5}};
    for (const auto& c : cases) {
        const auto n = static_cast<std::size_t>(c.frames);
        std::vector<std::vector<double>> in(32, std::vector<double>(n)), out(32, std::vector<double>(n));
        std::vector<Biquad> sections(32), alone(32);
        Noise noise{11u};
        const double* inputs[32];
        double* outputs[32];
        Biquad* s[32];
        for (std::size_t k = 0; k < 32; ++k) {
            for (double& v : in[k])
                v = noise();
            Biquad& b = sections[k];
            b.a0 = 0.3 + 0.01 * static_cast<double>(k), b.a1 = 0.2, b.a2 = -0.1 * noise();
            b.b1 = -0.9 + 0.02 * static_cast<double>(k), b.b2 = 0.4;
            b.x1 = noise(), b.x2 = noise(), b.y1 = noise(), b.y2 = noise();
            alone[k] = b;
            inputs[k] = in[k].data();
            outputs[k] = k == 2 ? in[k].data() : out[k].data(); // channel 3 in place
            s[k] = &sections[k];
        }
        const std::vector<std::vector<double>> source = in;
        std::vector<double> zero(n, 0.0), discard(n, 0.0);
        biquad_lanes_perform(inputs, outputs, s, c.count, c.frames, zero.data(), discard.data());
        for (std::size_t k = 0; k < 32; ++k) {
            std::vector<double> expected(n);
            Biquad& b = alone[k];
            if (k < static_cast<std::size_t>(c.count))
                GRAPH::contour::biquad_tilde_perform(source[k].data(), b.a0, b.a1, b.a2, b.b1, b.b2, expected.data(),
                                                     c.frames, b);
            else
                expected = k == 2 ? source[k] : std::vector<double>(n, 0.0); // untouched
            const std::vector<double>& got = k == 2 ? in[k] : out[k];
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(got[i], expected[i]) << "count " << c.count << " channel " << k << " sample " << i;
            EXPECT_EQ(sections[k].y1, b.y1);
            EXPECT_EQ(sections[k].x2, b.x2);
        }
    }
}

// Two sections in series per channel, in one pass: the middle blocks and the outputs
// are those of each section run alone on its input, bit for bit, and both sections
// keep their histories; whole vectors, tails and blocks shorter than a vector, and a
// second section whose history goes non-finite (cleared, the others going on).
TEST(LateBiquadLanes, CascadeIsEachSectionAfterTheOther)
{
    using GRAPH::contour::Biquad;
    for (const GRAPH::Index frames : {GRAPH::Index{512}, GRAPH::Index{203}, GRAPH::Index{5}, GRAPH::Index{1}}) {
        const auto n = static_cast<std::size_t>(frames);
        std::vector<std::vector<double>> in(8, std::vector<double>(n)), mid(8, std::vector<double>(n)),
            out(8, std::vector<double>(n));
        std::vector<Biquad> first(8), second(8);
        Noise noise{5u};
        const double* inputs[8];
        double* middles[8];
        double* outputs[8];
        Biquad* one[8];
        Biquad* two[8];
        for (std::size_t k = 0; k < 8; ++k) {
            for (double& v : in[k])
                v = noise();
            for (Biquad* b : {&first[k], &second[k]}) {
                b->a0 = 0.3 + 0.01 * static_cast<double>(k), b->a1 = 0.2 * noise(), b->a2 = -0.1 * noise();
                b->b1 = -0.9 + 0.02 * static_cast<double>(k), b->b2 = 0.4 + 0.1 * noise();
                b->x1 = noise(), b->x2 = noise(), b->y1 = noise(), b->y2 = noise();
            }
            inputs[k] = in[k].data(), middles[k] = mid[k].data(), outputs[k] = out[k].data();
            one[k] = &first[k], two[k] = &second[k];
        }
        second[6].b1 = -40.0; // grows past every bound within 200 samples
        std::vector<Biquad> firstAlone = first, secondAlone = second;
        biquad_cascade_perform(inputs, middles, outputs, one, two, frames);
        for (std::size_t k = 0; k < 8; ++k) {
            std::vector<double> y(n), z(n);
            Biquad& a = firstAlone[k];
            Biquad& b = secondAlone[k];
            GRAPH::contour::biquad_tilde_perform(in[k].data(), a.a0, a.a1, a.a2, a.b1, a.b2, y.data(), frames, a);
            GRAPH::contour::biquad_tilde_perform(y.data(), b.a0, b.a1, b.a2, b.b1, b.b2, z.data(), frames, b);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(mid[k][i], y[i]) << frames << " channel " << k << " sample " << i;
                if (std::isfinite(z[i])) {
                    ASSERT_EQ(out[k][i], z[i]) << frames << " channel " << k << " sample " << i;
                }
            }
            EXPECT_EQ(first[k].y1, a.y1) << k;
            EXPECT_EQ(first[k].x2, a.x2) << k;
            EXPECT_EQ(second[k].y1, b.y1) << k; // a non-finite history cleared alone as in the pass
            EXPECT_EQ(second[k].x1, b.x1) << k;
        }
    }
}

// A history that went non-finite is cleared, so that a section cannot stay so; the
// other sections of the pass go on.
TEST(LateBiquadLanes, NonFiniteHistoryCleared)
{
    using GRAPH::contour::Biquad;
    std::vector<std::vector<double>> in(10, std::vector<double>(16, 0.5)), out(10, std::vector<double>(16));
    in[4][3] = std::numeric_limits<double>::infinity();
    std::vector<Biquad> sections(10);
    const double* inputs[10];
    double* outputs[10];
    Biquad* s[10];
    for (std::size_t k = 0; k < 10; ++k) {
        sections[k].a0 = 1.0, sections[k].b1 = -0.5;
        inputs[k] = in[k].data(), outputs[k] = out[k].data(), s[k] = &sections[k];
    }
    std::vector<double> zero(16, 0.0), discard(16);
    biquad_lanes_perform(inputs, outputs, s, 10, 16, zero.data(), discard.data());
    EXPECT_EQ(sections[4].x1, 0.0);
    EXPECT_EQ(sections[4].y1, 0.0);
    EXPECT_GT(sections[5].y1, 0.0);
    EXPECT_TRUE(std::isfinite(sections[5].y1));
}

// The loop's end in one pass: bank C and bank B as each section alone gives them, the
// loop gains' sums B + g C, their mix as reflection_perform gives it, and the damping
// low-passes over C as OnePole::perform gives them, bit for bit, with every history
// kept; whole vectors, tails and blocks shorter than a vector, output blocks apart and
// overlapping, and a bank C section that blows up (its history and its damping's
// cleared, the other channels going on).
TEST(LateBiquadLanes, LoopTailIsTheBanksThenTheGainsTheMixAndTheDamping)
{
    using GRAPH::contour::Biquad;
    using GRAPH::post::OnePole;
    constexpr double rate = 44100.0;
    const struct {
        GRAPH::Index frames;
        bool apart;
    } cases[] = {{512, true}, {203, true}, {5, true}, {1, true}, {203, false}, {5, false}};
    for (const auto& run : cases) {
        const GRAPH::Index frames = run.frames;
        const auto n = static_cast<std::size_t>(frames);
        std::vector<std::vector<double>> loopIn(8, std::vector<double>(n)), forwardIn(8, std::vector<double>(n)),
            mixes(8, std::vector<double>(n)), damped(8, std::vector<double>(n));
        // the outputs: eight blocks in one run, or block 6 one sample into block 5
        std::vector<double> outputs(8 * n + 1, 0.0), expectedOutputs(8 * n + 1, 0.0);
        std::vector<Biquad> bankC(8), bankB(8);
        std::vector<OnePole> damping(8);
        double gains[8];
        Noise noise{17u};
        LoopTail tail;
        double* expectedAt[8];
        for (std::size_t k = 0; k < 8; ++k) {
            for (double& v : loopIn[k])
                v = noise();
            for (double& v : forwardIn[k])
                v = noise();
            for (Biquad* b : {&bankC[k], &bankB[k]}) {
                b->a0 = 0.3 + 0.01 * static_cast<double>(k), b->a1 = 0.2 * noise(), b->a2 = -0.1 * noise();
                b->b1 = -0.9 + 0.02 * static_cast<double>(k), b->b2 = 0.4 + 0.1 * noise();
                b->x1 = noise(), b->x2 = noise(), b->y1 = noise(), b->y2 = noise();
            }
            gains[k] = 0.35 - 0.03 * static_cast<double>(k);
            damping[k].cutoff = 900.0 + 1100.0 * static_cast<double>(k);
            const double warm[3] = {noise(), noise(), noise()};
            double ignored[3];
            damping[k].perform(warm, ignored, 3, rate); // a history of its own
            const std::size_t at = !run.apart && k == 6 ? 5 * n + 1 : k * n;
            tail.loopIn[k] = loopIn[k].data(), tail.forwardIn[k] = forwardIn[k].data();
            tail.bankC[k] = &bankC[k], tail.bankB[k] = &bankB[k], tail.damping[k] = &damping[k];
            tail.mixes[k] = mixes[k].data(), tail.damped[k] = damped[k].data(), tail.outputs[k] = &outputs[at];
            expectedAt[k] = &expectedOutputs[at];
        }
        damping[3].cutoff = 30.0; // a cutoff changed since the last block
        bankC[6].b1 = -40.0;      // grows past every bound within 200 samples
        tail.gains = gains;
        tail.sampleRate = rate;
        tail.outputsApart = run.apart;
        std::vector<Biquad> cAlone = bankC, bAlone = bankB;
        std::vector<OnePole> dampingAlone = damping;
        loop_tail_perform(tail, frames);
        std::vector<std::vector<double>> sums(8, std::vector<double>(n));
        const double* sumsAt[8];
        for (std::size_t k = 0; k < 8; ++k) {
            std::vector<double> c(n), b(n), d(n);
            Biquad& cs = cAlone[k];
            Biquad& bs = bAlone[k];
            GRAPH::contour::biquad_tilde_perform(loopIn[k].data(), cs.a0, cs.a1, cs.a2, cs.b1, cs.b2, c.data(), frames,
                                                 cs);
            GRAPH::contour::biquad_tilde_perform(forwardIn[k].data(), bs.a0, bs.a1, bs.a2, bs.b1, bs.b2, b.data(),
                                                 frames, bs);
            dampingAlone[k].perform(c.data(), d.data(), static_cast<std::int64_t>(n), rate);
            for (std::size_t i = 0; i < n; ++i) {
                sums[k][i] = b[i] + gains[k] * c[i];
                if (std::isfinite(c[i])) {
                    ASSERT_EQ(damped[k][i], d[i]) << frames << " channel " << k << " sample " << i;
                }
            }
            sumsAt[k] = sums[k].data();
            EXPECT_EQ(bankC[k].y1, cs.y1) << k; // a non-finite history cleared alone as in the pass
            EXPECT_EQ(bankC[k].x2, cs.x2) << k;
            EXPECT_EQ(bankB[k].y2, bs.y2) << k;
            EXPECT_EQ(bankB[k].x1, bs.x1) << k;
            EXPECT_EQ(damping[k].b0(), dampingAlone[k].b0()) << k;
            // the next sample from both shows the damping's history
            const double one = 0.5;
            double next = 0.0, nextAlone = 0.0;
            damping[k].perform(&one, &next, 1, rate);
            dampingAlone[k].perform(&one, &nextAlone, 1, rate);
            EXPECT_EQ(next, nextAlone) << frames << " channel " << k;
        }
        reflection_perform(sumsAt, expectedAt, frames, false);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (std::isnan(expectedOutputs[i])) {
                ASSERT_TRUE(std::isnan(outputs[i])) << frames << " at " << i;
            } else {
                ASSERT_EQ(outputs[i], expectedOutputs[i])
                    << frames << (run.apart ? " apart" : " overlapping") << " at " << i;
            }
        }
    }
}

// The mixes across the eight channels on the path's vectors: each sample as the same
// mix one sample at a time gives it (the path for overlapping blocks), whole vectors,
// tails and blocks shorter than a vector; the re-entry pass as its sums first and the
// transform after, with its feedback out as it was stored.
TEST(LateChannelMixes, EachSampleAsMixedOneByOne)
{
    for (const GRAPH::Index frames : {GRAPH::Index{512}, GRAPH::Index{13}, GRAPH::Index{3}}) {
        const auto n = static_cast<std::size_t>(frames);
        Noise noise{23u};
        std::vector<std::vector<double>> stored(8, std::vector<double>(n)), added(8, std::vector<double>(n)),
            forward(8, std::vector<double>(n)), sums(8, std::vector<double>(n));
        const double* s[8];
        const double* a[8];
        const double* f[8];
        const double* u[8];
        double factors[8];
        for (std::size_t k = 0; k < 8; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                stored[k][i] = noise(), added[k][i] = noise(), forward[k][i] = noise();
                sums[k][i] = forward[k][i] + (stored[k][i] + added[k][i]);
            }
            s[k] = stored[k].data(), a[k] = added[k].data(), f[k] = forward[k].data(), u[k] = sums[k].data();
            factors[k] = 0.3 + 0.05 * static_cast<double>(k);
        }
        Blocks wide(n), one(n), fed(n), feedback(n);
        hadamard_perform(u, wide.outPtr, factors, frames, true);
        hadamard_perform(u, one.outPtr, factors, frames, false);
        reentry_perform(s, a, f, feedback.outPtr, fed.outPtr, factors, frames);
        EXPECT_EQ(wide.out, one.out) << frames;
        EXPECT_EQ(fed.out, one.out) << frames;
        EXPECT_EQ(feedback.out, stored) << frames;
        reflection_perform(u, wide.outPtr, frames, true);
        reflection_perform(u, one.outPtr, frames, false);
        EXPECT_EQ(wide.out, one.out) << frames;
    }
}
