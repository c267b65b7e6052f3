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
        NewestValues::Stamps stamps; // frontSet, blockSet, controller, blockRanSince
        std::uint64_t recorded, replaced;
        Source newest;
    };
    const Case cases[] = {
        {"nothing given since the recording", {5, 0, 0, false}, 10, 0, Source::recording},
        {"a set the engine has not taken", {12, 0, 0, false}, 10, 0, Source::engineFront},
        {"a set the engine has taken", {9, 0, 0, false}, 10, 0, Source::recording},
        {"the controller's value after every set, no block since", {9, 0, 11, false}, 10, 0, Source::controller},
        {"the controller's value, a block run since", {9, 0, 11, true}, 10, 0, Source::recording},
        {"the controller's value, a block run since, a set not taken", {9, 0, 11, true}, 8, 0, Source::engineFront},
        {"a page set after the controller's value", {12, 0, 11, false}, 10, 0, Source::engineFront},
        {"a block's set after the controller's value, taken", {12, 12, 11, true}, 13, 0, Source::recording},
        {"a block's set after the controller's value, not taken", {12, 12, 11, true}, 10, 0, Source::engineFront},
        {"a restore after the controller's value", {0, 0, 11, false}, 13, 12, Source::recording},
        {"a set after a restore, not taken", {14, 0, 11, false}, 13, 12, Source::engineFront},
        {"a set before a restore, not taken", {11, 0, 0, false}, 10, 12, Source::recording},
        {"the controller's value after a restore", {9, 0, 13, false}, 14, 12, Source::controller},
        {"a controller value being replaced", {9, 0, 0, false}, 10, 0, Source::recording},
        {"a block begun before the controller's value, delivering after it",
         {12, 12, 11, false},
         13,
         0,
         Source::controller},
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

// The controller's value stays the newest until a block that began after it has run
// (delivered its changes): the block under way when it came does not count, nor does one
// begun after it that has not delivered yet; the first to deliver does, whatever it
// delivers.
TEST(NewestValues, AControllerValueGivesWayToTheFirstBlockBegunAfterIt)
{
    NewestValues values(1);
    auto ranSince = [&] {
        double controller = 0.0;
        return values.stampsOf(0, 0, controller).blockRanSince;
    };
    auto deliver = [&] {
        values.deliveryBegins(0);
        values.deliveryEnds([](std::size_t) { return std::uint64_t{0}; });
    };
    values.blockBegins();
    deliver();
    values.controllerGave(0, 0.25, 1);
    EXPECT_FALSE(ranSince()) << "no block since";
    values.blockBegins();
    EXPECT_FALSE(ranSince()) << "the first block after it, begun";
    values.deliveryBegins(0);
    EXPECT_FALSE(ranSince()) << "the first block after it, delivering";
    values.deliveryEnds([](std::size_t) { return std::uint64_t{0}; });
    EXPECT_TRUE(ranSince()) << "the first block after it, delivered";

    values.blockBegins();
    values.controllerGave(0, 0.5, 2);
    deliver();
    deliver();
    EXPECT_FALSE(ranSince()) << "the block under way when the value came, in two pieces";
    values.blockBegins();
    deliver();
    EXPECT_TRUE(ranSince()) << "the next block";
    EXPECT_EQ(values.moment() % 2, 0u) << "no delivery under way";
}

} // namespace
