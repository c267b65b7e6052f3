// The gate between the audio thread's blocks and the threads that hold the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A hold asked for only while a flag stays clear, waiting behind a holder that sets it
// (an activation letting blocks come), holds nothing: blocks pass at once, however long
// its thread then stays away. Asked for while the flag is clear, it holds as any hold.
TEST(EngineGate, AHoldUnlessSetHoldsNothingOnceAnEarlierHolderSetIt)
{
    EngineGate gate;
    std::atomic<bool> blocksMayRun{false};
    {
        const EngineGate::Hold hold(gate, &blocksMayRun);
        EXPECT_TRUE(hold);
        std::thread([&] { EXPECT_FALSE(EngineGate::Pass(gate)); }).join();
    }
    std::atomic<bool> waiting{false}, asked{false}, tookIt{false};
    std::thread saver;
    {
        const EngineGate::Hold activation(gate);
        saver = std::thread([&] {
            waiting = true;
            const EngineGate::Hold hold(gate, &blocksMayRun);
            tookIt = static_cast<bool>(hold);
            asked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        blocksMayRun = true;
    }
    while (!asked)
        std::this_thread::yield();
    EXPECT_FALSE(tookIt);
    EXPECT_TRUE(EngineGate::Pass(gate)) << "a block found the engine held by a hold that should hold nothing";
    saver.join();
}

} // namespace
