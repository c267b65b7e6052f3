// The graph's steady state allocates nothing on the audio thread: blocks with
// positions lists, head-tracking lists and parameter changes arriving.

#include "GraphTestRig.h"

#include "patcher/core/GraphParameters.h"
#include "tests/support/AllocCounter.h"

using namespace GRAPH;
using qvltest::GraphRig;

TEST(GraphAllocation, BlocksWithMessagesAllocateNothing)
{
    GraphRig rig;
    rig.setParameter(core::kHeadTrackerParam, 1);
    rig.runMs(600); // start-up, crossfades and delayed switches settle
    // Every list length the graph handles once, so that the event queues have grown.
    list many;
    for (int i = 0; i < 64; ++i)
        many.push(0.5 * i);
    rig.sendList("positions-to-GRAPH", many);
    rig.sendList("HT-to-GRAPH", list{10, 5, 0});
    rig.runMs(20);

    for (int round = 0; round < 4; ++round) {
        // The messages are built here (the sender's side), then handled inside the scope.
        rig.sendList("positions-to-GRAPH", round % 2 ? list{-30, 0, 30, 0} : list{-30, 0, 30, 0, 0, 0, -110, 0});
        rig.sendList("HT-to-GRAPH", list{10.0 * round, 0, 0});
        rig.sendList("HT-to-GRAPH", list{10.0 * round + 1, 0, 0}, 0.2);
        rig.setParameter(core::kOrientationParam, 10.0 * round);
        rig.setParameter(core::kContourParam, round % 4);
        rig.setParameter(core::kModeParam, round % 2);
        rig.setParameter(core::kVolumeParam, -round);
        qvltest::AllocationScope scope;
        rig.runMs(200);
        EXPECT_EQ(scope.count(), 0u) << "round " << round;
    }
}
