// The early network: the delay line with its crossfade, the start-up delay times,
// the pair distributor, the tap taper and the routing of an early voice.

#include "patcher/contour/EarlyDelayLine.h"
#include "patcher/contour/EarlyVoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace GRAPH;
using namespace GRAPH::contour;

namespace {

// Output of a line set up at `rate` for an impulse at sample 0, delay D throughout.
std::vector<double> lineImpulse(double rate, double delay, std::size_t n, Index block = 64)
{
    EarlyDelayLine line;
    line.delaytilde_init("delaytilde_01_del_bufferobj");
    line.delaytilde_dspsetup(rate, 30.0, 50.0);
    std::vector<double> in(n, 0.0), out(n, 0.0);
    in[0] = 1.0;
    for (std::size_t s = 0; s < n; s += block) {
        const Index m = static_cast<Index>(std::min<std::size_t>(block, n - s));
        line.delaytilde_perform(delay, in.data() + s, out.data() + s, m);
    }
    return out;
}

} // namespace

TEST(EarlyDelayLine, ReadsAtTheDelayWithInterpolationAndLimits)
{
    EarlyDelayLine line;
    line.delaytilde_init("delaytilde_01_del_bufferobj");
    line.delaytilde_dspsetup(44100.0, 30.0, 50.0);
    EXPECT_EQ(line.maxDelay(), 1323);
    EXPECT_EQ(line.frames(), 2048);
    EXPECT_EQ(line.fadeLength(), 2205);

    struct Row {
        double rate, delay;
        std::size_t at;
        double value;
    };
    for (const Row& r : {Row{44100, 100, 100, 1.0}, Row{44100, 100.25, 100, 0.75}, Row{44100, 100.25, 101, 0.25},
                         Row{44100, 0, 1, 1.0}, Row{44100, -7, 1, 1.0}, Row{44100, 5000, 1323, 1.0},
                         Row{44100, 1764, 1323, 1.0}, Row{96000, 1764, 1764, 1.0}}) {
        const auto out = lineImpulse(r.rate, r.delay, 2000);
        EXPECT_DOUBLE_EQ(out[r.at], r.value) << r.rate << " " << r.delay;
        double total = 0.0;
        for (double v : out)
            total += v;
        EXPECT_NEAR(total, 1.0, 1e-12) << r.rate << " " << r.delay;
    }
}

TEST(EarlyDelayLine, DelayChangeCrossfadesOverFiftyMilliseconds)
{
    EarlyDelayLine line;
    line.delaytilde_init("delaytilde_01_del_bufferobj");
    line.delaytilde_dspsetup(44100.0, 30.0, 50.0);
    // A constant input makes both taps read 1 once filled; use a ramp instead so
    // that the two delays give different values: y = t - delay.
    const std::size_t n = 8000;
    std::vector<double> in(n), out(n);
    for (std::size_t t = 0; t < n; ++t)
        in[t] = static_cast<double>(t);
    line.delaytilde_perform(100.0, in.data(), out.data(), 1000);
    line.delaytilde_perform(200.0, in.data() + 1000, out.data() + 1000, 1000);     // change seen at sample 1000
    line.delaytilde_perform(300.0, in.data() + 2000, out.data() + 2000, n - 2000); // ignored until the fade ends
    EXPECT_DOUBLE_EQ(out[999], 899.0);
    EXPECT_DOUBLE_EQ(out[1000], 900.0); // the old delay alone
    // Weight of the new delay rises by 1/2205 per sample: y = t - 100 - 100 * k / 2205.
    for (std::size_t k : {1u, 1000u, 2204u})
        EXPECT_NEAR(out[1000 + k], static_cast<double>(1000 + k) - 100.0 - 100.0 * k / 2205.0, 1e-9) << k;
    EXPECT_DOUBLE_EQ(out[1000 + 2205], 1000.0 + 2205.0 - 200.0);
    // Then a second fade from 200 to 300 starts.
    EXPECT_NEAR(out[3206], 3206.0 - 200.0 - 100.0 / 2205.0, 1e-9);
    EXPECT_DOUBLE_EQ(out[3205 + 2205], 3205.0 + 2205.0 - 300.0);
}

namespace {

// A line sample by sample: the read rule of the delay buffer, a crossfade when
// the setting changes, every input written as it comes.
struct ReferenceLine {
    post::DelayBuffer buffer;
    double active = -1.0, from = 0.0, remaining = 0.0, fade = 0.0;

    explicit ReferenceLine(const char* name) { buffer.initialize(name); }
    void setup(double rate)
    {
        buffer.setup(static_cast<std::int64_t>(std::floor(rate * 30.0 * 0.001)));
        fade = std::trunc(rate * 50.0 * 0.001);
        active = -1.0;
    }
    double step(double d, double x)
    {
        if (active == -1.0)
            active = d;
        double y;
        if (remaining > 0.0) {
            const double f = remaining / fade;
            y = buffer.read(active) * (1.0 - f) + buffer.read(from) * f;
            remaining -= 1.0;
        } else if (d != active) {
            from = active;
            active = d;
            remaining = fade - 1.0;
            y = buffer.read(from);
        } else {
            y = buffer.read(d);
        }
        buffer.write(x);
        return y;
    }
};

std::uint64_t bitsOf(double v)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The same bits, or both not a number.
::testing::AssertionResult sameSample(double got, double want)
{
    if ((std::isnan(got) && std::isnan(want)) || bitsOf(got) == bitsOf(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " instead of " << want;
}

} // namespace

TEST(EarlyDelayLine, SameSamplesAsTheReadRuleAtEveryDelay)
{
    ReferenceLine ref("reference");
    EarlyDelayLine line;
    line.delaytilde_init("delaytilde_01_del_bufferobj");
    auto setup = [&](double rate) {
        line.delaytilde_dspsetup(rate, 30.0, 50.0);
        ref.setup(rate);
    };
    std::uint32_t seed = 5;
    auto rnd = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    setup(44100.0);
    std::vector<double> in(300), out(300);
    for (int block = 0; block < 400; ++block) {
        if (block == 150)
            setup(22050.0); // write positions beyond the new maximum start again at 0
        if (block == 250)
            setup(96000.0);
        const double d = block % 37 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                         : (block % 7 == 0 ? 1500.0 * rnd() : std::floor(600.0 * rnd()) + 0.37);
        for (double& x : in)
            x = rnd() - 0.5;
        const auto n = static_cast<Index>(1 + (block * 53) % 300);
        line.delaytilde_perform(d, in.data(), out.data(), n);
        for (Index i = 0; i < n; ++i)
            ASSERT_TRUE(sameSample(out[i], ref.step(d, in[i]))) << block << " " << i;
    }
}

// The eight taps read one store (two once the inputs differ) and give, bit for
// bit, what eight lines of their own give: delays long and short, equal, changed
// in the middle of a fade, out of range or not numbers, at changing rates and
// block sizes, with non-finite and signed-zero inputs, and with the first taps
// written over the inputs they read (in place).
TEST(EarlyDelayNetwork, TapsGiveTheSamplesOfEightLines)
{
    struct Case {
        const char* name;
        bool differentInputs; // from block 120 on
        bool sameBuffer;      // both inputs one buffer
        bool inPlace;         // taps 1 and 2 written into the inputs' buffers
    };
    for (const Case& c : {Case{"one buffer", false, true, false}, Case{"two equal buffers", false, false, false},
                          Case{"inputs part", true, false, false}, Case{"in place", true, false, true}}) {
        SCOPED_TRACE(c.name);
        Subpatcher_3273 network;
        network.initialize();
        network.initializeObjects();
        network.early_taps_gains_startup(0);
        std::vector<std::unique_ptr<ReferenceLine>> refs;
        for (int k = 0; k < 8; ++k)
            refs.push_back(std::make_unique<ReferenceLine>("reference"));
        auto setup = [&](double rate, Index block) {
            network.prepareToProcess(rate, block, true);
            for (auto& r : refs)
                r->setup(rate);
        };
        std::uint32_t seed = 11;
        auto rnd = [&] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / 16777216.0;
        };
        const Index maxBlock = 700;
        setup(48000.0, maxBlock);
        std::vector<double> in1(maxBlock), in2(maxBlock);
        std::vector<std::vector<double>> out(8, std::vector<double>(maxBlock));
        std::array<double, 8> delays{};
        for (int block = 0; block < 320; ++block) {
            if (block == 200)
                setup(22050.0, maxBlock);
            if (block == 260)
                setup(96000.0, maxBlock);
            // New settings now and then, some of them while fades run.
            if (block % 9 == 0 || block < 3) {
                for (double& d : delays) {
                    const double u = rnd();
                    d = u < 0.05   ? std::numeric_limits<double>::quiet_NaN()
                        : u < 0.1  ? std::floor(8.0 * rnd()) // 0 ... 7: short delays, one by one
                        : u < 0.15 ? 1e6 * (rnd() - 0.5)     // beyond either limit
                        : u < 0.25 ? 1400.0                  // equal settings
                                   : 1800.0 * rnd();
                }
                network.early_delays_list_set(std::vector<double>(delays.begin(), delays.end()));
            }
            for (Index i = 0; i < maxBlock; ++i) {
                const double u = rnd();
                in1[static_cast<std::size_t>(i)] = u < 0.001   ? std::numeric_limits<double>::infinity()
                                                   : u < 0.002 ? -0.0
                                                               : rnd() - 0.5;
                in2[static_cast<std::size_t>(i)] =
                    c.differentInputs && block >= 120 ? rnd() - 0.5 : in1[static_cast<std::size_t>(i)];
            }
            const Index n =
                block % 5 == 0 ? maxBlock : static_cast<Index>(1 + (static_cast<Index>(block) * 131) % maxBlock);
            const double* ip[2] = {in1.data(), c.sameBuffer ? in1.data() : in2.data()};
            const std::vector<double> x1 = in1, x2 = in2;
            double* op[8];
            for (std::size_t k = 0; k < 8; ++k)
                op[k] = out[k].data();
            if (c.inPlace) {
                op[0] = in1.data();
                op[1] = in2.data();
            }
            network.process(ip, 2, op, 8, n);
            for (Index i = 0; i < n; ++i)
                for (std::size_t k = 0; k < 8; ++k) {
                    const double x = (k % 2 == 0 ? x1 : x2)[static_cast<std::size_t>(i)];
                    const double want = network.tapGains()[k] * refs[k]->step(delays[k], x);
                    ASSERT_TRUE(sameSample(op[k][i], want))
                        << "block " << block << " sample " << i << " tap " << k << " delay " << delays[k];
                }
        }
        EXPECT_EQ(network.sharesOneStore(), !c.differentInputs);
    }
}

TEST(EarlyDelayTimes, StartupListInSamples)
{
    const std::vector<double> at44k = {1102.5,
                                       1145.054119820977,
                                       1215.5821106749902,
                                       1302.8007526761917,
                                       1403.0011925639026,
                                       1514.1132232572127,
                                       1634.7735372674192,
                                       1764.0};
    Subpatcher_3273 network;
    network.initialize();
    network.prepareToProcess(44100.0, 64, false);
    network.delayTimes().loadbang_obj_1_bang();
    for (int k = 0; k < 8; ++k)
        EXPECT_NEAR(network.delays()[static_cast<std::size_t>(k)], at44k[static_cast<std::size_t>(k)], 1e-9) << k;
    // A new rate refreshes the rate factor, not the delays.
    network.prepareToProcess(96000.0, 64, false);
    EXPECT_EQ(network.delays()[7], 1764.0);
    network.delayTimes().loadbang_obj_1_bang();
    EXPECT_DOUBLE_EQ(network.delays()[0], 2400.0);
    // Lists change only the lines they reach.
    network.early_delays_list_set(std::vector<double>{50, 60, 70});
    EXPECT_EQ(network.delays()[2], 70.0);
    EXPECT_NEAR(network.delays()[3], 1302.8007526761917 * 96000.0 / 44100.0, 1e-9);
    network.early_delays_list_set(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(network.delays()[7], 8.0);
}

TEST(EarlyDelayDistributor, DecodesPairCodes)
{
    struct Row {
        double x, p, q;
    };
    for (const Row& r : {Row{1.0 / 4, 0, 2}, Row{1.0 / 6, 2, 0}, Row{1.0 / 5, 1, 2}, Row{1.0 / 1000000, 0, 1000},
                         Row{1.0 / 210, 13.999999999999972, 14}, Row{1.0 / 49, 7.105427357601002e-15, 7}, Row{0, 0, 0},
                         Row{-0.5, -2, 0}}) {
        const DelayPair d = decodeDelayPair(r.x);
        EXPECT_EQ(d.p, r.p) << r.x;
        EXPECT_EQ(d.q, r.q) << r.x;
    }
    const DelayPair bad = decodeDelayPair(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(bad.p) && std::isnan(bad.q));

    // A list reaches the network as [P1, Q1, ..., P4, Q4]; missing pairs keep their slots.
    Subpatcher_3273 network;
    network.initialize();
    network.distributor().early_pairs_list_set(std::vector<double>{1.0 / 4, 1.0 / 6, 1.0 / 5, 0, 99, 99});
    EXPECT_EQ(std::vector<double>(network.delays().begin(), network.delays().end()),
              (std::vector<double>{0, 2, 2, 0, 1, 2, 0, 0}));
    network.distributor().early_pairs_list_set(std::vector<double>{1.0 / 6});
    EXPECT_EQ(std::vector<double>(network.delays().begin(), network.delays().end()),
              (std::vector<double>{2, 0, 2, 0, 1, 2, 0, 0}));
    const auto before = network.delays();
    network.distributor().early_pairs_list_set(std::vector<double>{});
    EXPECT_EQ(network.delays(), before);
}

// With one input and the delays held, the network may add its taps straight into
// the buses and form the filter stage's two mixes without storing them: bus and
// mix samples bit for bit those of the stored taps, across buffer wraps, binades of
// the read position, block sizes and rates; while a fade runs it declines.
TEST(EarlyDelayNetwork, MixedTapsAreTheStoredTapsAddedAndMixed)
{
    Subpatcher_3273 stored, mixed;
    for (Subpatcher_3273* n : {&stored, &mixed}) {
        n->initialize();
        n->initializeObjects();
        n->early_taps_gains_startup(0);
    }
    std::uint32_t seed = 3;
    auto rnd = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    const Index maxBlock = 600;
    const double wa = -0.3, wb = -0.5;
    std::vector<double> in(maxBlock);
    std::vector<std::vector<double>> taps(8, std::vector<double>(maxBlock)), busWant(8, std::vector<double>(maxBlock)),
        busGot(8, std::vector<double>(maxBlock));
    std::vector<double> mixA(maxBlock), mixB(maxBlock);
    int mixedBlocks = 0, declined = 0;
    for (int block = 0; block < 400; ++block) {
        if (block % 200 == 0)
            for (Subpatcher_3273* n : {&stored, &mixed})
                n->prepareToProcess(block == 0 ? 48000.0 : 22050.0, maxBlock, true); // spans shorter than a block
        if (block % 50 == 0) {
            std::vector<double> delays(8);
            for (double& d : delays)
                // whole or with every bit of a fraction, some beyond the maximum
                d = rnd() < 0.2 ? std::floor(9.0 + 2000.0 * rnd()) : 9.0 + 2800.0 * std::sqrt(rnd());
            stored.early_delays_list_set(delays);
            mixed.early_delays_list_set(delays);
        }
        for (double& x : in)
            x = rnd() - 0.5;
        const Index n = block % 3 == 0 ? maxBlock : static_cast<Index>(1 + (static_cast<Index>(block) * 97) % maxBlock);
        for (std::size_t k = 0; k < 8; ++k)
            for (Index i = 0; i < n; ++i)
                busWant[k][i] = busGot[k][i] = rnd() - 0.5;
        const double* ip[2] = {in.data(), in.data()};
        double* tp[8];
        double* bp[8];
        for (std::size_t k = 0; k < 8; ++k) {
            tp[k] = taps[k].data();
            bp[k] = busGot[k].data();
        }
        stored.process(ip, 2, tp, 8, n);
        for (std::size_t k = 0; k < 8; ++k)
            for (Index i = 0; i < n; ++i)
                busWant[k][i] += taps[k][i];
        if (mixed.processMixed(in.data(), {bp, wa, wb, mixA.data(), mixB.data()}, n)) {
            ++mixedBlocks;
            for (Index i = 0; i < n; ++i) {
                const auto x = [&](std::size_t k) { return taps[k][i]; };
                ASSERT_TRUE(sameSample(mixA[i], (((x(0) * wa + x(1)) + x(2)) + x(4)) + x(7))) << block << " " << i;
                ASSERT_TRUE(sameSample(mixB[i], (((x(0) + x(3)) + x(1) * wb) + x(5)) + x(6))) << block << " " << i;
            }
        } else {
            ++declined;
            mixed.process(ip, 2, tp, 8, n);
            for (std::size_t k = 0; k < 8; ++k)
                for (Index i = 0; i < n; ++i)
                    busGot[k][i] += taps[k][i];
        }
        for (std::size_t k = 0; k < 8; ++k)
            for (Index i = 0; i < n; ++i)
                ASSERT_TRUE(sameSample(busGot[k][i], busWant[k][i])) << "block " << block << " tap " << k << " " << i;
    }
    EXPECT_GT(mixedBlocks, 250);
    EXPECT_GT(declined, 10); // the first blocks and the fades
}

// The networks of several voices in one pass give the buses and every voice's
// mixes bit for bit as the voices do one after the other, each voice with its own
// input and mix weights, into buses that already hold sound. Where the voices'
// delays differ or one is too short for runs, or a voice's store has fallen out
// of step with the others, the pass declines and the voices run in turn.
TEST(EarlyDelayNetwork, VoicesInOnePassAreTheVoicesInTurn)
{
    constexpr int voices = 5;
    std::array<Subpatcher_3273, voices> inTurn, together;
    for (auto* group : {&inTurn, &together})
        for (Subpatcher_3273& n : *group) {
            n.initialize();
            n.initializeObjects();
            n.early_taps_gains_startup(0);
        }
    std::uint32_t seed = 11;
    auto rnd = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    const Index maxBlock = 600;
    using Block = std::vector<double>;
    std::vector<Block> in(voices, Block(maxBlock)), taps(8, Block(maxBlock));
    std::vector<Block> busWant(8, Block(maxBlock)), busGot(8, Block(maxBlock));
    std::vector<std::array<Block, 2>> mixWant(voices, {Block(maxBlock), Block(maxBlock)}),
        mixGot(voices, {Block(maxBlock), Block(maxBlock)});
    double weights[voices][2];
    for (auto& w : weights) {
        w[0] = rnd() - 0.5;
        w[1] = rnd() - 0.5;
    }
    // One voice alone: mixed where it can, else its stored taps added and mixed.
    auto runAlone = [&](Subpatcher_3273& n, int v, double* const* bus, double* mixA, double* mixB, Index frames) {
        if (n.processMixed(in[static_cast<std::size_t>(v)].data(), {bus, weights[v][0], weights[v][1], mixA, mixB},
                           frames))
            return;
        const double* ip[2] = {in[static_cast<std::size_t>(v)].data(), in[static_cast<std::size_t>(v)].data()};
        double* tp[8];
        for (std::size_t k = 0; k < 8; ++k)
            tp[k] = taps[k].data();
        n.process(ip, 2, tp, 8, frames);
        for (Index i = 0; i < frames; ++i) {
            const auto x = [&](std::size_t k) { return taps[k][static_cast<std::size_t>(i)]; };
            for (std::size_t k = 0; k < 8; ++k)
                bus[k][i] += x(k);
            mixA[i] = (((x(0) * weights[v][0] + x(1)) + x(2)) + x(4)) + x(7);
            mixB[i] = (((x(0) + x(3)) + x(1) * weights[v][1]) + x(5)) + x(6);
        }
    };
    int inOnePass = 0, declined = 0;
    for (int block = 0; block < 400; ++block) {
        if (block % 200 == 0)
            for (auto* group : {&inTurn, &together})
                for (Subpatcher_3273& n : *group)
                    n.prepareToProcess(block == 0 ? 48000.0 : 22050.0, maxBlock, true);
        if (block % 50 == 0) {
            std::vector<double> delays(8);
            for (double& d : delays)
                d = rnd() < 0.2 ? std::floor(9.0 + 2000.0 * rnd()) : 9.0 + 2800.0 * std::sqrt(rnd());
            if (block == 300)
                delays[3] = 1.0 + 6.0 * rnd(); // too short for runs: sample by sample
            // now and then one voice holds delays of its own for a while
            const int apart = block % 200 == 50 ? 2 : -1;
            for (int v = 0; v < voices; ++v) {
                std::vector<double> own = delays;
                if (v == apart) // at a delay under every maximum
                    *std::min_element(own.begin(), own.end()) += 0.25;
                inTurn[static_cast<std::size_t>(v)].early_delays_list_set(own);
                together[static_cast<std::size_t>(v)].early_delays_list_set(own);
            }
        }
        for (Block& x : in)
            for (double& s : x)
                s = rnd() - 0.5;
        const Index n = block % 3 == 0 ? maxBlock : static_cast<Index>(1 + (static_cast<Index>(block) * 97) % maxBlock);
        for (std::size_t k = 0; k < 8; ++k)
            for (Index i = 0; i < n; ++i)
                busWant[k][static_cast<std::size_t>(i)] = busGot[k][static_cast<std::size_t>(i)] = rnd() - 0.5;
        // Late on, the last voice misses a block: its store falls out of step for good.
        const int running = block == 380 ? voices - 1 : voices;
        double* want[8];
        double* got[8];
        for (std::size_t k = 0; k < 8; ++k) {
            want[k] = busWant[k].data();
            got[k] = busGot[k].data();
        }
        for (int v = 0; v < running; ++v)
            runAlone(inTurn[static_cast<std::size_t>(v)], v, want, mixWant[static_cast<std::size_t>(v)][0].data(),
                     mixWant[static_cast<std::size_t>(v)][1].data(), n);
        Subpatcher_3273* networks[voices];
        const double* inputs[voices];
        EarlyDelayStore::MixedOutputs outs[voices];
        for (int v = 0; v < running; ++v) {
            const auto u = static_cast<std::size_t>(v);
            networks[v] = &together[u];
            inputs[v] = in[u].data();
            outs[v] = {got, weights[v][0], weights[v][1], mixGot[u][0].data(), mixGot[u][1].data()};
        }
        if (Subpatcher_3273::processMixed(networks, inputs, outs, running, n)) {
            ++inOnePass;
        } else {
            ++declined;
            for (int v = 0; v < running; ++v)
                runAlone(together[static_cast<std::size_t>(v)], v, got, mixGot[static_cast<std::size_t>(v)][0].data(),
                         mixGot[static_cast<std::size_t>(v)][1].data(), n);
        }
        for (std::size_t k = 0; k < 8; ++k)
            for (Index i = 0; i < n; ++i)
                ASSERT_TRUE(sameSample(busGot[k][static_cast<std::size_t>(i)], busWant[k][static_cast<std::size_t>(i)]))
                    << "block " << block << " bus " << k << " sample " << i;
        for (int v = 0; v < running; ++v)
            for (std::size_t m = 0; m < 2; ++m)
                for (Index i = 0; i < n; ++i)
                    ASSERT_TRUE(sameSample(mixGot[static_cast<std::size_t>(v)][m][static_cast<std::size_t>(i)],
                                           mixWant[static_cast<std::size_t>(v)][m][static_cast<std::size_t>(i)]))
                        << "block " << block << " voice " << v << " mix " << m << " sample " << i;
    }
    EXPECT_GT(inOnePass, 200);
    EXPECT_GT(declined, 40); // the first blocks, the fades, the voice apart and the one out of step
}

// A voice whose input is where another voice's mix or a bus is written would read
// it before the other voice wrote it: the one pass declines.
TEST(EarlyDelayNetwork, VoicesInOnePassDeclineAnInputTheyWrite)
{
    std::array<Subpatcher_3273, 2> networks;
    for (Subpatcher_3273& n : networks) {
        n.initialize();
        n.initializeObjects();
        n.early_taps_gains_startup(0);
        n.prepareToProcess(48000.0, 256, true);
        n.early_delays_list_set(std::vector<double>{300, 410.5, 520, 630.25, 740, 850, 960.75, 1070});
    }
    using Block = std::vector<double>;
    std::vector<Block> bus(8, Block(256, 0.0)), mix(4, Block(256, 0.0));
    Block in(256);
    double* buses[8];
    for (std::size_t k = 0; k < 8; ++k)
        buses[k] = bus[k].data();
    Subpatcher_3273* voices[2] = {&networks[0], &networks[1]};
    const EarlyDelayStore::MixedOutputs outs[2] = {{buses, 0.5, 0.5, mix[0].data(), mix[1].data()},
                                                   {buses, 0.5, 0.5, mix[2].data(), mix[3].data()}};
    int inOnePass = 0;
    for (int block = 0; block < 80; ++block) {
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = std::sin(0.01 * static_cast<double>(block * 256 + static_cast<int>(i)));
        const double* inputs[2] = {in.data(), in.data()};
        if (Subpatcher_3273::processMixed(voices, inputs, outs, 2, 256)) {
            ++inOnePass;
            continue;
        }
        for (int v = 0; v < 2; ++v) {
            const double* ip[2] = {in.data(), in.data()};
            std::vector<Block> taps(8, Block(256));
            double* tp[8];
            for (std::size_t k = 0; k < 8; ++k)
                tp[k] = taps[k].data();
            voices[v]->process(ip, 2, tp, 8, 256);
        }
    }
    ASSERT_GT(inOnePass, 20);
    for (const double* written : {mix[0].data(), mix[3].data(), buses[5]}) {
        const double* inputs[2] = {in.data(), written};
        EXPECT_FALSE(Subpatcher_3273::processMixed(voices, inputs, outs, 2, 256));
    }
}

TEST(EarlyDelayNetwork, TapsAtTheirDelaysWithTheTaper)
{
    Subpatcher_3273 network;
    network.initialize();
    network.initializeObjects();
    network.prepareToProcess(44100.0, 256, false);
    network.early_delays_list_set(std::vector<double>{100, 200, 300, 400, 500, 600, 700, 800});
    const std::size_t n = 1024;
    std::vector<double> in(n, 0.0);
    in[0] = 1.0;
    std::vector<std::vector<double>> out(8, std::vector<double>(n, 0.0));
    auto run = [&] {
        for (std::size_t s = 0; s < n; s += 256) {
            const double* ip[2] = {in.data() + s, in.data() + s};
            double* op[8];
            for (int k = 0; k < 8; ++k)
                op[k] = out[static_cast<std::size_t>(k)].data() + s;
            network.process(ip, 2, op, 8, 256);
        }
    };
    run(); // before the start-up gains: silence
    for (auto& o : out)
        for (double v : o)
            ASSERT_EQ(v, 0.0);
    network.early_taps_gains_startup(0);
    network.prepareToProcess(44100.0, 256, true); // clears the lines
    run();
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(out[k][i], i == 100u * (k + 1) ? (8 - k) / 8.0 : 0.0) << k << " " << i;
}

TEST(EarlyVoiceRouting, SpreadSetsOwnAndNeighbourCells)
{
    Subpatcher_3303 voice;
    voice.initialize();
    voice.setVoiceNumber(1);
    voice.initializeObjects();
    voice.loadbang_obj_2_bang(); // no root: only the selector and the routing key
    struct Row {
        double spread, own, neighbour;
    };
    const double r = 0.7071067811865476;
    for (const Row& row :
         {Row{0.5, r, r}, Row{0, 1, 0}, Row{1, 0, 1}, Row{-0.5, std::sqrt(1.5), 0}, Row{1.5, 0, std::sqrt(1.5)}}) {
        voice.spreadListIn(list{row.spread});
        // Voice 1: own bus output 0 (both mixes), mix A to output 3, mix B to output 1.
        EXPECT_DOUBLE_EQ(voice.targetGain(0), row.own) << row.spread;
        EXPECT_DOUBLE_EQ(voice.targetGain(8), row.own) << row.spread;
        EXPECT_DOUBLE_EQ(voice.targetGain(3), row.neighbour) << row.spread;
        EXPECT_DOUBLE_EQ(voice.targetGain(9), row.neighbour) << row.spread;
        int nonZero = 0;
        for (int c = 0; c < 16; ++c)
            nonZero += voice.targetGain(c) != 0.0;
        EXPECT_LE(nonZero, 4);
    }
    // Matrix messages: clamped coordinates, negative gain to 0, bad coordinates set nothing.
    voice.early_matrix_list_set(std::vector<double>{1.7, 9, 0.5});
    EXPECT_EQ(voice.targetGain(15), 0.5);
    voice.early_matrix_list_set(std::vector<double>{0, 3});
    EXPECT_EQ(voice.targetGain(3), 0.0);
    voice.early_matrix_list_set(std::vector<double>{-1, 2, 1});
    voice.early_matrix_list_set(std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 2, 1});
    voice.early_matrix_list_set(std::vector<double>{2});
    EXPECT_EQ(voice.targetGain(2), 0.0);
    EXPECT_EQ(voice.messageBox18().size(), 1u);
    // An empty list sets the spread to 0.
    voice.spreadListIn(list{});
    EXPECT_EQ(voice.spreadValue(), 0.0);
    EXPECT_EQ(voice.targetGain(0), 1.0);
}
