// The save's rule for each parameter: which source gave the newest value, in a table
// of the stamps every source left.
#include <gtest/gtest.h>

#include "plugin/NewestValues.h"

namespace {

using VX::NewestValues;
using Source = NewestValues::Source;

TEST(NewestValues, TheNewestSourceWins)
{
    struct Case {
        const char* what;
        NewestValues::Stamps stamps; // frontSet, blockSet, controller, blockTookQueueBefore
        std::uint64_t recorded, replaced;
        Source newest;
    };
    const Case cases[] = {
        {"nothing given since the recording", {5, 0, 0, false}, 10, 0, Source::recording},
        {"a set the engine has not taken", {12, 0, 0, false}, 10, 0, Source::engineFront},
        {"a set the engine has taken", {9, 0, 0, false}, 10, 0, Source::recording},
        {"the controller's value after every set", {9, 0, 11, false}, 10, 0, Source::controller},
        {"a page set after the controller's value", {12, 0, 11, false}, 10, 0, Source::engineFront},
        {"a block's set after the controller's value, taken", {12, 12, 11, false}, 13, 0, Source::recording},
        {"a block's set after the controller's value, not taken", {12, 12, 11, false}, 10, 0, Source::engineFront},
        {"a block that took its queue before the controller's value", {12, 12, 11, true}, 13, 0, Source::controller},
        {"an older block's set before the controller's value", {8, 8, 11, false}, 10, 0, Source::controller},
        {"a restore after the controller's value", {0, 0, 11, false}, 13, 12, Source::recording},
        {"a restore after a late block", {9, 9, 11, true}, 13, 12, Source::recording},
        {"a set after a restore, not taken", {14, 0, 11, false}, 13, 12, Source::engineFront},
        {"a set before a restore, not taken", {11, 0, 0, false}, 10, 12, Source::recording},
        {"the controller's value after a restore", {9, 0, 13, false}, 14, 12, Source::controller},
        {"a controller value being replaced", {9, 0, 0, false}, 10, 0, Source::recording},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NewestValues::newest(c.stamps, c.recorded, c.replaced), c.newest) << c.what;
}

TEST(NewestValues, ARecordingHoldsAReplacementOnceTheEngineTookIt)
{
    EXPECT_TRUE(NewestValues::holds(12, 12));
    EXPECT_TRUE(NewestValues::holds(13, 12));
    EXPECT_FALSE(NewestValues::holds(11, 12));
}

// A late block is the one under way when the controller got its value, or the next to
// begin: it may have taken the host's queue before the value was given. Any later
// block took it after, whatever value it delivers.
TEST(NewestValues, OnlyTheBlockUnderWayOrTheNextAreLate)
{
    NewestValues values(1);
    std::uint64_t clock = 0;
    auto stamps = [&](std::uint64_t set) {
        double controller = 0.0;
        return values.stampsOf(0, set, controller);
    };
    auto deliver = [&](bool givesDuring) {
        values.deliveryBegins(++clock);
        if (givesDuring)
            values.controllerGave(0, 0.5, ++clock);
        const std::uint64_t set = ++clock;
        values.deliveryEnds([&](std::size_t) { return set; });
        return stamps(set);
    };
    values.controllerGave(0, 0.25, ++clock);
    EXPECT_TRUE(deliver(false).blockTookQueueBefore) << "the first block after the value";
    const auto later = deliver(false);
    EXPECT_FALSE(later.blockTookQueueBefore) << "the second";
    EXPECT_EQ(NewestValues::newest(later, 0, 0), Source::engineFront);

    const auto during = deliver(true);
    EXPECT_TRUE(during.blockTookQueueBefore) << "the block under way when the value came";
    EXPECT_EQ(NewestValues::newest(during, 0, 0), Source::controller);
    EXPECT_TRUE(deliver(false).blockTookQueueBefore) << "the next";
    EXPECT_FALSE(deliver(false).blockTookQueueBefore) << "the one after";

    // A set made while a delivery is under way counts as that block's.
    values.deliveryBegins(++clock);
    EXPECT_FALSE(stamps(++clock).blockTookQueueBefore);
    values.deliveryEnds([&](std::size_t) { return clock; });
    EXPECT_EQ(values.moment() % 2, 0u) << "no delivery underway";
}

} // namespace
