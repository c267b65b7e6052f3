// The source panner: bus gains for directions at and between the buses, energy
// and mirror symmetry, whole-degree directions, muting by the number of sources.

#include "ContourRig.h"

#include "patcher/contour/Panner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

using namespace GRAPH;
using namespace GRAPH::contour;

namespace {

// Bus gains of one voice for a direction (source of ones, one block).
std::array<double, 8> busGains(double azimuth, double elevation, bool throughInputBoxes = false)
{
    Subpatcher_3302 v;
    v.initialize();
    v.voiceNumber = 1;
    v.startupAction();
    v.muteFlag = 0;
    v.setFormats(0, 0, 6, 6);
    v.prepareToProcess(48000.0, 4, false);
    if (throughInputBoxes) {
        v.number_obj_60_value_set(elevation);
        v.number_obj_59_value_set(azimuth);
    } else {
        v.number_obj_170_value_set(elevation);
        v.number_obj_169_value_set(azimuth);
    }
    std::vector<double> one(4, 1.0);
    const double* in[1] = {one.data()};
    std::array<std::vector<double>, 8> bus;
    double* out[8];
    for (int k = 0; k < 8; ++k) {
        bus[static_cast<std::size_t>(k)].assign(4, 0.0);
        out[k] = bus[static_cast<std::size_t>(k)].data();
    }
    v.process(in, 1, out, 8, 4);
    std::array<double, 8> g{};
    for (int k = 0; k < 8; ++k)
        g[static_cast<std::size_t>(k)] = bus[static_cast<std::size_t>(k)][3];
    return g;
}

double power(const std::array<double, 8>& g)
{
    double p = 0.0;
    for (double v : g)
        p += v * v;
    return p;
}

} // namespace

TEST(PannerVoice, GainsAtAndBetweenBuses)
{
    struct Row {
        double az, el;
        std::array<double, 8> gains; // -1: not checked
    };
    const double x = -1.0;
    const std::vector<Row> rows = {
        {0, 0, {0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0}},
        {-45, 45, {0.99994, 0.01118, 0, 0, 0, 0, 0, 0}},
        {-90, 45, {0.70728, 0, 0, 0.70693, 0, 0, 0, 0}},
        {180, -45, {0, 0, 0, 0, 0, 0, 0.70746, 0.70675}},
        {-180, -45, {0, 0, 0, 0, 0, 0, 0.70675, 0.70746}},
        {200, 45, {0, 0, 0.52757, 0.84951, 0, 0, 0, 0}},
        {0, 60, {x, x, x, x, 0, 0, 0, 0}},
        {0, -20, {x, x, x, x, x, x, x, x}},
    };
    for (const Row& r : rows) {
        const auto g = busGains(r.az, r.el);
        for (int k = 0; k < 8; ++k)
            if (r.gains[static_cast<std::size_t>(k)] >= 0.0) {
                EXPECT_NEAR(g[static_cast<std::size_t>(k)], r.gains[static_cast<std::size_t>(k)], 5e-5)
                    << "az " << r.az << " el " << r.el << " bus " << k + 1;
            }
        EXPECT_NEAR(power(g), 1.0, 1e-9) << "az " << r.az << " el " << r.el;
    }
    // Elevation -20: upper ring sqrt(0.2778), lower ring sqrt(0.7222).
    const auto g = busGains(0, -20);
    EXPECT_NEAR(g[0] * g[0] + g[1] * g[1], 0.27778, 1e-5);
    EXPECT_NEAR(g[4] * g[4] + g[5] * g[5], 0.72222, 1e-5);
}

TEST(PannerVoice, EnergyAndMirrorOverTheCircle)
{
    for (double el : {-45.0, -10.0, 0.0, 30.0}) {
        for (double az = -170.0; az <= 170.0; az += 10.0) {
            const auto g = busGains(az, el);
            EXPECT_NEAR(power(g), 1.0, 1e-9) << az << " " << el;
            // Left-right mirror: bus 1 <-> 2, 3 <-> 4 (and the lower ring alike), up
            // to the small leak of the ring constants.
            const auto m = busGains(-az, el);
            for (auto [a, b] : {std::pair{0, 1}, {2, 3}, {4, 5}, {6, 7}})
                EXPECT_NEAR(g[static_cast<std::size_t>(a)], m[static_cast<std::size_t>(b)], 2e-3) << az;
        }
    }
}

TEST(PannerVoice, InputBoxesKeepWholeDegrees)
{
    // -30.7 / 10.9 through the input boxes pans as -30 / 10; -0.5 as 0.
    const auto truncated = busGains(-30.7, 10.9, true);
    const auto whole = busGains(-30, 10);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(truncated[static_cast<std::size_t>(k)], whole[static_cast<std::size_t>(k)]);
    EXPECT_EQ(busGains(-0.5, -0.5, true), busGains(0, 0));
    // Sent straight to the panner boxes a fraction is kept.
    EXPECT_NE(busGains(-30.7, 10.9), whole);
}

TEST(PannerVoice, MutedVoiceAddsNothing)
{
    Subpatcher_3302 v;
    v.initialize();
    v.prepareToProcess(48000.0, 8, false);
    std::vector<double> src(8, 1.0), bus(8, 0.25);
    const double* in[1] = {src.data()};
    double* out[8] = {bus.data(), bus.data(), bus.data(), bus.data(), bus.data(), bus.data(), bus.data(), bus.data()};
    v.process(in, 1, out, 8, 8); // muted from initialisation
    for (double b : bus)
        EXPECT_EQ(b, 0.25);
    EXPECT_EQ(v.sampleCounter(), 0u);
}

TEST(PannerMuting, MuteMessagesAndSourceCounts)
{
    qvltest::RoomRig rig;
    rig.run(); // start-up: every voice unmutes itself
    auto& room = rig.room();
    auto flags = [&] {
        std::vector<std::uint64_t> f;
        for (int k = 0; k < 32; ++k)
            f.push_back(room.voice(k).muteFlag);
        return f;
    };
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(room.voice(k).muteFlag, 0u);

    struct Row {
        std::size_t values;
        int unmuted;
    };
    for (const Row& r : {Row{4, 2}, Row{5, 2}, Row{64, 32}, Row{70, 32}, Row{1, 0}, Row{0, 0}, Row{16, 8}}) {
        list positions;
        for (std::size_t i = 0; i < r.values; ++i)
            positions.push(0.0);
        room.contour_positions_set(positions);
        const auto f = flags();
        for (int k = 0; k < 32; ++k)
            EXPECT_EQ(f[static_cast<std::size_t>(k)] != 0, k >= r.unmuted) << r.values << " values, voice " << k + 1;
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    room.vpab_mute_set(std::vector<double>{0, 0});
    room.vpab_mute_set(std::vector<double>{2, 7});
    EXPECT_NE(room.voice(1).muteFlag, 0u);
    room.vpab_mute_set(std::vector<double>{2.9, 0.9});
    EXPECT_EQ(room.voice(1).muteFlag, 0u);
    // Voice numbers that name no voice change nothing, whatever their form.
    for (double v : {33.0, -1.0, -3.5, nan, 1e30}) {
        room.vpab_mute_set(std::vector<double>{v, 1});
        EXPECT_EQ(flags(), std::vector<std::uint64_t>(32, 0)) << v;
    }
    // A state that is not a whole number >= 0 mutes.
    room.vpab_mute_set(std::vector<double>{3, -1});
    EXPECT_NE(room.voice(2).muteFlag, 0u);
    room.vpab_mute_set(std::vector<double>{4, nan});
    EXPECT_NE(room.voice(3).muteFlag, 0u);
    // [3] unmutes voice 3, [] unmutes every voice.
    room.vpab_mute_set(std::vector<double>{3});
    EXPECT_EQ(room.voice(2).muteFlag, 0u);
    room.vpab_mute_set(std::vector<double>{0, 1});
    room.vpab_mute_set(std::vector<double>{});
    EXPECT_EQ(flags(), std::vector<std::uint64_t>(32, 0));
}

TEST(PannerMuting, PositionsMuteVoicesBeyondTheSourcesAndSetDirections)
{
    qvltest::RoomRig rig;
    rig.run();
    auto& room = rig.room();
    room.contour_positions_set(list{-30.7, 10.9, 30, 0, 120, -60});
    EXPECT_EQ(room.voice(0).azimuth(), -30.0);
    EXPECT_EQ(room.voice(0).elevation(), 10.0);
    EXPECT_EQ(room.voice(1).azimuth(), 30.0);
    EXPECT_EQ(room.voice(2).elevation(), -45.0);
    EXPECT_EQ(room.voice(3).azimuth(), 0.0); // no direction for voice 4: it keeps its own
    EXPECT_EQ(room.voice(2).muteFlag, 0u);
    EXPECT_NE(room.voice(3).muteFlag, 0u);

    // A muted voice adds nothing to the buses: a signal on source 4 reaches no output.
    rig.open();
    rig.room().early_mix_list_set(list{0.5});
    rig.room().early_filter_list_set(list{0, 25});
    rig.room().filterstage_control_list_set(list{0, 25});
    std::vector<double> noise(4800);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = std::sin(0.1 * static_cast<double>(i)) + 0.5 * std::sin(0.037 * static_cast<double>(i));
    for (int out : {0, 1, 9, 15})
        EXPECT_EQ(qvltest::energy(rig.record(out, 10, 3, &noise)), 0.0) << out;
    EXPECT_GT(qvltest::energy(rig.record(0, 10, 0, &noise)), 0.0);
}

TEST(EarlyVoiceMuting, MuteMessagesReachTheNamedVoiceOrAllAndStopItsProcessing)
{
    qvltest::RoomRig rig;
    rig.run(); // start-up: every early voice unmutes itself
    auto& room = rig.room();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::vector<double> message;
        std::vector<int> muted; // voice numbers muted afterwards
    };
    const Row rows[] = {
        {{0, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{0, 0}, {}},
        {{3, 1}, {3}},
        {{8, 1}, {3, 8}},
        {{3.7, 0.4}, {8}},
        {{9, 1}, {8}},
        {{-1, 1}, {8}},
        {{nan, 1}, {8}},
        {{8, 0}, {}},
    };
    for (const Row& r : rows) {
        room.early_mute_set(r.message);
        for (int k = 1; k <= 8; ++k) {
            const bool muted = std::find(r.muted.begin(), r.muted.end(), k) != r.muted.end();
            EXPECT_EQ(room.earlyVoice(k - 1).muteFlag != 0, muted) << r.message[0] << " voice " << k;
        }
    }
    // A muted voice stands still while the others run.
    room.early_mute_set(std::vector<double>{5, 1});
    const auto still = room.earlyVoice(4).sampleCounter(), running = room.earlyVoice(5).sampleCounter();
    rig.run();
    EXPECT_EQ(room.earlyVoice(4).sampleCounter(), still);
    EXPECT_GT(room.earlyVoice(5).sampleCounter(), running);
}

// The voices' additions onto a bus in one pass give the bits of adding the voices
// one after another: any number of terms, blocks of any length (vector and sample
// tails), on every kernel path (the contour tests run on each).
TEST(PannerBus, TermsInOnePassAddAsTheVoicesInTurn)
{
    std::vector<std::vector<double>> sources(BusTerms::kMost, std::vector<double>(515));
    for (std::size_t k = 0; k < sources.size(); ++k)
        for (std::size_t i = 0; i < sources[k].size(); ++i)
            sources[k][i] = std::sin(0.37 * static_cast<double>(i) + static_cast<double>(k)) * (k % 3 ? 1e-3 : 7.0);
    for (const int count : {0, 1, 3, 8, BusTerms::kMost})
        for (const Index n : {Index{1}, Index{7}, Index{37}, Index{512}, Index{515}}) {
            BusTerms terms;
            std::vector<double> want(515), got(515);
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] = got[i] = 0.25 * std::cos(static_cast<double>(i));
            for (int k = 0; k < count; ++k) {
                const auto u = static_cast<std::size_t>(k);
                terms.source[k] = sources[u].data();
                terms.w[k] = 0.1 + 0.07 * k;
                terms.gain[k] = 1.3 - 0.11 * k;
                terms.count = k + 1;
                for (Index i = 0; i < n; ++i)
                    want[i] = want[i] + (sources[u][i] * terms.w[k]) * terms.gain[k];
            }
            addBusTerms(terms, got.data(), n);
            EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(double)), 0) << count << " " << n;
        }
}

// All eight buses in one pass over the voices: the same bits as adding each bus's
// terms onto its zeroed block, voice by voice, for any set of buses a voice adds
// onto and any length (samples past the last full vector); the buses' running
// peaks taken on the way.
TEST(PannerBuses, OnePassOverTheVoicesAsBusByBus)
{
    using namespace GRAPH::contour;
    for (const GRAPH::Index frames : std::initializer_list<GRAPH::Index>{1, 7, 64, 67, 512}) {
        const auto n = static_cast<std::size_t>(frames);
        std::uint32_t seed = 5;
        auto noise = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        };
        std::vector<std::vector<double>> sources(12, std::vector<double>(n));
        for (auto& s : sources)
            for (double& x : s)
                x = noise();
        sources[3][0] = -0.0;
        VoiceTerms voices[12];
        BusTerms terms[8];
        for (std::size_t v = 0; v < 12; ++v) {
            VoiceTerms& t = voices[v];
            t.source = sources[v].data();
            t.w[0] = noise(), t.w[1] = noise();
            t.buses = (static_cast<unsigned>(v) * 37u + 11u) & 0xffu; // a different set of buses per voice
            for (std::size_t b = 0; b < 8; ++b) {
                t.gain[b] = noise();
                if ((t.buses >> b) & 1u) {
                    BusTerms& bus = terms[b];
                    bus.source[bus.count] = t.source;
                    bus.w[bus.count] = t.w[b / 4];
                    bus.gain[bus.count] = t.gain[b];
                    ++bus.count;
                }
            }
        }
        std::vector<std::vector<double>> expected(8, std::vector<double>(n, 0.0)), got(8, std::vector<double>(n, 9.0));
        double* to[8];
        for (std::size_t b = 0; b < 8; ++b) {
            addBusTerms(terms[b], expected[b].data(), frames);
            to[b] = got[b].data();
        }
        // the meters' running peaks, some above what the buses reach
        double peaks[8];
        for (std::size_t b = 0; b < 8; ++b)
            peaks[b] = b % 3 == 0 ? 0.0 : 0.25 * static_cast<double>(b);
        double before[8];
        std::copy(std::begin(peaks), std::end(peaks), before);
        setBusesFromVoices(voices, 12, to, frames, peaks);
        for (std::size_t b = 0; b < 8; ++b) {
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got[b][i]), std::bit_cast<std::uint64_t>(expected[b][i]))
                    << "frames " << frames << " bus " << b << " sample " << i;
            EXPECT_EQ(peaks[b], runningPeak(before[b], expected[b].data(), frames))
                << "frames " << frames << " bus " << b;
        }
    }
}
