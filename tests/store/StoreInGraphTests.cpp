// STORE in its slot of the graph's top level: the parameter start-up recalls
// its cells, "Contour" changes reach it after their dip, and the graph's preset
// carries its empty sub-states.

#include "tests/core/GraphTestRig.h"

#include "patcher/core/GraphParameters.h"
#include "patcher/store/ListStore.h"
#include "runtime/PatcherState.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace GRAPH;
using qvltest::GraphRig;

namespace {

// The cast is not checked, so it relies on STORE being child 6 of the top level; if the children
// are reordered, this number has to follow.
const Subpatcher_3392& storeOf(GraphRig& rig) { return static_cast<const Subpatcher_3392&>(rig.top().child(6)); }

std::vector<double> lastSent(GraphRig& rig, const char* key)
{
    // This is the list without its band address; lastKeyed() gives it with the address in front.
    const list& l = storeOf(rig).lastSent(storeCellIndex(key));
    return std::vector<double>(l.begin(), l.end());
}

} // namespace

TEST(StoreInGraph, StartUpRecallsModeAndContourLists)
{
    GraphRig rig;
    // Long enough for the start-up recalls and the gate's ramp to have finished.
    rig.runMs(400);
    EXPECT_EQ(lastSent(rig, "m[5]"), std::vector<double>{2.137962});
    EXPECT_EQ(lastSent(rig, "m[3]"), (std::vector<double>{0, 1, 1900, 0.163117, 9, 0.3, 3000})); // Music
    const list& keyed = storeOf(rig).lastKeyed(storeCellIndex("g[7]"));
    // Makes sure that there is an address to read and that a list follows it.
    ASSERT_GT(keyed.size(), 1u);
    EXPECT_EQ(keyed[0], 116.0);
    EXPECT_EQ(lastSent(rig, "t"), (std::vector<double>{45, -35})); // "Contour" starts at 1
    EXPECT_EQ(storeOf(rig).roomToggle(), 1.0);
    EXPECT_EQ(rig.top().room().earlyGain[0], 1.0);
    EXPECT_EQ(rig.top().room().lateGain[7], 1.0);
}

TEST(StoreInGraph, ContourChangesReachTheStoreAfterTheirDip)
{
    GraphRig rig;
    rig.runMs(400);
    rig.setParameter(core::kContourParam, 2);
    // After 10 ms the store must still hold the list for "Contour" 1; by 70 ms the one for 2 has
    // been sent. The change is thus held back, not dropped.
    rig.runMs(10);
    EXPECT_EQ(lastSent(rig, "t"), (std::vector<double>{45, -35})); // still dipping
    rig.runMs(60);
    EXPECT_EQ(lastSent(rig, "t"), (std::vector<double>{40, -20}));
    EXPECT_EQ(lastSent(rig, "t[1]"), (std::vector<double>{0, 3000, 0.668344}));

    rig.setParameter(core::kContourParam, 0);
    // Has to cover the dip and then the gate's 30 ms fade, which starts only when the store gets
    // the value.
    rig.runMs(100);
    EXPECT_EQ(storeOf(rig).roomToggle(), 0.0);
    EXPECT_EQ(storeOf(rig).roomRamp().lastOutput, 0.0);
    EXPECT_EQ(rig.top().room().earlyGain[3], 0.0);
    EXPECT_EQ(lastSent(rig, "t"), (std::vector<double>{40, -20})); // "Contour" 0 sends nothing
}

TEST(StoreInGraph, GraphPresetHoldsTheStoreCellsEmpty)
{
    GraphRig rig;
    rig.run();
    PatcherState preset;
    rig.top().getPreset(preset);
    // "__sps" comes twice on the path: the graph's own sub-states, then those of STORE, where the
    // cells are.
    const auto& store = static_cast<const PatcherState&>(
        std::as_const(preset).getSubState("__sps").getSubState("STORE").getSubState("__sps"));
    EXPECT_EQ(store.values().size(), static_cast<std::size_t>(kNumStoreCells));
    EXPECT_TRUE(store.getSubState("g[11]").isEmpty());
}
