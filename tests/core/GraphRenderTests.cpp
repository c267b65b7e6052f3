// End to end through the engine: a stereo impulse at the default positions
// reaches the renderer's first ear pair as the two sources' head-related
// responses, and "out65" / "out66" after post processing carry it to the side of
// its source, the same on every run.

#include "GraphTestRig.h"
#include "patcher/core/GraphParameters.h"

#include <cmath>
#include <vector>

using namespace GRAPH;
using qvltest::GraphRig;

namespace {

struct EarEnergy {
    double left = 0.0;
    double right = 0.0;
};

// Sends positions [-30, 0, 30, 0], lets start-up and the crossfades settle, then
// puts a unit impulse on the given input and collects 200 ms of both outputs
// (and of the renderer's first ear pair into `ears`).
std::vector<double> renderImpulse(int input, EarEnergy& energy, GRAPH::Index hostInputs = 32,
                                  std::vector<double>* ears = nullptr)
{
    GraphRig rig;
    rig.hostInputs = hostInputs;
    rig.sendList("positions-to-GRAPH", list{-30, 0, 30, 0});
    rig.runMs(700);
    std::vector<double> collected;
    for (int block = 0; block < 20; ++block) {
        rig.inputs[static_cast<std::size_t>(input)][0] = block == 0 ? 1.0 : 0.0;
        rig.run();
        for (GRAPH::Index i = 0; i < GraphRig::kBlock; ++i) {
            if (ears != nullptr) {
                ears->push_back(rig.top().earSignal(0)[i]);
                ears->push_back(rig.top().earSignal(1)[i]);
            }
            collected.push_back(rig.outputs[0][i]);
            collected.push_back(rig.outputs[1][i]);
            energy.left += rig.outputs[0][i] * rig.outputs[0][i];
            energy.right += rig.outputs[1][i] * rig.outputs[1][i];
        }
    }
    return collected;
}

// The same impulse through a renderer of its own with the graph's ten sources
// (the stereo pair on ear pair 0, the room on ear pair 1): the first ear pair.
std::vector<double> renderReference(int input)
{
    BinauralRenderer r(&BinaryData::getNamedResource);
    r.prepare(GraphRig::kRate, static_cast<int>(GraphRig::kBlock), {"hrtf_movie_hd_%i_bino", "hrtf_music_hd_%i_bino"});
    const float az[10] = {-30, 30, -45, 45, 135, -135, -45, 45, 135, -135};
    const float el[10] = {0, 0, 45, 45, 45, 45, -35, -35, -35, -35};
    const float pairs[10] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<std::vector<double>> in(40, std::vector<double>(GraphRig::kBlock, 0.0));
    std::vector<std::vector<double>> out(4, std::vector<double>(GraphRig::kBlock, 0.0));
    const double* ins[40];
    double* outs[4];
    for (std::size_t k = 0; k < 40; ++k)
        ins[k] = in[k].data();
    for (std::size_t k = 0; k < 4; ++k)
        outs[k] = out[k].data();
    std::vector<double> collected;
    for (int block = -10; block < 20; ++block) {
        in[static_cast<std::size_t>(input)][0] = block == 0 ? 1.0 : 0.0;
        r.selectDataset("hrtf_music_hd_%i_bino");
        r.setSources(az, el, {}, pairs);
        r.render(ins, 40, outs, 4, static_cast<int>(GraphRig::kBlock));
        if (block < 0)
            continue;
        for (GRAPH::Index i = 0; i < GraphRig::kBlock; ++i) {
            collected.push_back(out[0][i]);
            collected.push_back(out[1][i]);
        }
    }
    return collected;
}

} // namespace

TEST(GraphRender, StereoImpulseRendersEachSourceToItsSide)
{
    EarEnergy left, right;
    std::vector<double> earsLeft, earsRight;
    const auto fromLeft = renderImpulse(0, left, 32, &earsLeft);
    const auto fromRight = renderImpulse(1, right, 32, &earsRight);

    for (double v : fromLeft)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(left.left, 0.0);
    EXPECT_GT(left.left, 1.5 * left.right);   // the source at -30 is louder on the left ear
    EXPECT_GT(right.right, 1.5 * right.left); // and its mirror on the right ear

    // The renderer's first ear pair: exactly the two sources' responses from the
    // Music dataset of the rate.
    EXPECT_EQ(earsLeft, renderReference(0));
    EXPECT_EQ(earsRight, renderReference(1));

    // Identical across runs up to the renderer; post processing's modulation is
    // seeded afresh for every instance, so its output only stays on the same side.
    EarEnergy again;
    std::vector<double> earsAgain;
    renderImpulse(0, again, 32, &earsAgain);
    EXPECT_EQ(earsAgain, earsLeft);
    EXPECT_GT(again.left, 1.5 * again.right);

    // A host with two channels: the missing inlets read silence, nothing changes.
    EarEnergy stereoHost;
    std::vector<double> earsStereoHost;
    renderImpulse(0, stereoHost, 2, &earsStereoHost);
    EXPECT_EQ(earsStereoHost, earsLeft);
}

// "Volume" scales the output by its decibels, 10^(dB / 20), across its range: the same
// quiet tone through instances alike but for the volume (and for their modulation,
// seeded alike), far below where the limiter acts.
TEST(GraphRender, VolumeScalesTheOutputByItsDecibels)
{
    auto level = [](double dB) {
        GraphRig rig;
        rig.top().seedModulation([] { return 4711.0; });
        rig.setParameter(GRAPH::core::kVolumeParam, dB);
        rig.runMs(300);
        double sum = 0.0, phase = 0.0;
        for (int block = 0; block < 50; ++block) {
            for (GRAPH::Index i = 0; i < GraphRig::kBlock; ++i) {
                rig.inputs[0][i] = 0.01 * std::sin(phase);
                phase += 2.0 * M_PI * 1000.0 / GraphRig::kRate;
            }
            rig.run();
            for (GRAPH::Index i = 0; block >= 25 && i < GraphRig::kBlock; ++i)
                sum += rig.outputs[0][i] * rig.outputs[0][i] + rig.outputs[1][i] * rig.outputs[1][i];
        }
        return std::sqrt(sum);
    };
    const double reference = level(0.0);
    ASSERT_GT(reference, 0.0);
    for (const double dB : {-18.0, -7.5, 6.0, 18.0})
        EXPECT_NEAR(20.0 * std::log10(level(dB) / reference), dB, 0.05) << dB;
}

// A restart starts the graph again as a new one starts, keeping what was set: after any
// history, a graph set alike (and seeded alike) renders the same samples as a new one,
// each prepared as the plug-in prepares (restart, the sound forgotten, a second of
// silence). Noise on four inputs with the room, Movie and a head turned, after
// a history of other settings and sound.
TEST(GraphRender, ARestartedGraphRendersAsANewOneSetAlike)
{
    const auto setUp = [](GraphRig& rig, double contour, double mode, double volume, double yaw) {
        rig.sendList("positions-to-GRAPH", list{-30, 0, 30, 0, 0, 0, 110, 0});
        rig.sendList("HT-to-GRAPH", list{yaw, 0, 0});
        rig.setParameter(GRAPH::core::kHeadTrackerParam, 1.0);
        rig.setParameter(GRAPH::core::kContourParam, contour);
        rig.setParameter(GRAPH::core::kModeParam, mode);
        rig.setParameter(GRAPH::core::kVolumeParam, volume);
        rig.run();
    };
    const auto prepare = [](GraphRig& rig) {
        rig.core.restart();
        rig.core.clearSignals();
        for (auto& channel : rig.inputs)
            std::fill(channel.begin(), channel.end(), 0.0);
        rig.runMs(1000);
        rig.core.rewindSignals();
    };
    const auto noise = [](GraphRig& rig, int blocks, std::uint64_t seed) {
        std::vector<double> out;
        for (int block = 0; block < blocks; ++block) {
            for (std::size_t k = 0; k < 4; ++k)
                for (GRAPH::Index i = 0; i < GraphRig::kBlock; ++i) {
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    rig.inputs[k][i] = 0.1 * (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5);
                }
            rig.run();
            out.insert(out.end(), rig.outputs[0].begin(), rig.outputs[0].end());
            out.insert(out.end(), rig.outputs[1].begin(), rig.outputs[1].end());
        }
        return out;
    };
    GraphRig fresh;
    fresh.top().seedModulation([] { return 4711.0; });
    setUp(fresh, 2.0, 1.0, -6.0, 40.0);
    prepare(fresh);
    const auto expected = noise(fresh, 300, 1);

    GraphRig used;
    used.top().seedModulation([] { return 4711.0; });
    setUp(used, 0.0, 0.0, 3.0, -70.0);
    noise(used, 150, 2);
    setUp(used, 3.0, 1.0, 0.0, 10.0);
    noise(used, 170, 3);
    setUp(used, 2.0, 1.0, -6.0, 40.0);
    noise(used, 50, 4);
    prepare(used);
    const auto rendered = noise(used, 300, 1);

    std::size_t differing = 0, first = rendered.size();
    for (std::size_t i = 0; i < rendered.size(); ++i)
        if (rendered[i] != expected[i]) {
            first = std::min(first, i);
            ++differing;
        }
    EXPECT_EQ(differing, 0u) << "from sample pair " << first / 2;
    double level = 0.0;
    for (double v : expected)
        level = std::max(level, std::fabs(v));
    EXPECT_GT(level, 0.01);
}
