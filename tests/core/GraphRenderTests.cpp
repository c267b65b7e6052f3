// End to end through the engine with the binaural renderer in its slot: a stereo
// impulse at the default positions comes out of "out65" / "out66" as the two
// sources' head-related responses, the same on every run.

#include "GraphTestRig.h"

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
// puts a unit impulse on the given input and collects 200 ms of both outputs.
std::vector<double> renderImpulse(int input, EarEnergy& energy, GRAPH::Index hostInputs = 32)
{
    GraphRig rig;
    rig.hostInputs = hostInputs;
    rig.sendList("positions-to-GRAPH", list{-30, 0, 30, 0});
    rig.runMs(700);
    std::vector<double> collected;
    for (int block = 0; block < 20; ++block) {
        rig.inputs[input][0] = block == 0 ? 1.0 : 0.0;
        rig.run();
        for (GRAPH::Index i = 0; i < GraphRig::kBlock; ++i) {
            collected.push_back(rig.outputs[0][i]);
            collected.push_back(rig.outputs[1][i]);
            energy.left += rig.outputs[0][i] * rig.outputs[0][i];
            energy.right += rig.outputs[1][i] * rig.outputs[1][i];
        }
    }
    return collected;
}

} // namespace

TEST(GraphRender, StereoImpulseRendersEachSourceToItsSide)
{
    EarEnergy left, right;
    const auto fromLeft = renderImpulse(0, left);
    const auto fromRight = renderImpulse(1, right);

    for (double v : fromLeft)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(left.left, 0.0);
    EXPECT_GT(left.left, 1.5 * left.right);   // the source at -30 is louder on the left ear
    EXPECT_GT(right.right, 1.5 * right.left); // and its mirror on the right ear

    EarEnergy again;
    EXPECT_EQ(renderImpulse(0, again), fromLeft); // identical across runs

    // A host with two channels: the missing inlets read silence, nothing changes.
    EarEnergy stereoHost;
    EXPECT_EQ(renderImpulse(0, stereoHost, 2), fromLeft);
}
