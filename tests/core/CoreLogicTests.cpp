// The top level's arithmetic on its own: parameter conversions, the signal
// matrix (full product against the fast path), the crossfade ramp, the scene
// rotation, and the embedded description and presets.

#include "patcher/core/GraphParameters.h"
#include "patcher/core/GraphTexts.h"
#include "patcher/core/RampGenerator.h"
#include "patcher/core/SignalMatrix.h"
#include "patcher/core/SourceDirections.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace GRAPH;
using namespace GRAPH::core;

namespace {

std::vector<double> toVector(const list& l) { return std::vector<double>(l.begin(), l.end()); }

list makeList(std::initializer_list<double> v) { return list(v); }

} // namespace

TEST(GraphParameters, ConversionsFollowTheTable)
{
    struct Case {
        std::size_t index;
        double in;
        double fromNormalized;
    };
    const Case cases[] = {
        {kContourParam, 0.5, 2.0}, // 1.5 rounds away from zero
        {kContourParam, 0.49, 1.0},       {kModeParam, 0.5, 1.0},
        {kOrientationParam, 0.25, -90.0}, {kVolumeParam, 1.5, 18.0}, // clamped to [0, 1] first
        {kVolumeParam, -1.0, -18.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(graphParameterFromNormalized(c.index, c.in), c.fromNormalized) << c.index << " " << c.in;

    EXPECT_EQ(graphParameterToNormalized(kOrientationParam, -200.0), 0.0);
    EXPECT_EQ(graphParameterToNormalized(kOrientationParam, 200.0), 1.0);
    EXPECT_DOUBLE_EQ(graphParameterToNormalized(kContourParam, 2.0), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(graphParameterToNormalized(kVolumeParam, 0.0), 0.5);

    EXPECT_EQ(constrainGraphParameter(kModeParam, 0.5), 1.0);
    EXPECT_EQ(constrainGraphParameter(kModeParam, -0.5), 0.0);
    EXPECT_EQ(constrainGraphParameter(kContourParam, 7.0), 3.0);
    EXPECT_EQ(constrainGraphParameter(kVolumeParam, -30.0), -18.0);
}

TEST(GraphParameters, StartupOrderIsModeContourLimiterHeadTrackerVolumeOrientation)
{
    double orders[6], indices[6];
    for (std::size_t i = 0; i < 6; ++i) {
        orders[i] = static_cast<double>(graphParameterRow(i).order);
        indices[i] = static_cast<double>(i);
    }
    sortParameterInit(orders, indices, 0, 5);
    EXPECT_EQ(std::vector<double>(indices, indices + 6), (std::vector<double>{0, 1, 3, 4, 5, 2}));
}

// ---------------------------------------------------------------------------

class SignalMatrixTest : public ::testing::Test {
protected:
    static constexpr std::size_t kFrames = 64;

    void SetUp() override
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        in.assign(40, std::vector<double>(kFrames));
        for (auto& ch : in)
            for (auto& s : ch)
                s = dist(rng);
        for (std::size_t k = 0; k < 40; ++k)
            inPtrs[k] = in[k].data();
    }

    // Runs both paths on copies of the same matrix and answers whether every sample
    // matches: the fast path's outputs in their buffers, and read where it places them
    // (an output it leaves unwritten is an input at gain 1, nothing else).
    void expectFastEqualsFull(const SignalMatrix& m, int finiteInputs = 0)
    {
        SignalMatrix fast = m, placing = m, full = m;
        std::vector<std::vector<double>> a(40, std::vector<double>(kFrames)), b = a, c = a;
        double* pa[40];
        double* pb[40];
        double* pc[40];
        const double* placed[40];
        for (std::size_t j = 0; j < 40; ++j) {
            pa[j] = a[j].data();
            pb[j] = b[j].data();
            pc[j] = c[j].data();
        }
        fast.perform(inPtrs, pa, kFrames, finiteInputs);
        placing.perform(inPtrs, pc, kFrames, finiteInputs, placed);
        full.performFull(inPtrs, pb, kFrames);
        for (std::size_t j = 0; j < 40; ++j) {
            if (placed[j] != pc[j]) {
                const auto k = static_cast<std::size_t>(std::find(inPtrs, inPtrs + 40, placed[j]) - inPtrs);
                ASSERT_LT(k, 40u) << j;
                ASSERT_EQ(full.gain(static_cast<int>(k), static_cast<int>(j)), 1.0) << j;
            }
            for (std::size_t i = 0; i < kFrames; ++i) {
                if (std::isnan(b[j][i])) {
                    ASSERT_TRUE(std::isnan(a[j][i])) << j << " " << i;
                    ASSERT_TRUE(std::isnan(placed[j][i])) << j << " " << i;
                } else { // zeros by their sign too
                    ASSERT_EQ(a[j][i], b[j][i]) << j << " " << i;
                    ASSERT_EQ(placed[j][i], b[j][i]) << j << " " << i;
                    ASSERT_EQ(std::signbit(placed[j][i]), std::signbit(b[j][i])) << j << " " << i;
                }
            }
        }
    }

    std::vector<std::vector<double>> in;
    const double* inPtrs[40];
};

TEST_F(SignalMatrixTest, CellSetterClampsAndIgnoresNegativeIndices)
{
    SignalMatrix m;
    m.setCell(-1, 3, 1.0);
    m.setCell(3, -1, 1.0);
    m.setCell(50, 60, 0.5);
    m.setCell(2, 5, -3.0);
    m.setCell(1, 1, 0.25);
    EXPECT_EQ(m.target(39, 39), 0.5);
    EXPECT_EQ(m.target(2, 5), 0.0);
    EXPECT_EQ(m.target(1, 1), 0.25);
    int nonZero = 0;
    for (int k = 0; k < 40; ++k)
        for (int j = 0; j < 40; ++j)
            nonZero += m.target(k, j) != 0.0;
    EXPECT_EQ(nonZero, 2);
}

TEST_F(SignalMatrixTest, FastPathMatchesTheFullProduct)
{
    SignalMatrix m;
    expectFastEqualsFull(m); // all zero: silence

    // Stereo routing with the room: (0,0), (1,1), (32+k, 2+k); host inputs vouched for
    // or not.
    m.setCell(0, 0, 1);
    m.setCell(1, 1, 1);
    for (int k = 0; k < 8; ++k)
        m.setCell(32 + k, 2 + k, 1);
    expectFastEqualsFull(m);
    expectFastEqualsFull(m, 32);
    // One input at another gain, and one on two outputs.
    m.setCell(6, 12, 0.5);
    m.setCell(0, 13, 1);
    expectFastEqualsFull(m, 32);
    // A -0 in a room channel (0 + 1 x is +0): that block copies every room channel.
    in[35][3] = -0.0;
    expectFastEqualsFull(m, 32);
    in[35][3] = 0.125;

    // Several inputs summed on one output, with odd gains.
    m.setCell(5, 1, 0.3);
    m.setCell(39, 1, 2.5);
    m.setCell(20, 39, 0.7);
    expectFastEqualsFull(m);

    // A ramping matrix takes the full product.
    SignalMatrix ramped;
    ramped.setRampLength(100.0);
    ramped.setCell(3, 4, 1.0);
    expectFastEqualsFull(ramped);

    // A non-finite input poisons every output through the zero cells, as in the full product.
    in[17][5] = std::numeric_limits<double>::infinity();
    expectFastEqualsFull(m);

    // Inputs past those the caller vouches for are still looked through.
    in[17][5] = 0.25;
    in[35][63] = std::numeric_limits<double>::quiet_NaN();
    expectFastEqualsFull(m, 32);
}

// Blocks in a row: a cell changed after the matrix has settled (at once or by a
// ramp that has run out) is heard from the next block on.
TEST_F(SignalMatrixTest, ChangeAfterSettledBlocksIsHeard)
{
    for (const double ramp : {0.0, 10.0}) {
        SignalMatrix m;
        m.setRampLength(ramp);
        m.setCell(0, 0, 1.0);
        std::vector<std::vector<double>> out(40, std::vector<double>(kFrames));
        double* outs[40];
        for (std::size_t j = 0; j < 40; ++j)
            outs[j] = out[j].data();
        for (int block = 0; block < 3; ++block) // settles, then stays settled
            m.perform(inPtrs, outs, kFrames);
        EXPECT_EQ(m.gain(0, 0), 1.0);
        m.setCell(7, 0, 0.5);
        m.setCell(0, 0, 0.0);
        expectFastEqualsFull(m);
        for (int block = 0; block < 3; ++block)
            m.perform(inPtrs, outs, kFrames);
        EXPECT_EQ(m.gain(7, 0), 0.5) << ramp;
        EXPECT_EQ(m.gain(0, 0), 0.0) << ramp;
        for (std::size_t i = 0; i < kFrames; ++i)
            ASSERT_EQ(out[0][i], 0.5 * in[7][i]) << ramp << " " << i;
    }
}

// A matrix whose caller keeps its outputs gives what one writing every output gives,
// block by block: outputs turned silent at once or by a ramp, blocks growing and
// shrinking, another set of output buffers, and a non-finite room sample.
TEST_F(SignalMatrixTest, KeptOutputsGiveWhatEveryBlockWritten)
{
    SignalMatrix kept, plain;
    kept.setOutputsKept(true);
    std::vector<std::vector<double>> a(40, std::vector<double>(kFrames, 9.0)), b = a, ref = a;
    struct Step {
        int cellIn, cellOut;
        double gain, ramp;
        std::size_t frames;
        bool otherBuffers;
    };
    const Step steps[] = {
        {0, 0, 1.0, 0.0, kFrames, false},     {5, 3, 0.5, 0.0, kFrames, false},  {0, 0, 0.0, 0.0, kFrames, false},
        {0, 0, 0.0, 0.0, kFrames / 2, false}, {5, 3, 0.0, 20.0, kFrames, false}, {5, 3, 0.0, 20.0, kFrames, false},
        {9, 3, 2.0, 0.0, kFrames, true},      {9, 3, 0.0, 0.0, kFrames, true},   {9, 3, 0.0, 0.0, kFrames, false},
        {35, 1, 1.0, 0.0, kFrames, false},    {35, 1, 0.0, 0.0, kFrames, false}};
    for (std::size_t s = 0; s < std::size(steps); ++s) {
        const Step& step = steps[s];
        for (SignalMatrix* m : {&kept, &plain}) {
            m->setRampLength(step.ramp);
            m->setCell(step.cellIn, step.cellOut, step.gain);
        }
        in[36][1] = s == 9 ? std::numeric_limits<double>::infinity() : 0.25; // poisons every output once
        double* outs[40];
        double* refs[40];
        for (std::size_t j = 0; j < 40; ++j) {
            outs[j] = (step.otherBuffers ? b : a)[j].data();
            refs[j] = ref[j].data();
        }
        const double* placed[40];
        kept.perform(inPtrs, outs, step.frames, 32, placed);
        plain.perform(inPtrs, refs, step.frames, 32);
        for (std::size_t j = 0; j < 40; ++j)
            for (std::size_t i = 0; i < step.frames; ++i) {
                if (std::isnan(ref[j][i]))
                    ASSERT_TRUE(std::isnan(placed[j][i])) << s << ": " << j << " " << i;
                else
                    ASSERT_EQ(placed[j][i], ref[j][i]) << s << ": " << j << " " << i;
            }
    }
}

TEST_F(SignalMatrixTest, TargetReachedAtTheNextSampleAndRampsMoveOneIncrementPerSample)
{
    SignalMatrix m;
    m.setCell(0, 0, 1.0);
    std::vector<double> ones(4, 1.0), zeros(4, 0.0);
    std::vector<std::vector<double>> out(40, std::vector<double>(4));
    const double* ins[40];
    double* outs[40];
    for (std::size_t k = 0; k < 40; ++k) {
        ins[k] = k == 0 ? ones.data() : zeros.data();
        outs[k] = out[k].data();
    }
    m.perform(ins, outs, 4);
    EXPECT_EQ(out[0], (std::vector<double>{1, 1, 1, 1}));

    SignalMatrix r;
    r.setRampLength(4.0);
    r.setCell(0, 0, 1.0);
    r.perform(ins, outs, 4);
    EXPECT_EQ(out[0], (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(r.increment(0, 0), 0.0);
}

// ---------------------------------------------------------------------------

// Dense automation inside one block keeps the ramp's queue within its room (the
// audio thread never allocates for it), and every target still arrives.
TEST(RampGenerator, DenseTargetsInOneBlockStayWithinTheQueuesRoom)
{
    RampGenerator g;
    g.reserve();
    const auto room = g.queue().capacity();
    g.setRampTime(30.0);
    std::vector<double> out(512);
    std::uint64_t processed = 0;
    for (int block = 0; block < 4; ++block) {
        for (int k = 0; k < 200; ++k)
            g.setTarget(k % 2, static_cast<double>(processed) + k * 2.5, 48000.0);
        EXPECT_LE(g.queue().size(), RampGenerator::kCapacity);
        EXPECT_EQ(g.queue().capacity(), room);
        g.perform(out.data(), out.size(), processed);
        processed += out.size();
        for (double v : out)
            ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
    }
    for (int block = 0; block < 8; ++block, processed += out.size())
        g.perform(out.data(), out.size(), processed);
    EXPECT_EQ(out.back(), 1.0); // the last target (199 is odd)
}

TEST(RampGenerator, RampsOverItsTimeAndCutsARunningRamp)
{
    RampGenerator g;
    g.reserve();
    std::vector<double> out(8);

    g.setTarget(0.5, 0, 1000.0); // ramp time 0: jumps
    g.perform(out.data(), 8, 0);
    EXPECT_EQ(out[0], 0.5);

    g.setRampTime(4.0); // 4 ms at 1000 Hz = 4 samples
    g.setTarget(1.0, 8, 1000.0);
    EXPECT_TRUE(g.perform(out.data(), 8, 8));
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.625, 0.75, 0.875, 1, 1, 1, 1}));

    // A new target half way continues from the value reached.
    g.setRampTime(8.0);
    g.setTarget(0.0, 16, 1000.0);
    EXPECT_FALSE(g.perform(out.data(), 4, 16));
    g.setTarget(1.0, 20, 1000.0);
    ASSERT_EQ(g.queue().size(), 6u);
    EXPECT_DOUBLE_EQ(g.queue()[0], 0.5); // the running ramp, cut where it stands
    EXPECT_DOUBLE_EQ(g.queue()[2], 20.0);
    EXPECT_DOUBLE_EQ(g.queue()[4], 0.0625); // then 0.5 -> 1 over 8 samples
    EXPECT_DOUBLE_EQ(g.queue()[5], 28.0);
}

// ---------------------------------------------------------------------------

TEST(SourceDirections, RotationAddsOrientationAndHeadYawAndRoundsToHalfDegrees)
{
    list out;
    out.allocate(0, 80, false);
    const list combined = makeList({135, 0, -30, 0, 0.25, -0.25, 0.2, 10});

    rotateSources(combined, list{}, 90.0, out);
    EXPECT_EQ(toVector(out), (std::vector<double>{-135, 0, 60, 0, 90.5, -0.5, 90, 10}));

    rotateSources(combined, makeList({30, 0, 0}), 0.0, out);
    EXPECT_EQ(toVector(out), (std::vector<double>{105, 0, -60, 0, -30, -0.5, -30, 10}));

    // Pitch tilts the scene; elevations stay within [-89, 90].
    rotateSources(makeList({0, 80}), makeList({0, -60, 0}), 0.0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LE(out[1], 90.0);
    EXPECT_GE(out[1], -89.0);
}

// Which way the head's pitch and roll turn the scene: the yaw turns each direction about
// the vertical first, the pitch then about the axis through azimuths 90 and -90 (a
// positive pitch lowers what is ahead and raises what is behind), the roll last about
// the axis ahead (a positive roll raises what is at azimuth 90 and lowers what is at
// -90). Directions as (azimuth, elevation) in degrees.
TEST(SourceDirections, HeadPitchAndRollTiltTheSceneTheirOwnWays)
{
    const struct {
        double yaw, pitch, roll;
        double azimuth, elevation;     // a source
        double toAzimuth, toElevation; // where it is heard
    } cases[] = {
        {0, 30, 0, 0, 0, 0, -30},     // ahead, a positive pitch: lower
        {0, -30, 0, 0, 0, 0, 30},     // ahead, a negative pitch: higher
        {0, 30, 0, 180, 0, 180, 30},  // behind: higher
        {0, 30, 0, 90, 0, 90, 0},     // at 90: on the pitch's axis
        {0, 30, 0, 0, 45, 0, 15},     // ahead and above
        {0, 60, 0, 0, 80, 0, 20},     // far above
        {0, 0, 30, 90, 0, 90, 30},    // at 90, a positive roll: higher
        {0, 0, 30, -90, 0, -90, -30}, // at -90: lower
        {0, 0, -30, 90, 0, 90, -30},  // a negative roll
        {0, 0, 30, 0, 0, 0, 0},       // ahead: on the roll's axis
        {90, 30, 0, 90, 0, 0, -30},   // the yaw brings 90 ahead, then the pitch lowers it
        {-90, 0, 30, -90, 0, 0, 0},   // the yaw brings -90 ahead, onto the roll's axis
        {90, 0, 30, 0, 0, -90, -30},  // the yaw takes what was ahead to -90, the roll lowers it
    };
    list out;
    out.allocate(0, 80, false);
    for (const auto& c : cases) {
        rotateSources(makeList({c.azimuth, c.elevation}), makeList({c.yaw, c.pitch, c.roll}), 0.0, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(toVector(out), (std::vector<double>{c.toAzimuth, c.toElevation}))
            << "a source at (" << c.azimuth << ", " << c.elevation << ") with the head at yaw " << c.yaw << ", pitch "
            << c.pitch << ", roll " << c.roll;
    }
}

TEST(SourceDirections, PositionsListValidation)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(isValidPositionsList(makeList({-30, 0, 30, 0})));
    EXPECT_FALSE(isValidPositionsList(makeList({-30, 0, 30})));
    EXPECT_FALSE(isValidPositionsList(makeList({-30, nan})));
    EXPECT_FALSE(isValidPositionsList(list{}));
    list big;
    for (int i = 0; i < 66; ++i)
        big.push(0.0);
    EXPECT_FALSE(isValidPositionsList(big));
    big.length = 64;
    EXPECT_TRUE(isValidPositionsList(big));
}

// ---------------------------------------------------------------------------

TEST(GraphTexts, DescriptionAndPresetsCarryWhatTheAdapterReads)
{
    const auto d = nlohmann::json::parse(getGraphDescriptionText());
    ASSERT_EQ(d.at("parameters").size(), 6u);
    // The parameter table is generated from this text. Saved sessions and hosts' automation
    // name the parameters and keep their values, so names, ranges and the rest stay as pinned here.
    struct Expected {
        const char* name;
        double minimum, maximum, initial;
        int steps;
        std::vector<std::string> texts;
        const char* unit;
        std::int64_t order;
    };
    const Expected expected[] = {
        {"Mode", 0, 1, 0, 2, {"Music", "Movie"}, "", 0},      {"Contour", 0, 3, 1, 4, {"0", "1", "2", "3"}, "", 0},
        {"Orientation", -180, 180, 0, 0, {}, "", 2147483647}, {"Limiter", 0, 1, 1, 2, {"off", "ON"}, "", 0},
        {"Head Tracker", 0, 1, 0, 2, {"off", "on"}, "", 0},   {"Volume", -18, 18, 0, 0, {}, "dB", 0},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& p = d["parameters"][i];
        const auto& row = graphParameterRow(i);
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(row.name, e.name);
        EXPECT_EQ(row.minimum, e.minimum);
        EXPECT_EQ(row.maximum, e.maximum);
        EXPECT_EQ(row.initial, e.initial);
        EXPECT_EQ(row.steps, e.steps);
        EXPECT_EQ(std::vector<std::string>(row.enumTexts, row.enumTexts + row.numEnumTexts), e.texts);
        EXPECT_STREQ(row.unit, e.unit);
        EXPECT_EQ(row.order, e.order);
        EXPECT_EQ(p.at("paramId"), e.name);
        EXPECT_EQ(p.at("index"), i);
        EXPECT_EQ(p.at("isEnum").get<bool>(), !e.texts.empty());
        EXPECT_EQ(p.at("displayorder"), std::to_string(i + 1));
        EXPECT_TRUE(p.at("signalIndex").is_null());
    }
    EXPECT_EQ(kModeParam, 0u);
    EXPECT_EQ(kHeadTrackerParam, 4u);
    EXPECT_EQ(kVolumeParam, 5u);
    EXPECT_EQ(d.at("numInputChannels"), 32);
    EXPECT_EQ(d.at("numOutputChannels"), 3);
    ASSERT_EQ(d.at("inlets").size(), 32u);
    EXPECT_EQ(d["inlets"][31].at("tag"), "in32");
    EXPECT_EQ(d["inlets"][31].at("index"), 32);
    EXPECT_EQ(d["inlets"][0].at("meta"), "");
    ASSERT_EQ(d.at("outlets").size(), 3u);
    EXPECT_EQ(d["outlets"][2].at("tag"), "out70");
    EXPECT_EQ(d["outlets"][2].at("index"), 70);
    EXPECT_EQ(d.at("inports")[0].at("tag"), "HT-to-GRAPH");
    EXPECT_EQ(d.at("inports")[1].at("tag"), "positions-to-GRAPH");
    EXPECT_EQ(d.at("meta").at("graphobjname"), "mainpatcher");

    const auto presets = nlohmann::json::parse(getGraphPresetsText());
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].at("name"), "untitled");
    const auto& pr = presets[0].at("preset");
    EXPECT_EQ(pr.at("Contour").at("value"), 3);
    EXPECT_EQ(pr.at("Limiter").at("value"), 1);
    EXPECT_TRUE(pr.at("__sps").contains("TOVIK"));
}
