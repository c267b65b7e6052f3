// The room section through the engine: start-up, the early reflections at their
// delays, the room gains, which outputs carry which room channel, the meters,
// every rate and block size, forgetting the sound that passed, and no allocation
// after initialisation.

#include "ContourRig.h"

#include "runtime/PresetJson.h"
#include "tests/support/AllocCounter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace GRAPH;
using qvltest::energy;
using qvltest::RoomRig;

namespace {

std::vector<double> noise(std::size_t n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x)
        v = dist(gen);
    return x;
}

// What "Contour" 1 sends to the room section (after start-up, as in the graph,
// where the first value arrives 30 ms after it).
void contourOneLists(Subpatcher_3388& room)
{
    room.early_mix_list_set(list{0.5});
    room.filterstage_control_list_set(list{0, 0});
    room.early_filter_list_set(list{-63, 20});
    room.late_output_list_set(list{3000});
    room.late_levels_list_set(list{-63, 0, 10.6, 50});
}

// Output index (0-based) of room channel k (1-based).
int roomOutput(int k) { return k == 1 ? 0 : 8 + k - 1; }

} // namespace

TEST(RoomSection, EarlyReflectionsAtTheStartupDelaysAt48k)
{
    RoomRig rig(48000.0, 480);
    rig.open();
    std::vector<double> impulse(1, 1.0);
    const auto out = rig.recordAll(6, 0, &impulse);
    // A source at azimuth 0, elevation 0 puts 0.5 on buses 1, 2, 5 and 6: the eight
    // voices' raw taps sum to tap gain x 2 at each delay (30 ms = 1440 samples at most).
    const double delays[8] = {
        1200.0, 1246.3174093289545, 1323.0825694421662, 1418.0144246815692, 1440.0, 1440.0, 1440.0, 1440.0};
    for (int k = 0; k < 8; ++k) {
        const auto& tap = out[static_cast<std::size_t>(1 + k)];
        const double gain = 2.0 * (8 - k) / 8.0;
        const double d = delays[k];
        const auto i0 = static_cast<std::size_t>(std::floor(d));
        const double frac = d - std::floor(d);
        for (std::size_t i = 0; i < tap.size(); ++i) {
            double expected = 0.0;
            if (i == i0)
                expected = gain * (1.0 - frac);
            else if (i == i0 + 1)
                expected = gain * frac;
            ASSERT_NEAR(tap[i], expected, 1e-12) << "tap " << k + 1 << " sample " << i;
        }
    }
    // Without a spread value the reflections matrix is 0; without its lists the
    // contour filter stage, and so the late section, stays silent.
    for (int k = 1; k <= 8; ++k)
        EXPECT_EQ(energy(out[static_cast<std::size_t>(roomOutput(k))]), 0.0);
    for (int k = 16; k < 24; ++k)
        EXPECT_EQ(energy(out[static_cast<std::size_t>(k)]), 0.0);
}

TEST(RoomSection, NothingRunsBeforeStartupOrWhileMuted)
{
    RoomRig rig;
    auto& room = rig.room();
    for (int k = 0; k < 8; ++k)
        EXPECT_NE(room.earlyVoice(k).muteFlag, 0u);
    for (int k = 0; k < 32; ++k)
        EXPECT_NE(room.voice(k).muteFlag, 0u);
    EXPECT_NE(room.muteFlag, 0u);
    rig.run();
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(room.earlyVoice(k).muteFlag, 0u);
    EXPECT_EQ(room.earlyVoice(3).selectorChoice(), 4.0);
    EXPECT_EQ(room.earlyVoice(2).network().tapGains()[7], 0.125);
}

TEST(RoomSection, RoomGainsScaleTheRoomChannels)
{
    const auto x = noise(4800);
    std::vector<std::vector<double>> full;
    for (double gain : {1.0, 0.5, 0.0}) {
        RoomRig rig;
        rig.open(gain);
        rig.run();
        contourOneLists(rig.room());
        const auto out = rig.recordAll(10, 0, &x);
        if (gain == 1.0) {
            full = out;
            for (int k = 1; k <= 8; ++k)
                EXPECT_GT(energy(out[static_cast<std::size_t>(roomOutput(k))]), 0.0) << k;
            continue;
        }
        for (int k = 1; k <= 8; ++k) {
            const auto o = static_cast<std::size_t>(roomOutput(k));
            for (std::size_t i = 0; i < out[o].size(); ++i)
                ASSERT_EQ(out[o][i], gain * full[o][i]) << "gain " << gain << " channel " << k;
        }
        // The raw taps do not go through the room gains.
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ(out[static_cast<std::size_t>(k)], full[static_cast<std::size_t>(k)]);
    }
}

TEST(RoomSection, RoomChannelsAreEarlyPlusLate)
{
    const auto x = noise(9600);
    auto run = [&](double early, double late) {
        RoomRig rig;
        rig.open();
        rig.run();
        contourOneLists(rig.room());
        rig.room().earlyGain.fill(early);
        rig.room().lateGain.fill(late);
        return rig.recordAll(20, 0, &x);
    };
    const auto both = run(1, 1), earlyOnly = run(1, 0), lateOnly = run(0, 1);
    for (int k = 1; k <= 8; ++k) {
        const auto o = static_cast<std::size_t>(roomOutput(k));
        EXPECT_GT(energy(earlyOnly[o]), 0.0) << k;
        EXPECT_GT(energy(lateOnly[o]), 0.0) << k;
        for (std::size_t i = 0; i < both[o].size(); ++i)
            ASSERT_EQ(both[o][i], earlyOnly[o][i] + lateOnly[o][i]) << k << " " << i;
    }
    // Outputs 17-24 carry the late section's outputs 9-16, whatever the gains.
    for (std::size_t o = 16; o < 24; ++o) {
        EXPECT_GT(energy(both[o]), 0.0) << o;
        EXPECT_EQ(both[o], earlyOnly[o]);
    }
}

TEST(RoomSection, ExtraInputsReachOnlyTheLateSection)
{
    // Inputs 33 and 42-48 join the raw taps before the contour filter stage,
    // inputs 34-41 are the late section's inputs 9-16: none reaches outputs 2-9.
    const auto x = noise(9600);
    for (int input : {32, 41, 47, 33, 40}) {
        RoomRig rig;
        rig.open();
        rig.run();
        contourOneLists(rig.room());
        const auto out = rig.recordAll(20, input, &x);
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ(energy(out[static_cast<std::size_t>(k)]), 0.0) << "input " << input + 1 << " output " << k + 1;
        double room = 0.0;
        for (int k = 1; k <= 8; ++k)
            room += energy(out[static_cast<std::size_t>(roomOutput(k))]);
        EXPECT_GT(room, 0.0) << "input " << input + 1;
    }
}

TEST(RoomSection, EachBusDirectionReachesItsRoomChannel)
{
    const double directions[8][2] = {{-45, 45},  {45, 45},  {135, 45},  {-135, 45},
                                     {-45, -45}, {45, -45}, {135, -45}, {-135, -45}};
    const auto x = noise(9600);
    for (int k = 1; k <= 8; ++k) {
        RoomRig rig;
        rig.open();
        rig.run(); // start-up first: voices take directions once started
        contourOneLists(rig.room());
        rig.room().early_mix_list_set(list{0.0}); // own bus only
        rig.room().lateGain.fill(0.0);            // the early reflections alone
        rig.room().contour_positions_set(list{directions[k - 1][0], directions[k - 1][1]});
        const auto out = rig.recordAll(20, 0, &x);
        const double own = energy(out[static_cast<std::size_t>(roomOutput(k))]);
        EXPECT_GT(own, 0.0);
        for (int j = 1; j <= 8; ++j)
            if (j != k) {
                EXPECT_LT(energy(out[static_cast<std::size_t>(roomOutput(j))]), own * 1e-3) << k << " vs " << j;
            }
    }
}

TEST(RoomSection, LatePairsReachEveryEarlyVoice)
{
    RoomRig rig;
    rig.run();
    rig.room().early_voices_pairs_list_set(list{1.0 / 4, 1.0 / 6, 1.0 / 5, 0});
    for (int v = 0; v < 8; ++v) {
        const auto& d = rig.room().earlyVoice(v).network().delays();
        EXPECT_EQ(std::vector<double>(d.begin(), d.end()), (std::vector<double>{0, 2, 2, 0, 1, 2, 0, 0})) << v;
    }
}

TEST(RoomSection, EngineMessagesReachTheNestedSections)
{
    RoomRig rig;
    rig.run();
    auto& room = rig.room();
    auto send = [&](const char* tag, const char* object, double value) {
        rig.core.scheduleEvent(MessageEvent(hashString(tag), hashString(object), rig.core.getCurrentTime(), value));
        rig.run();
    };
    // A start-up bang to the delay-time section sends the start-up delays again.
    room.early_voices_pairs_list_set(list{1.0 / 4, 1.0 / 6, 1.0 / 5, 0});
    rig.core.scheduleEvent(MessageEvent::bang(hashString("startupbang"),
                                              hashString("CONTOUR/early/p_obj-29/p_obj-27/loadbang_obj-1"),
                                              rig.core.getCurrentTime()));
    rig.run();
    for (int v = 0; v < 8; ++v) {
        EXPECT_EQ(room.earlyVoice(v).network().delays()[0], 1200.0) << v;
        EXPECT_EQ(room.earlyVoice(v).network().delays()[7], 1920.0) << v;
    }
    // The spread box of every early voice, with its format.
    send("valin", "CONTOUR/early/number_obj-23", 0.5);
    EXPECT_DOUBLE_EQ(room.earlyVoice(4).targetGain(4), 0.7071067811865476);
    send("format", "CONTOUR/early/number_obj-23", 0);
    send("valin", "CONTOUR/early/number_obj-23", 0.7);
    for (int v = 0; v < 8; ++v)
        EXPECT_EQ(room.earlyVoice(v).spreadValue(), 0.0) << v;
    // The panner's direction boxes: whole degrees through the input box only.
    send("valin", "CONTOUR/vpab/number_obj-59", 20.7);
    EXPECT_EQ(room.voice(31).azimuth(), 20.0);
    send("valin", "CONTOUR/vpab/number_obj-169", 20.7);
    EXPECT_EQ(room.voice(0).azimuth(), 20.7);
    send("valin", "CONTOUR/vpab/number_obj-170", 80.0);
    EXPECT_EQ(room.voice(0).elevation(), 45.0);
}

TEST(RoomSection, MeterPeakIsTheLargestMagnitude)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> x;
        double before, peak;
    };
    const Case cases[] = {
        {{}, 0.25, 0.25},
        {{-0.5}, 0.25, 0.5},
        {{0.1, -0.2, 0.3, -0.9, 0.4}, 0.0, 0.9},                      // in the four lanes
        {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, -0.8, 0.95}, 0.0, 0.95}, // in the tail
        {{nan, 0.3, nan, -0.7, nan, nan}, 0.1, 0.7},                  // NaN never counts
        {{0.2, 0.1, 0.3, 0.05, 0.2, 0.1, 0.3}, 0.6, 0.6},             // the earlier peak stands
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Long runs: every one of the running peaks (and the vector tail, and the
    // sample tail) holding the largest in turn, NaNs among them.
    for (const std::size_t at : std::vector<std::size_t>{0, 5, 13, 22, 31, 37, 45, 63, 66, 70}) {
        Case c{std::vector<double>(71), 0.05, 0.0};
        for (std::size_t i = 0; i < c.x.size(); ++i)
            c.x[i] = i % 9 == 4 ? nan : (i % 2 ? -0.01 : 0.02) * static_cast<double>(i % 7);
        c.x[at] = -0.75;
        c.peak = 0.75;
        all.push_back(c);
    }
    for (const Case& c : all)
        EXPECT_EQ(contour::runningPeak(c.before, c.x.data(), static_cast<Index>(c.x.size())), c.peak) << c.x.size();
}

// The meters of the early reflections (1-8) and of the late channels (17-24) take
// the running peaks of their signals, whichever way the block forms them (the
// reflections while the voices' gains ramp and once they hold), at block sizes
// with and without a tail. The room channels show the signals: with the early gain
// at 1 and the late at 0, a channel is its reflections to within the sign of a zero,
// and the other way round its late channel.
TEST(RoomSection, MetersTakeThePeaksOfTheirChannels)
{
    struct Case {
        Index block;
        bool early; // the reflections' meters, else the late channels'
    };
    for (const Case c : {Case{480, true}, Case{77, true}, Case{512, false}, Case{61, false}}) {
        RoomRig rig(48000.0, c.block);
        rig.open();
        rig.run();
        contourOneLists(rig.room());
        Subpatcher_3388& room = rig.room();
        room.early_mix_list_set(list{0.3});
        list positions;
        for (int k = 0; k < 5; ++k) {
            positions.push(-150.0 + 70.0 * k);
            positions.push(k % 2 ? 20.0 : -5.0);
        }
        room.contour_positions_set(positions);
        room.earlyGain.fill(c.early ? 1.0 : 0.0);
        room.lateGain.fill(c.early ? 0.0 : 1.0);
        const int first = c.early ? 0 : 16;
        int checked = 0;
        for (int b = 0; b < 12000 / static_cast<int>(c.block); ++b) {
            for (std::size_t k = 0; k < 5; ++k) {
                const auto x = noise(c.block, static_cast<unsigned>(b * 5 + static_cast<int>(k)));
                std::copy(x.begin(), x.end(), rig.inputs[k].begin());
            }
            double before[8];
            for (int j = 0; j < 8; ++j)
                before[j] = room.meter(first + j).peak;
            rig.run();
            for (int j = 0; j < 8; ++j) {
                const Subpatcher_3388::Meter& m = room.meter(first + j);
                if (m.countdown == m.interval)
                    continue; // reported: the peak went back to 0
                const auto& out = rig.outputs[static_cast<std::size_t>(roomOutput(j + 1))];
                ASSERT_EQ(m.peak, contour::runningPeak(before[j], out.data(), c.block))
                    << "block " << c.block << " meter " << first + j + 1 << " at " << b;
                checked += m.peak > 0.0 ? 1 : 0;
            }
        }
        EXPECT_GT(checked, 8 * 12000 / static_cast<int>(c.block) / 2) << c.block;
    }
}

TEST(RoomSection, MetersReportEveryFiftyMilliseconds)
{
    RoomRig rig(48000.0, 512);
    rig.open();
    EXPECT_EQ(rig.room().meter(0).interval, 2400);
    for (int b = 1; b <= 5; ++b) {
        rig.run();
        EXPECT_EQ(rig.room().meter(23).countdown, b < 5 ? 2400 - 512 * b : 2400) << b;
    }
    EXPECT_NE(std::string(rig.room().resolveTag(hashString("CONTOUR/meter~_obj-156"))), "");
}

TEST(RoomSection, FiniteAtEveryRateAndTheSameAtEveryBlockSize)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        RoomRig rig(rate, 256, 22050.0, 16); // buffers grow and lines are set up again
        rig.open();
        rig.run();
        contourOneLists(rig.room());
        rig.room().contour_positions_set(list{-30, 0, 30, 0, 0, 90, 110, -60});
        for (int c = 0; c < 4; ++c) {
            const auto x = noise(256, static_cast<unsigned>(c + 1));
            std::copy(x.begin(), x.end(), rig.inputs[static_cast<std::size_t>(c)].begin());
        }
        for (int b = 0; b < static_cast<int>(rate / 256); ++b) {
            rig.run();
            for (const auto& o : rig.outputs)
                for (double v : o)
                    ASSERT_TRUE(std::isfinite(v)) << rate;
        }
        EXPECT_GT(energy(rig.outputs[0]), 0.0) << rate;
    }

    // The same signal in blocks of 1, 64 and 480 samples gives the same output.
    const auto x = noise(9600);
    std::vector<std::vector<double>> reference;
    for (Index block : {480u, 64u, 1u}) {
        RoomRig rig(48000.0, block);
        rig.open();
        rig.room().lateGain.fill(0.0);          // the late loop closes one block late: it depends on the block size
        rig.run(static_cast<int>(960 / block)); // start-up, then 20 ms of silence
        contourOneLists(rig.room());
        const auto out = rig.recordAll(static_cast<int>(9600 / block), 0, &x);
        if (reference.empty()) {
            reference = out;
            continue;
        }
        for (std::size_t k = 0; k < 16; ++k) {
            const auto diff = std::mismatch(out[k].begin(), out[k].end(), reference[k].begin());
            ASSERT_TRUE(diff.first == out[k].end())
                << "block " << block << " output " << k << " sample " << (diff.first - out[k].begin()) << ": "
                << *diff.first << " vs " << *diff.second;
        }
    }
}

TEST(RoomSection, ClearedRoomSoundsAsOneThatHeardOnlySilence)
{
    // Two rooms settle alike; one hears loud noise on every input, the other
    // silence; the loud one forgets its sound. From then on both must give the same
    // samples, bit for bit, and hold the same meter peaks and contour stage
    // histories, the late part's included.
    struct Case {
        double rate;
        Index block;
    };
    // Fourteen sources all around: every bus carries sound.
    const list positions{-30,  0,   30, 0,   0,   45, 180, -45, 90,   10, -90, 10,  135, 40,
                         -135, -40, 60, -20, -60, 20, 170, 0,   -170, 0,  10,  -45, -10, 45};
    for (const Case c : {Case{48000.0, 480}, Case{44100.0, 64}}) {
        const int second = static_cast<int>(c.rate / static_cast<double>(c.block));
        RoomRig rigs[2] = {RoomRig(c.rate, c.block), RoomRig(c.rate, c.block)};
        for (RoomRig& rig : rigs) {
            rig.open();
            rig.run();
            contourOneLists(rig.room());
            rig.room().contour_positions_set(positions);
            rig.run(second);
        }
        RoomRig& loud = rigs[0];
        RoomRig& quiet = rigs[1];
        const int loudBlocks = second / 4 + 3; // longer than the longest delay, ends between two meter reports
        for (int b = 0; b < loudBlocks; ++b) {
            for (std::size_t k = 0; k < 48; ++k) {
                const auto x = noise(c.block, static_cast<unsigned>(b * 48 + static_cast<int>(k) + 11));
                for (std::size_t i = 0; i < c.block; ++i)
                    loud.inputs[k][i] = 4.0 * x[i];
            }
            loud.run();
        }
        quiet.run(loudBlocks);
        ASSERT_GT(loud.room().meter(0).peak, 0.0);
        loud.core.clearSignals();

        const auto x = noise(static_cast<std::size_t>(second / 2) * c.block, 5);
        for (int b = 0; b < second / 2; ++b) {
            for (RoomRig& rig : rigs) {
                for (std::size_t k = 0; k < 48; ++k)
                    for (std::size_t i = 0; i < c.block; ++i)
                        rig.inputs[k][i] = k % 7 == 0 ? x[static_cast<std::size_t>(b) * c.block + i] : 0.0;
                rig.run();
            }
            for (std::size_t k = 0; k < 24; ++k)
                ASSERT_EQ(std::memcmp(loud.outputs[k].data(), quiet.outputs[k].data(), c.block * sizeof(double)), 0)
                    << c.rate << " block " << b << " output " << k + 1;
            for (int m = 0; m < 24; ++m)
                ASSERT_EQ(loud.room().meter(m).peak, quiet.room().meter(m).peak) << c.rate << " meter " << m;
            for (int k = 0; k < 8; ++k) {
                const contour::Biquad& l = loud.room().contourStage().section(k);
                const contour::Biquad& q = quiet.room().contourStage().section(k);
                ASSERT_TRUE(l.x1 == q.x1 && l.x2 == q.x2 && l.y1 == q.y1 && l.y2 == q.y2)
                    << c.rate << " block " << b << " contour stage " << k;
            }
        }
    }
}

TEST(RoomSection, PresetHoldsTheEmptySubStatesOfEveryChild)
{
    RoomRig rig;
    rig.run();
    PatcherState state;
    rig.room().getPreset(state);
    const ValueHolder* sps = state.find("__sps");
    ASSERT_NE(sps, nullptr);
    const PatcherState& children = *sps->get<std::shared_ptr<PatcherState>>();
    EXPECT_EQ(children.find("vpab")->getSubStateCount(), 32u);
    EXPECT_EQ(children.find("early")->getSubStateCount(), 8u);
    for (const char* key : {"mute32", "late", "p_obj-7"})
        EXPECT_NE(children.find(key), nullptr) << key;
    auto restored = presetFromJSONText(presetToJSONText(state));
    ASSERT_TRUE(restored);
    EXPECT_NO_THROW(rig.room().setPreset(rig.core.getCurrentTime(), *restored));
}

TEST(RoomSection, NoAllocationInProcessOrMessagesAfterInitialisation)
{
    RoomRig rig;
    rig.open();
    rig.run();
    contourOneLists(rig.room());
    for (int c = 0; c < 32; ++c) {
        const auto x = noise(480, static_cast<unsigned>(c + 3));
        std::copy(x.begin(), x.end(), rig.inputs[static_cast<std::size_t>(c)].begin());
    }
    rig.run(20); // start-up and the engine's queues settle
    // Lists are built here, on the sender's side.
    const list positions{-30, 0, 30, 0, 0, 45, 180, -45, 90, 10, -90, 10};
    const list pairs{1.0 / 28, 1.0 / 33, 1.0 / 24, 1.0 / 2.75};
    const list spread{0.25}, early{-33, 55}, contour{0, 30}, lateOut{3000}, levels{-39, -10, 13, 50};
    const list matrixBox{0, 0, 1, 0, 0, 3, 1, 1};
    auto& room = rig.room();
    qvltest::AllocationScope scope;
    for (int round = 0; round < 3; ++round) {
        room.contour_positions_set(positions);
        room.early_voices_pairs_list_set(pairs);
        room.early_mix_list_set(spread);
        room.early_filter_list_set(early);
        room.filterstage_control_list_set(contour);
        room.late_output_list_set(lateOut);
        room.late_levels_list_set(levels);
        room.room_gain_out(0.5 + 0.1 * round);
        room.processListMessage(hashString("listin"), hashString("CONTOUR/early/p_obj-20/p_obj-18/message_obj-30"),
                                rig.core.getCurrentTime(), matrixBox);
        room.processNumMessage(hashString("valin"), hashString("CONTOUR/early/number_obj-23"),
                               rig.core.getCurrentTime(), 0.4);
        rig.run(10);
        rig.core.clearSignals();
    }
    EXPECT_EQ(scope.count(), 0u);
}

// The reflections of all voices reach the room channels as if each voice added its
// two filtered mixes in turn into zeroed channels: channel j gets
// (0 + gA_j mixA) + gB_j mixB from every voice that is not muted, in voice order,
// except where both gains are 0 and the mixes are finite. Blocks with a tail that
// fills no whole vector, spreads that leave cells at 0, and a muted voice.
TEST(RoomSection, EarlyReflectionsAreEveryVoiceAddedInTurn)
{
    struct Case {
        Index block;
        double spread;
        int mutedVoice; // 0: none
    };
    for (const Case c : {Case{480, 0.5, 0}, Case{77, 0.0, 0}, Case{5, 1.0, 3}, Case{64, 0.25, 8}}) {
        RoomRig rig(48000.0, c.block);
        rig.open();
        rig.run();
        contourOneLists(rig.room());
        Subpatcher_3388& room = rig.room();
        room.early_mix_list_set(list{c.spread});
        if (c.mutedVoice != 0) {
            const double mute[2] = {static_cast<double>(c.mutedVoice), 1.0};
            room.early_mute_set(Values(mute, 2));
        }
        list positions;
        for (int k = 0; k < 6; ++k) {
            positions.push(-180.0 + 60.0 * k);
            positions.push(k % 2 ? 30.0 : -10.0);
        }
        room.contour_positions_set(positions);
        room.earlyGain.fill(1.0);
        room.lateGain.fill(0.0);
        for (std::size_t k = 0; k < 6; ++k) {
            const auto x = noise(c.block, static_cast<unsigned>(11 + k));
            std::copy(x.begin(), x.end(), rig.inputs[k].begin());
        }
        int checked = 0;
        for (int b = 0; b < 4000 / static_cast<int>(c.block) + 40; ++b) {
            rig.run();
            bool held = true;
            for (int v = 0; v < 8; ++v)
                held = held && room.earlyVoice(v).gainsHeld();
            if (!held)
                continue;
            ++checked;
            for (int j = 0; j < 8; ++j) {
                const auto& out = rig.outputs[static_cast<std::size_t>(roomOutput(j + 1))];
                for (Index i = 0; i < c.block; ++i) {
                    double expected = 0.0;
                    for (int v = 0; v < 8; ++v) {
                        const Subpatcher_3303& voice = room.earlyVoice(v);
                        if (voice.muteFlag != 0)
                            continue;
                        const double* a = voice.filteredMix(0);
                        const double* bm = voice.filteredMix(1);
                        bool finite = true;
                        for (Index s = 0; s < c.block; ++s)
                            finite = finite && std::isfinite(a[s]) && std::isfinite(bm[s]);
                        const double ga = voice.targetGain(j), gb = voice.targetGain(8 + j);
                        if (finite && ga == 0.0 && gb == 0.0)
                            continue;
                        double y = 0.0;
                        y += ga * a[i];
                        y += gb * bm[i];
                        expected += y;
                    }
                    ASSERT_EQ(out[static_cast<std::size_t>(i)], expected)
                        << "block " << c.block << " spread " << c.spread << " channel " << j + 1 << " sample " << i;
                }
            }
        }
        EXPECT_GT(checked, 10) << c.block;
    }
}
