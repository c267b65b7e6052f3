/*
 * Checks a two-channel feedback-delay stage by feeding it known signals and comparing its outputs
 * with values worked out by hand. A small rig owns the clock and the stage, delivers the start-up
 * values and then processes signals block by block. The child starts muted, so tests that need the
 * delayed cross-feed clear its mute before running. The last test drives that mute through the
 * settings list instead and processes no audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "patcher/post/ClockQueue.h"
#include "patcher/post/FeedbackDelay.h"
#include "tests/post/PostFixtures.h"

using namespace GRAPH::post;
using namespace posttest;

namespace {

// The clock is declared before the stage so that it outlives the stage, which is given its
// address.
struct StageRig {
    ClockQueue clock;
    Subpatcher_3360 stage;
    std::int64_t block;

    StageRig(double rate, std::int64_t blockSize) : block(blockSize)
    {
        stage.initialize(&clock);
        stage.prepareToProcess(rate, blockSize, false);
        stage.child().startup();
        clock.runDue(0.0 + 1e-9); // the three start-up values, due at time 0
    }
    void run(const std::vector<double>& x1, const std::vector<double>& x2, std::vector<double>& y1,
             std::vector<double>& y2)
    {
        y1.assign(x1.size(), 0.0);
        y2.assign(x2.size(), 0.0);
        // Every step passes a full block, so the input length must be a multiple of the block
        // size.
        for (std::size_t i = 0; i < x1.size(); i += static_cast<std::size_t>(block))
            stage.process(x1.data() + i, x2.data() + i, y1.data() + i, y2.data() + i, block);
    }
};

} // namespace

TEST(FeedbackDelay, MutedChildPassesTheInputsUnchanged)
{
    StageRig rig(48000.0, 128);
    EXPECT_EQ(rig.stage.child().muted, 1);
    const auto a = noise(1024, 1.0, 31), b = noise(1024, 1.0, 32);
    std::vector<double> y1, y2;
    rig.run(a, b, y1, y2);
    EXPECT_TRUE(bitEqual(y1.data(), a.data(), a.size()));
    EXPECT_TRUE(bitEqual(y2.data(), b.data(), b.size()));
}

TEST(FeedbackDelay, StartupValuesAndDelayPerRate)
{
    struct Case {
        double rate;
        std::size_t delay;
    };
    // The expected delay is 0.07 ms rounded to the nearest sample: 3.36 gives 3 at 48000, 6.72
    // gives 7 at 96000.
    for (const Case c : {Case{44100, 3}, Case{48000, 3}, Case{88200, 6}, Case{96000, 7}, Case{192000, 13}}) {
        StageRig rig(c.rate, 64);
        auto& child = rig.stage.child();
        EXPECT_EQ(child.attenuation[0], 0.5);
        EXPECT_EQ(child.feedback[1], 1.0);
        EXPECT_EQ(child.delayValueMs(), 0.07);
        child.muted = 0;
        std::vector<double> x1(256, 0.0), x2(256, 0.0), y1, y2;
        x1[0] = 1.0;
        rig.run(x1, x2, y1, y2);
        for (std::size_t i = 1; i < c.delay; ++i)
            EXPECT_EQ(y2[i], 0.0) << c.rate;
        EXPECT_LT(y2[c.delay], 0.0) << c.rate;
    }
}

TEST(FeedbackDelay, ImpulseCrossesInvertedHalvedAndLowPassed)
{
    StageRig rig(44100.0, 64);
    rig.stage.child().muted = 0;
    std::vector<double> x1(64, 0.0), x2(64, 0.0), y1, y2;
    x1[0] = 1.0;
    rig.run(x1, x2, y1, y2);
    // About 0.759 here, so the right output is near -0.190 at sample 3 and -0.046 at sample 4.
    const double a = std::min(0.99999, std::max(1e-5, 1.0 - std::exp(-2.0 * M_PI * 10000.0 / 44100.0)));
    // Line A: left to right, 3 samples, inverted, times 0.5 (attenuation) and 0.5 (output gain).
    EXPECT_EQ(y2[0], 0.0); // the stage adds the child's right output to input 2 (0 here)
    EXPECT_EQ(y1[0], 1.0); // and its left output to input 1
    EXPECT_DOUBLE_EQ(y2[3], 0.5 * a * -0.5);
    EXPECT_DOUBLE_EQ(y2[4], 0.5 * (1.0 - a) * a * -0.5);
    // Line A's signal feeds line B in the same block: 3 more samples, inverted and halved again.
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_EQ(y1[i], 0.0) << i;
    // The factor a appears once although the impulse has crossed twice; two inversions make the
    // sign positive, giving about 0.095.
    EXPECT_DOUBLE_EQ(y1[6], 0.5 * a * 0.25);
}

TEST(FeedbackDelay, DelayListSetsTheChildsMute)
{
    StageRig rig(48000.0, 64);
    rig.stage.delay_wrapper_list_set(view(delayLists[1]));
    EXPECT_EQ(rig.stage.child().muted, 1);
    EXPECT_EQ(rig.stage.child().controlValue, 0.0);
    rig.stage.delay_wrapper_list_set(std::vector<double>{0.5});
    EXPECT_EQ(rig.stage.child().muted, 0);
    EXPECT_EQ(rig.stage.child().controlValue, 0.5);
    // The child is unmuted beforehand, so this shows that an empty list leaves the mute as it was.
    rig.stage.delay_wrapper_list_set(view(delayLists[0])); // "Contour" 0: an empty list
    EXPECT_EQ(rig.stage.child().muted, 0);
    rig.stage.delay_wrapper_list_set(std::vector<double>{0, std::nan("")});
    EXPECT_EQ(rig.stage.child().muted, 1);
}
