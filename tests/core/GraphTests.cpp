// The whole graph driven through the engine: start-up, parameters and presets,
// inports and the head-tracking gate, source directions, matrix routing and
// the crossfades, with the stand-in sections in their slots.

#include "GraphTestRig.h"

#include "patcher/core/GraphParameters.h"
#include "patcher/core/GraphTexts.h"
#include "runtime/PatcherState.h"
#include "runtime/PresetJson.h"

#include <cmath>
#include <limits>

using namespace GRAPH;
using namespace GRAPH::core;
using qvltest::GraphRig;
using qvltest::TopPatcher;

namespace {

const std::vector<double> kStereoWithRoom = {-30,  0,  30,  0,   -45, 45,  45,  45,  135,  45,
                                             -135, 45, -45, -35, 45,  -35, 135, -35, -135, -35};
const std::vector<double> kStereoEarPairs = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Non-zero matrix targets as (input, output, gain).
std::vector<std::tuple<int, int, double>> routedCells(const SignalMatrix& m)
{
    std::vector<std::tuple<int, int, double>> cells;
    for (int k = 0; k < 40; ++k)
        for (int j = 0; j < 40; ++j)
            if (m.target(k, j) != 0.0)
                cells.emplace_back(k, j, m.target(k, j));
    return cells;
}

std::vector<std::tuple<int, int, double>> expectedRouting(int sources)
{
    std::vector<std::tuple<int, int, double>> cells;
    for (int m = 0; m < sources; ++m)
        cells.emplace_back(m, m, 1.0);
    for (int k = 0; k < 8; ++k)
        cells.emplace_back(32 + k, sources + k, 1.0);
    std::sort(cells.begin(), cells.end());
    return cells;
}

} // namespace

TEST(GraphTop, ShapeChildrenAndTags)
{
    GraphRig rig;
    auto& top = rig.top();
    EXPECT_EQ(top.getNumParameters(), 6u);
    EXPECT_EQ(top.getNumInputChannels(), 32u);
    EXPECT_EQ(top.getNumOutputChannels(), 3u);
    EXPECT_STREQ(top.getMessageInfo(0).tag, "HT-to-GRAPH");
    EXPECT_STREQ(top.getMessageInfo(1).tag, "positions-to-GRAPH");
    EXPECT_EQ(top.getMessageInfo(2).type, MessageIOTypeNone);
    EXPECT_STREQ(top.getParameterName(6), "bogus");
    EXPECT_EQ(top.convertFromNormalizedParameterValue(9, 3.0), 1.0);
    const char* names[] = {"p_obj-109", "uzi",       "CONTOUR", "TOVIK",    "xfade[2]", "POST",    "STORE",
                           "remove[1]", "matrixrot", "add",     "xfade[1]", "remove",   "routing", "xfade"};
    for (int i = 0; i < 14; ++i)
        EXPECT_STREQ(TopPatcher::childName(i), names[i]);
    for (const char* tag : {"positions-to-GRAPH", "toggle_obj-98", "matrixrot/message_obj-11", "add/message_obj-5",
                            "xfade[2]/number_obj-164", "xfade/button_obj-117"})
        EXPECT_STREQ(top.resolveTag(hashString(tag)), tag);
    EXPECT_STREQ(top.resolveTag(hashString("no such tag")), "");
    EXPECT_STREQ(top.resolveTag(0), "");

    ParameterInfo info;
    top.getParameterInfo(kVolumeParam, &info);
    EXPECT_EQ(info.min, -18.0);
    EXPECT_STREQ(info.unit, "dB");
    EXPECT_TRUE(info.visible && info.saveable);
    top.getParameterInfo(kModeParam, &info);
    EXPECT_EQ(info.steps, 2);
    EXPECT_STREQ(info.enumValues[1], "Movie");
}

TEST(GraphTop, StartupReplaysParametersInOrderAndAppliesDefaultPositions)
{
    GraphRig rig;
    // Right after initialisation: the renderer's default lists, an all-zero matrix.
    EXPECT_EQ(rig.directions(), kStereoWithRoom);
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs);
    EXPECT_TRUE(routedCells(rig.top().matrix()).empty());

    rig.run();
    const auto order = rig.recorder.indices();
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<ParameterIndex>(order.begin(), order.begin() + 6),
              (std::vector<ParameterIndex>{kModeParam, kContourParam, kLimiterParam, kHeadTrackerParam, kVolumeParam,
                                           kOrientationParam}));
    EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(2));
    EXPECT_TRUE(rig.top().roomMuted()); // until the first "Contour" value arrives at 30 ms
    rig.runMs(40);
    EXPECT_FALSE(rig.top().roomMuted());
}

TEST(GraphTop, StereoAtContourOneRoutesTenSources)
{
    GraphRig rig;
    rig.runMs(50);
    rig.sendList("positions-to-GRAPH", list{-30, 0, 30, 0});
    rig.run();
    EXPECT_EQ(rig.directions(), kStereoWithRoom);
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs);
    EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(2));

    // 5.1: the room moves to renderer inputs 7 ... 14 and the old cells are cleared.
    rig.sendList("positions-to-GRAPH", list{-30, 0, 30, 0, 0, 0, 0, 0, -110, 0, 110, 0});
    rig.run();
    EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(6));
    EXPECT_EQ(rig.earPairs(), (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(rig.directions().size(), 28u);

    // 32 sources: the room takes renderer inputs 33 ... 40.
    list many;
    for (int i = 0; i < 64; ++i)
        many.push(i % 2 == 0 ? i : 0);
    rig.sendList("positions-to-GRAPH", many);
    rig.run();
    EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(32));
}

TEST(GraphTop, PannerTakesThePageDirectionsInWholeDegreesWhileTheRendererTakesHalfDegrees)
{
    GraphRig rig;
    rig.runMs(50);
    rig.setParameter(kOrientationParam, 10);
    rig.sendList("positions-to-GRAPH", list{-30.7, 10.9, -0.5, 0.3});
    rig.run();
    const auto& room = rig.top().room();
    EXPECT_EQ(room.voice(0).azimuth(), -30.0);
    EXPECT_EQ(room.voice(0).elevation(), 10.0);
    EXPECT_EQ(room.voice(1).azimuth(), 0.0);
    // Two sources: the voices beyond them are muted.
    EXPECT_FALSE(room.voice(0).muteFlag);
    EXPECT_FALSE(room.voice(1).muteFlag);
    EXPECT_TRUE(room.voice(2).muteFlag);
    const auto d = rig.directions();
    EXPECT_EQ(std::vector<double>(d.begin(), d.begin() + 4), (std::vector<double>{-20.5, 11, 9.5, 0.5}));
}

TEST(GraphTop, ContourZeroDropsTheRoomFromTheRendererButKeepsItsRouting)
{
    GraphRig rig;
    rig.runMs(50);
    rig.setParameter(kContourParam, 0);
    rig.runMs(20);
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs); // not before the bottom of the dip
    rig.runMs(20);
    EXPECT_EQ(rig.directions(), (std::vector<double>{-30, 0, 30, 0}));
    EXPECT_EQ(rig.earPairs(), (std::vector<double>{0, 0}));
    EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(2));
    EXPECT_EQ(rig.top().externaliserSwitch(), 0.0);
    rig.runMs(500);
    EXPECT_TRUE(rig.top().roomMuted());
    // A muted room does not run: its voices stand still until it is back.
    const auto counter = [&rig] { return rig.top().room().earlyVoice(0).sampleCounter(); };
    const auto stopped = counter();
    rig.runMs(100);
    EXPECT_EQ(counter(), stopped);

    rig.setParameter(kContourParam, 2);
    rig.runMs(40);
    EXPECT_FALSE(rig.top().roomMuted());
    EXPECT_GT(counter(), stopped);
    // The room is back, its rings at the elevations the list store keeps for Contour 2.
    EXPECT_EQ(rig.directions(), (std::vector<double>{-30,  0,  30,  0,   -45, 40,  45,  40,  135,  40,
                                                     -135, 40, -45, -20, 45,  -20, 135, -20, -135, -20}));
    EXPECT_EQ(rig.top().externaliserSwitch(), 0.0);
    rig.runMs(500);
    EXPECT_EQ(rig.top().externaliserSwitch(), 1.0);
}

TEST(GraphTop, TwoContourChangesApartWithinTheDipArriveInTurn)
{
    GraphRig rig;
    rig.runMs(600);
    rig.setParameter(kContourParam, 0);
    rig.setParameter(kContourParam, 2, 15.0);
    rig.runMs(40); // the 0 arrived at 30 ms
    EXPECT_EQ(rig.earPairs(), (std::vector<double>{0, 0}));
    rig.runMs(10); // the 2 at 45 ms
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs);
    rig.runMs(110); // both returns have run: the output is back at full level
    EXPECT_EQ(rig.top().outputCrossfade().position(), 0.0);
    EXPECT_FALSE(rig.top().roomMuted());
}

TEST(GraphTop, OrientationTurnsEverySource)
{
    GraphRig rig;
    rig.runMs(50);
    rig.setParameter(kOrientationParam, 90);
    rig.run();
    EXPECT_EQ(rig.directions(), (std::vector<double>{60,  0,  120, 0,   45,  45,  135,  45,  -135, 45,
                                                     -45, 45, 45,  -35, 135, -35, -135, -35, -45,  -35}));
}

TEST(GraphTop, HeadTrackingPassesOnlyThroughTheOpenGate)
{
    GraphRig rig;
    rig.runMs(50);
    rig.sendList("HT-to-GRAPH", list{30, 0, 0});
    rig.run();
    EXPECT_EQ(rig.directions(), kStereoWithRoom); // gate closed

    rig.setParameter(kHeadTrackerParam, 1);
    rig.run();
    rig.sendList("HT-to-GRAPH", list{30, 0, 0});
    rig.run();
    const auto turned = rig.directions();
    ASSERT_EQ(turned.size(), kStereoWithRoom.size());
    for (std::size_t i = 0; i < turned.size(); i += 2) {
        double expected = kStereoWithRoom[i] - 30.0;
        if (expected <= -180.0)
            expected += 360.0;
        EXPECT_EQ(turned[i], expected) << i;
        EXPECT_EQ(turned[i + 1], kStereoWithRoom[i + 1]) << i;
    }

    // Non-finite angles are dropped at the inport.
    rig.sendList("HT-to-GRAPH", list{kNaN, 0, 0});
    rig.run();
    EXPECT_EQ(rig.directions(), turned);

    // Switching off turns the scene back; later tracker lists are ignored.
    rig.setParameter(kHeadTrackerParam, 0);
    rig.run();
    EXPECT_EQ(rig.directions(), kStereoWithRoom);
    EXPECT_EQ(GraphRig::values(rig.top().lastRotationAngles()), (std::vector<double>{0, 0, 0}));
    rig.sendList("HT-to-GRAPH", list{45, 0, 0});
    rig.run();
    EXPECT_EQ(rig.directions(), kStereoWithRoom);
}

TEST(GraphTop, HeadTrackingRateLimiterKeepsOnlyTheNewestListWithinOneMillisecond)
{
    GraphRig rig;
    rig.runMs(50);
    rig.setParameter(kHeadTrackerParam, 1);
    rig.run();
    // Blocks of 12 samples (0.25 ms) to watch the limiter's interval.
    rig.sendList("HT-to-GRAPH", list{10, 0, 0});
    rig.sendList("HT-to-GRAPH", list{20, 0, 0}, 0.1);
    rig.sendList("HT-to-GRAPH", list{30, 0, 0}, 0.2);
    rig.run(1, 12);
    EXPECT_EQ(GraphRig::values(rig.top().lastRotationAngles()), (std::vector<double>{10, 0, 0}));
    rig.run(3, 12); // 1 ms after the first: the newest held list
    EXPECT_EQ(GraphRig::values(rig.top().lastRotationAngles()), (std::vector<double>{30, 0, 0}));
    EXPECT_EQ(rig.directions()[0], -60.0);
}

TEST(GraphTop, ModeDipsTheOutputAndSwitchesTheDatasetAtOnce)
{
    GraphRig rig;
    rig.runMs(500); // let the start-up crossfades settle
    EXPECT_EQ(rig.top().outputCrossfade().position(), 0.0);
    rig.setParameter(kModeParam, 1);
    rig.run();
    EXPECT_EQ(rig.top().renderer().modeList[0], 1.0);    // the dataset follows at once
    EXPECT_EQ(rig.top().post().section().toggle20, 0.0); // post processing waits for the dip
    // The way down ends at the start of the block the delivery at 150 ms falls in
    // (140 ms with 10 ms blocks), so the switch happens in silence.
    EXPECT_NEAR(rig.top().outputCrossfade().position(), 10.0 / 140.0, 1e-9);
    rig.runMs(140);
    EXPECT_NEAR(rig.top().outputCrossfade().position(), 1.0, 1e-9); // silent at 150 ms
    rig.run();
    EXPECT_EQ(rig.top().post().section().toggle20, 1.0); // Movie: the Music bank is muted
    rig.runMs(130);
    EXPECT_NEAR(rig.top().outputCrossfade().position(), 1.0, 1e-9); // held until 300 ms
    // The return at 300 ms falls on the end of the block that starts at 290 ms,
    // where the ramp starts.
    rig.runMs(80);
    EXPECT_NEAR(rig.top().outputCrossfade().position(), 1.0 - 80.0 / 150.0, 1e-9);
    rig.runMs(80);
    EXPECT_EQ(rig.top().outputCrossfade().position(), 0.0);
}

TEST(GraphTop, ContourThreeZeroThreeWithinTheMuteDelayLeavesTheRoomRunning)
{
    GraphRig rig;
    rig.runMs(600);
    rig.setParameter(kContourParam, 3);
    rig.runMs(100);
    rig.setParameter(kContourParam, 0);
    rig.runMs(100);
    rig.setParameter(kContourParam, 3);
    rig.runMs(700); // past both delays of the 0
    EXPECT_FALSE(rig.top().roomMuted());
    EXPECT_EQ(rig.top().externaliserSwitch(), 1.0);

    // 0 → 3 → 0: the switch-on scheduled by the 3 does not fire while Contour is 0.
    rig.setParameter(kContourParam, 0);
    rig.runMs(100);
    rig.setParameter(kContourParam, 3);
    rig.runMs(100);
    rig.setParameter(kContourParam, 0);
    rig.runMs(800);
    EXPECT_TRUE(rig.top().roomMuted());
    EXPECT_EQ(rig.top().externaliserSwitch(), 0.0);
}

TEST(GraphTop, InvalidInputsAreIgnored)
{
    GraphRig rig;
    rig.runMs(50);
    rig.setParameter(kVolumeParam, 6);
    rig.run();
    const double gain = rig.top().post().section().volumeGain[0];
    EXPECT_NEAR(gain, std::pow(10.0, 0.3), 1e-12);
    // A NaN keeps the parameter's value and reports nothing.
    rig.recorder.events.clear();
    for (std::size_t i = 0; i < kNumGraphParameters; ++i)
        rig.setParameter(i, kNaN);
    rig.runMs(200);
    EXPECT_TRUE(rig.recorder.events.empty());
    EXPECT_EQ(rig.top().getParameterValue(kVolumeParam), 6.0);
    EXPECT_EQ(rig.top().getParameterValue(kContourParam), 1.0);
    EXPECT_EQ(rig.top().post().section().volumeGain[0], gain);

    // Positions that are odd, longer than 32 pairs or not finite leave the directions.
    list tooLong;
    for (int i = 0; i < 66; ++i)
        tooLong.push(0);
    for (list bad : {list{-30, 0, 30}, list{-30, kNaN, 30, 0}, list{0, std::numeric_limits<double>::infinity()},
                     tooLong, list{}}) {
        rig.sendList("positions-to-GRAPH", bad);
        rig.run();
        EXPECT_EQ(rig.directions(), kStereoWithRoom);
        EXPECT_EQ(rig.earPairs(), kStereoEarPairs);
        EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(2));
    }
}

TEST(GraphTop, BoxMessagesAndEmptyBlocks)
{
    GraphRig rig;
    rig.runMs(50);
    // A number box with format 0 truncates: "valin" 0.7 to the Contour box delivers 0.
    rig.sendNumber("valin", "number_obj-63", 0.7);
    rig.run();
    EXPECT_EQ(rig.earPairs(), (std::vector<double>{0, 0}));
    rig.sendNumber("format", "number_obj-63", 6);
    rig.sendNumber("valin", "number_obj-63", 0.7);
    rig.run();
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs);

    // "listin" sets the default-positions box; a "listin" bang sends it as positions.
    rig.core.scheduleEvent(
        MessageEvent(hashString("listin"), hashString("message_obj-247"), rig.now(), new list{10, 0, 20, 0, 30, 0}));
    rig.run();
    EXPECT_EQ(rig.directions().size(), 20u);
    rig.core.scheduleEvent(MessageEvent::bang(hashString("listin"), hashString("message_obj-247"), rig.now()));
    rig.run();
    EXPECT_EQ(routedCells(rig.top().matrix()), expectedRouting(3));

    // "valin" to the crossfade's ramp-time box changes only the value it shows.
    rig.sendNumber("valin", "xfade[2]/number_obj-164", 77);
    rig.run();
    EXPECT_EQ(rig.top().outputCrossfade().shownRampTime(), 77.0);
    EXPECT_EQ(rig.top().outputCrossfade().ramp().rampTime(), 30.0);

    // A block of 0 frames runs every stage and moves nothing.
    const auto before = rig.top().samplesProcessed();
    rig.run(1, 0);
    EXPECT_EQ(rig.top().samplesProcessed(), before);
}

// Odd messages from outside neither hang the graph nor reach undefined conversions.
TEST(GraphTop, OddFormatAndTransportMessagesAreHarmless)
{
    GraphRig rig;
    rig.runMs(50);
    // A NaN format keeps the box's format: format 6 stays, so 0.7 is not truncated.
    rig.sendNumber("format", "number_obj-63", 6);
    rig.sendNumber("format", "number_obj-63", kNaN);
    rig.sendNumber("valin", "number_obj-63", 0.7);
    rig.run();
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs);
    rig.sendNumber("format", "xfade[2]/number_obj-164", kNaN);
    rig.sendNumber("valin", "xfade[2]/number_obj-164", 12.5);
    rig.run();
    EXPECT_EQ(rig.top().outputCrossfade().shownRampTime(), 12.5);

    // Huge, infinite and NaN tick counts end at once and leave the transport finite.
    const double inf = std::numeric_limits<double>::infinity();
    for (double ticks : {1e300, inf, -inf, kNaN, 1e12}) {
        rig.core.scheduleEvent(PositionEvent{rig.now(), 3.0, 2.0, ticks});
        rig.run();
        EXPECT_TRUE(std::isfinite(rig.top().beatTimeOffset())) << ticks;
    }
    // 960 ticks in 4/4 are two beats: bar 1, beat 3 → offset 2 beats (no time passed).
    rig.core.scheduleEvent(PositionEvent{rig.now(), 1.0, 1.0, 960.0 + 1e-9});
    rig.run();
    EXPECT_NEAR(rig.top().beatTimeOffset() + rig.top().beatTimeAt(rig.now()), 2.0, 1e-6);
}

TEST(GraphTop, ListinReplacesTheRoomEarPairsTheNextPositionsUse)
{
    GraphRig rig;
    rig.runMs(50);
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs);
    // The room's eight channels onto pairs 0, 0, 0, 0, 1, 1, 1, 1 instead of all on 1.
    rig.core.scheduleEvent(MessageEvent(hashString("listin"), hashString("routing/message_obj-240"), rig.now(),
                                        new list{0, 0, 0, 0, 1, 1, 1, 1}));
    rig.run();
    EXPECT_EQ(rig.earPairs(), kStereoEarPairs); // replacing the box sends nothing
    rig.setParameter(kContourParam, 2);
    rig.runMs(60);
    EXPECT_EQ(rig.earPairs(), (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(GraphTop, PresetRoundTripReplaysInPresetOrder)
{
    UniquePresetPtr saved;
    {
        GraphRig rig;
        rig.run();
        rig.setParameter(kModeParam, 1);
        rig.setParameter(kContourParam, 3);
        rig.setParameter(kOrientationParam, -45.5);
        rig.setParameter(kLimiterParam, 0);
        rig.setParameter(kHeadTrackerParam, 1);
        rig.setParameter(kVolumeParam, -7.25);
        rig.runMs(50);
        auto state = rig.core.getPresetSync();
        ASSERT_TRUE(state);
        const ValueHolder* id = state->find("__presetid");
        ASSERT_NE(id, nullptr);
        EXPECT_STREQ(id->get<String>().c_str(), "graph");
        saved = std::make_unique<PatcherState>();
        copyPreset(*state, *saved);
        for (int i = 0; i < 14; ++i)
            EXPECT_TRUE(saved->getSubState("__sps").containsValue(TopPatcher::childName(i))) << i;
    }
    GraphRig fresh;
    fresh.run();
    fresh.recorder.events.clear();
    fresh.core.setPresetSync(std::move(saved));
    EXPECT_EQ(fresh.recorder.indices(), (std::vector<ParameterIndex>{kHeadTrackerParam, kVolumeParam, kModeParam,
                                                                     kLimiterParam, kContourParam, kOrientationParam}));
    const double expected[] = {1, 3, -45.5, 0, 1, -7.25};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(fresh.top().getParameterValue(i), expected[i]) << i;
}

TEST(GraphTop, TransportKeepsTheLatestChangesBetweenBlocks)
{
    GraphRig rig;
    rig.run();
    const double t0 = rig.now();
    EXPECT_EQ(GraphRig::values(rig.top().beatTimeChanges()), (std::vector<double>{0, 0}));

    // The tempo in force changes nothing.
    rig.core.scheduleEvent(TempoEvent{t0, 120.0});
    rig.run();
    EXPECT_EQ(GraphRig::values(rig.top().beatTimeChanges()), (std::vector<double>{0, 0}));

    // Running at 120 BPM: two beats per second. Two tempo changes in one block
    // leave only the last pair after it.
    const double t1 = rig.now();
    rig.core.scheduleEvent(TransportEvent{t1, RUNNING});
    rig.run(100);
    EXPECT_NEAR(rig.top().beatTimeAt(t1 + 1000.0), 2.0, 1e-9);
    const double t2 = rig.now();
    rig.core.scheduleEvent(TempoEvent{t2 + 1.0, 60.0});
    rig.core.scheduleEvent(TempoEvent{t2 + 5.0, 90.0});
    rig.run();
    const auto changes = GraphRig::values(rig.top().beatTimeChanges());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_NEAR(changes[1], t2 + 5.0, 1e-9);

    // A beat time 0.0005 away from the computed one is still recorded.
    const double t3 = rig.now();
    const double beat = rig.top().beatTimeAt(t3);
    rig.core.scheduleEvent(BeatTimeEvent{t3, 4.0});
    rig.core.scheduleEvent(TransportEvent{t3, STOPPED});
    rig.run();
    EXPECT_EQ(rig.top().beatTimeAt(rig.now()), 4.0);
    EXPECT_NE(beat, 4.0);

    // 3/4 at beat time 4 in 4/4: bar 2, beat 2, no ticks; the anchor keeps the position.
    rig.core.scheduleEvent(TimeSignatureEvent{rig.now(), 3, 4});
    rig.run();
    EXPECT_EQ(GraphRig::values(rig.top().timeSignatureChanges()).front(), 3.0);
    EXPECT_NEAR(rig.top().beatTimeOffset(), 0.0, 1e-12);
}

TEST(GraphTop, EmbeddedPresetAppliesThroughItsJson)
{
    std::vector<SharedNamedPreset> presets;
    namedPresetsFromJSONText(getGraphPresetsText(), presets);
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0]->name, "untitled");
    GraphRig rig;
    rig.runMs(50);
    auto state = std::make_unique<PatcherState>();
    copyPreset(*presets[0]->preset, *state);
    rig.core.setPresetSync(std::move(state));
    const double expected[] = {0, 3, 0, 1, 0, 0}; // Mode, Contour, Orientation, Limiter, Head Tracker, Volume
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(rig.top().getParameterValue(i), expected[i]) << i;
}
