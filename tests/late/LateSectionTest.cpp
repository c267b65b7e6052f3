// The late reverberation "CONTOUR/late" run through the engine: start-up,
// the first delivery of its control, the network's response, the feedback path,
// presets and real-time behaviour.

#include "LateRig.h"

#include "tests/support/AllocCounter.h"
#include "runtime/PatcherState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using qvltest::energy;
using qvltest::LateRig;

TEST(LateSection, StartupSetsGainsThenFirstDeliveryAfterOneHundredMilliseconds)
{
    LateRig rig(48000.0, 480);
    auto& late = rig.late();
    EXPECT_EQ(late.hadamardA().factor(0), 0.0);
    rig.run();
    for (int k = 0; k < 8; ++k) {
        EXPECT_DOUBLE_EQ(late.networkA().gain(k), (8 - k) * 0.125);
        EXPECT_DOUBLE_EQ(late.hadamardA().factor(k), 0.35355339059327373);
        EXPECT_DOUBLE_EQ(late.hadamardB().factor(k), 0.35355339059327373);
        EXPECT_DOUBLE_EQ(late.loopGains().gain(k), 0.35355339059327373);
    }
    EXPECT_EQ(late.networkA().delay(0), 0.0);
    EXPECT_EQ(rig.host().seedLists, 0);

    rig.runFor(110.0); // the delayed delivery of the pair [50, 50]
    const double setA[8] = {986.808, 1125.811, 1356.192, 1641.086, 1968.389, 2331.336, 2725.469, 3147.586};
    const double setB[8] = {2544.36, 3000.653, 3756.902, 4692.125, 5766.542, 6957.965, 8251.766, 9637.426};
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(late.networkA().delay(k), setA[k], 1e-2) << k;
        EXPECT_NEAR(late.networkB().delay(k), setB[k], 1e-2) << k;
    }
    ASSERT_GE(rig.host().seedLists, 1);
    const double seeds[4] = {9.5745e-7, 6.4004e-7, 4.1335e-7, 2.7224e-7};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(rig.host().lastSeeds[k], seeds[k], seeds[k] * 1e-4);
        EXPECT_EQ(late.seedList()[k], rig.host().lastSeeds[k]);
    }
    // Bank B got [0, 0, -3, -6] from the calculator's boxes; bank A nothing yet.
    EXPECT_NEAR(late.bankB().channel(5).a0, 0.542247, 2e-6);
    EXPECT_EQ(late.bankA().channel(0).a0, 0.0);
}

TEST(LateSection, SilentUntilTheLevelsArriveThenADecayingStableResponse)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (GRAPH::Index block : {GRAPH::Index(64), GRAPH::Index(512)}) {
            LateRig rig(rate, block);
            rig.runFor(150.0);
            auto quiet = rig.impulseResponse(8);
            for (int k = 0; k < 8; ++k)
                EXPECT_EQ(energy(quiet[static_cast<std::size_t>(k)]), 0.0);

            rig.configure();
            EXPECT_NE(rig.late().bankA().channel(0).a0, 0.0);
            const std::size_t window = static_cast<std::size_t>(rate * 0.1); // 100 ms
            const int blocks = static_cast<int>((12 * window) / block + 1);
            auto ir = rig.impulseResponse(blocks);
            std::vector<double> e(12, 0.0);
            for (std::size_t w = 0; w < 12; ++w)
                for (int k = 0; k < 8; ++k)
                    e[w] += energy(ir[static_cast<std::size_t>(k)], w * window, (w + 1) * window);
            for (int k = 0; k < 16; ++k)
                for (double v : ir[static_cast<std::size_t>(k)])
                    ASSERT_TRUE(std::isfinite(v));
            EXPECT_GT(e[0], 0.0) << rate << "/" << block;
            for (std::size_t w = 2; w < 12; ++w)
                EXPECT_LT(e[w], e[w - 1]) << rate << "/" << block << " window " << w;
            EXPECT_LT(e[11], e[0] * 1e-6) << rate << "/" << block;
        }
    }
}

TEST(LateSection, FeedbackReachesOutputsNineToSixteenOneLoopLengthLate)
{
    LateRig rig(48000.0, 256);
    ASSERT_EQ(rig.late().loopLength(), GRAPH::Subpatcher_3304::loopLengthFor(48000.0));
    ASSERT_GT(rig.late().loopLength(), 256);
    auto first = rig.impulseResponse(1);
    for (int k = 8; k < 16; ++k)
        EXPECT_EQ(energy(first[static_cast<std::size_t>(k)]), 0.0); // the loop starts empty
    rig.runFor(150.0);
    rig.configure();
    // Noise in, then outputs 9-16 replay what the damping stage stored one loop length
    // earlier, across the stores' wrap.
    const auto length = static_cast<std::size_t>(rig.late().loopLength());
    std::uint32_t seed = 1;
    for (int b = 0; b < 40; ++b) {
        std::vector<std::vector<double>> stored(8);
        const std::size_t position = rig.late().loopPosition();
        for (int k = 0; k < 8; ++k)
            for (std::size_t i = 0; i < 256; ++i)
                stored[static_cast<std::size_t>(k)].push_back(rig.late().feedbackStore(k)[(position + i) % length]);
        for (auto& in : rig.inputs)
            for (double& v : in) {
                seed = seed * 1664525u + 1013904223u;
                v = b < 20 ? (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) : 0.0;
            }
        for (int k = 8; k < 16; ++k)
            std::fill(rig.inputs[static_cast<std::size_t>(k)].begin(), rig.inputs[static_cast<std::size_t>(k)].end(),
                      0.0);
        rig.run();
        for (int k = 0; k < 8; ++k)
            for (std::size_t i = 0; i < 256; ++i)
                ASSERT_EQ(rig.outputs[static_cast<std::size_t>(8 + k)][i], stored[static_cast<std::size_t>(k)][i]);
    }
    EXPECT_GT(energy(rig.outputs[8]), 0.0);
}

namespace {

// Reverberation time from the Schroeder integral of the summed energy of outputs 1-8,
// fitted between -5 and -35 dB.
double t30(const std::vector<std::vector<double>>& ir, double rate)
{
    std::vector<double> tail(ir[0].size() + 1, 0.0);
    for (std::size_t i = ir[0].size(); i-- > 0;) {
        tail[i] = tail[i + 1];
        for (std::size_t k = 0; k < 8; ++k)
            tail[i] += ir[k][i] * ir[k][i];
    }
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, n = 0.0;
    for (std::size_t i = 0; i < ir[0].size(); ++i) {
        const double db = 10.0 * std::log10(tail[i] / tail[0] + 1e-300);
        if (db <= -5.0 && db >= -35.0) {
            const double x = static_cast<double>(i) / rate;
            sx += x, sy += db, sxx += x * x, sxy += x * db, n += 1.0;
        }
    }
    return -60.0 / ((n * sxy - sx * sy) / (n * sxx - sx * sx));
}

} // namespace

// The mixing matrix gives each of the eight outputs another signal of the network (its
// own line of the permutation) less a quarter of their sum: eight different signals,
// which give the room its width. With noise in, every two outputs differ by a good part
// of their energy, and each carries sound.
TEST(LateSection, TheEightOutputsAreEightDifferentSignals)
{
    LateRig rig(48000.0, 480);
    rig.runFor(150.0);
    rig.configure();
    std::vector<std::vector<double>> out(8);
    std::uint32_t seed = 5;
    for (int b = 0; b < 200; ++b) {
        rig.fillNoise(seed, 0.5);
        rig.run();
        for (std::size_t k = 0; k < 8; ++k)
            out[k].insert(out[k].end(), rig.outputs[k].begin(), rig.outputs[k].end());
    }
    double least = 1.0;
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_GT(energy(out[i]), 0.0) << i;
        for (std::size_t j = i + 1; j < 8; ++j) {
            double apart = 0.0;
            for (std::size_t t = 0; t < out[i].size(); ++t)
                apart += (out[i][t] - out[j][t]) * (out[i][t] - out[j][t]);
            const double share = apart / (energy(out[i]) + energy(out[j]));
            least = std::min(least, share);
            EXPECT_GT(share, 0.1) << i << ", " << j;
        }
    }
    std::printf("least share of two outputs' energy apart: %.3f\n", least);
}

// The loop length is a time, not a block: the room's decay is the same whatever block
// length the section runs at, including blocks longer than the loop.
// A section cleared after loud sound sounds from then on exactly as one that heard
// only silence: loops, delay lines and filter histories forget it, while the control,
// the delays, the coefficients and the loop position stay.
TEST(LateSection, ClearedAfterLoudSoundSoundsAsAfterSilence)
{
    struct Case {
        double rate;
        GRAPH::Index block;
    };
    for (const Case c : {Case{48000.0, 480}, Case{44100.0, 64}}) {
        LateRig loud(c.rate, c.block), quiet(c.rate, c.block);
        for (LateRig* rig : {&loud, &quiet}) {
            rig->runFor(150.0);
            rig->configure();
            rig->runFor(1000.0);
        }
        std::uint32_t seed = 11;
        const auto blocks = [&](double ms) { return static_cast<int>(std::ceil(ms * 0.001 * c.rate / c.block)); };
        for (int b = blocks(400.0); b-- > 0;) {
            loud.fillNoise(seed, 4.0);
            loud.run();
            quiet.run();
        }
        loud.clearInputs();
        ASSERT_GT(energy(loud.late().feedbackStore(0)), 0.0);
        loud.core.clearSignals();

        // The same burst of noise into both, then the tail.
        for (int b = 0, n = blocks(1500.0); b < n; ++b) {
            std::uint32_t burst = 5u + static_cast<std::uint32_t>(b);
            for (LateRig* rig : {&loud, &quiet}) {
                std::uint32_t s = burst;
                if (b < blocks(20.0))
                    rig->fillNoise(s, 1.0);
                else
                    rig->clearInputs();
                rig->run();
            }
            for (std::size_t k = 0; k < 16; ++k)
                for (std::size_t i = 0; i < static_cast<std::size_t>(c.block); ++i)
                    ASSERT_EQ(loud.outputs[k][i], quiet.outputs[k][i])
                        << c.rate << "/" << c.block << " block " << b << " output " << k + 1 << " sample " << i;
        }
        EXPECT_GT(energy(quiet.outputs[0]), 0.0) << c.rate; // the tail still sounds
        EXPECT_EQ(loud.host().seedLists, quiet.host().seedLists);
        EXPECT_EQ(loud.host().lastSeeds, quiet.host().lastSeeds);
        EXPECT_EQ(loud.late().loopPosition(), quiet.late().loopPosition());
    }
}

TEST(LateSection, DecayDoesNotDependOnTheBlockLength)
{
    for (double rate : {44100.0, 96000.0}) {
        std::vector<double> times;
        for (GRAPH::Index block :
             {GRAPH::Index(32), GRAPH::Index(128), GRAPH::Index(441), GRAPH::Index(1024), GRAPH::Index(4096)}) {
            LateRig rig(rate, block);
            rig.runFor(150.0);
            rig.configure({-15.0, -15.0, 21.7, 45.9});
            rig.runFor(400.0);
            auto ir = rig.impulseResponse(static_cast<int>(2.0 * rate / static_cast<double>(block)) + 1);
            ir.resize(8);
            times.push_back(t30(ir, rate));
        }
        for (double t : times) {
            EXPECT_NEAR(t, times[0], 0.02 * times[0]) << rate;
            EXPECT_GT(t, 0.3);
        }
    }
}

TEST(LateSection, LoopInputsEnterTheLoopNotTheOutputs)
{
    LateRig rig(48000.0, 256);
    rig.runFor(150.0);
    rig.configure();
    auto ir = rig.impulseResponse(40, 8); // impulse on input 9
    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ(ir[8][i], 0.0); // not in output 9 of the same block
    EXPECT_GT(energy(ir[8], 256), 0.0);
    EXPECT_GT(energy(ir[0]), 0.0);
}

// The feed-forward branch mixes every input over the eight lines of delay network A
// before they delay it: one impulse, on any input, arrives at the outputs once per line,
// at each line's delay, well before the loop returns anything.
TEST(LateSection, EachInputReachesEveryLineOfTheFirstNetwork)
{
    for (int input = 0; input < 8; ++input) {
        LateRig rig(48000.0, 480);
        rig.runFor(150.0);
        rig.configure();
        rig.runFor(400.0);
        auto ir = rig.impulseResponse(2, input);
        std::vector<double> sum(ir[0].size(), 0.0);
        for (std::size_t k = 0; k < 8; ++k)
            for (std::size_t i = 0; i < sum.size(); ++i)
                sum[i] += ir[k][i] * ir[k][i];
        auto windowEnergy = [&](std::size_t from, std::size_t to) {
            double e = 0.0;
            for (std::size_t i = from; i < to; ++i)
                e += sum[i];
            return e;
        };
        for (int line = 0; line < 8; ++line) {
            const auto d = static_cast<std::size_t>(rig.late().networkA().delay(line));
            ASSERT_GT(d, 40u);
            ASSERT_LT(d + 40, static_cast<std::size_t>(rig.late().loopLength()));
            const double before = windowEnergy(d - 16, d - 1), after = windowEnergy(d - 1, d + 16);
            EXPECT_GT(after, 20.0 * before) << "input " << input << ", line " << line;
        }
    }
}

// A non-finite sample that gets into the loop is not carried round again: the room
// falls silent and then answers an impulse as before. (The engine clears non-finite
// inputs, so it is given here to the section itself, through the loop's own inputs.)
TEST(LateSection, NonFiniteSamplesDoNotStayInTheLoop)
{
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        LateRig rig(48000.0, 256);
        rig.runFor(150.0);
        rig.configure();
        rig.runFor(400.0);
        for (int k = 8; k < 16; ++k)
            rig.inputs[static_cast<std::size_t>(k)][10] = bad;
        rig.late().process(rig.inPtrs, 16, rig.outPtrs, 16, rig.block);
        rig.clearInputs();
        rig.runFor(1000.0);
        auto ir = rig.impulseResponse(static_cast<int>(0.5 * 48000.0 / 256.0));
        for (std::size_t k = 0; k < 16; ++k)
            for (double v : ir[k])
                ASSERT_TRUE(std::isfinite(v)) << bad << ", output " << k + 1;
        EXPECT_GT(energy(ir[0]), 0.0) << bad;
    }
}

TEST(LateSection, ListStoreHandOversAndMessages)
{
    LateRig rig(48000.0, 128);
    rig.run();
    auto& late = rig.late();
    rig.configure({-15.0, -15.0, 21.7, 45.9}, 4000.0);
    EXPECT_EQ(late.damping().cutoff(3), 4000.0);
    EXPECT_EQ(late.damping().box().value, 4000.0);
    EXPECT_EQ(late.control().calculator().decayBox().value, 21.7);
    EXPECT_EQ(late.control().calculator().sizeBox().value, 45.9);
    EXPECT_NEAR(late.control().calculator().roomScale(), 0.67276, 1e-5);
    EXPECT_NEAR(late.levelSection().levels().v[0], 20.0 * std::log10(0.85 * 0.85) - 0.855, 1e-12);
    EXPECT_NEAR(late.levelSection().levels().v[3], -1.8, 1e-12);
    EXPECT_EQ(late.levelsList().size(), 4u);
    // A message from the top reaches the boxes through the section.
    rig.host().processNumMessage(GRAPH::hashString("valin"), GRAPH::hashString("CONTOUR/late/p_obj-4/number_obj-8"),
                                 late.currentTime(), 0.0);
    EXPECT_EQ(late.levelSection().levelBox().value, 0.0);
    EXPECT_STREQ(late.resolveTag(GRAPH::hashString("CONTOUR/late/p_obj-95/p_obj-27/button_obj-17")),
                 "CONTOUR/late/p_obj-95/p_obj-27/button_obj-17");
    EXPECT_EQ(late.resolveTag(GRAPH::hashString("nothing here")), nullptr);
}

TEST(LateSection, PresetIsATreeOfEmptyChildStates)
{
    LateRig rig;
    GRAPH::PatcherState state;
    rig.late().getPreset(state);
    auto& sps = state.getSubState("__sps");
    for (const char* key : {"p_obj-1", "p_obj-6", "p_obj-52", "p_obj-59", "p_obj-60", "p_obj-4", "p_obj-2", "p_obj-39",
                            "p_obj-33", "p_obj-32", "p_obj-53", "p_obj-95", "p_obj-62", "p_obj-3"})
        EXPECT_TRUE(sps.containsValue(key)) << key;
    EXPECT_TRUE(sps.getSubState("p_obj-95").getSubState("__sps").containsValue("p_obj-27"));
    EXPECT_TRUE(sps.getSubState("p_obj-95")
                    .getSubState("__sps")
                    .getSubState("p_obj-4")
                    .getSubState("__sps")
                    .containsValue("p_obj-248"));
    EXPECT_TRUE(sps.getSubState("p_obj-4").getSubState("__sps").containsValue("p_obj-29"));
}

TEST(LateSection, NoAllocationInProcessMessagesOrClearsAfterInitialisation)
{
    LateRig rig(48000.0, 512);
    rig.runFor(200.0);
    rig.configure();
    rig.inputs[0][0] = 1.0;
    GRAPH::list levels{-63.0, 0.0, 10.6, 50.0};
    GRAPH::list cutoff{2500.0};
    auto& late = rig.late();
    qvltest::AllocationScope scope;
    for (int b = 0; b < 50; ++b) {
        rig.run();
        if (b % 10 == 0) {
            late.late_levels_list_set(levels);
            late.late_output_list_set(cutoff);
            late.processNumMessage(GRAPH::hashString("valin"),
                                   GRAPH::hashString("CONTOUR/late/p_obj-95/p_obj-27/number_obj-31"), 0.0, 70.0);
            late.processBangMessage(GRAPH::hashString("bangin"),
                                    GRAPH::hashString("CONTOUR/late/p_obj-95/p_obj-27/button_obj-17"), 0.0);
            rig.core.clearSignals();
        }
    }
    EXPECT_EQ(scope.count(), 0u);
}

// A prepare for another block length keeps the loop sounding; one for another rate
// changes its length and restarts it empty.
TEST(LateSection, PreparesKeepTheLoopUntilTheRateChanges)
{
    LateRig rig(48000.0, 64);
    rig.runFor(150.0);
    rig.configure();
    rig.impulseResponse(20);
    const std::vector<double> kept = rig.late().feedbackStore(0);
    EXPECT_GT(energy(kept), 0.0);
    rig.core.prepareToProcess(48000.0, 256);
    EXPECT_EQ(rig.late().feedbackStore(0), kept);
    rig.core.prepareToProcess(96000.0, 64);
    EXPECT_EQ(rig.late().loopLength(), GRAPH::Subpatcher_3304::loopLengthFor(96000.0));
    EXPECT_EQ(rig.late().loopLength(), 2 * GRAPH::Subpatcher_3304::loopLengthFor(48000.0));
    EXPECT_EQ(energy(rig.late().feedbackStore(0)), 0.0);
}

TEST(LateSection, SilentBeforeItsStartupEventsWhateverTheInputs)
{
    GRAPH::Subpatcher_3304 late; // no engine: the start-up events never run
    late.initialize();
    late.initializeObjects();
    late.prepareToProcess(48000.0, 64, false);
    late.startup();
    GRAPH::list levels{-39.0, -10.0, 13.0, 50.0};
    late.late_levels_list_set(levels);
    ASSERT_NE(late.bankA().channel(0).a0, 0.0);
    std::vector<std::vector<double>> in(16, std::vector<double>(64, 0.5)), out(16, std::vector<double>(64, 1.0));
    const double* ip[16];
    double* op[16];
    for (int k = 0; k < 16; ++k) {
        ip[k] = in[static_cast<std::size_t>(k)].data();
        op[k] = out[static_cast<std::size_t>(k)].data();
    }
    for (int b = 0; b < 20; ++b)
        late.process(ip, 16, op, 16, 64);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(energy(out[static_cast<std::size_t>(k)]), 0.0);
}

TEST(LateSection, EmptyBlockWritesNothing)
{
    LateRig rig(48000.0, 64);
    rig.run();
    const auto counter = rig.late().sampleCounter();
    rig.outputs[0][0] = 7.0;
    rig.late().process(rig.inPtrs, 16, rig.outPtrs, 16, 0);
    EXPECT_EQ(rig.late().sampleCounter(), counter);
    EXPECT_EQ(rig.outputs[0][0], 7.0);
}

TEST(LateSection, EachSampleRateChangeDeliversOneHundredMillisecondsLater)
{
    LateRig rig(48000.0, 480);
    rig.runFor(250.0);
    const int before = rig.host().seedLists;
    EXPECT_EQ(before, 2); // the first prepare and the start-up each arm one delivery
    rig.core.prepareToProcess(96000.0, 480);
    rig.run();
    rig.core.prepareToProcess(44100.0, 480);
    rig.rate = 44100.0;
    rig.runFor(300.0);
    EXPECT_EQ(rig.host().seedLists, before + 2);
    // The lengths follow the last rate; the decay filters were redesigned at once.
    EXPECT_NEAR(rig.late().networkA().delay(0), 20.5585 * 44.1, 1e-2);
}

} // namespace
