#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "plugin/ChannelOrder.h"

using VX::HostKind;
using VX::ProToolsLayout;

namespace {

using Names = std::vector<std::string>;

// Applies a map to a list of channel names (a plain copy for an empty map).
Names applyMap(const VX::ChannelMap& m, const Names& in)
{
    if (m.empty())
        return in;
    Names out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        out[static_cast<std::size_t>(m.target[i])] = in[i];
    return out;
}

Names indexNames(int c)
{
    Names n;
    for (int i = 0; i < c; ++i)
        n.push_back(std::to_string(i));
    return n;
}

} // namespace

// Pro Tools: JUCE's channel-type order on the left, the engine's loudspeaker order on the right.
TEST(ChannelOrderTest, ProToolsLayoutsReachEngineOrder)
{
    struct Case {
        ProToolsLayout layout;
        Names host;
        Names engine;
    };
    const Case cases[] = {
        {ProToolsLayout::a,
         {"L", "R", "C", "LFE", "Lss", "Rss", "Tfl", "Tfr", "Trl", "Trr", "Lsr", "Rsr"},
         {"L", "R", "C", "LFE", "Lss", "Rss", "Lsr", "Rsr", "Tfl", "Tfr", "Trl", "Trr"}},
        {ProToolsLayout::a,
         {"L", "R", "C", "Lss", "Rss", "Tfl", "Tfr", "Trl", "Trr", "Lsr", "Rsr"},
         {"L", "R", "C", "Lss", "Rss", "Lsr", "Rsr", "Tfl", "Tfr", "Trl", "Trr"}},
        {ProToolsLayout::b,
         {"L", "R", "C", "LFE", "Lss", "Rss", "Tfl", "Tfr", "Trl", "Trr", "Lsr", "Rsr", "Tsl", "Tsr"},
         {"L", "R", "C", "LFE", "Lss", "Rss", "Lsr", "Rsr", "Tfl", "Tfr", "Tsl", "Tsr", "Trl", "Trr"}},
        {ProToolsLayout::c,
         {"L", "R", "C", "LFE", "Lss", "Rss", "Tfl", "Tfr", "Trl", "Trr", "Lsr", "Rsr", "Wl", "Wr"},
         {"L", "R", "C", "LFE", "Lss", "Rss", "Lsr", "Rsr", "Wl", "Wr", "Tfl", "Tfr", "Trl", "Trr"}},
        {ProToolsLayout::d,
         {"L", "R", "C", "LFE", "Lss", "Rss", "Tfl", "Tfr", "Trl", "Trr", "Lsr", "Rsr", "Wl", "Wr", "Tsl", "Tsr"},
         {"L", "R", "C", "LFE", "Lss", "Rss", "Lsr", "Rsr", "Wl", "Wr", "Tfl", "Tfr", "Tsl", "Tsr", "Trl", "Trr"}},
    };
    for (const auto& c : cases) {
        const auto m = VX::hostChannelMap(HostKind::proTools, c.layout, static_cast<int>(c.host.size()));
        EXPECT_EQ(applyMap(m, c.host), c.engine) << "layout " << static_cast<int>(c.layout) << ", " << c.host.size();
    }
    // Stereo, 5.1 or any unrecognised layout in Pro Tools: plain copy.
    EXPECT_TRUE(VX::hostChannelMap(HostKind::proTools, ProToolsLayout::none, 2).empty());
    EXPECT_TRUE(VX::hostChannelMap(HostKind::proTools, ProToolsLayout::none, 6).empty());
}

TEST(ChannelOrderTest, ReaperMovesTheLastChannelToNineteen)
{
    EXPECT_TRUE(VX::hostChannelMap(HostKind::reaper, ProToolsLayout::none, 20).empty());

    auto m24 = applyMap(VX::hostChannelMap(HostKind::reaper, ProToolsLayout::none, 24), indexNames(24));
    Names e24 = indexNames(19);
    for (const char* s : {"23", "19", "20", "21", "22"})
        e24.push_back(s);
    EXPECT_EQ(m24, e24);

    auto m32 = applyMap(VX::hostChannelMap(HostKind::reaper, ProToolsLayout::none, 32), indexNames(32));
    // 19→26, 20→27, 21…26→20…25, 27…30→28…31, 31→19.
    const std::map<int, int> expected{{19, 26}, {20, 27}, {21, 20}, {26, 25}, {27, 28}, {30, 31}, {31, 19}, {5, 5}};
    for (auto [from, to] : expected)
        EXPECT_EQ(m32[static_cast<std::size_t>(to)], std::to_string(from)) << from;
}

// Every host rule gives a permutation: nothing is summed and no channel is dropped.
// (Reaper with 27 channels used to send one channel past the end.)
TEST(ChannelOrderTest, EveryMapIsAPermutation)
{
    for (auto host : {HostKind::proTools, HostKind::reaper, HostKind::logic, HostKind::other, HostKind::abletonLive})
        for (auto layout :
             {ProToolsLayout::none, ProToolsLayout::a, ProToolsLayout::b, ProToolsLayout::c, ProToolsLayout::d})
            for (int c = 1; c <= 32; ++c) {
                const auto m = VX::hostChannelMap(host, layout, c);
                if (m.empty())
                    continue;
                ASSERT_EQ(m.size, c);
                std::vector<int> hits(static_cast<std::size_t>(c), 0);
                for (std::size_t i = 0; i < static_cast<std::size_t>(c); ++i) {
                    ASSERT_GE(m.target[i], 0);
                    ASSERT_LT(m.target[i], c);
                    ++hits[static_cast<std::size_t>(m.target[i])];
                }
                for (int h : hits)
                    ASSERT_EQ(h, 1) << "host " << static_cast<int>(host) << " channels " << c;
            }
    const auto m27 = applyMap(VX::hostChannelMap(HostKind::reaper, ProToolsLayout::none, 27), indexNames(27));
    EXPECT_EQ(m27[19], "26");
    EXPECT_EQ(m27[26], "25");
}

TEST(ChannelOrderTest, LogicSwapsSideAndRearPairsOfTwelveChannels)
{
    auto m = applyMap(VX::hostChannelMap(HostKind::logic, ProToolsLayout::none, 12), indexNames(12));
    EXPECT_EQ(m, (Names{"0", "1", "2", "3", "6", "7", "4", "5", "8", "9", "10", "11"}));
    EXPECT_TRUE(VX::hostChannelMap(HostKind::logic, ProToolsLayout::none, 10).empty());
    EXPECT_TRUE(VX::hostChannelMap(HostKind::other, ProToolsLayout::a, 12).empty());
}

TEST(ChannelOrderTest, ReorderMovesSamples)
{
    std::vector<std::vector<float>> src(12, std::vector<float>(4));
    std::vector<std::vector<float>> dst(12, std::vector<float>(4, -1.0f));
    std::vector<const float*> s;
    std::vector<float*> d;
    for (std::size_t c = 0; c < 12; ++c) {
        std::fill(src[c].begin(), src[c].end(), static_cast<float>(c));
        s.push_back(src[c].data());
        d.push_back(dst[c].data());
    }
    VX::reorderChannels(s.data(), 12, VX::hostChannelMap(HostKind::proTools, ProToolsLayout::a, 12), d.data(), 4);
    const float expected[12] = {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9};
    for (std::size_t c = 0; c < 12; ++c)
        EXPECT_EQ(dst[c][3], expected[c]) << c;
    VX::reorderChannels(s.data(), 12, VX::ChannelMap{}, d.data(), 4);
    for (std::size_t c = 0; c < 12; ++c)
        EXPECT_EQ(dst[c][0], static_cast<float>(c));

    // Broken samples arrive as silence, in place of the sample they were.
    src[6] = {std::numeric_limits<float>::quiet_NaN(), 1e30f, -std::numeric_limits<float>::infinity(), 0.5f};
    s[6] = src[6].data();
    VX::reorderChannels(s.data(), 12, VX::hostChannelMap(HostKind::proTools, ProToolsLayout::a, 12), d.data(), 4);
    EXPECT_EQ(dst[8], (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));
}

TEST(ChannelOrderTest, RoutingWithGainsAndMagnitudes)
{
    std::vector<float> c0{0.5f, -1.0f}, c1{0.25f, 0.75f};
    const float* src[2] = {c0.data(), c1.data()};
    std::vector<float> o0(2), o1(2), o2(2, 9.0f);
    float* dst[3] = {o0.data(), o1.data(), o2.data()};
    const int routing[3] = {1, 0, 7};
    const float gains[3] = {1.0f, 0.5f, 1.0f};
    float mags[3] = {-1, -1, -1};
    VX::routeChannels(src, 2, routing, gains, 3, dst, 2, mags);
    EXPECT_EQ(o0, (std::vector<float>{0.25f, 0.75f}));
    EXPECT_EQ(o1, (std::vector<float>{0.25f, -0.5f}));
    EXPECT_EQ(o2, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(mags[0], 0.75f);
    EXPECT_FLOAT_EQ(mags[1], 1.0f); // before the gain
    EXPECT_FLOAT_EQ(mags[2], 0.0f);
}

// ---------------------------------------------------------------------------------
// Speaker-bit order under the VST3 client

namespace {

// The framework's channel type for VST3 speaker bit b of an arrangement holding the
// first bits (a centre among them).
int typeOfBit(int b)
{
    if (b < 19)
        return b + 1;
    if (b == 19)
        return 128; // M beside C: discrete channel 0
    if (b <= 23)
        return 24 + (b - 20); // ambisonic 0-3
    if (b <= 25)
        return 28 + (b - 24); // top side pair
    if (b <= 27)
        return 20 + (b - 26); // rear surround pair (Lcs, Rcs)
    return 62 + (b - 28);     // bottom front trio, proximity left
}

std::vector<int> sortedTypesOfFirstBits(int n)
{
    std::vector<int> t;
    for (int b = 0; b < n; ++b)
        t.push_back(typeOfBit(b));
    std::sort(t.begin(), t.end());
    return t;
}

} // namespace

TEST(SpeakerBitOrder, HostChannelKReachesInputKForTheFirstNSpeakerBits)
{
    for (int n = 2; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const auto types = sortedTypesOfFirstBits(n);
        const auto map = VX::speakerBitOrderMap(types.data(), n);
        if (n <= 20) {
            EXPECT_TRUE(map.empty()) << "the client keeps the host's order up to 20 bits";
            continue;
        }
        ASSERT_EQ(map.size, n);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            // The channel the client put at i is the host's channel of that type's bit.
            int bit = -1;
            for (int b = 0; b < n; ++b)
                if (typeOfBit(b) == types[i])
                    bit = b;
            EXPECT_EQ(map.target[i], bit) << i;
        }
        // Where the Reaper rule is a permutation it is this same map.
        if (n > 20 && n != 27) {
            const auto reaper = VX::hostChannelMap(HostKind::reaper, ProToolsLayout::none, n);
            ASSERT_EQ(reaper.size, n);
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
                EXPECT_EQ(reaper.target[i], map.target[i]) << i;
        }
    }
}

TEST(SpeakerBitOrder, SevenOneFourAndNineOneSixKeepTheHostsOrder)
{
    // 7.1.4 as the client reads it: Ls/Rs become the rear pair, and sorted by type the
    // side pair comes first and the rear pair after the heights.
    // Types: L R C LFE Lss Rss Tfl Tfr Trl Trr Lsr Rsr.
    const std::vector<int> t714{1, 2, 3, 4, 10, 11, 13, 15, 16, 18, 20, 21};
    const auto m = VX::speakerBitOrderMap(t714.data(), 12);
    ASSERT_EQ(m.size, 12);
    const std::vector<int> expected{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 4, 5};
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(m.target[i], expected[i]) << i;

    // 9.1.6: the host's L/R are the client's wide pair, its Lc/Rc the client's left/right.
    // Types sorted: L R C LFE Lss Rss Tfl Tfr Trl Trr Lsr Rsr Wl Wr Tsl Tsr.
    const std::vector<int> t916{1, 2, 3, 4, 10, 11, 13, 15, 16, 18, 20, 21, 22, 23, 28, 29};
    const auto m9 = VX::speakerBitOrderMap(t916.data(), 16);
    ASSERT_EQ(m9.size, 16);
    // Host order: Wl Wr C LFE Lsr Rsr L R Lss Rss Tfl Tfr Trl Trr Tsl Tsr.
    const std::vector<int> expected9{6, 7, 2, 3, 8, 9, 10, 11, 12, 13, 4, 5, 0, 1, 14, 15};
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(m9.target[i], expected9[i]) << i;

    const std::vector<int> stereo{1, 2};
    EXPECT_TRUE(VX::speakerBitOrderMap(stereo.data(), 2).empty());
    const std::vector<int> unknown{1, 2, 999};
    EXPECT_TRUE(VX::speakerBitOrderMap(unknown.data(), 3).empty());
}

// A host that gives the speakers their meaning: each channel reaches the engine input of
// its own loudspeaker (engine order: L R C LFE, side pair, rear pair, wide pair, heights
// front, side, rear). Types as the client sorts them; names of the host's speakers.
TEST(SpeakerMeaning, StandardArrangementsReachTheirOwnLoudspeakers)
{
    struct Case {
        const char* layout;
        std::vector<int> types; // the client's channel types, in its order
        Names host;             // the speaker each of them is, in the host's words
        Names engine;           // the engine's inputs by meaning
    };
    const Case cases[] = {
        {"7.0",
         {1, 2, 3, 10, 11, 20, 21},
         {"L", "R", "C", "Sl", "Sr", "Ls", "Rs"},
         {"L", "R", "C", "Sl", "Sr", "Ls", "Rs"}},
        {"7.1.4",
         {1, 2, 3, 4, 10, 11, 13, 15, 16, 18, 20, 21},
         {"L", "R", "C", "LFE", "Sl", "Sr", "Tfl", "Tfr", "Trl", "Trr", "Ls", "Rs"},
         {"L", "R", "C", "LFE", "Sl", "Sr", "Ls", "Rs", "Tfl", "Tfr", "Trl", "Trr"}},
        {"7.1.2",
         {1, 2, 3, 4, 10, 11, 20, 21, 28, 29},
         {"L", "R", "C", "LFE", "Sl", "Sr", "Ls", "Rs", "Tsl", "Tsr"},
         {"L", "R", "C", "LFE", "Sl", "Sr", "Ls", "Rs", "Tsl", "Tsr"}},
        // 9.1.4 keeps the host's names: L/R the wide pair, Lc/Rc the front pair.
        {"9.1.4",
         {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 15, 16, 18},
         {"L", "R", "C", "LFE", "Ls", "Rs", "Lc", "Rc", "Sl", "Sr", "Tfl", "Tfr", "Trl", "Trr"},
         {"Lc", "Rc", "C", "LFE", "Sl", "Sr", "Ls", "Rs", "L", "R", "Tfl", "Tfr", "Trl", "Trr"}},
        {"9.1.6",
         {1, 2, 3, 4, 10, 11, 13, 15, 16, 18, 20, 21, 22, 23, 28, 29},
         {"Lc", "Rc", "C", "LFE", "Sl", "Sr", "Tfl", "Tfr", "Trl", "Trr", "Ls", "Rs", "L", "R", "Tsl", "Tsr"},
         {"Lc", "Rc", "C", "LFE", "Sl", "Sr", "Ls", "Rs", "L", "R", "Tfl", "Tfr", "Tsl", "Tsr", "Trl", "Trr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const int n = static_cast<int>(c.types.size());
        EXPECT_EQ(applyMap(VX::vst3InputMap(c.types.data(), n, true), c.host), c.engine);
        // A host that keeps the file's order: host channel k reaches input k, as before.
        const auto fileOrder = VX::vst3InputMap(c.types.data(), n, false);
        const auto bitOrder = VX::speakerBitOrderMap(c.types.data(), n);
        EXPECT_EQ(applyMap(fileOrder, c.host), applyMap(bitOrder, c.host));
    }

    // Bits that are not the engine's layout for the count (the first twelve bits, 7.1.6
    // on a 14-channel track) keep the host's order whatever the host.
    const std::vector<int> first12{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_TRUE(VX::vst3InputMap(first12.data(), 12, true).empty());
    const std::vector<int> t716{1, 2, 3, 4, 10, 11, 13, 15, 16, 18, 20, 21, 28, 29};
    const auto m716 = VX::vst3InputMap(t716.data(), 14, true);
    const auto b716 = VX::speakerBitOrderMap(t716.data(), 14);
    EXPECT_EQ(applyMap(m716, indexNames(14)), applyMap(b716, indexNames(14)));
}

TEST(SpeakerMeaning, HostsThatHonourTheSpeakersMeaningsAreKnownByName)
{
    const struct {
        HostKind kind;
        const char* name;
        bool meanings;
    } cases[] = {
        {HostKind::other, "Nuendo", true},           {HostKind::other, "Cubase Pro 13", true},
        {HostKind::other, "Studio One", true},       {HostKind::other, "Tracktion Waveform", true},
        {HostKind::other, "REAPER", false},          {HostKind::reaper, "", false},
        {HostKind::other, "Ardour", false},          {HostKind::other, "Harrison Mixbus 32C", false},
        {HostKind::other, "qvl-vst3-replay", false}, {HostKind::other, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VX::hostHonoursSpeakerMeanings(c.kind, c.name), c.meanings) << c.name;
}
