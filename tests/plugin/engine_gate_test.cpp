// The gate between the audio thread's blocks and the threads that hold the engine.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/EngineGate.h"

namespace {

using VX::EngineGate;

// The front holds the gate around a change of state and the processor's prepare inside
// it holds it again on the same thread: no wait, and blocks stay refused until the
// outer hold lets go.
TEST(EngineGate, AHolderHoldsAgainAndBlocksWaitForTheOuterHold)
{
    EngineGate gate;
    {
        const EngineGate::Hold outer(gate);
        {
            const EngineGate::Hold inner(gate);
        }
        std::thread([&] { EXPECT_FALSE(EngineGate::Pass(gate)); }).join();
    }
    EXPECT_TRUE(EngineGate::Pass(gate));
}

// Work asked for on a thread that must not wait runs at once when nothing is under way,
// else by the holder as it lets go (once for two asks), or after a block under way by
// the next holder.
TEST(EngineGate, WorkLeftForAHolderRunsWithoutTheAskerWaiting)
{
    EngineGate gate;
    int runs = 0;
    const EngineGate::Work count = [](void* c) { ++*static_cast<int*>(c); };
    gate.runOrLeave(count, &runs);
    EXPECT_EQ(runs, 1);
    {
        const EngineGate::Hold hold(gate);
        std::thread([&] {
            gate.runOrLeave(count, &runs);
            gate.runOrLeave(count, &runs);
        }).join();
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 2);
    {
        const EngineGate::Pass block(gate);
        std::thread([&] { gate.runOrLeave(count, &runs); }).join();
        EXPECT_EQ(runs, 2);
    }
    {
        const EngineGate::Hold next(gate);
    }
    EXPECT_EQ(runs, 3);
}

} // namespace
