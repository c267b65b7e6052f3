// The renderer section: its message boxes, the mode choice, the sources it builds
// from the boxes, and silence where nothing can be rendered.
#include "renderer/RendererSection.h"
#include "resources/BinaryData.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using GRAPH::hashString;
using GRAPH::list;

// Drives the renderer section through its boxes and its audio call, then reads back the dataset
// choice, the sources and the output. The fixture initialises, fills the boxes and prepares last,
// so preparation already sees the test's lists. A case then changes a box or an input channel and
// calls run, which hands the same buffers to process for each block. The outputs start at 9.0, so
// a peak of exactly 0.0 proves that silence was written, not merely left there.
struct Section {
    explicit Section(double rate = 44100, int block = 256) : tovik(&BinaryData::getNamedResource), frames(block)
    {
        tovik.initialize();
        tovik.initializeObjects();
        // One entry per source: the first two play on ear pair 0 (outputs 0 and 1), the other
        // eight on pair 1 (outputs 2 and 3).
        tovik.earPairList = list{0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
        tovik.modeList = list{0, 0};
        tovik.spareList = list{0};
        tovik.prepareToProcess(rate, static_cast<GRAPH::Index>(block), false);
        in.assign(40, std::vector<double>(static_cast<std::size_t>(block), 0.0));
        out.assign(4, std::vector<double>(static_cast<std::size_t>(block), 9.0));
        // The pointers are taken once, so a test may refill a channel only at its present length;
        // assign then keeps the storage and the pointers stay valid.
        for (auto& c : in)
            ip.push_back(c.data());
        for (auto& c : out)
            op.push_back(c.data());
    }
    void run(int blocks = 1)
    {
        for (int b = 0; b < blocks; ++b)
            tovik.process(ip.data(), 40, op.data(), 4, static_cast<GRAPH::Index>(frames));
    }
    // Sees only the last block of a run, because each block goes to the same output buffers.
    double peak(int c) const
    {
        double m = 0;
        for (double v : out[static_cast<std::size_t>(c)])
            m = std::max(m, std::abs(v));
        return m;
    }

    GRAPH::Subpatcher_TOVIK tovik;
    int frames;
    std::vector<std::vector<double>> in, out;
    std::vector<const double*> ip;
    std::vector<double*> op;
};

TEST(RendererSection, ModeListSelectsTheDataset)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        list mode;
        const char* format;
    };
    // An empty list counts as 0 and selects music. Any first item other than 0 selects movie,
    // fractions, negative numbers and NaN included.
    const Case cases[] = {
        {list{}, "hrtf_music_hd_%i_bino"},    {list{0}, "hrtf_music_hd_%i_bino"},  {list{1}, "hrtf_movie_hd_%i_bino"},
        {list{0.5}, "hrtf_movie_hd_%i_bino"}, {list{-1}, "hrtf_movie_hd_%i_bino"}, {list{nan}, "hrtf_movie_hd_%i_bino"},
    };
    Section s;
    EXPECT_EQ(s.tovik.renderer.datasetFormat(), "hrtf_music_hd_%i_bino"); // after preparation
    for (const Case& c : cases) {
        s.tovik.modeList = c.mode;
        s.run();
        EXPECT_EQ(s.tovik.renderer.datasetFormat(), c.format);
    }
}

TEST(RendererSection, ListinMessagesFillOnlyTheirOwnBox)
{
    Section s;
    const auto listin = hashString("listin");
    // A number sent to a list box replaces the whole list: the two items set by the fixture become
    // one.
    s.tovik.processNumMessage(listin, hashString("TOVIK/message_obj-25"), 0.0, 1.0);
    ASSERT_EQ(s.tovik.modeList.size(), 1u);
    EXPECT_EQ(s.tovik.modeList[0], 1.0);
    s.run();
    EXPECT_EQ(s.tovik.renderer.datasetFormat(), "hrtf_movie_hd_%i_bino");

    s.tovik.processListMessage(listin, hashString("TOVIK/message_obj-24"), 0.0, list{1, 0});
    EXPECT_EQ(s.tovik.earPairList.size(), 2u);
    // Neither an unknown box name nor a tag other than listin may change a box, so the spare list
    // keeps its single 0.
    s.tovik.processListMessage(listin, hashString("TOVIK/message_obj-99"), 0.0, list{5});
    s.tovik.processListMessage(hashString("listout"), hashString("TOVIK/message_obj-26"), 0.0, list{5});
    EXPECT_EQ(s.tovik.spareList.size(), 1u);
    EXPECT_EQ(s.tovik.spareList[0], 0.0);
    EXPECT_EQ(s.tovik.directionList.size(), 20u);

    EXPECT_STREQ(s.tovik.resolveTag(hashString("TOVIK/message_obj-23")), "TOVIK/message_obj-23");
    EXPECT_STREQ(s.tovik.resolveTag(listin), "listin");
    EXPECT_EQ(s.tovik.resolveTag(hashString("other")), nullptr);
}

TEST(RendererSection, DirectionPairsBecomeSourcesAndALastOddItemIsIgnored)
{
    Section s;
    // Five items make two whole pairs, so two sources; the fifth item has no partner.
    s.tovik.directionList = list{30, 0, -30, 0, 0};
    s.tovik.earPairList = list{0}; // the second source reads pair 0
    s.run();
    EXPECT_EQ(s.tovik.renderer.sourceCount(), 2);
    EXPECT_EQ(s.tovik.renderer.sourcePair(1), 0u);
    EXPECT_EQ(s.tovik.renderer.outputCount(), 2);
}

TEST(RendererSection, RoomSourcesReachTheSecondEarPair)
{
    Section s;
    // Only this channel carries signal, so sound on outputs 0 or 1 would mean a source on the
    // wrong pair.
    s.in[2].assign(s.in[2].size(), 0.5); // the first room direction, on pair 1
    s.run(4);
    EXPECT_EQ(s.peak(0), 0.0);
    EXPECT_EQ(s.peak(1), 0.0);
    EXPECT_GT(s.peak(2), 0.01);
    EXPECT_GT(s.peak(3), 0.01);
}

TEST(RendererSection, SilenceWhereNothingCanBeRendered)
{
    struct Case {
        const char* what;
        double rate;
        list directions;
    };
    const Case cases[] = {
        {"rate without datasets", 32000, list{-30, 0, 30, 0}},
        {"fewer than two direction items", 44100, list{-30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new section per case brings back the 9.0 fill, so no case can pass on zeros left by
        // the one before.
        Section s(c.rate);
        s.tovik.directionList = c.directions;
        for (auto& ch : s.in)
            ch.assign(ch.size(), 0.25);
        s.run(3);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(s.peak(ch), 0.0);
    }
}

TEST(RendererSection, OversizedDirectionListRendersFortySources)
{
    Section s;
    list many;
    // 100 pairs are offered, but the section has 40 inputs, so the source count must stop at 40.
    for (int i = 0; i < 100; ++i) {
        many.push(i * 3.0);
        many.push(0.0);
    }
    s.tovik.directionList = many;
    s.tovik.earPairList = list{};
    for (auto& ch : s.in)
        ch.assign(ch.size(), 0.1);
    s.run(2);
    EXPECT_EQ(s.tovik.renderer.sourceCount(), 40);
    EXPECT_GT(s.peak(0), 0.0);
}

TEST(RendererSection, BlocksAllocateNothingAcrossModeChanges)
{
    Section s(48000, 128);
    for (auto& ch : s.in)
        ch.assign(ch.size(), 0.2);
    const GRAPH::list music{0}, movie{1};
    // These blocks run before counting starts, so one-time work of the first blocks is not held
    // against the later ones.
    s.run(2);
    for (int b = 0; b < 6; ++b) {
        s.tovik.modeList = b % 2 ? movie : music; // same length: the box keeps its storage
        // Opened after the list assignment, so the scope counts the block alone.
        qvltest::AllocationScope scope;
        s.run();
        EXPECT_EQ(scope.count(), 0u);
    }
}

} // namespace
