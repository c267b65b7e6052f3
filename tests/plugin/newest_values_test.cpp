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
        NewestValues::Stamps stamps; // frontSet, blockSet, controller, blockGaveOlderControllerValue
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
        {"a late block with the controller's older value", {12, 12, 11, true}, 13, 0, Source::controller},
        {"an older block's set before the controller's value", {8, 8, 11, false}, 10, 0, Source::controller},
        {"a restore after the controller's value", {0, 0, 11, false}, 13, 12, Source::recording},
        {"a restore after a late block's controller value", {9, 9, 11, true}, 13, 12, Source::recording},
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

// A late block: the controller's earlier values are known to the rule, its current one
// and values it never had are not older ones.
TEST(NewestValues, ALateBlockIsOneThatDeliversAnOlderControllerValue)
{
    NewestValues values(1);
    auto same = [](double normalised, double plain) { return normalised == plain; };
    auto afterBlockDelivering = [&](double delivered, std::uint64_t began, std::uint64_t set) {
        values.deliveryBegins(began);
        values.deliveryEnds([&](std::size_t) { return set; }, [&](std::size_t) { return delivered; });
        double controller = 0.0;
        return values.stampsOf(0, set, delivered, controller, same);
    };
    values.controllerGave(0, 0.25, 1);
    values.controllerGave(0, 0.5, 3);
    EXPECT_TRUE(afterBlockDelivering(0.25, 4, 5).blockGaveOlderControllerValue) << "the value before";
    EXPECT_FALSE(afterBlockDelivering(0.5, 6, 7).blockGaveOlderControllerValue) << "the current value";
    EXPECT_FALSE(afterBlockDelivering(0.75, 8, 9).blockGaveOlderControllerValue) << "never the controller's";
    const auto late = afterBlockDelivering(0.25, 10, 11);
    EXPECT_EQ(late.blockSet, 11u);
    EXPECT_EQ(NewestValues::newest(late, 12, 0), Source::controller);
    EXPECT_EQ(values.moment() % 2, 0u) << "no delivery underway";
}

} // namespace
